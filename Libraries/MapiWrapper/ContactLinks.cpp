#include "ContactLinks.h"

#include <cstring>

#include "ComHold.h"
#include "MapiTools.h"

namespace {

constexpr ULONG kEntryExtra = 39;
constexpr ULONG kKeyExtra = 4;
constexpr ULONG kMaxKey = 128;
const ULONG kNewLinkWords[8] = {0, 0x0AAA42FE, 0x101AC718, 0x650B85E8, 0x0000241C, 3, 4, 0};
constexpr ULONG kNewLastWord = 0x00510000;

// The four tags: contacts, link name, entry stream, search-key stream.
std::vector<ULONG> Resolve(IMAPIProp* message, ULONG flags) {
    if (!message) throw CMAPIException(MAPI_E_INVALID_OBJECT, nullptr);
    std::vector<MAPINAMEID> names;
    for (LONG id : {kPidLidContacts, kPidLidContactLinkName, kPidLidContactLinkEntry,
                    kPidLidContactLinkSearchKey}) {
        MAPINAMEID n{};
        n.lpguid = const_cast<GUID*>(&PSETID_Common);
        n.ulKind = MNID_ID;
        n.Kind.lID = id;
        names.push_back(n);
    }
    LPSPropTagArray tags = nullptr;
    HRESULT hr = CGenMapiPropPtr::GetIDsFromNames(message, flags, &tags, names);
    CMapiBufferPtr hold(tags);
    HrCheck(hr);
    if (!tags || tags->cValues != 4) throw CMAPIException(MAPI_E_NOT_FOUND, nullptr);
    const ULONG types[4] = {PT_MV_STRING8, PT_STRING8, PT_BINARY, PT_BINARY};
    std::vector<ULONG> out;
    for (ULONG i = 0; i < 4; ++i) {
        // Names never registered: a message without links.
        if (PROP_TYPE(tags->aulPropTag[i]) == PT_ERROR) {
            if (flags & MAPI_CREATE) throw CMAPIException(MAPI_E_NOT_FOUND, nullptr);
            return {};
        }
        out.push_back(CHANGE_PROP_TYPE(tags->aulPropTag[i], types[i]));
    }
    return out;
}

void FreeBin(SBinary& b) {
    if (b.lpb) MAPIFreeBuffer(b.lpb);
    b = SBinary{};
}

}  // namespace

CContactLink::~CContactLink() {
    FreeBin(searchKey);
    FreeBin(entryId);
}

void CContactLinkList::AddContact(IMAPIProp* contact) {
    auto link = std::make_unique<CContactLink>();
    link->name = GetRawStringPropStd(contact, PR_DISPLAY_NAME);
    if (link->name.empty()) link->name = GetRawStringPropStd(contact, PR_SUBJECT);
    GetRawBinaryPropMapi(contact, PR_ENTRYID, &link->entryId);
    GetRawBinaryPropMapi(contact, PR_SEARCH_KEY, &link->searchKey);
    std::memcpy(link->linkWords, kNewLinkWords, sizeof kNewLinkWords);
    link->lastWord = kNewLastWord;
    links.push_back(std::move(link));
    ++count;
}

void CContactLinkList::Load(IMAPIProp* message) {
    std::vector<ULONG> tags = Resolve(message, 0);
    if (tags.empty()) return;
    SPropValue* names = nullptr;
    HRESULT hr = HrGetOneProp(message, tags[0], &names);
    CPropValue holdNames(names, true);
    if (hr == MAPI_E_NOT_FOUND) return;
    HrCheck(hr);
    ComHold<IStream> entries, keys;
    hr = message->OpenProperty(tags[2], &IID_IStream, 0, 0, entries.outAs<IUnknown>());
    if (hr == MAPI_E_NOT_FOUND) return;
    HrCheck(hr);
    HrCheck(message->OpenProperty(tags[3], &IID_IStream, 0, 0, keys.outAs<IUnknown>()));
    LONG header = 0;
    StreamReadLong(entries.get(), &header);
    StreamReadLong(entries.get(), &header);
    StreamReadLong(keys.get(), &header);
    StreamReadLong(keys.get(), &header);
    if (PROP_TYPE(names->ulPropTag) != PT_MV_STRING8) return;
    for (ULONG i = 0; i < names->Value.MVszA.cValues; ++i) {
        auto link = std::make_unique<CContactLink>();
        const char* name = names->Value.MVszA.lppszA[i];
        link->name = name ? name : "";
        // Short streams leave the remaining fields as they are.
        StreamReadBinary(keys.get(), &link->searchKey, nullptr);
        LONG word = 0;
        StreamReadLong(entries.get(), &word);
        for (ULONG& w : link->linkWords) {
            LONG v = 0;
            if (SUCCEEDED(StreamReadLong(entries.get(), &v))) w = static_cast<ULONG>(v);
        }
        StreamReadBinary(entries.get(), &link->entryId, nullptr);
        LONG last = 0;
        if (SUCCEEDED(StreamReadLong(entries.get(), &last)))
            link->lastWord = static_cast<ULONG>(last);
        if (link->searchKey.cb > kMaxKey) {
            FreeBin(link->searchKey);
            void* zero = nullptr;
            HrCheck(MAPIAllocateBuffer(16, &zero));
            std::memset(zero, 0, 16);
            link->searchKey = SBinary{16, static_cast<LPBYTE>(zero)};
        }
        links.push_back(std::move(link));
        ++count;
    }
}

void CContactLinkList::Save(IMAPIProp* message) {
    std::vector<ULONG> tags = Resolve(message, MAPI_CREATE);
    ComHold<IStream> entries, keys;
    HrCheck(message->OpenProperty(tags[2], &IID_IStream, STGM_CREATE | STGM_WRITE,
                                  MAPI_CREATE | MAPI_MODIFY, entries.outAs<IUnknown>()));
    HrCheck(message->OpenProperty(tags[3], &IID_IStream, STGM_CREATE | STGM_WRITE,
                                  MAPI_CREATE | MAPI_MODIFY, keys.outAs<IUnknown>()));
    ULONG entrySum = 0, keySum = 0;
    for (auto& l : links) {
        entrySum += l->entryId.cb + kEntryExtra;
        keySum += l->searchKey.cb + kKeyExtra;
    }
    StreamWriteLong(entries.get(), static_cast<LONG>(links.size()));
    StreamWriteLong(entries.get(), static_cast<LONG>(entrySum));
    StreamWriteLong(keys.get(), static_cast<LONG>(links.size()));
    StreamWriteLong(keys.get(), static_cast<LONG>(keySum));
    static const BYTE zeroKey[16] = {};
    std::string joined;
    std::vector<char*> names;
    for (auto& l : links) {
        StreamWriteLong(entries.get(), static_cast<LONG>(l->entryId.cb + kEntryExtra));
        for (ULONG w : l->linkWords) StreamWriteLong(entries.get(), static_cast<LONG>(w));
        StreamWriteBinary(entries.get(), l->entryId);
        StreamWriteLong(entries.get(), static_cast<LONG>(l->lastWord));
        if (!l->searchKey.lpb || l->searchKey.cb >= kMaxKey)
            StreamWriteBinary(keys.get(), SBinary{16, const_cast<BYTE*>(zeroKey)});
        else
            StreamWriteBinary(keys.get(), l->searchKey);
        if (!joined.empty()) joined += "; ";
        joined += l->name;
        names.push_back(const_cast<char*>(l->name.c_str()));
    }
    SPropValue mv{};
    mv.ulPropTag = tags[0];
    mv.Value.MVszA.cValues = static_cast<ULONG>(names.size());
    mv.Value.MVszA.lppszA = names.data();
    HrSetOneProp(message, &mv);
    SetRawStringProp(message, tags[1], joined.c_str());
    entries->Commit(0);
    keys->Commit(0);
}

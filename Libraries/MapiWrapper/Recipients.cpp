// Recipients: reading a message's recipients, adding a one-off recipient,
// and sending a copy of a message to one address through the outbox.
#include <cstring>

#include "ComHold.h"
#include "MapiPtr.h"

CRecipientArray::~CRecipientArray() {
    for (CRecipient* r : *this) delete r;
    clear();
}

CRecipientArray* IMessagePtr::rawGetRecipients() {
    auto* list = new CRecipientArray;
    try {
        ComHold<IMAPITable> table;
        HrCheck(Checked()->GetRecipientTable(0, table.out()));
        CRowSet rows(QueryAllRows(table.get(), 5, PR_DISPLAY_NAME, PR_ADDRTYPE, PR_EMAIL_ADDRESS,
                                  PR_ENTRYID, PR_RECIPIENT_TYPE));
        for (ULONG i = 0; i < rows.Count(); ++i) {
            auto* r = new CRecipient;
            list->push_back(r);
            r->displayName = rows.GetProp(i, 0).GetString();
            r->addressType = rows.GetProp(i, 1).GetString();
            r->emailAddress = rows.GetProp(i, 2).GetString();
            CPropValue id = rows.GetProp(i, 3);
            if (id.Type() == PT_BINARY) r->entryId.Assign(&id.value->Value.bin);
            r->recipientType = rows.GetProp(i, 4).GetNumber();
        }
    } catch (const CMAPIException& e) {
        delete list;
        throw CMAPIException(e.code, "IMessagePtr::rawGetRecipients");
    }
    return list;
}

HRESULT IMessagePtr::AddRecipient(IMAPISession* session, const char* name, const char* address,
                                  const char* addressType, bool richText, LONG recipientType) {
    if (!session) return MAPI_E_NO_SUPPORT;
    if (!ptr) return MAPI_E_INVALID_OBJECT;
    ComHold<IAddrBook> book;
    HRESULT hr = session->OpenAddressBook(0, nullptr, AB_NO_DIALOG, book.out());
    if (FAILED(hr)) return hr;

    void* block = nullptr;
    hr = MAPIAllocateBuffer(CbNewADRLIST(1), &block);
    if (FAILED(hr)) return hr;
    auto* list = static_cast<ADRLIST*>(block);
    std::memset(list, 0, CbNewADRLIST(1));
    list->cEntries = 1;
    void* values = nullptr;
    hr = MAPIAllocateBuffer(7 * sizeof(SPropValue), &values);
    if (FAILED(hr)) {
        FreePadrlist(list);
        return hr;
    }
    auto* v = static_cast<SPropValue*>(values);
    std::memset(v, 0, 7 * sizeof(SPropValue));
    list->aEntries[0].cValues = 7;
    list->aEntries[0].rgPropVals = v;
    auto text = [&](int i, ULONG tag, const char* s) {
        v[i].ulPropTag = tag;
        size_t n = std::strlen(s ? s : "") + 1;
        void* copy = nullptr;
        if (FAILED(MAPIAllocateMore(static_cast<ULONG>(n), v, &copy))) return false;
        std::memcpy(copy, s ? s : "", n);
        v[i].Value.lpszA = static_cast<char*>(copy);
        return true;
    };
    if (!text(0, PR_DISPLAY_NAME, name) || !text(1, PR_ADDRTYPE, addressType) ||
        !text(2, PR_EMAIL_ADDRESS, address)) {
        FreePadrlist(list);
        return MAPI_E_NOT_ENOUGH_MEMORY;
    }
    v[3].ulPropTag = PR_RECIPIENT_TYPE;
    v[3].Value.l = recipientType;
    v[4].ulPropTag = PR_ENTRYID;
    v[5].ulPropTag = PR_SEND_RICH_INFO;
    v[5].Value.b = 0;
    v[6].ulPropTag = PR_SEND_INTERNET_ENCODING;
    v[6].Value.l = 0;

    ULONG cb = 0;
    LPENTRYID eid = nullptr;
    hr = book->CreateOneOff(const_cast<char*>(name ? name : ""),
                            const_cast<char*>(addressType ? addressType : ""),
                            const_cast<char*>(address ? address : ""),
                            richText ? 0 : MAPI_SEND_NO_RICH_INFO, &cb, &eid);
    if (SUCCEEDED(hr)) {
        void* copy = nullptr;
        hr = MAPIAllocateMore(cb, v, &copy);
        if (SUCCEEDED(hr)) {
            std::memcpy(copy, eid, cb);
            v[4].Value.bin.cb = cb;
            v[4].Value.bin.lpb = static_cast<LPBYTE>(copy);
        }
        MAPIFreeBuffer(eid);
    }
    if (SUCCEEDED(hr)) hr = book->ResolveName(0, 0, nullptr, list);
    if (SUCCEEDED(hr)) {
        // ResolveName made the entry's values its own; set the two values in
        // a fresh array so that their order and presence are ours.
        ADRENTRY& entry = list->aEntries[0];
        ULONG n = entry.cValues;
        void* fresh = nullptr;
        hr = MAPIAllocateBuffer(static_cast<ULONG>((n + 2) * sizeof(SPropValue)), &fresh);
        if (SUCCEEDED(hr)) {
            auto* f = static_cast<SPropValue*>(fresh);
            ULONG m = 0;
            for (ULONG i = 0; i < n && SUCCEEDED(hr); ++i) {
                ULONG id = PROP_ID(entry.rgPropVals[i].ulPropTag);
                if (id == PROP_ID(PR_SEND_RICH_INFO) || id == PROP_ID(PR_SEND_INTERNET_ENCODING))
                    continue;
                hr = CopyPropValue(&f[m++], &entry.rgPropVals[i], f);
            }
            f[m].ulPropTag = PR_SEND_RICH_INFO;
            f[m++].Value.b = 0;
            f[m].ulPropTag = PR_SEND_INTERNET_ENCODING;
            f[m++].Value.l = 0;
            if (entry.rgPropVals) MAPIFreeBuffer(entry.rgPropVals);
            entry.rgPropVals = f;
            entry.cValues = m;
        }
    }
    if (SUCCEEDED(hr)) hr = ptr->ModifyRecipients(MODRECIP_ADD, list);
    FreePadrlist(list);
    return hr;
}

IMessage* IMessagePtr::SendCopyTo(IMAPISession* session, const char* name, const char* address,
                                  const char* addressType, bool richText, bool submit) {
    Checked();
    IMAPISession* s = session;
    if (s) s->AddRef();
    IMAPISessionPtr sessionPtr(s);
    IMAPIFolderPtr outbox(sessionPtr.OpenOutbox());
    IMessagePtr copy(outbox.CreateMessage(nullptr, 0));
    LPSPropProblemArray problems = nullptr;
    HRESULT hr =
        ptr->CopyTo(0, nullptr, nullptr, 0, nullptr, &IID_IMessage, copy.Get(), 0, &problems);
    if (problems) MAPIFreeBuffer(problems);
    HrCheck(hr);
    {
        ComHold<IMAPITable> table;
        HrCheck(copy->GetRecipientTable(0, table.out()));
        SRowSet* raw = nullptr;
        HrCheck(HrQueryAllRows(table.get(), nullptr, nullptr, nullptr, 0, &raw));
        CRowSet rows(raw);
        if (rows.Count() > 0)
            HrCheck(copy->ModifyRecipients(MODRECIP_REMOVE, reinterpret_cast<LPADRLIST>(raw)));
    }
    // Nothing is submitted unless the recipient is on the copy.
    HrCheck(copy.AddRecipient(session, name, address, addressType, richText, MAPI_TO));
    if (submit) {
        HrCheck(copy->SaveChanges(KEEP_OPEN_READWRITE));
        HrCheck(copy->SubmitMessage(FORCE_SUBMIT));
    }
    return copy.Detach();
}

#include "SortFolders.h"

#include <cstdio>

#include "HeaderText.h"
#include "Tools.h"
#include "WordDatabase.h"

IMPLEMENT_DYNAMIC(CSortFolderList, CObject)

namespace {

constexpr DWORD kSortFoldersBuffer = 65536;

// The folder with this entry identifier, opened through the session with
// best access; another kind of object raises, one that gives no folder
// interface is an empty wrapper.
IMAPIFolderPtr OpenStoredFolder(IMAPISession* session, const CBinary& id) {
    session->AddRef();
    IMAPISessionPtr s(session);
    IMAPIPropPtr object = s.OpenStoreEntry(nullptr, id.AsSBinary(), MAPI_BEST_ACCESS, MAPI_FOLDER);
    IMAPIFolder* folder = nullptr;
    if (!object || object->QueryInterface(IID_IMAPIFolder, reinterpret_cast<void**>(&folder)) != S_OK)
        return IMAPIFolderPtr();
    return IMAPIFolderPtr(folder);
}

}  // namespace

CSortFolderList::CSortFolderList() {
    InitializeCriticalSection(&lock);
}

CSortFolderList::~CSortFolderList() {
    RemoveAll();
    if (session) session->Release();
    DeleteCriticalSection(&lock);
}

void CSortFolderList::Destroy(CSortFolder* folder) {
    try {
        folder->folder.Release();
        folder->senders.clear();
    } catch (...) {
    }
    delete folder;
}

void CSortFolderList::SetSession(IMAPISession* s) {
    CDatabaseLock guard(&lock);
    if (s) s->AddRef();
    if (session) session->Release();
    session = s;
}

void CSortFolderList::ExchangeSortFolders(HKEY key, int direction) {
    if (direction == 1) {
        // Built whole, then written once; an empty list writes an empty
        // value, so folders the user removed do not come back.
        std::string text;
        for (IMAPIFolderPtr& folder : GetFolders()) {
            CBinary id = folder.GetBinaryProp(PR_ENTRYID);
            if (!text.empty()) text += ';';
            text += id.ToHex();
        }
        RegSetValueExA(key, "SortFolders", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                       static_cast<DWORD>(text.size() + 1));
        return;
    }
    std::vector<char> buffer(kSortFoldersBuffer, 0);
    DWORD size = kSortFoldersBuffer - 1;
    DWORD type = 0;
    if (RegQueryValueExA(key, "SortFolders", nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()),
                         &size) != ERROR_SUCCESS)
        return;
    buffer[size < kSortFoldersBuffer ? size : kSortFoldersBuffer - 1] = 0;
    IMAPISession* s = nullptr;
    {
        CDatabaseLock guard(&lock);
        s = session;
        if (s) s->AddRef();
    }
    std::vector<CSortFolder*> loaded;
    std::string text(buffer.data());
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find(';', pos);
        if (end == std::string::npos) end = text.size();
        std::string piece = text.substr(pos, end - pos);
        pos = end + 1;
        if (piece.empty() || !s) continue;
        CSortFolder* folder = new CSortFolder;
        try {
            CBinary id;
            id.FromHex(piece.c_str());
            folder->folder = OpenStoredFolder(s, id);
        } catch (...) {
            folder->folder.Release();
        }
        if (folder->folder) {
            folder->senders = ReadSenders(folder->folder);
            loaded.push_back(folder);
        } else {
            Destroy(folder);
        }
    }
    if (s) s->Release();
    Append(loaded);
}

std::set<std::string> CSortFolderList::ReadSenders(IMAPIFolderPtr& folder) {
    std::set<std::string> senders;
    try {
        IMAPITablePtr table(folder._rawContentsTable());
        CRowSet rows(QueryAllRows(table.Get(), 1, PR_SENDER_EMAIL_ADDRESS));
        for (ULONG i = 0; i < rows.Count(); i++) senders.insert(ToLowerAscii(rows.GetProp(i, 0).GetString()));
    } catch (...) {
        senders.clear();
    }
    return senders;
}

void CSortFolderList::CollectSenders() {
    std::vector<IMAPIFolderPtr> current = GetFolders();
    std::vector<std::set<std::string>> sets;
    for (IMAPIFolderPtr& folder : current) sets.push_back(ReadSenders(folder));
    CDatabaseLock guard(&lock);
    // Only where the list still holds the same folder at the same place.
    for (size_t i = 0; i < folders.size() && i < current.size(); i++)
        if (folders[i]->folder.Get() == current[i].Get()) folders[i]->senders = std::move(sets[i]);
}

bool CSortFolderList::FindBySender(const char* address, IMAPIFolderPtr& out) {
    std::string lower = ToLowerAscii(address ? address : "");
    CDatabaseLock guard(&lock);
    for (CSortFolder* folder : folders) {
        try {
            if (folder->senders.count(lower)) {
                out = folder->folder;
                return true;
            }
        } catch (...) {
        }
    }
    return false;
}

bool CSortFolderList::SortByReadableSender(IMAPIFolderPtr& inbox, IMessagePtr& message,
                                           std::vector<std::string>* failedMoves) {
    SPropValue* v = nullptr;
    HRESULT hr = HrGetOneProp(message.Get(), PR_SENDER_EMAIL_ADDRESS, &v);
    bool readable = SUCCEEDED(hr) && v && PROP_TYPE(v->ulPropTag) == PT_STRING8;
    if (v) MAPIFreeBuffer(v);
    return readable && SortBySender(inbox, message, failedMoves);
}

void CSortFolderList::ShowFailedMoves(const std::vector<std::string>& subjects) {
    for (const std::string& subject : subjects) {
        std::string text = "Failed to move Message " + subject + "\n";
        MessageBoxA(nullptr, text.c_str(), "Spindrel", MB_OK);
    }
}

bool CSortFolderList::SortBySender(IMAPIFolderPtr& inbox, IMessagePtr& message,
                                   std::vector<std::string>* failedMoves) {
    std::string address = ToLowerAscii(message.GetStringProp(PR_SENDER_EMAIL_ADDRESS));
    IMAPIFolderPtr target;
    if (!FindBySender(address.c_str(), target)) return false;
    CBinary id = message.GetBinaryProp(PR_ENTRYID);
    std::string subject = message.GetSubject();
    message.Release();
    SBinary entry = id.AsSBinary();
    ENTRYLIST list{1, &entry};
    HRESULT hr = inbox ? inbox->CopyMessages(&list, &IID_IMessage, target.Get(), 0, nullptr, MESSAGE_MOVE)
                       : MAPI_E_INVALID_OBJECT;
    if (FAILED(hr)) {
        if (failedMoves)
            failedMoves->push_back(subject);
        else
            ShowFailedMoves({subject});
    }
    return true;
}

void CSortFolderList::Append(const std::vector<CSortFolder*>& more) {
    CDatabaseLock guard(&lock);
    folders.insert(folders.end(), more.begin(), more.end());
}

void CSortFolderList::SetFolders(const std::vector<IMAPIFolderPtr>& chosen) {
    std::vector<CSortFolder*> fresh;
    for (const IMAPIFolderPtr& f : chosen) {
        CSortFolder* folder = new CSortFolder;
        folder->folder = f;
        folder->senders = ReadSenders(folder->folder);
        fresh.push_back(folder);
    }
    std::vector<CSortFolder*> old;
    {
        CDatabaseLock guard(&lock);
        old.swap(folders);
        folders = std::move(fresh);
    }
    for (CSortFolder* folder : old) Destroy(folder);
}

std::vector<IMAPIFolderPtr> CSortFolderList::GetFolders() {
    CDatabaseLock guard(&lock);
    std::vector<IMAPIFolderPtr> out;
    for (CSortFolder* folder : folders) out.push_back(folder->folder);
    return out;
}

INT_PTR CSortFolderList::GetSize() {
    CDatabaseLock guard(&lock);
    return static_cast<INT_PTR>(folders.size());
}

void CSortFolderList::RemoveAll() {
    std::vector<CSortFolder*> old;
    {
        CDatabaseLock guard(&lock);
        old.swap(folders);
    }
    for (CSortFolder* folder : old) Destroy(folder);
}

// Reading the client's store: the default store of a session, its folders
// with their message counts, the messages of a folder, one message as text.
#pragma once

#include <mapix.h>

#include <string>
#include <vector>

namespace mailclient {

using Bytes = std::vector<BYTE>;

// The default store of a session (S_OK and *store, MAPI_E_NOT_FOUND).
// flags 0 opens it for reading only (which a full disk allows).
HRESULT OpenDefaultStore(IMAPISession* session, IMsgStore** store, Bytes* storeId = nullptr,
                         ULONG flags = MAPI_BEST_ACCESS);
// Why the default store of profile could not be opened or made, as the text
// of an error line: "the disk holding FILE is full", "the message store FILE
// is damaged", "the profile file FILE cannot be read ...", ...; empty when hr
// names no such cause.
std::string StoreFailure(HRESULT hr, const std::string& profile);
// "the disk holding PATH is full".
std::string DiskFull(const std::string& path);
// The receive folder of the empty class.
HRESULT InboxId(IMsgStore* store, Bytes* id);
// Opens a folder or message of the store by entry identifier.
HRESULT OpenById(IMsgStore* store, const Bytes& id, ULONG flags, IUnknown** out,
                 ULONG* type = nullptr);

struct FolderListing {
    std::string path;  // below the IPM subtree, '/' between names (store text)
    LONG count = 0;
    Bytes id;
};
HRESULT ListFolders(IMsgStore* store, std::vector<FolderListing>* folders);
// A folder by path (case-insensitive names); the inbox when empty.
HRESULT FindFolder(IMsgStore* store, const std::string& path, Bytes* id);

// A line of a message list: its texts (store text) end after kListedText
// bytes, as a list shows no more of them.
inline constexpr size_t kListedText = 1024;
struct MessageListing {
    Bytes entryId;
    std::string subject, sender, senderAddress;
    FILETIME delivered{};
    bool hasSpam = false;
    double spam = 0;
};
HRESULT ListMessages(IMsgStore* store, const Bytes& folder, std::vector<MessageListing>* messages);
// A message as lines of text: its properties, recipients, attachments, body.
HRESULT ShowMessage(IMsgStore* store, const Bytes& entryId, std::string* text);

// Upper-case hex of bytes, and back (false for a text that is not hex).
std::string HexText(const Bytes& b);
bool ParseHex(const std::string& text, Bytes* out);
// "YYYY-MM-DD HH:MM:SS" (UTC), empty for a zero time.
std::string TimeText(const FILETIME& ft);

}  // namespace mailclient

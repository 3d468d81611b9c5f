// Parts of the MAPI layer that have no Windows name: profiles and stores of
// the machine directory, the delivery call of the stand-in transport, the
// address book's contacts, and the test seams (failure injection and the
// call recorder).
//
// Profiles live in <machine>/mapi/profiles.txt; each message store is one
// SQLite database below <machine>/mapi/. A store's entry identifiers are
//   4 flag bytes (0) | 16-byte store record key | 8-byte object key
// (little-endian; 0 names the store itself). Object keys are never reused.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "../mapix.h"

namespace winlayer::mapi {

// ---- profiles and stores ----
struct StoreLayout {
    std::string displayName = "Personal Folders";
    // Folders created below the IPM subtree; an empty name creates none.
    std::string ipmSubtree = "Top of Personal Folders";
    std::string inbox = "Inbox";
    std::string outbox = "Outbox";
    std::string sentItems = "Sent Items";
    std::string deletedItems = "Deleted Items";
};

// Creates a profile (no stores yet). Fails with MAPI_E_COLLISION when it
// exists. Names: 1 to 64 characters, no control characters, no '|'.
HRESULT CreateProfile(const std::string& profile, bool makeDefault = true);
HRESULT DeleteProfile(const std::string& profile);
std::vector<std::string> ListProfiles();
// Adds a new store with the layout's folders to a profile; the first store
// of a profile becomes its default store unless another is chosen later.
HRESULT AddStore(const std::string& profile, const StoreLayout& layout, bool makeDefault,
                 std::string* storeFile = nullptr);
// The file of a profile's default store; empty when it has none.
std::string DefaultStoreFile(const std::string& profile);
// The profile list's file, <machine>/mapi/profiles.txt. It is written whole
// (a temporary file renamed over it) or not at all; with no profile left it
// is removed.
std::string ProfilesFile();
// MAPI_E_CORRUPT_DATA when that file is there but cannot be read as a
// profile list (unreadable, empty, or not in its form); S_OK otherwise.
// While it is so, the calls that write it (CreateProfile, DeleteProfile,
// AddStore) and MAPILogonEx fail with MAPI_E_CORRUPT_DATA and change
// nothing, and no profile is listed.
HRESULT CheckProfiles();
// The store files of the machine directory (<machine>/mapi/store-*.db),
// whether a profile names them or not.
std::vector<std::string> FindStoreFiles();
// Makes a damaged profile list anew: profile alone, as the default, with
// the machine directory's one store file (if any) as its default store
// (*storeFile; empty when there is none); the damaged file is kept as
// profiles.txt.damaged. MAPI_E_COLLISION, changing nothing, when there is
// more than one store file (which belongs to which profile is lost). S_OK
// at once when the list is not damaged.
HRESULT RecoverProfiles(const std::string& profile, std::string* storeFile);

// Walks a store file and reports every broken invariant (see the schema in
// the store's source): SQLite's own integrity check, properties and
// attachments of objects that do not exist, objects whose parent is missing,
// unreadable attachment or recipient data, a root that is not its own
// parent, object keys above the recorded high-water mark. S_OK and no
// problems for a sound store.
HRESULT CheckStoreFile(const std::string& storeFile, std::vector<std::string>* problems);

// ---- the stand-in transport ----
// Creates a message in the folder (an entry identifier in store), lets fill
// set its properties, recipients and attachments, saves it (with unread
// flags and a delivery time unless fill set them) and raises fnevNewMail for
// it when the folder is the receive folder of its class (elsewhere only the
// save's fnevObjectCreated). One call is one store transaction: when fill or
// a save fails, no message of the call is kept and nothing is raised.
// Delivered messages of one call reach each sink in one batch. The entry
// identifiers of the new messages are returned. alsoStore, when given, runs
// after the last save inside the same transaction (what it writes to the
// store commits with the messages or not at all); its failure keeps nothing.
// A store that runs out of disk space fails with MAPI_E_NOT_ENOUGH_DISK, a
// folder that was deleted with MAPI_E_OBJECT_DELETED.
HRESULT DeliverMessages(IMsgStore* store, ULONG cbFolder, LPENTRYID folder, size_t count,
                        const std::function<HRESULT(size_t index, IMessage* message)>& fill,
                        std::vector<std::vector<BYTE>>* entryIds = nullptr,
                        const std::function<HRESULT()>& alsoStore = {});

// Runs work as one write batch of the store of storeObject (the store or any
// object in it): every save, copy and delete that work makes in that store
// commits together, durably, when work returns — one commit instead of one
// per save — or, when that commit fails, none of them is kept. Inside, each
// save still succeeds or fails on its own (a failed one is rolled back
// alone). Other threads wait for the store until the batch ends; a batch
// inside a batch is part of it. The commit's result; an exception from work
// passes after what work saved so far is committed.
HRESULT RunStoreBatch(IUnknown* storeObject, const std::function<void()>& work);

// Ends the store's notification delivery for good (every object of that
// store file in this process): what is queued is dropped, the sinks are
// released, and later events reach nobody. A client calls this at shut-down
// before its extensions go.
void StopNotifications(IMsgStore* store);

// Blocks until every notification raised so far has been handed to its
// sinks (all stores of the process). False on timeout.
bool WaitForNotifications(DWORD timeoutMs = 10000);

// ---- address book ----
struct Contact {
    std::string displayName;
    std::string addressType;  // "SMTP"
    std::string address;
};
// The contacts that IAddrBook::ResolveName finds by display name or address
// (without regard to case), for every session of the process.
void SetContacts(const std::vector<Contact>& contacts);

// ---- forms ----
// Called by IMAPISession::ShowForm with the message class and the message's
// entry identifier; the default records the call and returns S_OK.
void SetShowFormHandler(
    std::function<HRESULT(const std::string& messageClass, const std::vector<BYTE>& entryId)>);

// ---- test seams ----
// Method names are "Interface::Method" ("IMAPIFolder::CreateMessage",
// "IMsgStore::OpenEntry", "IMAPIProp::SaveChanges" matches that method on
// every property object) or a free function ("HrQueryAllRows",
// "MAPILogonEx", "WrapCompressedRTFStream"...).
// With tag 0 the whole call fails with hr; with a tag only that property
// fails (GetProps: a PT_ERROR value; SetProps: a problem entry;
// OpenProperty: the call). count: how many matching calls fail (-1: all);
// skip: matching calls to let through first.
void InjectFailure(const std::string& method, HRESULT hr, ULONG tag = 0, int count = -1,
                   int skip = 0);
// A program started by a test takes its failures from the environment:
// WINLAYER_MAPI_FAILURES="method=HRESULT[,method=HRESULT...]" (HRESULT in
// hex), each failing every matching whole call of that process.
inline constexpr const char* kFailuresVariable = "WINLAYER_MAPI_FAILURES";
void ClearFailures();

struct RecordedCall {
    std::string method;
    ULONG tag;  // the first property tag of the call, 0 when none
};
void StartRecording();
std::vector<RecordedCall> StopRecording();
// Calls recorded so far (recording goes on).
std::vector<RecordedCall> RecordedCalls();

// Number of bad MAPIFreeBuffer calls (double, child or foreign frees) caught.
unsigned BadFreeCount();
// Number of live MAPI memory roots (for leak checks in tests).
size_t LiveBuffers();

}  // namespace winlayer::mapi

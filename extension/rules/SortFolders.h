// Sort folders: folders whose senders define them. Every sender address of
// a message in such a folder belongs to it, and new mail from one of those
// addresses is moved straight into that folder.
//
// Registry value SortFolders (REG_SZ, with its NUL): the folders' entry
// identifiers in list order as upper-case hex, joined by ";".
//
// The list has its own lock: the notification thread and the sorting
// worker look senders up while the main window may replace the folders.
#pragma once

#include <afxcoll.h>
#include <windows.h>

#include <set>
#include <string>
#include <vector>

#include "MapiPtr.h"

class CSortFolder {
public:
    // Lower-cased sender addresses, ordered by unsigned bytes.
    std::set<std::string> senders;
    IMAPIFolderPtr folder;
};

class CSortFolderList : public CObject {
    DECLARE_DYNAMIC(CSortFolderList)
public:
    CSortFolderList();
    ~CSortFolderList() override;
    CSortFolderList(const CSortFolderList&) = delete;
    CSortFolderList& operator=(const CSortFolderList&) = delete;

    // Takes a reference to the session and releases the one held before.
    void SetSession(IMAPISession* session);
    // 1 saves the list into SortFolders; 0 appends the stored folders
    // (dropping those that cannot be opened or are no folders) and
    // rebuilds the sender sets.
    void ExchangeSortFolders(HKEY key, int direction);
    // Rebuilds the sender set of every folder from its contents; a folder
    // whose contents cannot be read keeps an empty set.
    void CollectSenders();
    // The first folder in list order whose set holds the address (whatever
    // the case of A-Z); folder receives a wrapper with its own reference.
    bool FindBySender(const char* address, IMAPIFolderPtr& folder);
    // Moves the message into the sort folder of its sender; true when a
    // sort folder claims the sender, also when the move failed. The message
    // wrapper is empty afterwards then. A failed move's subject goes to
    // failedMoves when given (for ShowFailedMoves once the store is let
    // go), else a message box says so at once. Raises CMAPIException when
    // the sender address cannot be read.
    bool SortBySender(IMAPIFolderPtr& inbox, IMessagePtr& message,
                      std::vector<std::string>* failedMoves = nullptr);
    // The rule of both mail roads: a message whose sender address cannot be
    // read is claimed by no sort folder (false, the message untouched);
    // any other goes through SortBySender.
    bool SortByReadableSender(IMAPIFolderPtr& inbox, IMessagePtr& message,
                              std::vector<std::string>* failedMoves);
    // The message box of a failed move, one for each subject.
    static void ShowFailedMoves(const std::vector<std::string>& subjects);

    // The main window's choice: the folders in order, their senders read
    // before the list is swapped in whole.
    void SetFolders(const std::vector<IMAPIFolderPtr>& folders);
    std::vector<IMAPIFolderPtr> GetFolders();
    INT_PTR GetSize();
    void RemoveAll();

    // Lower-cased sender addresses of the messages of a folder.
    static std::set<std::string> ReadSenders(IMAPIFolderPtr& folder);

private:
    void Append(const std::vector<CSortFolder*>& folders);
    static void Destroy(CSortFolder* folder);

    CRITICAL_SECTION lock;
    std::vector<CSortFolder*> folders;
    IMAPISession* session = nullptr;
};

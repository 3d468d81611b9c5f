// Moving messages between the folders of the client's store, directly or,
// while a client runs, by a request in its drop folder that the running
// client carries out (so that its notifications reach its own window and
// extensions).
#pragma once

#include <mapix.h>

#include <string>
#include <vector>

#include "Store.h"

namespace mailclient {

// Moves messages (entry identifiers in the store) into a folder. Every
// identifier is checked first: one that names no message moves nothing
// (MAPI_E_NOT_FOUND, *bad names it). A message already in the folder stays.
// *moved counts the messages now in the folder.
HRESULT MoveMessages(IMsgStore* store, const std::vector<Bytes>& ids, const Bytes& folder,
                     size_t* moved, std::string* bad = nullptr);

// A move request: the folder's path (as the user wrote it) and the messages
// as hex entry identifiers. The text is one line each, the folder first.
struct MoveRequest {
    std::string folder;
    std::vector<std::string> ids;
};
std::string MoveRequestText(const MoveRequest& request);
bool ParseMoveRequest(const std::string& text, MoveRequest* request);

// Hands a request to the running client: the file "<name>.move" in the drop
// folder; its answer is "<name>.done" there, as for a batch of mail.
// A request the client has not taken within kMoveRequestWaitMs is withdrawn
// by its sender; the client drops one older than that unread.
inline constexpr const char* kMoveRequestSuffix = ".move";
inline constexpr DWORD kMoveRequestWaitMs = 120000;
bool DropMoveRequest(const MoveRequest& request, std::string* name, std::string* error);
void WithdrawMoveRequest(const std::string& name);

// Carries out a request in this process: "OK <count>" or "ERR <reason>".
std::string CarryOutMove(IMsgStore* store, const MoveRequest& request);

}  // namespace mailclient

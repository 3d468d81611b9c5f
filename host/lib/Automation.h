// The client's automation object "Outlook.Application": GetNamespace("MAPI"),
// NameSpace.GetItemFromID and MailItem.Display, which shows the message in
// a window of the client's own thread.
#pragma once

namespace mailclient {

class CMailClient;

// Registers the class (and its ProgID) with the COM layer for this client;
// objects created before a later Revoke fail their calls once it is gone.
void RegisterAutomation(CMailClient* client);
void RevokeAutomation(CMailClient* client);

}  // namespace mailclient

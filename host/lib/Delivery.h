// Internet messages turned into MAPI properties (with GMime), and the files
// they come in: single messages, mbox files and Maildir folders.
#pragma once

#include <mapix.h>

#include <functional>
#include <string>
#include <vector>

namespace mailclient {

struct ConvertedRecipient {
    ULONG type = 1;             // MAPI_TO, MAPI_CC, MAPI_BCC
    std::string name, address;  // UTF-8
};

struct ConvertedAttachment {
    std::string longName;  // UTF-8
    std::string mimeTag, data, contentId;
};

// A message as the store keeps it. Its texts (subject, names, addresses,
// body, attachment names) are UTF-8 without NULs; FillMessage stores each in
// the store's code page when that has all of its characters, else as
// Unicode. The header block is stored as it came (a NUL as '?'), the HTML
// in the store's code page, as the extension reads it.
struct ConvertedMessage {
    std::string headers;  // the header block with CR LF line ends
    std::string subject;
    bool hasSubject = false;
    std::string senderName, senderAddress;
    bool hasSender = false;
    bool hasSubmitTime = false;
    FILETIME submitTime{};
    std::string messageId;
    std::vector<ConvertedRecipient> recipients;
    std::string body;
    bool hasBody = false;
    std::string html;
    bool hasHtml = false;
    std::string rtf;  // uncompressed RTF
    bool hasRtf = false;
    std::vector<ConvertedAttachment> attachments;
};

// Parses a message as far as it parses; never fails. The second form uses
// up raw, so that the message is not held twice.
ConvertedMessage ConvertMessage(const std::string& raw);
ConvertedMessage ConvertMessage(std::string&& raw);
// Sets the converted message's properties, recipients and attachments on a
// new message (not saved); its large texts are let go on the way.
HRESULT FillMessage(ConvertedMessage&& m, IMessage* message);

// The messages of files: a directory with cur/ or new/ is a Maildir (every
// file of cur/ and new/), a file that begins with "From " an mbox, anything
// else one message. False with error for a file that cannot be read.
inline constexpr size_t kMaxMessageSize = 64u << 20;
bool ReadMessageFiles(const std::vector<std::string>& paths, std::vector<std::string>* messages,
                      std::string* error);
// Splits an mbox file at its "From " lines (">From " quoting undone).
std::vector<std::string> SplitMbox(const std::string& data);

struct DeliveryReport {
    size_t messages = 0;
    std::vector<std::vector<BYTE>> entryIds;
};

// Where a delivery goes: a folder (empty: the inbox) and what else is
// written in the delivery's store transaction.
struct DeliveryTarget {
    std::vector<BYTE> folder;
    std::function<HRESULT()> alsoStore;
};

// Converts the messages and stores them in the folder of the store as one
// transaction (with alsoStore) and one new-mail batch: all or none. Each
// message is let go once converted and each conversion once stored.
HRESULT StoreMessages(IMsgStore* store, const std::vector<BYTE>& folder,
                      std::vector<std::string> messages,
                      const std::function<HRESULT()>& alsoStore,
                      std::vector<std::vector<BYTE>>* entryIds);

// Text helpers: UTF-8 <-> the store's code page (a character the code page
// lacks becomes '?').
std::string ToStoreText(std::string utf8);
std::string FromStoreText(const std::string& ansi);

}  // namespace mailclient

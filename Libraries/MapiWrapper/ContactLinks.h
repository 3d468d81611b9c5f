// CContactLinkList: the contacts a message is linked to, kept on the message
// in four named properties of PSETID_Common:
//   0x853A PT_MV_STRING8  the names
//   0x8586 PT_STRING8     the names joined by "; "
//   0x8585 PT_BINARY      entry stream: count, sum of (entry ID bytes + 39),
//                         then per record: entry ID bytes + 39, eight link
//                         words, the entry ID as a counted blob, last word
//   0x8584 PT_BINARY      search-key stream: count, sum of (key bytes + 4),
//                         then per record the key as a counted blob (16 zero
//                         bytes for a missing key or one of 128 bytes or more)
// All words little-endian 32-bit.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "MapiPtr.h"

struct CContactLink {
    CContactLink() = default;
    CContactLink(const CContactLink&) = delete;
    CContactLink& operator=(const CContactLink&) = delete;
    ~CContactLink();
    SBinary searchKey{};  // MAPI memory
    SBinary entryId{};    // MAPI memory
    std::string name;
    ULONG linkWords[8] = {};
    ULONG lastWord = 0;
};

class CContactLinkList {
public:
    void AddContact(IMAPIProp* contact);
    // Appends the message's links; a message without them leaves the list as it is.
    void Load(IMAPIProp* message);
    // Writes the links (the message is not saved).
    void Save(IMAPIProp* message);

    std::vector<std::unique_ptr<CContactLink>> links;
    ULONG count = 0;
};

constexpr LONG kPidLidContacts = 0x853A;
constexpr LONG kPidLidContactLinkName = 0x8586;
constexpr LONG kPidLidContactLinkEntry = 0x8585;
constexpr LONG kPidLidContactLinkSearchKey = 0x8584;

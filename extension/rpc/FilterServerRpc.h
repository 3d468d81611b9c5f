// FilterServerRpc: the remote procedure interface between the extension and
// the filter server, shared by the client stubs and the server stubs.
//
//   interface        dc2bcdfc-4ca4-4d81-b3d9-a0c11ebfeb80 version 1.0
//   transfer syntax  NDR 8a885d04-1ceb-11c9-9fe8-08002b104860 version 2.0
//   protocol         "ncacn_ip_tcp", well-known endpoint "20001"
//
// Stub data (NDR; offsets from the start of the stub data; a string is a
// conformant varying string: aligned to 4, max count u32, offset u32 = 0,
// actual count u32, then the characters and the NUL, both counts being the
// length + 1; fields are padded to the next multiple of 4):
//
//   0 AddLogLine    request: text                        reply: 0 result long
//   1 GetSpamProps  request: clientTag, clientName,      reply: 0 probability double
//                            subject, wordList, pad to 4,       8 result long
//                            numWords long
//   2 LearnWords    request: the same four strings,      reply: 0 result long
//                            pad to 4, kind long
//
// Example: AddLogLine("PC1") is 04 00 00 00 00 00 00 00 04 00 00 00 'P' 'C' '1' 00.
//
// WordList text: per word of a WordCountMap in its order, the word, byte
// 0x01, the count in decimal, byte 0x02; nothing between entries.
#pragma once

#include <rpc.h>
#include <rpcndr.h>

// The interface's identity.
extern const RPC_SYNTAX_IDENTIFIER FilterServerRpc_InterfaceId;
#define FILTERSERVERRPC_ENDPOINT "20001"
#define FILTERSERVERRPC_PROTSEQ "ncacn_ip_tcp"

enum FilterServerRpcProc : unsigned {
    kProcAddLogLine = 0,
    kProcGetSpamProps = 1,
    kProcLearnWords = 2,
    kFilterServerRpcProcCount = 3,
};

// Client: the interface handle of the client stubs and the one
// process-wide binding they call over. Server: the interface handle the
// server stubs' dispatch table belongs to (defined with the server stubs).
extern RPC_IF_HANDLE FilterServerRpc_v1_0_c_ifspec;
extern RPC_IF_HANDLE FilterServerRpc_v1_0_s_ifspec;
extern handle_t hFilterServerRpcBinding;

// The procedures. The client stubs define them in the extension and raise
// the RPC status of a failed call; the server defines them as its
// operations. Every string is in and never null; AddLogLine and
// GetSpamProps return 0, LearnWords 0 or one of the codes below.
LONG AddLogLine(unsigned char* text);
// Client stub of procedure 0 over a binding of the caller's.
LONG AddLogLine(handle_t binding, unsigned char* text);
LONG GetSpamProps(unsigned char* clientTag, unsigned char* clientName, unsigned char* subject,
                  unsigned char* wordList, LONG numWords, double* probability);
LONG LearnWords(unsigned char* clientTag, unsigned char* clientName, unsigned char* subject,
                unsigned char* wordList, LONG kind);

// LearnWords' result when the server did not learn the words and keeps
// nothing of them in its file (a client then learns them again later): the
// Win32 error code of the reason. Clients that look at no result see a
// learnt mail as before.
constexpr LONG kLearnRefusedDamaged = 1392;    // ERROR_FILE_CORRUPT: the word file is damaged
constexpr LONG kLearnRefusedNotOpen = 110;     // ERROR_OPEN_FAILED: it cannot be opened
constexpr LONG kLearnRefusedReadOnly = 5;      // ERROR_ACCESS_DENIED: it cannot be written
constexpr LONG kLearnNotSaved = 29;            // ERROR_WRITE_FAULT: the save failed
constexpr LONG kLearnFailed = 1359;            // ERROR_INTERNAL_ERROR: the call failed inside
constexpr LONG kLearnRefusedKind = 87;         // ERROR_INVALID_PARAMETER: kind is neither 0 nor 1

// Server stubs, in procedure-number order: the dispatch table of
// FilterServerRpc_v1_0_s_ifspec.
void FilterServerRpc_AddLogLine(PRPC_MESSAGE msg);
void FilterServerRpc_GetSpamProps(PRPC_MESSAGE msg);
void FilterServerRpc_LearnWords(PRPC_MESSAGE msg);

// ---- the NDR layout, one place for both sides ----

// The parameters of procedures 1 and 2; number is numWords or kind.
struct WordListRequest {
    char* clientTag;
    char* clientName;
    char* subject;
    char* wordList;
    LONG number;
};

size_t AddLogLineRequestSize(const char* text);
void MarshalAddLogLineRequest(NdrWriter& w, const char* text);
// Strings are taken in place from the request buffer.
bool UnmarshalAddLogLineRequest(NdrReader& r, char*& text);

size_t WordListRequestSize(const WordListRequest& req);
void MarshalWordListRequest(NdrWriter& w, const WordListRequest& req);
bool UnmarshalWordListRequest(NdrReader& r, WordListRequest& req);

constexpr size_t kResultReplySize = 4;
constexpr size_t kGetSpamPropsReplySize = 12;
void MarshalResultReply(NdrWriter& w, LONG result);
bool UnmarshalResultReply(NdrReader& r, LONG& result);
void MarshalGetSpamPropsReply(NdrWriter& w, double probability, LONG result);
bool UnmarshalGetSpamPropsReply(NdrReader& r, double& probability, LONG& result);

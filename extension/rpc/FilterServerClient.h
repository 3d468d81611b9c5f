// The extension's side of the filter server: binding to the server named in
// the settings, the two call wrappers that turn a failed call into its RPC
// status, and the WordList text of a message's words.
#pragma once

#include <string>

#include "FilterServerRpc.h"
#include "WordCountMap.h"

class CWordDatabase;

// Binds the process-wide handle to server, "host" or "host:port" (split at
// the last ':'; without one the endpoint is "20001"). When the first string
// binding cannot be bound, the host with endpoint "20001" is tried. 0 or the
// RPC status of the step that failed; a later call replaces the binding.
RPC_STATUS InitClient(const char* server);
// The binding InitClient makes of server, as a handle of the caller's (null
// when it fails), without a time-out of its own: 0 or the RPC status of
// the step that failed.
RPC_STATUS BindFilterServer(const char* server, handle_t* binding);

// Makes binding (null: none) the process-wide binding and frees the one it
// replaces. A call on another thread that has read the old handle is not
// left with a freed one: it finishes on the old binding.
void ReplaceFilterServerBinding(handle_t binding);

// A copy of the process-wide binding (RpcBindingCopy), which the caller
// frees; RPC_S_INVALID_BINDING when there is none.
RPC_STATUS CopyFilterServerBinding(handle_t* copy);

// The connection test: AddLogLine(text) to server (read as InitClient reads
// it) over a binding of its own whose waits for the server, connecting
// included, end after timeoutMs: 0 when the call came back, else the RPC
// status of the step that failed. The process-wide binding is left alone.
RPC_STATUS TestServerConnection(const char* server, const char* text, DWORD timeoutMs);

// True when status is 0; name (the caller's) is not used.
bool RpcSucceeded(const char* name, RPC_STATUS status);

// Scores wordList on the server. 0 when the call came back (probability is
// then written), else the RPC status of the failed call.
RPC_STATUS ClassifyOnServer(const char* wordList, const char* subject, LONG numWords,
                            double* probability);
// Learns wordList on the server: kind 1 junk, 0 good mail. 0 when the call
// came back (result, when given, then holds the procedure's result: 0
// learnt, else the error code of a learn the server refused), else the RPC
// status of the failed call.
RPC_STATUS LearnOnServer(LONG kind, const char* wordList, const char* subject,
                         LONG* result = nullptr);

// Appends the WordList text of the words' WordCountMap to out.
void BuildWordList(CWordDatabase& words, std::string& out);
void AppendWordList(const WordCountMap& words, std::string& out);

// The identity and the NDR layout of FilterServerRpc; see FilterServerRpc.h.
#include "FilterServerRpc.h"

#include <initializer_list>

const RPC_SYNTAX_IDENTIFIER FilterServerRpc_InterfaceId = {
    {0xdc2bcdfc, 0x4ca4, 0x4d81, {0xb3, 0xd9, 0xa0, 0xc1, 0x1e, 0xbf, 0xeb, 0x80}}, {1, 0}};

size_t AddLogLineRequestSize(const char* text) {
    return NdrWriter::StringSize(0, text);
}

void MarshalAddLogLineRequest(NdrWriter& w, const char* text) {
    w.WriteString(text);
}

bool UnmarshalAddLogLineRequest(NdrReader& r, char*& text) {
    text = r.ReadStringInPlace();
    return !r.Failed();
}

size_t WordListRequestSize(const WordListRequest& req) {
    size_t n = 0;
    for (const char* s : {req.clientTag, req.clientName, req.subject, req.wordList})
        n += NdrWriter::StringSize(n, s);
    return NdrWriter::AlignUp(n, 4) + 4;
}

void MarshalWordListRequest(NdrWriter& w, const WordListRequest& req) {
    w.WriteString(req.clientTag);
    w.WriteString(req.clientName);
    w.WriteString(req.subject);
    w.WriteString(req.wordList);
    w.WriteLong(req.number);
}

bool UnmarshalWordListRequest(NdrReader& r, WordListRequest& req) {
    req.clientTag = r.ReadStringInPlace();
    req.clientName = r.ReadStringInPlace();
    req.subject = r.ReadStringInPlace();
    req.wordList = r.ReadStringInPlace();
    req.number = r.ReadLong();
    return !r.Failed();
}

void MarshalResultReply(NdrWriter& w, LONG result) {
    w.WriteLong(result);
}

bool UnmarshalResultReply(NdrReader& r, LONG& result) {
    result = r.ReadLong();
    return !r.Failed();
}

void MarshalGetSpamPropsReply(NdrWriter& w, double probability, LONG result) {
    w.WriteDouble(probability);
    w.WriteLong(result);
}

bool UnmarshalGetSpamPropsReply(NdrReader& r, double& probability, LONG& result) {
    probability = r.ReadDouble();
    result = r.ReadLong();
    return !r.Failed();
}

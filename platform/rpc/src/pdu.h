// Connection-oriented DCE/RPC 5.0 PDUs and the socket I/O that carries them.
//
// Common header (16 bytes, integers in the sender's byte order):
//   0 rpc_vers u8 (5)  1 rpc_vers_minor u8 (0/1)  2 PTYPE u8  3 pfc_flags u8
//   4 packed_drep[4]   8 frag_length u16  10 auth_length u16  12 call_id u32
// request:  16 alloc_hint u32, 20 p_cont_id u16, 22 opnum u16,
//           [24 object uuid when PFC_OBJECT_UUID], then stub data
// response: 16 alloc_hint u32, 20 p_cont_id u16, 22 cancel_count u8, 23 pad,
//           24 stub data
// fault:    as response, 24 status u32, 28 reserved u32
// bind / alter_context: 16 max_xmit_frag u16, 18 max_recv_frag u16,
//           20 assoc_group_id u32, 24 n_context_elem u8, 3 pad, then per
//           element: p_cont_id u16, n_transfer_syn u8, pad u8, abstract
//           syntax (uuid, u32 version: major low, minor high), transfer
//           syntaxes (uuid, u32 version each)
// bind_ack / alter_context_resp: 16 max_xmit_frag u16, 18 max_recv_frag u16,
//           20 assoc_group_id u32, 24 sec_addr (u16 length, port string
//           with NUL), pad to 4, n_results u8, 3 pad, per result:
//           result u16, reason u16, transfer syntax (uuid, u32)
// bind_nak: 16 provider_reject_reason u16, 18 n_protocols u8, versions
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "rpc.h"

namespace rpcrt {

enum PType : uint8_t {
    kRequest = 0,
    kResponse = 2,
    kFault = 3,
    kBind = 11,
    kBindAck = 12,
    kBindNak = 13,
    kAlterContext = 14,
    kAlterContextResp = 15,
    kShutdown = 17,
    kCoCancel = 18,
    kOrphaned = 19,
};

constexpr uint8_t PFC_FIRST_FRAG = 0x01;
constexpr uint8_t PFC_LAST_FRAG = 0x02;
constexpr uint8_t PFC_PENDING_CANCEL = 0x04;
constexpr uint8_t PFC_CONC_MPX = 0x10;
constexpr uint8_t PFC_DID_NOT_EXECUTE = 0x20;
constexpr uint8_t PFC_MAYBE = 0x40;
constexpr uint8_t PFC_OBJECT_UUID = 0x80;

constexpr size_t kHeaderSize = 16;
constexpr size_t kRequestHeaderSize = 24;
constexpr uint16_t kMaxFrag = 5840;       // what we offer to send and receive
constexpr uint16_t kMustRecvFrag = 1432;  // the least a peer may offer

// Presentation results and reasons.
constexpr uint16_t kAcceptance = 0;
constexpr uint16_t kUserRejection = 1;
constexpr uint16_t kProviderRejection = 2;
constexpr uint16_t kNegotiateAck = 3;
constexpr uint16_t kReasonNotSpecified = 0;
constexpr uint16_t kAbstractSyntaxNotSupported = 1;
constexpr uint16_t kTransferSyntaxesNotSupported = 2;
// bind_nak reasons
constexpr uint16_t kNakNotSpecified = 0;
constexpr uint16_t kNakTemporaryCongestion = 1;
constexpr uint16_t kNakLocalLimitExceeded = 2;
constexpr uint16_t kNakProtocolVersionNotSupported = 4;
constexpr uint16_t kNakAuthenticationTypeNotRecognized = 8;

// Fault status values of the NCA set.
constexpr uint32_t nca_s_op_rng_error = 0x1c010002;
constexpr uint32_t nca_s_unk_if = 0x1c010003;
constexpr uint32_t nca_s_proto_error = 0x1c01000b;
constexpr uint32_t nca_s_server_too_busy = 0x1c010014;

extern const RPC_SYNTAX_IDENTIFIER kNdrSyntax;  // 8a885d04-1ceb-11c9-9fe8-08002b104860 v2.0

// One received PDU: the whole fragment and its decoded header.
struct Pdu {
    std::vector<uint8_t> bytes;
    uint8_t version = 0, minor = 0, type = 0, flags = 0;
    uint8_t drep[4] = {0, 0, 0, 0};
    uint16_t fragLength = 0, authLength = 0;
    uint32_t callId = 0;
    bool bigEndian() const { return (drep[0] & 0xF0) == 0; }
    ULONG drepLabel() const {
        return drep[0] | (drep[1] << 8) | (drep[2] << 16) | (static_cast<ULONG>(drep[3]) << 24);
    }
};

// Reads fields of a PDU body in the sender's byte order with bounds checks.
class BodyReader {
public:
    BodyReader(const Pdu& pdu, size_t pos)
        : p_(pdu.bytes.data()), n_(pdu.bytes.size()), pos_(pos), swap_(pdu.bigEndian()) {}
    uint8_t U8();
    uint16_t U16();
    uint32_t U32();
    void Uuid(GUID& g);
    void Syntax(RPC_SYNTAX_IDENTIFIER& s);
    void Skip(size_t n);
    void AlignTo(size_t n);  // from the start of the PDU
    bool ok() const { return ok_; }
    size_t pos() const { return pos_; }

private:
    const uint8_t* p_;
    size_t n_;
    size_t pos_;
    bool swap_;
    bool ok_ = true;
};

// Builds a PDU in our representation (little-endian, ASCII, IEEE).
class PduWriter {
public:
    PduWriter(uint8_t type, uint8_t flags, uint32_t callId);
    void U8(uint8_t v) { b_.push_back(v); }
    void U16(uint16_t v);
    void U32(uint32_t v);
    void Uuid(const GUID& g);
    void Syntax(const RPC_SYNTAX_IDENTIFIER& s);
    void Bytes(const void* p, size_t n);
    void AlignTo(size_t n);
    // Sets frag_length and returns the finished PDU.
    std::vector<uint8_t>& Finish();
    size_t size() const { return b_.size(); }

private:
    std::vector<uint8_t> b_;
};

enum class ReadResult { kOk, kClosed, kTimeout, kBroken, kMalformed };

// Reads one PDU: waits up to firstByteMs for its first byte (negative:
// forever), then up to restMs for the rest (counted from the call itself
// when restFromStart is set).
ReadResult ReadPdu(int fd, Pdu& pdu, int firstByteMs, int restMs, bool restFromStart = false);
// The same from a byte stream in memory: takes one PDU off its front
// (kClosed when the stream is empty, kBroken when it ends inside a PDU).
ReadResult TakePdu(const uint8_t*& data, size_t& size, Pdu& pdu);
bool SendAll(int fd, const void* data, size_t n);
void CloseSocket(int fd);
void SetSocketOptions(int fd);

bool SyntaxEqual(const RPC_SYNTAX_IDENTIFIER& a, const RPC_SYNTAX_IDENTIFIER& b);
bool GuidEqual(const GUID& a, const GUID& b);
std::string GuidToString(const GUID& g);
bool GuidFromString(const std::string& text, GUID& g);

// Whether the transfer syntax is the bind-time feature negotiation marker
// 6cb71c2c-9812-4540-xxxx-xxxxxxxxxxxx; bits receives its bitmask.
bool IsFeatureNegotiation(const GUID& g, uint64_t& bits);

// The Win32 status a client reports for a fault's status.
RPC_STATUS StatusFromFault(uint32_t fault);
uint32_t FaultFromStatus(RPC_STATUS status);

}  // namespace rpcrt

// PDU encoding and decoding, socket I/O; see pdu.h.
#include "pdu.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

namespace rpcrt {

const RPC_SYNTAX_IDENTIFIER kNdrSyntax = {
    {0x8a885d04, 0x1ceb, 0x11c9, {0x9f, 0xe8, 0x08, 0x00, 0x2b, 0x10, 0x48, 0x60}}, {2, 0}};

// ok_ is sticky: after a failed read, each later read returns 0 without moving pos_, so a caller
// can read a whole structure and check ok() once.
uint8_t BodyReader::U8() {
    if (!ok_ || n_ - pos_ < 1) {
        ok_ = false;
        return 0;
    }
    return p_[pos_++];
}

uint16_t BodyReader::U16() {
    if (!ok_ || n_ - pos_ < 2) {
        ok_ = false;
        return 0;
    }
    // swap_ is set when the sender is big-endian. For example, bytes 0x12 0x34 read as 0x1234 from
    // a big-endian sender and as 0x3412 otherwise.
    uint16_t v = swap_ ? static_cast<uint16_t>((p_[pos_] << 8) | p_[pos_ + 1])
                       : static_cast<uint16_t>(p_[pos_] | (p_[pos_ + 1] << 8));
    pos_ += 2;
    return v;
}

uint32_t BodyReader::U32() {
    if (!ok_ || n_ - pos_ < 4) {
        ok_ = false;
        return 0;
    }
    const uint8_t* q = p_ + pos_;
    uint32_t v = swap_ ? (static_cast<uint32_t>(q[0]) << 24) | (q[1] << 16) | (q[2] << 8) | q[3]
                       : (static_cast<uint32_t>(q[3]) << 24) | (q[2] << 16) | (q[1] << 8) | q[0];
    pos_ += 4;
    return v;
}

// The three integer fields follow the sender's byte order, while the eight Data4 bytes are taken
// as they stand.
void BodyReader::Uuid(GUID& g) {
    g.Data1 = U32();
    g.Data2 = U16();
    g.Data3 = U16();
    for (int i = 0; i < 8; i++) g.Data4[i] = U8();
}

void BodyReader::Syntax(RPC_SYNTAX_IDENTIFIER& s) {
    Uuid(s.SyntaxGUID);
    // One u32 holds the major version in its low half and the minor version in its high half; for
    // example, 0x00010002 gives version 2.1.
    uint32_t v = U32();
    s.SyntaxVersion.MajorVersion = static_cast<unsigned short>(v & 0xFFFF);
    s.SyntaxVersion.MinorVersion = static_cast<unsigned short>(v >> 16);
}

void BodyReader::Skip(size_t n) {
    if (!ok_ || n_ - pos_ < n) {
        ok_ = false;
        return;
    }
    pos_ += n;
}

void BodyReader::AlignTo(size_t n) {
    // pos_ is an offset into the whole PDU, so alignment counts from the PDU's start; for example,
    // pos 26 with n 4 skips 2 bytes to 28.
    size_t to = (pos_ + n - 1) / n * n;
    Skip(to - pos_);
}

PduWriter::PduWriter(uint8_t type, uint8_t flags, uint32_t callId) {
    // The header is version 5.0, the type and flags, drep 0x10 (little-endian, ASCII, IEEE), a
    // frag_length placeholder that Finish fills, and auth_length 0. The call id is then added as
    // the last 4 of the 16 bytes.
    b_ = {5, 0, type, flags, 0x10, 0, 0, 0, 0, 0, 0, 0};
    U32(callId);
}

void PduWriter::U16(uint16_t v) {
    b_.push_back(static_cast<uint8_t>(v));
    b_.push_back(static_cast<uint8_t>(v >> 8));
}

void PduWriter::U32(uint32_t v) {
    for (int i = 0; i < 4; i++) b_.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void PduWriter::Uuid(const GUID& g) {
    U32(g.Data1);
    U16(g.Data2);
    U16(g.Data3);
    Bytes(g.Data4, 8);
}

void PduWriter::Syntax(const RPC_SYNTAX_IDENTIFIER& s) {
    Uuid(s.SyntaxGUID);
    U32(s.SyntaxVersion.MajorVersion | (static_cast<uint32_t>(s.SyntaxVersion.MinorVersion) << 16));
}

void PduWriter::Bytes(const void* p, size_t n) {
    const uint8_t* q = static_cast<const uint8_t*>(p);
    b_.insert(b_.end(), q, q + n);
}

void PduWriter::AlignTo(size_t n) {
    while (b_.size() % n) b_.push_back(0);
}

std::vector<uint8_t>& PduWriter::Finish() {
    // Only the low 16 bits of the size are stored, so a PDU must stay within frag_length's range;
    // Dispatch does this by cutting replies into fragments of st.xmit.
    b_[8] = static_cast<uint8_t>(b_.size());
    b_[9] = static_cast<uint8_t>(b_.size() >> 8);
    return b_;
}

namespace {

int64_t NowMs() {
    timespec ts;
    // The monotonic clock keeps deadlines unaffected by changes to the wall clock.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Reads at least `least` and at most n bytes by the deadline; *got says how
// many came. What is there already is taken without waiting.
ReadResult ReadAtLeast(int fd, uint8_t* p, size_t least, size_t n, int64_t deadline,
                       size_t* got) {
    *got = 0;
    while (*got < least) {
        // The read does not wait, so bytes already buffered are taken before any poll. It asks for
        // up to n - *got bytes, so more than least may arrive, but never more than n.
        ssize_t k = recv(fd, p + *got, n - *got, MSG_DONTWAIT);
        if (k > 0) {
            *got += static_cast<size_t>(k);
            continue;
        }
        // An orderly close counts as kClosed only when this call has read nothing yet; a close in
        // the middle of a read is kBroken.
        if (k == 0) return *got == 0 ? ReadResult::kClosed : ReadResult::kBroken;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return *got == 0 && errno == ECONNRESET ? ReadResult::kClosed : ReadResult::kBroken;
        // A negative deadline makes poll wait without limit.
        int wait = -1;
        if (deadline >= 0) {
            int64_t left = deadline - NowMs();
            if (left <= 0) return ReadResult::kTimeout;
            wait = static_cast<int>(left);
        }
        pollfd pfd{fd, POLLIN, 0};
        int r = poll(&pfd, 1, wait);
        if (r < 0) {
            if (errno == EINTR) continue;
            return ReadResult::kBroken;
        }
        // The poll timed out. On readiness or an error event, the loop goes back to recv, which
        // reports the outcome.
        if (r == 0) return ReadResult::kTimeout;
    }
    return ReadResult::kOk;
}

// Reads exactly n bytes before the deadline (-1: none).
ReadResult ReadExact(int fd, uint8_t* p, size_t n, int64_t deadline) {
    size_t got = 0;
    // With least equal to n, the call succeeds only when all n bytes have come.
    return ReadAtLeast(fd, p, n, n, deadline, &got);
}

}  // namespace

namespace {

// The fixed header of a PDU into pdu, checked; pdu.bytes holds it after.
ReadResult ParseHeader(const uint8_t* h, Pdu& pdu) {
    pdu.version = h[0];
    pdu.minor = h[1];
    pdu.type = h[2];
    pdu.flags = h[3];
    memcpy(pdu.drep, h + 4, 4);
    // The byte order comes from the high nibble of drep[0] (0 big, 1 little); any other value is
    // rejected before a multi-byte field is decoded.
    if ((pdu.drep[0] >> 4) > 1) return ReadResult::kMalformed;
    bool big = pdu.bigEndian();
    pdu.fragLength =
        big ? static_cast<uint16_t>((h[8] << 8) | h[9]) : static_cast<uint16_t>(h[8] | (h[9] << 8));
    pdu.authLength = big ? static_cast<uint16_t>((h[10] << 8) | h[11])
                         : static_cast<uint16_t>(h[10] | (h[11] << 8));
    pdu.callId = big ? (static_cast<uint32_t>(h[12]) << 24) | (h[13] << 16) | (h[14] << 8) | h[15]
                     : (static_cast<uint32_t>(h[15]) << 24) | (h[14] << 16) | (h[13] << 8) | h[12];
    // Another version is let through only for a bind, so the server can answer it with a bind_nak
    // naming the versions it supports.
    if (pdu.version != 5 && pdu.type != kBind) return ReadResult::kMalformed;
    if (pdu.fragLength < kHeaderSize) return ReadResult::kMalformed;
    // The auth trailer takes 8 bytes plus auth_length after the header. For example, frag_length
    // 24 with auth_length 1 needs 9 bytes but has 8, so it is rejected.
    if (pdu.authLength && static_cast<size_t>(pdu.authLength) + 8 > pdu.fragLength - kHeaderSize)
        return ReadResult::kMalformed;
    // Keeping the header in bytes lets the caller grow the vector to frag_length and read or copy
    // the body after it.
    pdu.bytes.assign(h, h + kHeaderSize);
    return ReadResult::kOk;
}

}  // namespace

ReadResult ReadPdu(int fd, Pdu& pdu, int firstByteMs, int restMs, bool restFromStart) {
    uint8_t h[kHeaderSize];
    // The first byte within firstByteMs; with it as much of the header as
    // has come.
    size_t got = 0;
    const int64_t start = NowMs();
    // Only the first byte has a deadline counted from the call, but up to a full header already
    // present is taken along with it.
    ReadResult r = ReadAtLeast(fd, h, 1, kHeaderSize, firstByteMs < 0 ? -1 : start + firstByteMs,
                               &got);
    if (r != ReadResult::kOk) return r;
    // For example, with restMs 50 and restFromStart false, the rest of the PDU must arrive within
    // 50 ms of the first byte.
    int64_t deadline = restMs < 0 ? -1 : (restFromStart ? start : NowMs()) + restMs;
    r = ReadExact(fd, h + got, kHeaderSize - got, deadline);
    // After the first byte, a close means the PDU was cut short, so it is reported as kBroken and
    // never as kClosed.
    if (r != ReadResult::kOk) return r == ReadResult::kClosed ? ReadResult::kBroken : r;
    r = ParseHeader(h, pdu);
    if (r != ReadResult::kOk) return r;
    // The resize keeps the 16 header bytes; ParseHeader has already made sure that frag_length is
    // at least the header size.
    pdu.bytes.resize(pdu.fragLength);
    r = ReadExact(fd, pdu.bytes.data() + kHeaderSize, pdu.fragLength - kHeaderSize, deadline);
    if (r != ReadResult::kOk) return r == ReadResult::kClosed ? ReadResult::kBroken : r;
    return ReadResult::kOk;
}

ReadResult TakePdu(const uint8_t*& data, size_t& size, Pdu& pdu) {
    // data and size advance past the PDU only on success. An empty stream is a clean end
    // (kClosed), and a stream that ends inside a header or body is kBroken.
    if (size == 0) return ReadResult::kClosed;
    if (size < kHeaderSize) return ReadResult::kBroken;
    ReadResult r = ParseHeader(data, pdu);
    if (r != ReadResult::kOk) return r;
    if (size < pdu.fragLength) return ReadResult::kBroken;
    pdu.bytes.assign(data, data + pdu.fragLength);
    data += pdu.fragLength;
    size -= pdu.fragLength;
    return ReadResult::kOk;
}

bool SendAll(int fd, const void* data, size_t n) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    while (n) {
        // MSG_NOSIGNAL makes a write to a closed peer fail with an error instead of raising
        // SIGPIPE.
        ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
        if (k < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                pollfd pfd{fd, POLLOUT, 0};
                // Waits up to 30 s for the socket to take more data; a timeout or a poll error
                // ends the send with false.
                if (poll(&pfd, 1, 30000) <= 0) return false;
                continue;
            }
            return false;
        }
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

void CloseSocket(int fd) {
    // A negative descriptor is skipped, so the default -1 of Connection's destructor needs no
    // check.
    if (fd >= 0) close(fd);
}

void SetSocketOptions(int fd) {
    int one = 1;
    // Turns off Nagle's algorithm so small PDUs go out without delay.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fcntl(fd, F_SETFD, FD_CLOEXEC);
}

bool GuidEqual(const GUID& a, const GUID& b) {
    // The fields are compared one by one rather than with a memcmp of the whole struct, so any
    // padding between them plays no part.
    return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
           memcmp(a.Data4, b.Data4, 8) == 0;
}

bool SyntaxEqual(const RPC_SYNTAX_IDENTIFIER& a, const RPC_SYNTAX_IDENTIFIER& b) {
    return GuidEqual(a.SyntaxGUID, b.SyntaxGUID) &&
           a.SyntaxVersion.MajorVersion == b.SyntaxVersion.MajorVersion &&
           a.SyntaxVersion.MinorVersion == b.SyntaxVersion.MinorVersion;
}

std::string GuidToString(const GUID& g) {
    char buf[40];
    // Prints the 8-4-4-4-12 form in lower-case hex, 36 characters plus the NUL, within the 40-byte
    // buffer.
    snprintf(buf, sizeof buf, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.Data1, g.Data2,
             g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5],
             g.Data4[6], g.Data4[7]);
    return buf;
}

bool GuidFromString(const std::string& t, GUID& g) {
    if (t.size() != 36) return false;
    for (size_t i = 0; i < 36; i++) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        // The layout is checked first, so strtoul sees only hex digits; both upper and lower case
        // are accepted.
        if (dash ? t[i] != '-' : !isxdigit(static_cast<unsigned char>(t[i]))) return false;
    }
    auto hex = [&](size_t at, size_t n) {
        return static_cast<uint32_t>(strtoul(t.substr(at, n).c_str(), nullptr, 16));
    };
    g.Data1 = hex(0, 8);
    g.Data2 = static_cast<WORD>(hex(9, 4));
    g.Data3 = static_cast<WORD>(hex(14, 4));
    // The fourth group gives Data4[0] and Data4[1], and the last group, from offset 24, gives the
    // other six bytes in order.
    g.Data4[0] = static_cast<BYTE>(hex(19, 2));
    g.Data4[1] = static_cast<BYTE>(hex(21, 2));
    for (int i = 0; i < 6; i++) g.Data4[2 + i] = static_cast<BYTE>(hex(24 + 2 * i, 2));
    return true;
}

bool IsFeatureNegotiation(const GUID& g, uint64_t& bits) {
    if (g.Data1 != 0x6cb71c2c || g.Data2 != 0x9812 || g.Data3 != 0x4540) return false;
    bits = 0;
    // The Data4 bytes form the bitmask little-endian, Data4[0] being bits 0 to 7; for example,
    // Data4[0] = 0x03 and the rest 0 give bits = 3.
    for (int i = 0; i < 8; i++) bits |= static_cast<uint64_t>(g.Data4[i]) << (8 * i);
    return true;
}

RPC_STATUS StatusFromFault(uint32_t fault) {
    switch (fault) {
        case nca_s_op_rng_error:
            return RPC_S_PROCNUM_OUT_OF_RANGE;
        case nca_s_unk_if:
            return RPC_S_UNKNOWN_IF;
        case nca_s_proto_error:
            return RPC_S_PROTOCOL_ERROR;
        case nca_s_server_too_busy:
            return RPC_S_SERVER_TOO_BUSY;
        default:
            // Any other value passes through unchanged, so a Win32 status sent as a fault by
            // FaultFromStatus arrives as that same status.
            return static_cast<RPC_STATUS>(fault);
    }
}

uint32_t FaultFromStatus(RPC_STATUS status) {
    switch (status) {
        case RPC_S_PROCNUM_OUT_OF_RANGE:
            return nca_s_op_rng_error;
        case RPC_S_UNKNOWN_IF:
            return nca_s_unk_if;
        case RPC_S_PROTOCOL_ERROR:
            return nca_s_proto_error;
        case RPC_S_SERVER_TOO_BUSY:
            return nca_s_server_too_busy;
        default:
            // The inverse of StatusFromFault: only the four statuses with NCA equivalents change.
            return static_cast<uint32_t>(status);
    }
}

}  // namespace rpcrt

// Shared pieces of the MAPI layer's implementation.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "mapiutil.h"
#include "winlayer/com.h"
#include "winlayer/mapi.h"

namespace winlayer::mapi::detail {

// ---- test seams ----
// Records the call and answers a whole-call failure injected for
// iface::method (or for the free function when iface is null); S_OK else.
HRESULT Seam(const char* iface, const char* method, ULONG tag = 0);
// A failure injected for one property of iface::method; S_OK else.
HRESULT SeamTag(const char* iface, const char* method, ULONG tag);

// ---- stored property values ----
// A property as kept in a store and in an object's working copy: the tag
// and the value in a flat encoding:
//   fixed-size scalars   their bytes as the machine stores them
//   PT_STRING8           the bytes, no NUL (Windows-1252)
//   PT_UNICODE           the UTF-16 code units, no NUL
//   PT_BINARY, PT_CLSID  the bytes
//   multi-valued         a 4-byte count, then per element the fixed-size
//                        bytes or, for variable elements, a 4-byte length and
//                        the bytes
// The bytes of a value, shared and never changed once made: copies of a
// PropVal, and a read-only stream opened on it, hold the same bytes, which
// stay as they were when the property is written anew or the object goes.
class SharedBytes {
public:
    SharedBytes() = default;
    SharedBytes(std::string bytes) : bytes_(std::make_shared<const std::string>(std::move(bytes))) {}
    SharedBytes(const char* text) : SharedBytes(std::string(text)) {}
    const std::string& str() const { return bytes_ ? *bytes_ : Empty(); }
    operator const std::string&() const { return str(); }
    std::shared_ptr<const std::string> Share() const {
        return bytes_ ? bytes_ : std::make_shared<const std::string>();
    }
    size_t size() const { return str().size(); }
    bool empty() const { return str().empty(); }
    const char* data() const { return str().data(); }
    const char* c_str() const { return str().c_str(); }
    char operator[](size_t i) const { return str()[i]; }
    std::string substr(size_t pos, size_t n = std::string::npos) const { return str().substr(pos, n); }
    int compare(const std::string& other) const { return str().compare(other); }

private:
    static const std::string& Empty() {
        static const std::string empty;
        return empty;
    }
    std::shared_ptr<const std::string> bytes_;
};

struct PropVal {
    ULONG tag = 0;
    SharedBytes data;
};
using PropMap = std::map<ULONG, PropVal>;  // by property identifier

bool StorableType(ULONG type);
HRESULT Encode(const SPropValue& v, PropVal& out);
// Fills out for the requested tag from a stored value, converting between
// PT_STRING8, PT_UNICODE and PT_BINARY where needed (PT_UNSPECIFIED takes the
// stored type, strings as PT_UNICODE when unicode is set). Data is chained
// to parent. False when the types do not fit.
bool Decode(const PropVal& p, ULONG want, bool unicode, SPropValue& out, void* parent);
void SetError(SPropValue& out, ULONG tag, SCODE sc);
// Deep copy of one value into memory chained to parent.
HRESULT CopyValue(SPropValue& dst, const SPropValue& src, void* parent);
// Ordering of two values as tables sort and restrictions compare them.
int CompareValues(const SPropValue& a, const SPropValue& b);
// Windows-1252 letters folded to lower case.
std::string FoldCase(const std::string& s);
// The value of a PT_STRING8 / PT_UNICODE / PT_BINARY value as bytes.
std::string ValueBytes(const SPropValue& v);
// Size in bytes of a value as RES_SIZE and PR_MESSAGE_SIZE count it.
ULONG ValueSize(const PropVal& p);

std::string SerializeProps(const PropMap& props);
bool ParseProps(const std::string& blob, PropMap& props);

PropVal MakeLong(ULONG tag, LONG v);
PropVal MakeBool(ULONG tag, bool v);
PropVal MakeBinary(ULONG tag, const void* data, size_t n);
PropVal MakeString(ULONG tag, const std::string& s);
PropVal MakeTime(ULONG tag, const FILETIME& ft);
bool ReadLong(const PropMap& m, ULONG tag, LONG& v);
bool ReadString(const PropMap& m, ULONG tag, std::string& v);

// ---- MAPI memory helpers ----
template <class T>
T* AllocRoot(size_t bytes) {
    void* p = nullptr;
    if (FAILED(MAPIAllocateBuffer(static_cast<ULONG>(bytes), &p))) return nullptr;
    std::memset(p, 0, bytes);
    return static_cast<T*>(p);
}
template <class T>
T* AllocMore(size_t bytes, void* parent) {
    void* p = nullptr;
    if (FAILED(MAPIAllocateMore(static_cast<ULONG>(bytes), parent, &p))) return nullptr;
    std::memset(p, 0, bytes);
    return static_cast<T*>(p);
}
LPSPropTagArray MakeTagArray(const std::vector<ULONG>& tags);
HRESULT MakeProblems(const std::vector<SPropProblem>& problems, LPSPropProblemArray* out);
HRESULT MakeMapiError(HRESULT hr, LPMAPIERROR* out);
ENTRYLIST* CopyEntryList(const ENTRYLIST* src);

std::vector<ULONG> Tags(const SPropTagArray* a);

// ---- entry identifiers ----
constexpr size_t kEntryIdSize = 28;
std::vector<BYTE> MakeEntryId(const MAPIUID& store, int64_t object);
// The store record key and object key of one of our entry identifiers.
bool ParseEntryId(ULONG cb, const void* eid, MAPIUID& store, int64_t& object);

// The provider identifier of this layer's stores (PR_MDB_PROVIDER).
extern const MAPIUID kProviderUid;

}  // namespace winlayer::mapi::detail

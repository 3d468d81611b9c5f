// Value holders of the MAPI wrapper library: owned binary values (entry
// identifiers above all) with their upper-case hexadecimal text, property
// values, table rows and row sets with per-column look-up indexes, MAPI
// memory owners, and the conversion of a property value to a VARIANT.
//
// MAPI memory handed out by the library is one MAPIAllocateBuffer root
// with MAPIAllocateMore children; the holder or caller frees the root.
#pragma once

#include <mapiutil.h>
#include <mapix.h>
#include <oleauto.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "MAPIException.h"

// Upper-case hexadecimal text of bytes, high nibble first, no separators.
std::string BinToHex(const BYTE* bytes, ULONG cb);
std::string BinToHex(const SBinary& bin);
// Bytes of hexadecimal text: one byte per complete pair of digits (an odd
// last digit is ignored); 0-9, A-F and a-f read as their values, other
// characters as (code - 48) or (code - 55) above 'A'-1, modulo 256.
std::vector<BYTE> HexToBytes(const char* text);

// An owned copy of a binary value. The block holds cb + 10 bytes; an empty
// value has none, a copy of an empty value has one of 10 spare bytes.
class CBinary {
public:
    CBinary() = default;
    CBinary(const CBinary& other);
    explicit CBinary(const SBinary& bin);
    ~CBinary();
    CBinary& operator=(const CBinary& other);
    CBinary& operator=(const SBinary& bin);
    void Free();
    void Assign(const SBinary* bin);
    void Assign(const BYTE* bytes, ULONG count);
    bool operator==(const CBinary& other) const;
    bool operator!=(const CBinary& other) const { return !(*this == other); }
    std::string ToHex() const;
    void FromHex(const char* text);
    void FromProp(const class CPropValue& value);
    // The value as an SBinary pointing into this object.
    SBinary AsSBinary() const;

    ULONG cb = 0;
    LPBYTE lpb = nullptr;
};

// One property value, owning (freed with MAPIFreeBuffer) or pointing into
// another structure. Movable, not copyable.
class CPropValue {
public:
    CPropValue() = default;
    CPropValue(SPropValue* v, bool own) : value(v), owned(own) {}
    CPropValue(CPropValue&& other) noexcept;
    CPropValue& operator=(CPropValue&& other) noexcept;
    CPropValue(const CPropValue&) = delete;
    CPropValue& operator=(const CPropValue&) = delete;
    ~CPropValue();
    void Free();

    // "" without a value; PT_STRING8 unchanged; else the VARIANT text.
    std::string GetString() const;
    std::string GetStdString() const { return GetString(); }
    BSTR GetBSTR() const;  // a new BSTR the caller frees
    // PT_I2, PT_LONG, PT_R4, PT_DOUBLE (truncated), PT_BOOLEAN; else 0.
    LONG GetLong() const;
    // As GetLong, but PT_BOOLEAN gives 0.
    LONG GetNumber() const;
    LONG SetString(const char* text);
    LONG SetString(BSTR text);
    LONG SetLong(LONG number);
    void GetVariant(VARIANT* out) const;
    // Converts the VARIANT into the held value (its own tag), clears the
    // VARIANT, returns GetNumber().
    LONG SetVariant(VARIANT& v);
    HRESULT CopyTo(SPropValue* dest, void* parent) const;
    HRESULT Assign(const SPropValue* source);
    // A new owned 16-byte value carrying tag.
    void Allocate(ULONG tag);
    ULONG Type() const { return value ? PROP_TYPE(value->ulPropTag) : PT_NULL; }

    SPropValue* value = nullptr;
    bool owned = false;
};

class CPropRow {
public:
    CPropRow() = default;
    CPropRow(SRow* r, bool own) : row(r), owned(own) {}
    CPropRow(const CPropRow&) = delete;
    CPropRow& operator=(const CPropRow&) = delete;
    ~CPropRow();
    // The cell (a null value when column is out of range).
    CPropValue GetProp(ULONG column) const;
    CPropValue FindProp(ULONG tag) const;
    // Deep copy into a new MAPI block; frees what dest pointed to.
    void CopyTo(SRow** dest) const;
    SRow ShallowCopy() const;

    SRow* row = nullptr;
    bool owned = false;
};

// Rows as HrQueryAllRows returns them, freed with FreeProws.
class CRowSet {
public:
    CRowSet() = default;
    explicit CRowSet(SRowSet* r) : rows(r) {}
    CRowSet(const CRowSet&) = delete;
    CRowSet& operator=(const CRowSet&) = delete;
    ~CRowSet() { Free(); }
    int Attach(SRowSet* r);
    void Free();
    ULONG Count() const { return rows ? rows->cRows : 0; }
    // The cell, or a null value when row or column is out of range.
    CPropValue GetProp(ULONG row, ULONG column) const;
    LONG FindString(ULONG column, const char* text) const;
    LONG FindBinary(ULONG column, const SBinary& bin) const;
    CPropValue FindProp(ULONG row, ULONG tag) const;
    // Look-ups through an index of the column, built on first use; rows
    // too short for the column carry no key. -1 when nothing matches.
    LONG FindIndexed(ULONG column, const char* text);
    LONG FindIndexedBinary(ULONG column, const SBinary& bin);
    // Number of matching rows; *list: one MAPI block {count, rows...} or
    // null. -1 and a null list for a set without rows.
    LONG FindAllIndexed(ULONG column, const char* text, LONG** list);
    void AllocColumnIndex();
    void BuildColumnIndex(ULONG column);
    void FreeColumnIndex();

    bool owned = true;
    std::vector<std::unique_ptr<std::multimap<std::string, LONG>>> indexes;
    SRowSet* rows = nullptr;

private:
    const std::multimap<std::string, LONG>* Index(ULONG column);
};

// A binary value in MAPI memory (cb + 10 bytes from MAPIAllocateBuffer).
class CMapiBinary {
public:
    CMapiBinary() = default;
    CMapiBinary(const CMapiBinary& other);
    ~CMapiBinary() { Free(); }
    CMapiBinary& operator=(const CMapiBinary& other);
    CMapiBinary& operator=(const SBinary* bin);
    CMapiBinary& operator=(const SBinary& bin) { return *this = &bin; }
    CMapiBinary& operator=(const SPropValue* value);
    CMapiBinary& operator=(const char* hex);
    bool operator==(const CMapiBinary& other) const;
    void Free();
    SBinary AsSBinary() const { return SBinary{cb, lpb}; }

    ULONG cb = 0;
    LPBYTE lpb = nullptr;

private:
    void Assign(const BYTE* bytes, ULONG count);
};

class CMapiBufferPtr {
public:
    CMapiBufferPtr() = default;
    explicit CMapiBufferPtr(void* b, bool own = true) : buffer(b), owned(own) {}
    CMapiBufferPtr(const CMapiBufferPtr&) = delete;
    CMapiBufferPtr& operator=(const CMapiBufferPtr&) = delete;
    ~CMapiBufferPtr() {
        if (buffer && owned) MAPIFreeBuffer(buffer);
    }
    void* buffer = nullptr;
    bool owned = true;
};

class CSortOrderSet {
public:
    CSortOrderSet() = default;
    CSortOrderSet(const CSortOrderSet&) = delete;
    CSortOrderSet& operator=(const CSortOrderSet&) = delete;
    ~CSortOrderSet() {
        if (set && owned) MAPIFreeBuffer(set);
    }
    // Room for n sort keys; keeps the counts and the first min(n, old) keys.
    void SetSize(ULONG n);
    SSortOrderSet* set = nullptr;
    bool owned = false;
};

// The value as a VARIANT (see the table in the source).
void PropValueToVariant(const SPropValue* value, VARIANT* out);

// Deep copy by property type; every allocation chained to parent, or to
// dest itself when parent is null. S_OK or the failed allocation.
HRESULT CopyPropValue(SPropValue* dest, const SPropValue* source, void* parent);
HRESULT HrCopySBinary(SBinary* dest, const SBinary* source, void* parent);
// 0 equal; -1 when the counts differ; else by the first differing byte.
int CompareBinary(const SBinary& a, const SBinary& b);

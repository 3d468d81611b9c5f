// Collections: the array template CArray and the typed arrays built on it
// (CStringArray, CPtrArray, CObArray, CDWordArray, CUIntArray, CByteArray,
// CWordArray), and CTypedPtrArray.
#pragma once

#include "afx.h"

#include <algorithm>
#include <utility>
#include <vector>

// CArray<TYPE, ARG_TYPE>: a growing array of TYPE. Indices are checked by
// the caller, as in the original; out-of-range access is a programming fault.
template <class TYPE, class ARG_TYPE = const TYPE&>
class CArray : public CObject {
public:
    CArray() = default;
    INT_PTR GetSize() const { return static_cast<INT_PTR>(v_.size()); }
    INT_PTR GetCount() const { return GetSize(); }
    BOOL IsEmpty() const { return v_.empty(); }
    INT_PTR GetUpperBound() const { return GetSize() - 1; }
    void SetSize(INT_PTR n, INT_PTR = -1) { v_.resize(static_cast<size_t>(std::max<INT_PTR>(n, 0))); }
    void FreeExtra() { v_.shrink_to_fit(); }
    void RemoveAll() { v_.clear(); }
    const TYPE& GetAt(INT_PTR i) const { return v_[static_cast<size_t>(i)]; }
    TYPE& GetAt(INT_PTR i) { return v_[static_cast<size_t>(i)]; }
    void SetAt(INT_PTR i, ARG_TYPE e) { v_[static_cast<size_t>(i)] = e; }
    TYPE& ElementAt(INT_PTR i) { return v_[static_cast<size_t>(i)]; }
    const TYPE& ElementAt(INT_PTR i) const { return v_[static_cast<size_t>(i)]; }
    const TYPE* GetData() const { return v_.data(); }
    TYPE* GetData() { return v_.data(); }
    void SetAtGrow(INT_PTR i, ARG_TYPE e) {
        if (i >= GetSize()) SetSize(i + 1);
        v_[static_cast<size_t>(i)] = e;
    }
    INT_PTR Add(ARG_TYPE e) {
        v_.push_back(e);
        return GetSize() - 1;
    }
    INT_PTR Append(const CArray& a) {
        INT_PTR at = GetSize();
        v_.insert(v_.end(), a.v_.begin(), a.v_.end());
        return at;
    }
    void Copy(const CArray& a) {
        if (&a != this) v_ = a.v_;
    }
    void InsertAt(INT_PTR i, ARG_TYPE e, INT_PTR count = 1) {
        if (i > GetSize()) SetSize(i);
        v_.insert(v_.begin() + i, static_cast<size_t>(count), e);
    }
    void RemoveAt(INT_PTR i, INT_PTR count = 1) { v_.erase(v_.begin() + i, v_.begin() + i + count); }
    const TYPE& operator[](INT_PTR i) const { return v_[static_cast<size_t>(i)]; }
    TYPE& operator[](INT_PTR i) { return v_[static_cast<size_t>(i)]; }
    void Serialize(CArchive& ar) override { CObject::Serialize(ar); }

protected:
    std::vector<TYPE> v_;
};

class CStringArray : public CArray<CString, const CString&> {
public:
    DECLARE_DYNAMIC(CStringArray)
    using CArray::Add;
    INT_PTR Add(LPCSTR s) { return CArray::Add(CString(s)); }
};

class CPtrArray : public CArray<void*, void*> {
public:
    DECLARE_DYNAMIC(CPtrArray)
};

class CObArray : public CArray<CObject*, CObject*> {
public:
    DECLARE_DYNAMIC(CObArray)
};

class CDWordArray : public CArray<DWORD, DWORD> {
public:
    DECLARE_DYNAMIC(CDWordArray)
};

class CUIntArray : public CArray<UINT, UINT> {
public:
    DECLARE_DYNAMIC(CUIntArray)
};

class CWordArray : public CArray<WORD, WORD> {
public:
    DECLARE_DYNAMIC(CWordArray)
};

class CByteArray : public CArray<BYTE, BYTE> {
public:
    DECLARE_DYNAMIC(CByteArray)
};

// A type-safe view of a pointer array (BASE is CPtrArray or CObArray).
template <class BASE, class TYPE>
class CTypedPtrArray : public BASE {
public:
    TYPE GetAt(INT_PTR i) const { return static_cast<TYPE>(BASE::GetAt(i)); }
    TYPE& ElementAt(INT_PTR i) { return reinterpret_cast<TYPE&>(BASE::ElementAt(i)); }
    void SetAt(INT_PTR i, TYPE p) { BASE::SetAt(i, p); }
    void SetAtGrow(INT_PTR i, TYPE p) { BASE::SetAtGrow(i, p); }
    INT_PTR Add(TYPE p) { return BASE::Add(p); }
    void InsertAt(INT_PTR i, TYPE p, INT_PTR count = 1) { BASE::InsertAt(i, p, count); }
    TYPE operator[](INT_PTR i) const { return static_cast<TYPE>(BASE::operator[](i)); }
    TYPE& operator[](INT_PTR i) { return reinterpret_cast<TYPE&>(BASE::operator[](i)); }
};

// The class library's core: CObject with run-time classes, CString, the
// archive stub that Serialize signatures name, diagnostics macros.
#pragma once

#include <windows.h>
#include <winuser.h>

#include <cstdarg>
#include <cstddef>
#include <cstring>

#ifndef AFXAPI
#define AFXAPI
#endif
#define PASCAL
#define AFX_CDECL
#define afx_msg
#define AFX_API_EXPORT
#define AFX_EXT_CLASS
// Module state is never switched: AFX_MANAGE_STATE expands to nothing and the static module state
// is null.
#define AFX_MANAGE_STATE(p)
#define AfxGetStaticModuleState() nullptr

// These checks expand to nothing in every build. VERIFY still evaluates its argument, so side
// effects inside it run.
#define ASSERT(f) ((void)0)
#define VERIFY(f) ((void)(f))
#define ASSERT_VALID(p) ((void)0)
#define TRACE(...) ((void)0)
#define TRACE0(s) ((void)0)
#define DEBUG_NEW new
// Only null is rejected; the size and any further arguments are ignored.
#define AfxIsValidAddress(p, n, ...) ((p) != nullptr)
#define AfxIsValidString(p, ...) ((p) != nullptr)

class CObject;
class CArchive;
class CString;

// ---- run-time classes ----
struct CRuntimeClass {
    // The name, size and schema come from IMPLEMENT_RUNTIMECLASS. m_pfnCreateObject is null for
    // IMPLEMENT_DYNAMIC classes, and m_pBaseClass points at the base class's descriptor.
    LPCSTR m_lpszClassName;
    int m_nObjectSize;
    UINT m_wSchema;
    CObject* (*m_pfnCreateObject)();
    CRuntimeClass* m_pBaseClass;
    CObject* CreateObject();
    BOOL IsDerivedFrom(const CRuntimeClass* base) const;
};

// Token pasting builds the member name, so c must be a bare class name: RUNTIME_CLASS(CObject)
// becomes &CObject::classCObject. The const_cast is needed because the descriptors are declared
// const.
#define RUNTIME_CLASS(c) (const_cast<CRuntimeClass*>(&c::class##c))

// The macro opens with public:, so members written after it in a class are public until another
// access label appears.
#define DECLARE_DYNAMIC(c)                    \
public:                                       \
    static const CRuntimeClass class##c;      \
    virtual CRuntimeClass* GetRuntimeClass() const;
#define DECLARE_DYNCREATE(c) \
    DECLARE_DYNAMIC(c)       \
    static CObject* PASCAL CreateObject();
// Serial classes differ only in the schema that IMPLEMENT_SERIAL passes.
#define DECLARE_SERIAL(c) DECLARE_DYNCREATE(c)

// The descriptor's name is the stringised class name and its size is sizeof(c). GetRuntimeClass
// returns this static object, so every instance of c shares one descriptor.
#define IMPLEMENT_RUNTIMECLASS(c, base, schema, create)                                               \
    const CRuntimeClass c::class##c = {#c, sizeof(c), schema, create, RUNTIME_CLASS(base)};        \
    CRuntimeClass* c::GetRuntimeClass() const { return RUNTIME_CLASS(c); }
// 0xFFFF is the schema given to classes that are not serial.
#define IMPLEMENT_DYNAMIC(c, base) IMPLEMENT_RUNTIMECLASS(c, base, 0xFFFF, nullptr)
// The factory uses new c, so c needs an accessible default constructor.
#define IMPLEMENT_DYNCREATE(c, base)              \
    CObject* PASCAL c::CreateObject() { return new c; } \
    IMPLEMENT_RUNTIMECLASS(c, base, 0xFFFF, c::CreateObject)
#define IMPLEMENT_SERIAL(c, base, schema)         \
    CObject* PASCAL c::CreateObject() { return new c; } \
    IMPLEMENT_RUNTIMECLASS(c, base, schema, c::CreateObject)

// The copy members are deleted, so derived classes are not copyable unless they declare their own.
// The protected constructor means CObject is built only as a base.
class CObject {
public:
    static const CRuntimeClass classCObject;
    virtual CRuntimeClass* GetRuntimeClass() const;
    virtual ~CObject() = default;
    virtual void Serialize(CArchive& ar);
    virtual void AssertValid() const {}
    BOOL IsKindOf(const CRuntimeClass* c) const;
    BOOL IsSerializable() const;

protected:
    CObject() = default;

private:
    CObject(const CObject&) = delete;
    void operator=(const CObject&) = delete;
};

// p is evaluated up to three times, so an argument with side effects repeats them. The result is
// null for a null p or a p that is not a kind of c. STATIC_DOWNCAST does no check at all.
#define DYNAMIC_DOWNCAST(c, p) (((p) && (p)->IsKindOf(RUNTIME_CLASS(c))) ? static_cast<c*>(p) : nullptr)
#define STATIC_DOWNCAST(c, p) (static_cast<c*>(p))

// A stand-in of the serialisation archive: nothing in this system stores
// objects through it, so it only carries the mode.
class CArchive {
public:
    enum Mode { store = 0, load = 1 };
    // Store is the default mode.
    explicit CArchive(Mode m = store) : m_nMode(m) {}
    BOOL IsStoring() const { return m_nMode == store; }
    BOOL IsLoading() const { return m_nMode == load; }
    int m_nMode;
};

// ---- exceptions ----
class CException : public CObject {
public:
    DECLARE_DYNAMIC(CException)
    virtual BOOL GetErrorMessage(LPSTR buf, UINT max, UINT* help = nullptr);
    // Delete uses delete this, so the exception must have been allocated with new.
    void Delete() { delete this; }
};
class CMemoryException : public CException {
public:
    DECLARE_DYNAMIC(CMemoryException)
};
void AfxThrowMemoryException();

// ---- CString: 8-bit text (Windows-1252), one pointer wide ----
// The text sits in a heap block after a small header (length, capacity);
// the empty string shares one static block. Copies are deep.
class CString {
public:
    CString();
    CString(const CString& s);
    CString(CString&& s) noexcept;
    CString(LPCSTR s);
    CString(LPCSTR s, int length);
    CString(char c, int repeat = 1);
    ~CString();

    CString& operator=(const CString& s);
    CString& operator=(CString&& s) noexcept;
    CString& operator=(LPCSTR s);
    CString& operator=(char c);
    CString& operator+=(const CString& s);
    CString& operator+=(LPCSTR s);
    CString& operator+=(char c);

    // The returned pointer is the internal buffer. It stays valid only until the string is next
    // changed or destroyed.
    operator LPCSTR() const { return m_pchData; }
    LPCSTR GetString() const { return m_pchData; }
    int GetLength() const;
    BOOL IsEmpty() const { return GetLength() == 0; }
    void Empty();
    // There is no bounds check; index GetLength() reads the terminator.
    char GetAt(int i) const { return m_pchData[i]; }
    char operator[](int i) const { return m_pchData[i]; }
    void SetAt(int i, char c);

    // A null argument compares as the empty string. strcmp gives byte order, so upper case sorts
    // before lower case; Collate uses the same order.
    int Compare(LPCSTR s) const { return strcmp(m_pchData, s ? s : ""); }
    int CompareNoCase(LPCSTR s) const;
    int Collate(LPCSTR s) const { return Compare(s); }
    int CollateNoCase(LPCSTR s) const { return CompareNoCase(s); }

    CString Mid(int first) const;
    CString Mid(int first, int count) const;
    CString Left(int count) const;
    CString Right(int count) const;
    CString SpanIncluding(LPCSTR set) const;
    CString SpanExcluding(LPCSTR set) const;

    CString& MakeUpper();
    CString& MakeLower();
    CString& MakeReverse();
    CString& Trim();
    CString& Trim(char c);
    CString& Trim(LPCSTR chars);
    CString& TrimLeft();
    CString& TrimLeft(char c);
    CString& TrimLeft(LPCSTR chars);
    CString& TrimRight();
    CString& TrimRight(char c);
    CString& TrimRight(LPCSTR chars);

    int Replace(char from, char to);
    int Replace(LPCSTR from, LPCSTR to);
    int Remove(char c);
    int Insert(int index, char c);
    int Insert(int index, LPCSTR s);
    int Delete(int index, int count = 1);

    int Find(char c, int start = 0) const;
    int Find(LPCSTR s, int start = 0) const;
    int ReverseFind(char c) const;
    int FindOneOf(LPCSTR set) const;
    CString Tokenize(LPCSTR tokens, int& start) const;

    void Format(LPCSTR format, ...);
    void FormatV(LPCSTR format, va_list args);
    void AppendFormat(LPCSTR format, ...);
    void Append(LPCSTR s) { *this += s; }
    void Append(LPCSTR s, int n);
    void AppendChar(char c) { *this += c; }

    // From the string table of a module (null: the program, then every
    // module with resources).
    BOOL LoadString(HINSTANCE module, UINT id);
    BOOL LoadString(UINT id);

    LPSTR GetBuffer(int minLength);
    LPSTR GetBuffer() { return GetBuffer(0); }
    LPSTR GetBufferSetLength(int length);
    void ReleaseBuffer(int newLength = -1);
    void ReleaseBufferSetLength(int newLength) { ReleaseBuffer(newLength); }
    // Locking is GetBuffer(0); UnlockBuffer and FreeExtra do nothing.
    LPSTR LockBuffer() { return GetBuffer(0); }
    void UnlockBuffer() {}
    void FreeExtra() {}
    void Preallocate(int length);
    void Truncate(int length);

    friend CString operator+(const CString& a, const CString& b);
    friend CString operator+(const CString& a, LPCSTR b);
    friend CString operator+(LPCSTR a, const CString& b);
    friend CString operator+(const CString& a, char b);
    friend CString operator+(char a, const CString& b);

private:
    // The header sits in the same block directly in front of the text. H() steps back one Header
    // from m_pchData, so m_pchData must always point just past a header, the shared empty block
    // included.
    struct Header {
        int length;
        int capacity;
    };
    Header* H() const { return reinterpret_cast<Header*>(m_pchData) - 1; }
    void Reserve(int capacity);
    void Assign(LPCSTR s, int n);
    // This is the only data member, which keeps a CString one pointer wide.
    LPSTR m_pchData;
};

// Every comparison goes through Compare, so equality and ordering are case-sensitive byte order.
inline bool operator==(const CString& a, const CString& b) { return a.Compare(b) == 0; }
inline bool operator==(const CString& a, LPCSTR b) { return a.Compare(b) == 0; }
inline bool operator==(LPCSTR a, const CString& b) { return b.Compare(a) == 0; }
inline bool operator!=(const CString& a, const CString& b) { return a.Compare(b) != 0; }
inline bool operator!=(const CString& a, LPCSTR b) { return a.Compare(b) != 0; }
inline bool operator!=(LPCSTR a, const CString& b) { return b.Compare(a) != 0; }
inline bool operator<(const CString& a, const CString& b) { return a.Compare(b) < 0; }
inline bool operator>(const CString& a, const CString& b) { return a.Compare(b) > 0; }
inline bool operator<=(const CString& a, const CString& b) { return a.Compare(b) <= 0; }
inline bool operator>=(const CString& a, const CString& b) { return a.Compare(b) >= 0; }

typedef CString CStringA;

// The module whose code calls this: its own resources come first.
static inline HINSTANCE AfxGetResourceHandle() { return WinlayerThisModule(); }
// All three return the calling module's handle; AfxFindResourceHandle ignores the name and type it
// is given.
static inline HINSTANCE AfxGetInstanceHandle() { return WinlayerThisModule(); }
static inline HINSTANCE AfxFindResourceHandle(LPCSTR, LPCSTR) { return WinlayerThisModule(); }
// This overload is defined down here because AfxGetResourceHandle is only declared above.
inline BOOL CString::LoadString(UINT id) { return LoadString(AfxGetResourceHandle(), id); }

#include "afxcoll.h"

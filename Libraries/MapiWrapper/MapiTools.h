// Free functions of the MAPI wrapper library over bare interfaces and
// values: stream and buffer serialisation, raw property access, VARIANT
// and text conversions, GUID text, store kinds, and attachments by name.
//
// Serialised forms (little-endian): long = 4 bytes; binary = count, bytes;
// string = length, characters and NUL; short string (buffer only) = length
// as one byte, characters and NUL. Readers check every count against the
// bytes that are left and fail (stream: STG_E_READFAULT; buffer: false)
// rather than read past them.
#pragma once

#include <comdef.h>
#include <mapiutil.h>

#include <string>
#include <vector>

#include "MapiPtr.h"

// ---- streams ----
HRESULT StreamWriteLong(IStream* stream, LONG value);
HRESULT StreamReadLong(IStream* stream, LONG* value);
HRESULT StreamWriteBinary(IStream* stream, const SBinary& value);
// The bytes go into MAPI memory chained to parent when given, else a root.
HRESULT StreamReadBinary(IStream* stream, SBinary* value, void* parent);
HRESULT StreamWriteString(IStream* stream, const char* text);
HRESULT StreamReadString(IStream* stream, std::string* text);
// Room in text for the whole stream, so that reading a large value into it
// does not hold it twice while the text grows.
void ReserveStreamSize(IStream* stream, std::string& text);

// ---- growing buffers ----
struct CGrowBuffer {
    explicit CGrowBuffer(int step = 1024);
    CGrowBuffer(const CGrowBuffer&) = delete;
    CGrowBuffer& operator=(const CGrowBuffer&) = delete;
    ~CGrowBuffer();
    size_t Size() const { return static_cast<size_t>(pos - begin); }

    char* begin = nullptr;
    char* pos = nullptr;
    int capacity = 0;
    int growStep;
};
int BufferAppendInt(CGrowBuffer& buffer, LONG value);
int BufferAppendString(CGrowBuffer& buffer, const char* text);
// Texts must be shorter than 256 characters; longer ones are refused (-1).
int BufferAppendShortString(CGrowBuffer& buffer, const char* text);
// Cursor readers; end is one past the last byte. False (nothing read, the
// cursor unchanged) when the data is shorter than the value.
bool BufferReadInt(const char*& cursor, const char* end, LONG* value);
bool BufferReadString(const char*& cursor, const char* end, std::string* text);
bool BufferReadShortString(const char*& cursor, const char* end, std::string* text);

// ---- raw properties ----
std::string GetRawStringProp(IMAPIProp* prop, ULONG tag);
std::string GetRawStringPropOrEmpty(IMAPIProp* prop, ULONG tag);
LONG GetRawLongProp(IMAPIProp* prop, ULONG tag);
LONG GetRawLongPropDefault(IMAPIProp* prop, ULONG tag, LONG fallback);
HRESULT SetRawLongProp(IMAPIProp* prop, ULONG tag, LONG value);
void SetRawLongPropChecked(IMAPIProp* prop, ULONG tag, LONG value);
void GetRawBinaryProp(CBinary& out, IMAPIProp* prop, ULONG tag);
// Finds the attachment whose file name (after its last '\') equals name
// without regard to case; creates one when missing and create is set.
HRESULT OpenAttachmentByName(IMessage* message, const char* name, IAttach** out, bool create,
                             int* created);

VARIANT HrGetProp(IMAPIProp* prop, ULONG tag);
HRESULT HrGetPropBSTR(IMAPIProp* prop, ULONG tag, BSTR* out);
HRESULT HrSetProp(IMAPIProp* prop, ULONG tag, VARIANT value);
std::string GetRawStringPropStd(IMAPIProp* prop, ULONG tag);
HRESULT GetRawBinaryPropMapi(IMAPIProp* prop, ULONG tag, SBinary* dest);
HRESULT SetRawStringProp(IMAPIProp* prop, ULONG tag, const char* text);
void SetFolderHomePage(CGenMapiPropPtr& folder, ULONG type, ULONG flags, const char* url);

// ---- conversions ----
// Converts the VARIANT into *value, keeping the tag's ID; data is chained
// to parent, or to *value when parent is null. A type that the VARIANT
// cannot be given as leaves the value as PT_ERROR (MAPI_E_BAD_VALUE).
void VariantToPropValue(VARIANT* source, SPropValue** value, ULONG tag, void* parent);
// Pieces between ';', empty pieces skipped; a text without pieces is kept whole.
void SplitList(const char* text, std::vector<std::string>& out);
char* MapiStrDup(const char* text, void* parent);
WCHAR* MapiWStrDup(const WCHAR* text, void* parent);
char* MapiStrCopy(const char* text, void* parent);
void ReplaceWithString(SPropValue** value, const char* text, void* parent);
void ReplaceWithWideString(SPropValue** value, const WCHAR* text, void* parent);
int ReadHexDigit(const char*& cursor);
int ReadHexByte(const char*& cursor);
int ReadHexWord(const char*& cursor);
ULONG ReadHexLong(const char*& cursor);
// The 8-4-4-4-12 form without braces; false for a text too short for it.
bool GuidFromText(const char* text, GUID* guid);
bool GuidFromHex(const char* text, GUID* guid);
std::string GuidToText(const GUID& guid);
int GetStoreKind(IMAPIProp* object);
int GetStoreKindFromUID(const SBinary& uid);

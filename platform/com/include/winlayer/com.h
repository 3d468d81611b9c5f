// Parts of the COM layer that have no Windows name: the ProgID table and
// memory streams with a commit hook, used by other platform parts.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "../objbase.h"

namespace winlayer::com {

// Maps a ProgID (compared without regard to case) to a class identifier,
// as the registry's HKEY_CLASSES_ROOT\<ProgID>\CLSID would. Replaces an
// earlier mapping; an empty clsid (GUID_NULL) removes it.
void RegisterProgID(const std::string& progId, REFCLSID clsid);

// A stream over a copy of data. When commit is set it is called with the
// whole content on Commit and, if the stream was changed after the last
// commit, when the last reference goes; its HRESULT is Commit's result.
// Writes to a stream that is not writable fail with STG_E_ACCESSDENIED.
// Streams are limited to 1 GiB (STG_E_MEDIUMFULL beyond).
HRESULT CreateMemoryStream(std::string data, bool writable,
                           std::function<HRESULT(const std::string&)> commit, IStream** out);
// A read-only stream over data it shares with its owner, who must never
// change it (an owner's new value is new bytes). No copy is made.
HRESULT CreateSharedStream(std::shared_ptr<const std::string> data, IStream** out);

// UTF-16 <-> UTF-8 helpers for the platform parts.
std::u16string Utf8ToUtf16(const std::string& text);
std::string Utf16ToUtf8(const std::u16string& text);
// Windows-1252 <-> UTF-16 (the ANSI code page of this platform); characters
// that code page lacks become '?'.
std::u16string AnsiToUtf16(const std::string& text);
std::string Utf16ToAnsi(const std::u16string& text);

}  // namespace winlayer::com

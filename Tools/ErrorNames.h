// Error codes by their symbolic names, and the two traced result tests the
// MAPI layer puts around its calls.
//
// ErrorNameTable holds, in this order: the MAPI result codes (MAPI_E_... and
// MAPI_W_..., from MAPI_E_NO_SUPPORT), the Windows Sockets errors (WSAE...),
// then Win32 error codes and HRESULTs. It ends with a row whose name is null.
// A code may appear in more than one row; the first row wins.
#pragma once

#include <windows.h>

struct ErrorNameEntry {
    LONG code;  // compared whole
    const char* name;
};

extern const ErrorNameEntry ErrorNameTable[];

// The symbolic name of code; else the system's message text; else
// "Unknown Error %x". Empty for 0. The text is a table text or lies in a
// buffer of the calling thread that the next call on that thread overwrites;
// callers never free it.
const char* GetErrorName(HRESULT code);
// As GetErrorName, but without the "Unknown Error" text: a code that neither
// the table nor the system knows gives the empty text. Own per-thread buffer.
const char* LookupErrorName(HRESULT code);
// Message box of GetErrorName(code), caption "Error", an OK button, no owner.
void ShowErrorBox(HRESULT code);

// Trace hook of the two tests below; records nothing.
void TraceHResult(HRESULT code, const char* name, const char* file, int line);
// 0 when hr is not negative (warnings included); otherwise traces and returns hr.
HRESULT CheckHResult(HRESULT hr, const char* name, const char* file, int line);
// True when hr is not negative; otherwise traces and returns false.
bool HResultSucceeded(HRESULT hr, const char* name, const char* file, int line);

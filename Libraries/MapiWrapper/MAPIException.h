// CMAPIException: the one exception of the MAPI wrapper library. It carries
// the failing HRESULT and the name of the wrapper operation that threw it
// ("Class::Method"), empty when HrCheck threw it.
#pragma once

#include <windows.h>

#include <string>

class CMAPIException {
public:
    // A null name gives the empty name.
    CMAPIException(HRESULT hr, const char* operation);
    CMAPIException(const CMAPIException&) = default;
    CMAPIException& operator=(const CMAPIException&) = default;

    // One message box (no owner, MB_OK): the error name of the code as text;
    // the context as caption, followed by "\r\nin " and the name when the
    // exception has one.
    void ReportError(const char* context) const;
    // Has no effect; catch sites pass the name of the catching function.
    void Log(const char* function) const;

    HRESULT code;
    std::string name;
};

// hr when it is not negative (warnings pass); else throws CMAPIException
// (hr, empty name). The source location has no effect.
HRESULT HrCheck(HRESULT hr, const char* file = nullptr, int line = 0);

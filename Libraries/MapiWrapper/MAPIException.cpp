#include "MAPIException.h"

#include "ErrorNames.h"

CMAPIException::CMAPIException(HRESULT hr, const char* operation)
    : code(hr), name(operation ? operation : "") {}

void CMAPIException::ReportError(const char* context) const {
    std::string caption = context ? context : "";
    if (!name.empty()) caption += "\r\nin " + name;
    MessageBoxA(nullptr, GetErrorName(code), caption.c_str(), MB_OK);
}

void CMAPIException::Log(const char*) const {}

HRESULT HrCheck(HRESULT hr, const char*, int) {
    if (hr < 0) throw CMAPIException(hr, nullptr);
    return hr;
}

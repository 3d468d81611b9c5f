// The compiler's COM support classes: the COM error exception _com_error,
// and the BSTR and VARIANT holders _bstr_t and _variant_t. Narrow text is
// the ANSI code page (Windows-1252).
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "objbase.h"
#include "winlayer/com.h"

class _com_error {
public:
    explicit _com_error(HRESULT hr) : hr_(hr) {}
    HRESULT Error() const { return hr_; }
    // Only FACILITY_ITF errors carry an interface-defined code. For 0x80040201 the facility is 4
    // and the result is 0x201, while any other facility gives 0.
    WORD WCode() const {
        return HRESULT_FACILITY(hr_) == FACILITY_ITF ? static_cast<WORD>(HRESULT_CODE(hr_)) : 0;
    }
    // "COM error 0x8002000A" style text; stays valid as long as the exception.
    const char* ErrorMessage() const {
        // The text is rebuilt on each call into the mutable buffer. "COM error 0x" plus 8 hex
        // digits fits in 32 bytes.
        std::snprintf(text_, sizeof text_, "COM error 0x%08X", static_cast<unsigned>(hr_));
        return text_;
    }

private:
    HRESULT hr_;
    mutable char text_[32] = {};
};

// _variant_t raises every failed HRESULT through this.
[[noreturn]] inline void _com_issue_error(HRESULT hr) {
    throw _com_error(hr);
}

class _bstr_t {
public:
    _bstr_t() = default;
    // A null pointer leaves the object empty. Otherwise the narrow text is converted to UTF-16 and
    // copied into a new BSTR.
    _bstr_t(const char* text) : data_(text ? Make(winlayer::com::AnsiToUtf16(text)) : nullptr) {}
    _bstr_t(const WCHAR* text) : data_(text ? Make(std::u16string(text)) : nullptr) {}
    // Takes the BSTR over (copy false) or copies it.
    _bstr_t(BSTR bstr, bool copy) {
        if (!bstr) return;
        // When copy is false, Data takes the BSTR and frees it once the last _bstr_t sharing it is
        // destroyed.
        data_ =
            copy ? Make(std::u16string(bstr, SysStringLen(bstr))) : std::make_shared<Data>(bstr);
    }
    // Copies of a _bstr_t share one Data through shared_ptr, so they hand out the same BSTR.
    operator const WCHAR*() const { return data_ ? data_->wide : nullptr; }
    operator const char*() const {
        if (!data_) return nullptr;
        // The narrow form is converted once and cached in the shared Data. The pointer stays valid
        // as long as some _bstr_t still holds that Data.
        if (!data_->narrowReady) {
            data_->narrow =
                winlayer::com::Utf16ToAnsi(std::u16string(data_->wide, SysStringLen(data_->wide)));
            data_->narrowReady = true;
        }
        return data_->narrow.c_str();
    }
    unsigned int length() const { return data_ ? SysStringLen(data_->wide) : 0; }
    BSTR GetBSTR() const { return data_ ? data_->wide : nullptr; }
    // A new BSTR that the caller frees.
    BSTR copy() const { return data_ ? SysAllocStringLen(data_->wide, length()) : nullptr; }
    // An empty string and a null one compare equal, because both have length 0.
    bool operator==(const _bstr_t& o) const {
        return length() == o.length() &&
               (length() == 0 || std::u16string(*this) == std::u16string(o));
    }
    // A new Data is always built, so other _bstr_t objects sharing the old one keep their text.
    _bstr_t& operator+=(const _bstr_t& o) {
        std::u16string a = data_ ? std::u16string(data_->wide, length()) : std::u16string();
        if (o.data_) a.append(o.data_->wide, o.length());
        data_ = Make(a);
        return *this;
    }

private:
    struct Data {
        explicit Data(BSTR b) : wide(b) {}
        ~Data() { SysFreeString(wide); }
        BSTR wide;
        std::string narrow;
        bool narrowReady = false;
    };
    // The length is given explicitly, so embedded null characters are kept.
    static std::shared_ptr<Data> Make(const std::u16string& w) {
        return std::make_shared<Data>(SysAllocStringLen(w.data(), static_cast<UINT>(w.size())));
    }
    operator std::u16string() const {
        return data_ ? std::u16string(data_->wide, length()) : std::u16string();
    }
    std::shared_ptr<Data> data_;
};

class _variant_t : public VARIANT {
public:
    _variant_t() { VariantInit(this); }
    _variant_t(const VARIANT& v) {
        VariantInit(this);
        HRESULT hr = VariantCopy(this, &v);
        if (FAILED(hr)) _com_issue_error(hr);
    }
    _variant_t(const _variant_t& v) : _variant_t(static_cast<const VARIANT&>(v)) {}
    _variant_t(LONG l, VARTYPE type = VT_I4) {
        VariantInit(this);
        // Any type other than VT_ERROR is stored as VT_I4.
        vt = type == VT_ERROR ? VT_ERROR : VT_I4;
        lVal = l;
    }
    _variant_t(double d) {
        VariantInit(this);
        vt = VT_R8;
        dblVal = d;
    }
    _variant_t(bool b) {
        VariantInit(this);
        vt = VT_BOOL;
        boolVal = b ? VARIANT_TRUE : VARIANT_FALSE;
    }
    _variant_t(const char* text) {
        VariantInit(this);
        vt = VT_BSTR;
        // copy() gives a fresh BSTR that VariantClear frees in the destructor. The temporary
        // _bstr_t frees its own.
        bstrVal = _bstr_t(text).copy();
    }
    ~_variant_t() { VariantClear(this); }
    _variant_t& operator=(const _variant_t& v) {
        if (this != &v) {
            // VariantCopy clears this variant's old contents before copying.
            HRESULT hr = VariantCopy(this, &v);
            if (FAILED(hr)) _com_issue_error(hr);
        }
        return *this;
    }
    void Clear() {
        HRESULT hr = VariantClear(this);
        if (FAILED(hr)) _com_issue_error(hr);
    }
    // Changes this value (or a copy of src) to type; throws _com_error.
    void ChangeType(VARTYPE type, const _variant_t* src = nullptr) {
        // With no src, the value is converted in place.
        HRESULT hr = VariantChangeType(this, src ? src : this, 0, type);
        if (FAILED(hr)) _com_issue_error(hr);
    }
    // The caller owns the returned value. This object is reset to VT_EMPTY, so its destructor
    // frees nothing.
    VARIANT Detach() {
        VARIANT v = *this;
        VariantInit(this);
        return v;
    }
    operator LONG() const { return Converted(VT_I4).lVal; }
    operator double() const { return Converted(VT_R8).dblVal; }
    operator _bstr_t() const {
        _variant_t v = Converted(VT_BSTR);
        // The BSTR is copied because v frees its own when it goes out of scope.
        return _bstr_t(v.bstrVal, true);
    }

private:
    // The result is a new variant and this one is unchanged. A failed conversion throws _com_error
    // with the failing HRESULT.
    _variant_t Converted(VARTYPE type) const {
        _variant_t v;
        HRESULT hr = VariantChangeType(&v, this, 0, type);
        if (FAILED(hr)) _com_issue_error(hr);
        return v;
    }
};

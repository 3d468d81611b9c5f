// IStream over memory.
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

#include "winlayer/com.h"
#include "winlayer/unknown.h"

namespace {

constexpr ULONGLONG kMaxStream = 1ull << 30;

class MemoryStream final
    : public winlayer::com::Unknown<IStream, IID_IStream, IID_ISequentialStream> {
public:
    MemoryStream(std::string data, bool writable, std::function<HRESULT(const std::string&)> commit)
        : data_(std::move(data)), writable_(writable), commit_(std::move(commit)) {
        if (commit_) committed_ = data_;
    }
    // Read-only over bytes shared with their owner.
    explicit MemoryStream(std::shared_ptr<const std::string> shared)
        : writable_(false), shared_(std::move(shared)) {}
    // Changes made after the last commit are committed when the last reference goes.
    ~MemoryStream() override {
        if (dirty_ && commit_) commit_(data_);
    }

    STDMETHODIMP Read(void* pv, ULONG cb, ULONG* pcbRead) override {
        std::lock_guard<std::mutex> lock(mu_);
        if (!pv && cb) return STG_E_INVALIDPOINTER;
        const std::string& data = Bytes();
        ULONG n = 0;
        if (pos_ < data.size())
            n = static_cast<ULONG>(std::min<ULONGLONG>(cb, data.size() - pos_));
        if (n) std::memcpy(pv, data.data() + pos_, n);
        pos_ += n;
        if (pcbRead) *pcbRead = n;
        return S_OK;
    }
    STDMETHODIMP Write(const void* pv, ULONG cb, ULONG* pcbWritten) override {
        std::lock_guard<std::mutex> lock(mu_);
        if (pcbWritten) *pcbWritten = 0;
        if (!writable_) return STG_E_ACCESSDENIED;
        if (!pv && cb) return STG_E_INVALIDPOINTER;
        if (pos_ + cb > kMaxStream) return STG_E_MEDIUMFULL;
        if (pos_ + cb > data_.size()) data_.resize(pos_ + cb);
        if (cb) std::memcpy(data_.data() + pos_, pv, cb);
        pos_ += cb;
        dirty_ = true;
        if (pcbWritten) *pcbWritten = cb;
        return S_OK;
    }
    STDMETHODIMP Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) override {
        std::lock_guard<std::mutex> lock(mu_);
        LONGLONG base;
        switch (origin) {
            case STREAM_SEEK_SET:
                base = 0;
                break;
            case STREAM_SEEK_CUR:
                base = static_cast<LONGLONG>(pos_);
                break;
            case STREAM_SEEK_END:
                base = static_cast<LONGLONG>(Bytes().size());
                break;
            default:
                return STG_E_INVALIDFUNCTION;
        }
        LONGLONG target = base + move.QuadPart;
        if (target < 0) return STG_E_INVALIDFUNCTION;
        pos_ = static_cast<ULONGLONG>(target);
        if (newPosition) newPosition->QuadPart = pos_;
        return S_OK;
    }
    STDMETHODIMP SetSize(ULARGE_INTEGER newSize) override {
        std::lock_guard<std::mutex> lock(mu_);
        if (!writable_) return STG_E_ACCESSDENIED;
        if (newSize.QuadPart > kMaxStream) return STG_E_MEDIUMFULL;
        data_.resize(newSize.QuadPart);
        dirty_ = true;
        return S_OK;
    }
    STDMETHODIMP CopyTo(IStream* dest, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead,
                        ULARGE_INTEGER* pcbWritten) override {
        if (!dest) return STG_E_INVALIDPOINTER;
        std::string chunk;
        {
            std::lock_guard<std::mutex> lock(mu_);
            const std::string& data = Bytes();
            ULONGLONG n = 0;
            if (pos_ < data.size()) n = std::min<ULONGLONG>(cb.QuadPart, data.size() - pos_);
            chunk = data.substr(pos_, n);
            pos_ += n;
        }
        ULONG written = 0;
        HRESULT hr = dest->Write(chunk.data(), static_cast<ULONG>(chunk.size()), &written);
        if (pcbRead) pcbRead->QuadPart = chunk.size();
        if (pcbWritten) pcbWritten->QuadPart = written;
        return hr;
    }
    STDMETHODIMP Commit(DWORD) override {
        std::string copy;
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (!commit_) return S_OK;
            copy = data_;
        }
        HRESULT hr = commit_(copy);
        if (SUCCEEDED(hr)) {
            std::lock_guard<std::mutex> lock(mu_);
            committed_ = std::move(copy);
            dirty_ = false;
        }
        return hr;
    }
    // Discards every change since the stream was opened or last committed.
    STDMETHODIMP Revert() override {
        std::lock_guard<std::mutex> lock(mu_);
        if (!commit_) return S_OK;
        data_ = committed_;
        if (pos_ > data_.size()) pos_ = data_.size();
        dirty_ = false;
        return S_OK;
    }
    STDMETHODIMP LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
        return STG_E_INVALIDFUNCTION;
    }
    STDMETHODIMP UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
        return STG_E_INVALIDFUNCTION;
    }
    STDMETHODIMP Stat(STATSTG* stat, DWORD) override {
        if (!stat) return STG_E_INVALIDPOINTER;
        std::lock_guard<std::mutex> lock(mu_);
        std::memset(stat, 0, sizeof(*stat));
        stat->type = STGTY_STREAM;
        stat->cbSize.QuadPart = Bytes().size();
        stat->grfMode = writable_ ? STGM_READWRITE : STGM_READ;
        return S_OK;
    }
    STDMETHODIMP Clone(IStream** ppstm) override {
        if (!ppstm) return STG_E_INVALIDPOINTER;
        std::lock_guard<std::mutex> lock(mu_);
        auto* copy = shared_ ? new MemoryStream(shared_) : new MemoryStream(data_, false, nullptr);
        copy->pos_ = pos_;
        *ppstm = copy;
        return S_OK;
    }

private:
    const std::string& Bytes() const { return shared_ ? *shared_ : data_; }

    std::mutex mu_;
    std::string data_;
    std::string committed_;  // what the owner holds: the state Revert returns to
    ULONGLONG pos_ = 0;
    bool writable_;
    std::atomic<bool> dirty_{false};
    std::function<HRESULT(const std::string&)> commit_;
    std::shared_ptr<const std::string> shared_;  // read-only streams only, never changed
};

}  // namespace

namespace winlayer::com {
HRESULT CreateMemoryStream(std::string data, bool writable,
                           std::function<HRESULT(const std::string&)> commit, IStream** out) {
    if (!out) return E_POINTER;
    *out = new MemoryStream(std::move(data), writable, std::move(commit));
    return S_OK;
}

HRESULT CreateSharedStream(std::shared_ptr<const std::string> data, IStream** out) {
    if (!out) return E_POINTER;
    if (!data) data = std::make_shared<const std::string>();
    *out = new MemoryStream(std::move(data));
    return S_OK;
}
}  // namespace winlayer::com

HRESULT CreateStreamOnHGlobal(HGLOBAL hGlobal, BOOL, LPSTREAM* stream) {
    if (!stream) return E_INVALIDARG;
    *stream = nullptr;
    if (hGlobal) return E_NOTIMPL;
    return winlayer::com::CreateMemoryStream(std::string(), true, nullptr, stream);
}

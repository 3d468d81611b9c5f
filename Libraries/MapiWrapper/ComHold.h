// A scoped reference of a COM interface inside the library.
#pragma once

template <class T>
class ComHold {
public:
    ComHold() = default;
    explicit ComHold(T* p) : ptr(p) {}
    ComHold(const ComHold&) = delete;
    ComHold& operator=(const ComHold&) = delete;
    ~ComHold() { Reset(); }
    void Reset(T* p = nullptr) {
        if (ptr) ptr->Release();
        ptr = p;
    }
    T* Detach() {
        T* p = ptr;
        ptr = nullptr;
        return p;
    }
    T* get() const { return ptr; }
    T* operator->() const { return ptr; }
    explicit operator bool() const { return ptr != nullptr; }
    // For out parameters typed as T** (the reference is taken over).
    T** out() {
        Reset();
        return &ptr;
    }
    // For out parameters typed as IUnknown** or void**.
    template <class U>
    U** outAs() {
        Reset();
        return reinterpret_cast<U**>(&ptr);
    }

private:
    T* ptr = nullptr;
};

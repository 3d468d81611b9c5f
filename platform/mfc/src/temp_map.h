// Temporary wrapper objects for handles that no permanent object owns
// (FromHandle); they live until the thread's next idle time or its end.
#pragma once

#include <functional>
#include <map>

namespace winlayer::mfc {

template <class K, class T>
class TempMap {
public:
    using Fn = void (*)(T*, K);
    using Fini = void (*)(T*);
    T* Get(K key, Fn init, Fini fini) {
        fini_ = fini;
        auto it = map_.find(key);
        if (it != map_.end()) return it->second;
        T* t = new T;
        init(t, key);
        map_[key] = t;
        return t;
    }
    T* Find(K key) const {
        auto it = map_.find(key);
        return it == map_.end() ? nullptr : it->second;
    }
    void Put(K key, T* t, Fini fini) {
        fini_ = fini;
        map_[key] = t;
    }
    void Clear(Fini fini) {
        for (auto& [k, t] : map_) {
            fini(t);
            delete t;
        }
        map_.clear();
    }
    ~TempMap() {
        if (fini_) Clear(fini_);
    }

private:
    std::map<K, T*> map_;
    Fini fini_ = nullptr;
};

}  // namespace winlayer::mfc

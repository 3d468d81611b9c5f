// Helpers for the fuzz targets: the input as a NUL-terminated text.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

inline std::string FuzzText(const uint8_t* data, size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

// Parsing must hand the text back exactly as it was given.
inline void RequireUnchanged(const std::string& before, const std::string& after) {
    if (before != after) abort();
}

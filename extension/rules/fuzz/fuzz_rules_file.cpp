// The rules-file reader: every item it gives obeys the format.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "RulesFileFormat.h"

namespace {
bool HasCapitalOrLineEnd(const std::string& s) {
    for (char c : s)
        if ((c >= 'A' && c <= 'Z') || c == '\r' || c == '\n' || c == 0) return true;
    return false;
}
bool Trimmed(const std::string& s) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    return s.empty() || (!space(s.front()) && !space(s.back()));
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    for (const CRulesFileItem& item : ParseRulesFile(text)) {
        if (item.text.size() > kRuleLineLimit) abort();
        if (item.text.find('\r') != std::string::npos || item.text.find('\n') != std::string::npos) abort();
        if (item.kind == CRulesFileItem::kZone) {
            if (item.text.empty() || item.text[0] == ';' || !Trimmed(item.text) || !item.lines.empty()) abort();
            continue;
        }
        if (item.text == "blacklist" || item.text.find(']') != std::string::npos) abort();
        for (const auto& [key, value] : item.lines)
            if (HasCapitalOrLineEnd(key) || HasCapitalOrLineEnd(value) || !Trimmed(key) || !Trimmed(value))
                abort();
    }
    return 0;
}

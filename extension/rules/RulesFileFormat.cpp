#include "RulesFileFormat.h"

#include <cstring>

#include "HeaderText.h"
#include "TextLines.h"
#include "Tools.h"

namespace {

std::string Trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && IsSpaceChar(s[b])) ++b;
    while (e > b && IsSpaceChar(s[e - 1])) --e;
    return s.substr(b, e - b);
}

}  // namespace

std::vector<CRulesFileItem> ParseRulesFile(const std::string& text) {
    std::vector<CRulesFileItem> items;
    bool inRule = false, inBlacklist = false;
    size_t pos = 0;
    std::string line;
    while (NextTextLine(text, pos, kRuleLineLimit, line)) {
        line.resize(strlen(line.c_str()));  // as a C string: up to a zero byte
        size_t cr = line.find('\r');
        if (cr != std::string::npos) line.resize(cr);
        if (!line.empty() && line.back() == '\n') line.pop_back();
        if (line.empty() || line[0] == ';') continue;
        if (line[0] == '[') {
            size_t close = line.find(']');
            std::string name = line.substr(1, close == std::string::npos ? std::string::npos : close - 1);
            inBlacklist = name == "blacklist";
            inRule = !inBlacklist;
            if (inRule) items.push_back({CRulesFileItem::kRule, name, {}});
            continue;
        }
        if (inBlacklist) {
            std::string zone = Trim(line);
            if (!zone.empty() && zone[0] != ';') items.push_back({CRulesFileItem::kZone, zone, {}});
            continue;
        }
        size_t eq = line.find('=');
        if (!inRule || eq == std::string::npos) continue;
        items.back().lines.emplace_back(ToLowerAscii(Trim(line.substr(0, eq))), ToLowerAscii(Trim(line.substr(eq + 1))));
    }
    return items;
}

// The text of the rules file read into its items, in file order: zones of
// the "blacklist" section and rule sections with their key=value lines
// (the format is told in MailCompare.h). No MAPI here: the rule list makes
// the rules and their folders from these items.
#pragma once

#include <string>
#include <vector>

struct CRulesFileItem {
    enum Kind { kZone, kRule };
    Kind kind = kRule;
    // The zone, or the section name as written.
    std::string text;
    // The rule's key=value lines: both trimmed and lower-cased ('A'-'Z').
    std::vector<std::pair<std::string, std::string>> lines;
};

// Lines are read as fgets reads them into a 511-byte buffer.
constexpr size_t kRuleLineLimit = 510;

std::vector<CRulesFileItem> ParseRulesFile(const std::string& text);

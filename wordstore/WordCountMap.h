// WordCountMap: word (a byte string) -> number of occurrences in one
// message, ordered by unsigned byte comparison with a prefix first (the
// order std::string compares in). The WordList text follows this order.
#pragma once

#include <cstdint>
#include <map>
#include <string>

typedef std::map<std::string, int32_t> WordCountMap;

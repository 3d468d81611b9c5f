// The file names stored in a ZIP archive held in memory, matched against
// wildcard patterns. Nothing is decompressed and the central directory is
// not read: the walk follows the local file headers from the first 'P'.
//
// Local file header (little-endian); the fields the walk reads:
//   offset  width  field
//   0       4      signature 0x04034b50 ("PK\3\4")
//   18      4      compressed size: the entry's data that follows the header
//   26      2      file name length
//   28      2      extra field length
//   30      n      file name (path included)
// The next header is expected at 30 + name + extra + compressed size. An
// entry written with a data descriptor (size 0 in its header) ends the walk:
// the next position falls inside its data, where no signature stands.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "WordDatabase.h"

// At most this many bytes of a stored name are matched.
constexpr size_t kMaxZipEntryName = 250;

// True when a stored file name matches one of the patterns; every match
// adds a line to log. Each header is read only where it lies wholly inside
// the data and every step moves forward, so any input ends the walk.
bool CheckZipNames(const unsigned char* data, size_t length, const std::vector<std::string>& patterns,
                   DetailLines& log);

// The name lower-cased ('A'-'Z' only) and without blanks, TABs, CRs and
// LFs, tried against each pattern with WildcardMatch; the first hit adds
// "file %s in zipfile matches %s" to log.
bool MatchZipEntryName(const char* name, const std::vector<std::string>& patterns, DetailLines& log);

// OLE date arithmetic in whole seconds: a date-time counted from
// 30 December 1899 00:00, valid for the years 100 to 9999 (the range of
// OLE dates). Used to apply a mail date's zone offset.
#pragma once

#include <cstdint>

class COleDate {
public:
    // Invalid unless the fields form a date of that range (hour < 24,
    // minute < 60, second < 60).
    bool SetDateTime(int year, int month, int day, int hour, int minute, int second);
    // Moves the date-time by the given minutes; it becomes invalid when it
    // leaves the range.
    void AddMinutes(int64_t minutes);
    bool IsValid() const { return valid; }
    // Calendar fields; only meaningful while valid.
    void GetDateTime(int* year, int* month, int* day, int* hour, int* minute, int* second) const;

private:
    int64_t seconds = 0;
    bool valid = false;
};

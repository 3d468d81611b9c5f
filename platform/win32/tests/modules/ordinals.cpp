// A library with an ordinal table, as an extension library declares one.
#include "windows.h"
#include "winlayer/modules.h"

extern "C" __attribute__((visibility("default"))) int EntryOne() {
    return 1;
}
extern "C" __attribute__((visibility("default"))) int EntryTwo() {
    return 2;
}

WINLAYER_EXPORT_ORDINALS({1, "EntryOne"}, {7, "EntryTwo"}, {9, "NotThere"});

#include "PropNames.h"

#include <cstdio>
#include <cstring>

namespace {

ULONG FindTag(const PropNameEntry* table, const char* name) {
    for (const PropNameEntry* e = table; e->tag; ++e)
        if (e->name && strcmp(e->name, name) == 0) return e->tag;
    return 0;
}

const char* FindName(const PropNameEntry* table, ULONG tag) {
    for (const PropNameEntry* e = table; e->tag; ++e)
        if ((e->tag >> 16) == (tag >> 16)) return e->name;
    return nullptr;
}

}  // namespace

ULONG PropTagFromName(const char* name, const PropNameEntry* table) {
    if (!name) return 0;
    if (table)
        if (ULONG tag = FindTag(table, name)) return tag;
    return LookupPropTag(name);
}

ULONG LookupPropTag(const char* name) {
    return name ? FindTag(PropNameTable, name) : 0;
}

const char* PropNameFromTag(ULONG tag) {
    if (const char* name = FindName(CommonPropNameTable, tag)) return name;
    return LookupPropName(tag);
}

const char* LookupPropName(ULONG tag) {
    if (const char* name = FindName(PropNameTable, tag)) return name;
    thread_local char buf[16];
    snprintf(buf, sizeof buf, "%x", static_cast<unsigned>(tag));
    return buf;
}

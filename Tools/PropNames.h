// MAPI property tags by their symbolic names (PR_...), and back.
//
// A tag is the property identifier in its upper 16 bits and the property
// type in its lower 16 bits. Naming a tag compares identifiers only; the
// type is ignored. Each table ends with a row whose tag is 0.
//   PropNameTable        every name we know, the _A/_W forms and the
//                        address-book tags (PR_EMS_AB_...) included
//   CommonPropNameTable  one preferred name per identifier of the everyday
//                        message, recipient, attachment, folder and store
//                        properties; searched first when a tag is named
#pragma once

#include <windows.h>

struct PropNameEntry {
    const char* name;
    ULONG tag;
    ULONG reserved;  // 0
};

extern const PropNameEntry PropNameTable[];
extern const PropNameEntry CommonPropNameTable[];

// The tag of name in the caller's table (may be null), else LookupPropTag.
ULONG PropTagFromName(const char* name, const PropNameEntry* table);
// The tag of the PropNameTable row named exactly name (case-sensitive); 0 when none.
ULONG LookupPropTag(const char* name);
// The name of the first CommonPropNameTable row with tag's identifier, else
// LookupPropName(tag).
const char* PropNameFromTag(ULONG tag);
// The name of the first PropNameTable row with tag's identifier, else the tag
// in lower-case hexadecimal ("%x") in a buffer of the calling thread that the
// next call on that thread overwrites; callers never free it.
const char* LookupPropName(ULONG tag);

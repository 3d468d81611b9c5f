// The collection templates (CArray, CTypedPtrArray) live in afxcoll.h.
#pragma once

#include "afxcoll.h"

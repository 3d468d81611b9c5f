// MAPI utility functions.
#pragma once

#include "mapix.h"

HRESULT HrGetOneProp(LPMAPIPROP lpMapiProp, ULONG ulPropTag, LPSPropValue* lppProp);
HRESULT HrSetOneProp(LPMAPIPROP lpMapiProp, LPSPropValue lpProp);
HRESULT HrQueryAllRows(LPMAPITABLE lpTable, LPSPropTagArray lpPropTags,
                       LPSRestriction lpRestriction, LPSSortOrderSet lpSortOrderSet, LONG crowsMax,
                       LPSRowSet* lppRows);
void FreeProws(LPSRowSet lpRows);
void FreePadrlist(LPADRLIST lpAdrlist);
HRESULT HrAllocAdviseSink(LPNOTIFCALLBACK lpfnCallback, LPVOID lpvContext,
                          LPMAPIADVISESINK* lppAdviseSink);
LPSPropValue PpropFindProp(LPSPropValue lpPropArray, ULONG cValues, ULONG ulPropTag);
// Deep copy of one value, its data chained to lpvObject with lpfAllocMore.
SCODE PropCopyMore(LPSPropValue lpSPropValueDest, LPSPropValue lpSPropValueSrc,
                   ALLOCATEMORE* lpfAllocMore, LPVOID lpvObject);
// Compares two values of one type as tables and restrictions do: < 0, 0, > 0.
// Strings compare without regard to case (Windows-1252 letters).
LONG LPropCompareProp(LPSPropValue lpSPropValueA, LPSPropValue lpSPropValueB);

// Compressed RTF (the LZFu and uncompressed forms of the public RTF
// compression description). Flags 0: the result reads the decompressed RTF of
// lpCompressedRTFStream. MAPI_MODIFY: what is written to the result is
// compressed (or, with STORE_UNCOMPRESSED_RTF, stored in the uncompressed
// form) into lpCompressedRTFStream on Commit, replacing its content.
#define STORE_UNCOMPRESSED_RTF 0x00008000u
HRESULT WrapCompressedRTFStream(LPSTREAM lpCompressedRTFStream, ULONG ulFlags,
                                LPSTREAM* lpUncompressedRTFStream);

// RTFSync keeps PR_BODY and PR_RTF_COMPRESSED of a message in step:
//   RTF_SYNC_RTF_CHANGED: PR_BODY := the plain text of the RTF (groups that
//     are destinations such as \fonttbl, \colortbl, \stylesheet, \info and
//     {\*...} are dropped; \par, \line become CR LF, \tab a tab, \'hh the
//     byte hh, \uN the character N in Windows-1252 or '?', escaped \ { }
//     themselves; every other control word is dropped).
//   RTF_SYNC_BODY_CHANGED: PR_RTF_COMPRESSED := a minimal RTF document
//     holding PR_BODY ({\rtf1\ansi\ansicpg1252\deff0{\fonttbl{\f0 Arial;}}
//     \f0\fs20 text}, CR LF as \par, \ { } escaped, bytes above 0x7F as \'hh).
// Both set PR_RTF_IN_SYNC; *lpfMessageUpdated is TRUE when a property was
// changed. The message is not saved.
#define RTF_SYNC_RTF_CHANGED 0x00000001u
#define RTF_SYNC_BODY_CHANGED 0x00000002u
HRESULT RTFSync(LPMESSAGE lpMessage, ULONG ulFlags, BOOL* lpfMessageUpdated);

// The last step of a move made as a copy and a delete (the junk folder, a
// rule's folder): a message is never left in two folders.
#pragma once

#include <afxcoll.h>

#include "MapiPtr.h"

// Deletes the original (entry `original`) from `source`. When that fails
// (also when the message does not lie there), deletes the copy (entry
// `copy` in `target`, named `targetName` in the log line) again. True when
// the original is gone; otherwise a line in reasons says which one was
// removed, or that neither could be.
bool RemoveOriginalOrCopy(IMAPIFolderPtr& source, const CBinary& original, IMAPIFolderPtr& target,
                          const CBinary& copy, const char* targetName, CStringArray& reasons);

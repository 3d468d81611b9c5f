#include "MessageMove.h"

#include <string>

#include "ErrorNames.h"

namespace {

HRESULT DeleteOne(IMAPIFolderPtr& folder, const CBinary& id) {
    if (!folder) return MAPI_E_INVALID_OBJECT;
    SBinary entry = id.AsSBinary();
    ENTRYLIST list{1, &entry};
    // A warning (nothing or part of the list deleted) counts as a failure.
    return folder->DeleteMessages(&list, 0, nullptr, 0);
}

}  // namespace

bool RemoveOriginalOrCopy(IMAPIFolderPtr& source, const CBinary& original, IMAPIFolderPtr& target,
                          const CBinary& copy, const char* targetName, CStringArray& reasons) {
    HRESULT hr = DeleteOne(source, original);
    if (hr == S_OK) return true;
    std::string line = std::string("Not moved to ") + targetName +
                       ": not removed from its folder (" + GetErrorName(hr) + "); ";
    HRESULT undone = DeleteOne(target, copy);
    if (undone == S_OK)
        line += "the copy was removed again";
    else
        line += std::string("the copy could not be removed either (") + GetErrorName(undone) + ")";
    reasons.Add(line.c_str());
    return false;
}

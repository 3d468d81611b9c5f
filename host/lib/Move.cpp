/*
 * Moves messages between folders of one store and carries move requests that travel as text
 * through the drop folder. MoveMessages first finds each requested message's current folder and
 * groups the messages by it, without touching anything. Only then does it open the target and
 * issue one MESSAGE_MOVE per source folder. MoveRequestText and ParseMoveRequest write and read
 * the request as lines, with the folder path first. CarryOutMove turns a parsed request into
 * hex-decoded identifiers and a resolved folder, calls MoveMessages, and reports "OK <n>" or "ERR
 * …".
 */
#include "Move.h"

#include <mapiutil.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <sstream>

#include "Delivery.h"
#include "Drop.h"
#include "MailClient.h"
#include "winlayer/machine.h"

namespace mailclient {

namespace {

// The folder that holds a message; MAPI_E_NOT_FOUND for anything else.
HRESULT ParentOf(IMsgStore* store, const Bytes& id, Bytes* parent) {
    // The message is opened read-only, only to read its parent. Any open failure, or an entry that
    // is not a message, is reported as MAPI_E_NOT_FOUND, so callers cannot tell the two apart.
    IUnknown* unk = nullptr;
    ULONG type = 0;
    HRESULT hr = OpenById(store, id, 0, &unk, &type);
    if (FAILED(hr)) return MAPI_E_NOT_FOUND;
    if (type != MAPI_MESSAGE) {
        unk->Release();
        return MAPI_E_NOT_FOUND;
    }
    auto* message = static_cast<IMessage*>(static_cast<void*>(unk));
    LPSPropValue v = nullptr;
    // A parent value that is present but not binary also counts as not found.
    hr = HrGetOneProp(message, PR_PARENT_ENTRYID, &v);
    if (SUCCEEDED(hr) && PROP_TYPE(v->ulPropTag) == PT_BINARY)
        parent->assign(v->Value.bin.lpb, v->Value.bin.lpb + v->Value.bin.cb);
    else if (SUCCEEDED(hr))
        hr = MAPI_E_NOT_FOUND;
    MAPIFreeBuffer(v);
    message->Release();
    return hr;
}

// Identifiers are compared through the store rather than byte by byte, so two differing
// identifiers of one folder still match. A failed comparison counts as different.
bool SameEntry(IMsgStore* store, const Bytes& a, const Bytes& b) {
    ULONG same = 0;
    return store->CompareEntryIDs(static_cast<ULONG>(a.size()),
                                  reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(a.data())),
                                  static_cast<ULONG>(b.size()),
                                  reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(b.data())), 0,
                                  &same) == S_OK &&
           same;
}

// Opened with MAPI_MODIFY because both the source and the target folder of a move are changed. A
// non-folder entry gives MAPI_E_NOT_FOUND.
HRESULT OpenFolder(IMsgStore* store, const Bytes& id, IMAPIFolder** folder) {
    IUnknown* unk = nullptr;
    ULONG type = 0;
    HRESULT hr = OpenById(store, id, MAPI_MODIFY, &unk, &type);
    if (FAILED(hr)) return hr;
    if (type != MAPI_FOLDER) {
        unk->Release();
        return MAPI_E_NOT_FOUND;
    }
    *folder = static_cast<IMAPIFolder*>(static_cast<void*>(unk));
    return S_OK;
}

}  // namespace

HRESULT MoveMessages(IMsgStore* store, const std::vector<Bytes>& ids, const Bytes& folder,
                     size_t* moved, std::string* bad) {
    *moved = 0;
    // The messages by the folder that holds them now, each once.
    struct Source {
        Bytes folder;
        std::vector<Bytes> messages;
    };
    std::vector<Source> sources;
    std::vector<Bytes> seen;
    for (const auto& id : ids) {
        // Duplicate identifiers are dropped by byte equality. For example, ids {A, B, A} give seen
        // {A, B}, so A is moved once and *moved ends at 2.
        if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
        seen.push_back(id);
        Bytes parent;
        // This check runs before any folder is opened, so an unknown identifier returns with
        // nothing moved and *bad set to its hex text.
        if (FAILED(ParentOf(store, id, &parent))) {
            if (bad) *bad = HexText(id);
            return MAPI_E_NOT_FOUND;
        }
        // Each message joins the group of its parent folder, so each source folder gets one
        // CopyMessages call below.
        auto s = std::find_if(sources.begin(), sources.end(),
                              [&](const Source& x) { return SameEntry(store, x.folder, parent); });
        if (s == sources.end()) s = sources.insert(sources.end(), Source{parent, {}});
        s->messages.push_back(id);
    }
    // The target is opened only after every identifier has been checked.
    IMAPIFolder* target = nullptr;
    HRESULT hr = OpenFolder(store, folder, &target);
    if (FAILED(hr)) return hr;
    for (const auto& s : sources) {
        // Messages already in the target are counted as moved without a call.
        if (SameEntry(store, s.folder, folder)) {
            *moved += s.messages.size();
            continue;
        }
        IMAPIFolder* from = nullptr;
        if (FAILED(hr = OpenFolder(store, s.folder, &from))) break;
        std::vector<SBinary> entries;
        for (const auto& m : s.messages)
            entries.push_back({static_cast<ULONG>(m.size()), const_cast<BYTE*>(m.data())});
        ENTRYLIST list{static_cast<ULONG>(entries.size()), entries.data()};
        // All of a source folder's messages move in one call.
        hr = from->CopyMessages(&list, &IID_IMessage, target, 0, nullptr, MESSAGE_MOVE);
        from->Release();
        // A success code other than S_OK becomes MAPI_E_CALL_FAILED. Groups moved before the break
        // stay moved, and *moved counts them.
        if (hr != S_OK) {  // a partial move is a failure too
            if (SUCCEEDED(hr)) hr = MAPI_E_CALL_FAILED;
            break;
        }
        *moved += s.messages.size();
    }
    target->Release();
    // A warning code from an earlier step is returned as plain S_OK.
    return FAILED(hr) ? hr : S_OK;
}

// For example, folder "Archiv" with ids {"0A1B", "FF"} gives "Archiv\n0A1B\nFF\n".
std::string MoveRequestText(const MoveRequest& request) {
    std::string text = request.folder + "\n";
    for (const auto& id : request.ids) text += id + "\n";
    return text;
}

// The first line, even an empty one, becomes the folder. Blank lines after it are skipped, and a
// request without any identifier is rejected.
bool ParseMoveRequest(const std::string& text, MoveRequest* request) {
    std::istringstream in(text);
    if (!std::getline(in, request->folder)) return false;
    request->ids.clear();
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) request->ids.push_back(line);
    return !request->ids.empty();
}

// The file is named entry plus ".move", while *name gets the entry without the suffix. That bare
// name is what WithdrawMoveRequest expects.
bool DropMoveRequest(const MoveRequest& request, std::string* name, std::string* error) {
    std::string entry = NewDropName("-move");
    std::string path = DropDir() + "/" + entry + kMoveRequestSuffix;
    if (!winlayer::WriteFileAtomically(path, MoveRequestText(request))) {
        *error = path + ": cannot be written";
        return false;
    }
    *name = entry;
    return true;
}

// The error_code overload keeps a file that is already gone, or cannot be removed, from throwing.
// The result is ignored.
void WithdrawMoveRequest(const std::string& name) {
    std::error_code ec;
    std::filesystem::remove(DropDir() + "/" + name + kMoveRequestSuffix, ec);
}

// Every identifier is decoded before the folder is looked up. An empty or malformed one stops the
// request with nothing moved.
std::string CarryOutMove(IMsgStore* store, const MoveRequest& request) {
    std::vector<Bytes> ids;
    for (const auto& text : request.ids) {
        Bytes id;
        if (!ParseHex(text, &id) || id.empty()) return "ERR no message " + text;
        ids.push_back(std::move(id));
    }
    // The path goes through ToStoreText and is then matched case-insensitively by FindFolder. An
    // empty path means the inbox.
    Bytes folder;
    if (FAILED(FindFolder(store, ToStoreText(request.folder), &folder)))
        return "ERR no folder \"" + request.folder + "\"";
    size_t moved = 0;
    std::string bad;
    HRESULT hr = MoveMessages(store, ids, folder, &moved, &bad);
    // *bad is set only by MoveMessages' checking pass, which runs before any move, hence "nothing
    // moved".
    if (hr == MAPI_E_NOT_FOUND && !bad.empty()) return "ERR no message " + bad + "; nothing moved";
    char result[64];
    if (FAILED(hr))
        snprintf(result, sizeof result, "ERR the move failed (%08X) after %zu",
                 static_cast<unsigned>(hr), moved);
    else
        snprintf(result, sizeof result, "OK %zu", moved);
    return result;
}

}  // namespace mailclient

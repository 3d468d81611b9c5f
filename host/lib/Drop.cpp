#include "Drop.h"

#include <mapiutil.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "Delivery.h"
#include "MailClient.h"
#include "Store.h"
#include "winlayer/mapi.h"

namespace mailclient {

namespace fs = std::filesystem;

namespace {

constexpr DWORD kAnswerTimeoutMs = 120000;
constexpr DWORD kNotificationWaitMs = 60000;

// How long a client waits for its extensions to handle a batch's
// notifications (the test seam's value when set).
DWORD NotificationWaitMs() {
    if (const char* ms = std::getenv(kNotificationWaitVariable); ms && *ms)
        return static_cast<DWORD>(std::strtoul(ms, nullptr, 10));
    return kNotificationWaitMs;
}
// How long a deliverer that does not wait for the answer waits for the
// client to take its batch.
constexpr DWORD kTakeWaitMs = 10000;
// Answers nobody took (their deliverer was stopped) go after this long, and
// so do the leftovers of a deliverer or client that died.
constexpr auto kStaleAnswerAge = std::chrono::minutes(15);
// The store's record of the batches taken from the drop folder: lines
// "<name> <count>", one for each batch whose drop entry may still exist.
constexpr ULONG kTakenBatchesTag = PROP_TAG(PT_STRING8, 0x67F0);
constexpr const char* kTakenSuffix = ".taken";
constexpr const char* kDoneSuffix = ".done";
constexpr const char* kStoredSuffix = ".stored-";
constexpr const char* kFailedSuffix = ".failed-";
constexpr const char* kKeptSuffix = ".kept-";
constexpr const char* kFolderFile = "folder";
constexpr const char* kReasonFile = "reason";

std::string LockPath() {
    return ClientDir() + "/client.lock";
}

bool EndsWith(const std::string& s, const std::string& end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// A batch whose deliverer waits for its answer.
bool Waiting(const std::string& name) {
    return EndsWith(name, "-w");
}

// Why a store that was open refused a batch.
std::string ReasonOf(HRESULT hr) {
    std::string text;
    if (hr == MAPI_E_NOT_ENOUGH_DISK) {
        text = StoreFailure(hr, ConfiguredProfile());
    } else if (hr == MAPI_E_CORRUPT_STORE) {
        std::string file = winlayer::mapi::DefaultStoreFile(ConfiguredProfile());
        text = "the message store " + (file.empty() ? std::string("file") : file) +
               " was damaged, replaced or removed while the client ran";
    }
    if (text.empty())
        text = hr == MAPI_E_DISK_ERROR       ? "the store cannot be written"
               : hr == MAPI_E_OBJECT_DELETED ? "the folder was deleted"
               : hr == MAPI_E_NOT_FOUND      ? "a file or folder was not found"
                                             : "the store refused the mail";
    char code[16];
    snprintf(code, sizeof code, " (%08X)", static_cast<unsigned>(hr));
    return text + code;
}

std::string HexOf(HRESULT hr) {
    char buf[16];
    snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(hr));
    return buf;
}

// "1 batch (3 messages)".
std::string BatchesText(size_t batches, size_t messages) {
    return std::to_string(batches) + (batches == 1 ? " batch (" : " batches (") +
           std::to_string(messages) + (messages == 1 ? " message)" : " messages)");
}

// Why a file or folder of the drop folder could not be made (error: errno).
std::string WriteFailure(const fs::path& path, int error) {
    if (error == ENOSPC || error == EDQUOT) return DiskFull(DropDir());
    std::string why = error ? " (" + std::generic_category().message(error) + ")" : "";
    return path.string() + ": cannot be written" + why;
}

// ---- the store's record of taken batches ----

using Record = std::map<std::string, size_t>;

Record ReadRecord(IMsgStore* store) {
    Record record;
    LPSPropValue v = nullptr;
    if (HrGetOneProp(store, kTakenBatchesTag, &v) == S_OK && v->Value.lpszA) {
        std::string text = v->Value.lpszA;
        for (size_t pos = 0; pos < text.size();) {
            size_t eol = text.find('\n', pos);
            if (eol == std::string::npos) eol = text.size();
            std::string line = text.substr(pos, eol - pos);
            size_t space = line.find(' ');
            if (space != std::string::npos)
                record[line.substr(0, space)] = std::strtoull(line.c_str() + space + 1, nullptr, 10);
            pos = eol + 1;
        }
    }
    MAPIFreeBuffer(v);
    return record;
}

HRESULT WriteRecord(IMsgStore* store, const Record& record) {
    std::string text;
    for (const auto& [name, count] : record) text += name + " " + std::to_string(count) + "\n";
    SPropValue v{};
    v.ulPropTag = kTakenBatchesTag;
    v.Value.lpszA = text.data();
    return HrSetOneProp(store, &v);
}

// The batches of the record whose drop entry is gone need no record.
void Prune(Record& record, const std::string& drop) {
    for (auto it = record.begin(); it != record.end();) {
        std::error_code ec;
        bool present = fs::exists(fs::path(drop) / it->first, ec) ||
                       fs::exists(fs::path(drop) / (it->first + kTakenSuffix), ec);
        it = present ? std::next(it) : record.erase(it);
    }
}

// A store object of its own, so that what a failed transaction set on it
// is never read again.
HRESULT OpenOwnStore(CMailClient& client, IMsgStore** store) {
    auto id = client.StoreId();
    if (!client.Session()) return MAPI_E_CALL_FAILED;
    return client.Session()->OpenMsgStore(0, static_cast<ULONG>(id.size()),
                                          reinterpret_cast<LPENTRYID>(id.data()), nullptr,
                                          MAPI_BEST_ACCESS, store);
}

// ---- the client's side ----

struct Outcome {
    HRESULT hr = S_OK;
    size_t count = 0;
    bool handled = true;
    bool givenBack = false;  // not stored: the client stops
    std::string reason;
};

Outcome StoreBatch(CMailClient& client, const std::string& drop, const fs::path& dir,
                   const std::string& name, const std::atomic<bool>* stop) {
    Outcome out;
    // A client that stops gives back what it has not begun to store.
    auto stopping = [&] { return (stop && *stop) || !client.Running(); };
    IMsgStore* store = nullptr;
    if (FAILED(out.hr = OpenOwnStore(client, &store))) {
        out.givenBack = stopping();
        out.reason = ReasonOf(out.hr);
        return out;
    }
    struct Release {
        IMsgStore* s;
        ~Release() { s->Release(); }
    } release{store};
    Record record = ReadRecord(store);
    if (auto it = record.find(name); it != record.end()) {
        // Stored before the client that took it died.
        out.count = it->second;
        return out;
    }
    std::vector<std::string> files;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.is_regular_file(ec) && e.path().extension() == ".eml")
            files.push_back(e.path().string());
    std::sort(files.begin(), files.end());
    // Another account's batch, or one made by hand: never "0 delivered".
    if (ec || files.empty()) {
        out.hr = MAPI_E_NO_ACCESS;
        out.reason = "the batch cannot be read";
        return out;
    }
    DeliveryTarget target;
    std::string folder;
    if (winlayer::ReadWholeFile((dir / kFolderFile).string(), folder) && !folder.empty() &&
        FAILED(out.hr = FindFolder(store, ToStoreText(folder), &target.folder))) {
        out.reason = "no folder \"" + folder + "\"";
        return out;
    }
    std::vector<std::string> messages;
    std::string error;
    if (!ReadMessageFiles(files, &messages, &error)) {
        out.hr = MAPI_E_NOT_FOUND;
        out.reason = error;
        return out;
    }
    Prune(record, drop);
    size_t count = messages.size();
    record[name] = count;
    target.alsoStore = [&] { return WriteRecord(store, record); };
    if (const char* hold = std::getenv(kHoldTakenVariable))
        while (fs::exists(hold, ec) && !stopping()) Sleep(10);
    if (stopping()) {
        out.givenBack = true;
        return out;
    }
    DeliveryReport report;
    out.hr = client.Deliver(std::move(messages), &report, target);
    if (FAILED(out.hr)) {
        out.givenBack = stopping();
        out.reason = ReasonOf(out.hr);
        return out;
    }
    out.count = count;
    out.handled = winlayer::mapi::WaitForNotifications(NotificationWaitMs());
    return out;
}

bool WriteAnswer(const std::string& path, const std::string& text) {
    if (std::getenv(kFailAnswersVariable)) return false;
    return winlayer::WriteFileAtomically(path, text);
}

size_t MessageFiles(const fs::path& dir) {
    size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) n += e.path().extension() == ".eml";
    return n;
}

// Batches that could not be kept under their reason's name: they stay
// taken, are said once and are left to the next client.
std::mutex g_unkeptMu;
std::set<std::string> g_unkept;

bool Unkept(const std::string& name) {
    std::lock_guard<std::mutex> lock(g_unkeptMu);
    return g_unkept.count(name) != 0;
}

// A batch nobody waits for is not lost when it cannot be stored: it stays,
// named by its reason ("<name>.kept-<HRESULT>/", the reason's text in its
// file "reason"), for the next client to try again.
void Keep(const std::string& drop, const std::string& name, const fs::path& dir,
          const Outcome& out) {
    fs::path kept = fs::path(drop) / (name + kKeptSuffix + HexOf(out.hr));
    std::error_code ec;
    fs::rename(dir, kept, ec);
    if (ec) {
        kept = dir;
        std::lock_guard<std::mutex> lock(g_unkeptMu);
        g_unkept.insert(name);
    }
    // Also a kept batch tried again gets the reason a full disk kept from it.
    winlayer::WriteFileAtomically((kept / kReasonFile).string(), out.reason + "\n");
    fprintf(stderr, "mailclient: a batch of %zu handed over was not stored: %s; kept in %s\n",
            MessageFiles(kept), out.reason.c_str(), kept.string().c_str());
}

void Answer(const std::string& drop, const std::string& name, const fs::path& dir,
            const Outcome& out, bool wasKept) {
    std::error_code ec;
    if (!Waiting(name)) {
        if (FAILED(out.hr)) return Keep(drop, name, dir, out);
        if (wasKept)
            fprintf(stderr, "mailclient: a batch of %zu kept from an earlier try is delivered\n",
                    out.count);
        fs::remove_all(dir, ec);
        return;
    }
    std::string text = SUCCEEDED(out.hr) ? "OK " + std::to_string(out.count) +
                                               (out.handled ? "" : " unhandled")
                                         : "ERR " + out.reason;
    if (WriteAnswer(drop + "/" + name + kDoneSuffix, text + "\n")) {
        fs::remove_all(dir, ec);
        return;
    }
    // No room for an answer: the batch's new name is the answer. Should
    // that fail too, the batch stays taken and is answered again next time.
    std::string answer = SUCCEEDED(out.hr) ? kStoredSuffix + std::to_string(out.count)
                                           : std::string(kFailedSuffix) + HexOf(out.hr);
    fs::rename(dir, fs::path(drop) / (name + answer), ec);
}

bool Stale(const fs::directory_entry& e) {
    std::error_code ec;
    auto written = e.last_write_time(ec);
    return !ec && fs::file_time_type::clock::now() - written > kStaleAnswerAge;
}

void RemoveIfStale(const fs::directory_entry& e) {
    std::error_code ec;
    if (Stale(e)) fs::remove_all(e.path(), ec);
}

// The process that made an entry: the writer of a temporary file
// "<file>.tmp<pid>.<n>", else the maker of a name of NewDropName
// ("<time>-<pid>-<n><tag>", hidden with a leading '.'); 0 when unknown.
int OwnerOf(const std::string& fn) {
    size_t tmp = fn.rfind(".tmp");
    const char* pid = nullptr;
    if (tmp != std::string::npos && tmp + 4 < fn.size() && isdigit(static_cast<unsigned char>(fn[tmp + 4])))
        pid = fn.c_str() + tmp + 4;
    else if (size_t dash = fn.find('-'); dash != std::string::npos)
        pid = fn.c_str() + dash + 1;
    return pid ? std::atoi(pid) : 0;
}

bool ProcessRuns(int pid) {
    return kill(pid, 0) == 0 || errno == EPERM;
}

// What a deliverer or client that died leaves: a batch it was still writing
// (".<name>/") or withdrawing (".<name>-withdrawn"), a temporary file of an
// answer or request. Each goes once it is stale and its maker has ended.
bool IsLeftover(const std::string& fn) {
    return fn[0] == '.' || fn.find(".tmp") != std::string::npos;
}

void RemoveLeftover(const fs::directory_entry& e, const std::string& fn) {
    int owner = OwnerOf(fn);
    std::error_code ec;
    if (owner > 0 && !ProcessRuns(owner) && Stale(e)) fs::remove_all(e.path(), ec);
}

// ---- the deliverer's side ----

// The answer to the batch name, once there is one (it is taken away).
bool ReadAnswer(const std::string& name, std::string* answer) {
    std::string drop = DropDir();
    std::string done = drop + "/" + name + kDoneSuffix;
    std::string text;
    std::error_code ec;
    if (winlayer::ReadWholeFile(done, text)) {
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        *answer = text;
        fs::remove(done, ec);
        return true;
    }
    for (const auto& e : fs::directory_iterator(drop, ec)) {
        std::string fn = e.path().filename().string();
        if (fn.compare(0, name.size() + 1, name + ".") != 0) continue;
        std::string rest = fn.substr(name.size());
        if (rest.compare(0, strlen(kStoredSuffix), kStoredSuffix) == 0) {
            *answer = "OK " + rest.substr(strlen(kStoredSuffix));
        } else if (rest.compare(0, strlen(kFailedSuffix), kFailedSuffix) == 0) {
            auto hr = static_cast<HRESULT>(
                std::strtoul(rest.c_str() + strlen(kFailedSuffix), nullptr, 16));
            *answer = "ERR " + ReasonOf(hr);
        } else {
            continue;
        }
        fs::remove_all(e.path(), ec);
        return true;
    }
    return false;
}

// Takes the batch back unless the client has taken it.
bool Withdraw(const std::string& name) {
    std::string drop = DropDir();
    fs::path away = fs::path(drop) / ("." + name + "-withdrawn");
    std::error_code ec;
    fs::rename(fs::path(drop) / name, away, ec);
    if (ec) return false;
    fs::remove_all(away, ec);
    return true;
}

// A batch stored whose notifications the extensions did not finish with.
int SayUnhandled() {
    fflush(stdout);
    fprintf(stderr, "mailclient: the extensions did not handle every notification in time\n");
    return kExitNotHandled;
}

int Report(const std::string& answer) {
    if (answer.compare(0, 3, "OK ") != 0) {
        std::string reason = answer.compare(0, 4, "ERR ") == 0 ? answer.substr(4) : answer;
        fprintf(stderr, "mailclient: %s; nothing was delivered\n", reason.c_str());
        return kExitNothingDelivered;
    }
    size_t count = std::strtoull(answer.c_str() + 3, nullptr, 10);
    printf("%zu delivered\n", count);
    if (answer.find("unhandled") != std::string::npos) return SayUnhandled();
    return kExitDelivered;
}

// Being the client of this machine directory for a while: delivers the
// files (if any) into the folder, then every batch of the drop folder.
int BeTheClient(const std::vector<std::string>& files, const std::string& folder) {
    std::vector<std::string> messages;
    std::string error;
    if (!files.empty() && !ReadMessageFiles(files, &messages, &error)) {
        fprintf(stderr, "mailclient: %s; nothing was delivered\n", error.c_str());
        return kExitNothingDelivered;
    }
    CMailClient client;
    if (FAILED(client.Start())) return kExitNothingDelivered;  // it said why
    int status = kExitDelivered;
    if (!files.empty()) {
        DeliveryTarget target;
        DeliveryReport report;
        HRESULT hr = S_OK;
        if (!folder.empty() &&
            FAILED(hr = FindFolder(client.Store(), ToStoreText(folder), &target.folder))) {
            fprintf(stderr, "mailclient: no folder \"%s\"; nothing was delivered\n",
                    folder.c_str());
            status = kExitNothingDelivered;
        } else if (FAILED(hr = client.Deliver(std::move(messages), &report, target))) {
            fprintf(stderr, "mailclient: %s; nothing was delivered\n", ReasonOf(hr).c_str());
            status = kExitNothingDelivered;
        } else {
            bool handled = client.WaitForNotifications(NotificationWaitMs());
            printf("%zu delivered\n", report.messages);
            if (!handled) status = SayUnhandled();
        }
    }
    // Batches handed over meanwhile go before the client ends.
    EarlierBatches earlier{NewDropName("")};
    TakeBatches(client, nullptr, true, &earlier);
    SayEarlierBatches(earlier);
    client.Stop();
    return status;
}

// Whether the store has the folder, read beside the running client as
// `mailclient list` reads it: S_OK, MAPI_E_NOT_FOUND, or why it could not
// be read.
HRESULT LookUpFolder(const std::string& folder) {
    HRESULT hr = MAPIInitialize(nullptr);
    if (FAILED(hr)) return hr;
    IMAPISession* session = nullptr;
    IMsgStore* store = nullptr;
    std::string profile = ConfiguredProfile();
    hr = MAPILogonEx(0, const_cast<char*>(profile.c_str()), nullptr,
                     MAPI_EXTENDED | MAPI_EXPLICIT_PROFILE, &session);
    if (SUCCEEDED(hr)) hr = OpenDefaultStore(session, &store, nullptr, 0);
    Bytes id;
    if (SUCCEEDED(hr)) hr = FindFolder(store, ToStoreText(folder), &id);
    if (store) store->Release();
    if (session) session->Logoff(0, 0, 0), session->Release();
    MAPIUninitialize();
    return hr;
}

// A batch nobody waits for is handed over once a client has taken it. With
// no client left to take it (the running one ended meanwhile), this program
// delivers it itself.
int HandOver(const std::string& name, const std::vector<std::string>& files,
             const std::string& folder) {
    fs::path entry = fs::path(DropDir()) / name;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTakeWaitMs);
    for (;;) {
        std::error_code ec;
        if (!fs::exists(entry, ec)) break;
        if (auto lock = LockClient()) {
            fprintf(stderr, "mailclient: the running client has ended; delivering the mail here\n");
            if (Withdraw(name)) return BeTheClient(files, folder);
            return BeTheClient({}, {});  // taken by that client and left to the next
        }
        if (std::chrono::steady_clock::now() > end) {
            printf("handed to the running client, which has not taken it yet\n");
            return 0;
        }
        Sleep(20);
    }
    printf("handed to the running client\n");
    return 0;
}

}  // namespace

std::unique_ptr<winlayer::FileLock> LockClient() {
    auto lock = std::make_unique<winlayer::FileLock>(LockPath(), false);
    if (!lock->Held()) return nullptr;
    // The holder's process id, by which a deliverer finds its account.
    winlayer::WriteFileAtomically(ClientDir() + "/client.pid", std::to_string(getpid()) + "\n");
    return lock;
}

std::string ClientDirProblem() {
    std::string machine = winlayer::MachineDir();
    for (const std::string& dir :
         {machine, machine + "/mapi", machine + "/mailclient", machine + "/mailclient/drop"}) {
        std::string what = (dir == machine ? "the machine directory " : "the folder ") + dir;
        struct stat st {};
        if (::stat(dir.c_str(), &st) != 0) {
            if (errno == ENOENT) continue;  // made when needed
            return what + " cannot be entered (" + std::generic_category().message(errno) + ")";
        }
        if (!S_ISDIR(st.st_mode)) return what + " is not a directory";
        if (::access(dir.c_str(), R_OK | W_OK | X_OK) != 0)
            return what + " cannot be entered (" + std::generic_category().message(errno) + ")";
    }
    return {};
}

std::string OtherAccountsClient() {
    std::string text;
    if (!winlayer::ReadWholeFile(ClientDir() + "/client.pid", text)) return {};
    int pid = std::atoi(text.c_str());
    struct stat st {};
    if (pid <= 0 || ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0 ||
        st.st_uid == geteuid())
        return {};
    if (const passwd* pw = getpwuid(st.st_uid)) return pw->pw_name;
    return "user " + std::to_string(st.st_uid);
}

bool ClientRunning() {
    winlayer::FileLock probe(LockPath(), false);
    return !probe.Held();
}

std::string NewDropName(const char* tag) {
    static std::atomic<unsigned> counter{0};
    auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    char buf[96];
    snprintf(buf, sizeof buf, "%020lld-%d-%u%s", static_cast<long long>(now),
             static_cast<int>(getpid()), counter++, tag);
    return buf;
}

bool DropBatch(const std::vector<std::string>& paths, std::string* name, std::string* error,
               const std::string& folder, bool wait) {
    std::vector<std::string> messages;
    if (!ReadMessageFiles(paths, &messages, error)) return false;
    std::string entry = NewDropName(wait ? "-w" : "");
    std::string drop = DropDir();
    fs::path tmp = fs::path(drop) / ("." + entry);
    std::error_code ec;
    fs::create_directories(tmp, ec);
    if (!ec) fs::permissions(tmp, fs::perms::owner_all, ec);  // private, as the drop folder
    if (ec) {
        *error = WriteFailure(tmp, ec.value());
        return false;
    }
    auto put = [&](const std::string& file, const std::string& data) {
        errno = 0;
        if (winlayer::WriteFileAtomically((tmp / file).string(), data)) return true;
        *error = WriteFailure(tmp / file, errno);
        fs::remove_all(tmp, ec);
        return false;
    };
    if (!folder.empty() && !put(kFolderFile, folder)) return false;
    for (size_t i = 0; i < messages.size(); ++i) {
        char file[32];
        snprintf(file, sizeof file, "%06zu.eml", i);
        if (!put(file, messages[i])) return false;
    }
    fs::rename(tmp, fs::path(drop) / entry, ec);
    if (ec) {
        *error = ec.value() == ENOSPC ? WriteFailure(tmp, ec.value())
                                      : "cannot hand the batch over: " + ec.message();
        fs::remove_all(tmp, ec);
        return false;
    }
    *name = entry;
    return true;
}

bool WaitForBatch(const std::string& name, DWORD timeoutMs, std::string* result) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (ReadAnswer(name, result)) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        Sleep(20);
    }
}

size_t TakeBatches(CMailClient& client, const std::atomic<bool>* stop, bool retryKept,
                   EarlierBatches* earlier) {
    std::string drop = DropDir();
    std::vector<std::string> seen;
    struct Entry {
        std::string name, found;  // the batch, and the entry it lies in
        bool kept;
    };
    for (;;) {
        std::vector<Entry> batches;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(drop, ec)) {
            std::string fn = e.path().filename().string();
            if (fn.empty()) continue;
            if (IsLeftover(fn)) {
                RemoveLeftover(e, fn);
                continue;
            }
            bool dir = e.is_directory(ec);
            std::string name = fn;
            size_t kept = fn.find(kKeptSuffix);
            if (dir && EndsWith(fn, kTakenSuffix))
                name = fn.substr(0, fn.size() - strlen(kTakenSuffix));  // left by a client that died
            else if (dir && retryKept && kept != std::string::npos)
                name = fn.substr(0, kept);
            if (dir && name.find('.') == std::string::npos && !Unkept(name)) {
                if (std::find(seen.begin(), seen.end(), name) == seen.end())
                    batches.push_back({name, fn, kept != std::string::npos});
            } else if (EndsWith(fn, kDoneSuffix) || fn.find(kStoredSuffix) != std::string::npos ||
                       fn.find(kFailedSuffix) != std::string::npos) {
                RemoveIfStale(e);  // an answer nobody took
            }
        }
        if (batches.empty()) return seen.size();
        std::sort(batches.begin(), batches.end(),
                  [](const Entry& a, const Entry& b) { return a.name < b.name; });
        for (const auto& b : batches) {
            if (stop && *stop) return seen.size();
            seen.push_back(b.name);
            fs::path taken = fs::path(drop) / (b.name + kTakenSuffix);
            fs::rename(fs::path(drop) / b.found, taken, ec);  // fails when withdrawn meanwhile
            if (!fs::is_directory(taken, ec)) continue;
            Outcome out = StoreBatch(client, drop, taken, b.name, stop);
            if (out.givenBack) {  // for the next client, or its deliverer
                fs::rename(taken, fs::path(drop) / (b.kept ? b.found : b.name), ec);
                return seen.size();
            }
            Answer(drop, b.name, taken, out, b.kept);
            if (earlier && SUCCEEDED(out.hr) && !b.kept && b.name < earlier->before) {
                ++earlier->batches;
                earlier->messages += out.count;
            }
        }
    }
}

void SayEarlierBatches(const EarlierBatches& earlier) {
    if (earlier.batches)
        fprintf(stderr, "mailclient: %s handed to an earlier client %s delivered\n",
                BatchesText(earlier.batches, earlier.messages).c_str(),
                earlier.batches == 1 ? "is" : "are");
}

void SayWaitingBatches() {
    size_t batches = 0, messages = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(DropDir(), ec)) {
        std::string fn = e.path().filename().string();
        if (fn.empty() || IsLeftover(fn) || !e.is_directory(ec)) continue;
        size_t dot = fn.find('.');
        if (dot != std::string::npos && fn.compare(dot, std::string::npos, kTakenSuffix) != 0 &&
            fn.compare(dot, strlen(kKeptSuffix), kKeptSuffix) != 0)
            continue;  // an answer
        ++batches;
        messages += MessageFiles(e.path());
    }
    if (batches)
        fprintf(stderr, "mailclient: %s handed over %s in the drop folder for the next client\n",
                BatchesText(batches, messages).c_str(), batches == 1 ? "waits" : "wait");
}

int DeliverCommand(const std::vector<std::string>& files, const std::string& folder, bool wait) {
    if (auto lock = LockClient()) return BeTheClient(files, folder);
    // That client could not read what this program hands it.
    if (std::string owner = OtherAccountsClient(); !owner.empty()) {
        fprintf(stderr,
                "mailclient: the running client belongs to %s; deliver as that user; nothing "
                "was delivered\n",
                owner.c_str());
        return kExitNothingDelivered;
    }
    if (!folder.empty() && LookUpFolder(folder) == MAPI_E_NOT_FOUND) {
        fprintf(stderr, "mailclient: no folder \"%s\"; nothing was delivered\n", folder.c_str());
        return kExitNothingDelivered;
    }
    std::string name, error;
    if (!DropBatch(files, &name, &error, folder, wait)) {
        fprintf(stderr, "mailclient: %s; nothing was delivered\n", error.c_str());
        return kExitNothingDelivered;
    }
    if (!wait) return HandOver(name, files, folder);
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerTimeoutMs);
    for (;;) {
        std::string answer;
        if (ReadAnswer(name, &answer)) return Report(answer);
        if (auto lock = LockClient()) {
            // The client ended before it answered: deliver here, as the
            // client that takes every waiting batch.
            fprintf(stderr, "mailclient: the running client has ended; delivering the mail here\n");
            if (BeTheClient({}, {}) != kExitDelivered && Withdraw(name))
                return kExitNothingDelivered;
            if (ReadAnswer(name, &answer)) return Report(answer);
            if (Withdraw(name)) {
                fprintf(stderr, "mailclient: the mail was not taken; nothing was delivered\n");
                return kExitNothingDelivered;
            }
            continue;
        }
        if (std::chrono::steady_clock::now() > end) {
            if (Withdraw(name)) {
                fprintf(stderr,
                        "mailclient: the running client did not take the mail in time; "
                        "nothing was delivered\n");
                return kExitNothingDelivered;
            }
            // Taken: that client, or the next one, stores it once.
            fprintf(stderr,
                    "mailclient: the running client took the mail but did not answer in time; "
                    "it stores the mail once: do not deliver it again\n");
            return kExitNotHandled;
        }
        Sleep(50);
    }
}

}  // namespace mailclient

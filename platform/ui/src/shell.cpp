// ShellExecuteA and sndPlaySoundA as recorded requests that start the
// platform's opener or player, and the special folders.
#include <mmsystem.h>
#include <shellapi.h>
#include <shlobj.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "model.h"
#include "winlayer/machine.h"
#include "winlayer/modules.h"
#include "winlayer/shell.h"

extern char** environ;

namespace {

constexpr size_t kMaxRecorded = 1000;

std::vector<winlayer::ShellRequest>& Requests() {
    static auto* r = new std::vector<winlayer::ShellRequest>;
    return *r;
}
std::vector<winlayer::SoundRequest>& Sounds() {
    static auto* r = new std::vector<winlayer::SoundRequest>;
    return *r;
}
template <class T>
void Record(std::vector<T>& list, T item) {
    if (list.size() >= kMaxRecorded) list.erase(list.begin());
    list.push_back(std::move(item));
}
std::string Text(LPCSTR s) {
    return s ? s : "";
}

std::atomic<int> g_recordOnly{-1};  // -1: from the environment

// A program by name in PATH (or a path as it is); empty when there is none.
std::string FindProgram(const std::string& name) {
    if (name.empty()) return {};
    if (name.find('/') != std::string::npos)
        return access(name.c_str(), X_OK) == 0 ? name : std::string();
    const char* path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        std::string dir =
            dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return {};
}

std::string ChooseProgram(const char* variable, std::initializer_list<const char*> defaults) {
    if (const char* set = getenv(variable); set && *set) return FindProgram(set);
    for (const char* d : defaults)
        if (auto p = FindProgram(d); !p.empty()) return p;
    return {};
}

// Starts program with one argument, output discarded; waits for it when
// wait is set, else reaps it in the background. False when it could not start.
bool Launch(const std::string& program, const std::string& argument, bool wait) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::string prog = program, arg = argument;
    char* argv[] = {prog.data(), arg.data(), nullptr};
    pid_t pid = -1;
    int rc = posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    auto reap = [pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    };
    if (wait) return reap();
    std::thread(reap).detach();
    return true;
}

bool IsUrl(const std::string& s) {
    size_t colon = s.find("://");
    if (colon == std::string::npos || colon == 0) return s.compare(0, 7, "mailto:") == 0;
    for (size_t i = 0; i < colon; ++i)
        if (!isalnum(static_cast<unsigned char>(s[i])) && s[i] != '+' && s[i] != '-' && s[i] != '.')
            return false;
    return true;
}

HINSTANCE ShellResult(uintptr_t v) {
    return reinterpret_cast<HINSTANCE>(v);
}

}  // namespace

namespace winlayer {
std::vector<ShellRequest> ShellRequests() {
    ui::Guard g(ui::Lock());
    return Requests();
}
void ClearShellRequests() {
    ui::Guard g(ui::Lock());
    Requests().clear();
}
std::vector<SoundRequest> SoundRequests() {
    ui::Guard g(ui::Lock());
    return Sounds();
}
void ClearSoundRequests() {
    ui::Guard g(ui::Lock());
    Sounds().clear();
}
void SetRecordOnly(bool recordOnly) {
    g_recordOnly = recordOnly ? 1 : 0;
}
bool RecordOnly() {
    int v = g_recordOnly;
    if (v >= 0) return v != 0;
    const char* env = getenv("WINLAYER_RECORD_LAUNCHES");
    return env && *env && strcmp(env, "0") != 0;
}
}  // namespace winlayer

HINSTANCE ShellExecuteA(HWND, LPCSTR verb, LPCSTR file, LPCSTR parameters, LPCSTR directory,
                        INT show) {
    if (!file || !*file) return ShellResult(SE_ERR_FNF);
    {
        winlayer::ui::Guard g(winlayer::ui::Lock());
        Record(Requests(), {Text(verb), Text(file), Text(parameters), Text(directory), show});
    }
    if (winlayer::RecordOnly()) return ShellResult(42);
    std::string v = Text(verb);
    if (!v.empty() && v != "open") return ShellResult(SE_ERR_NOASSOC);
    std::string target = file;
    if (!IsUrl(target)) {
        std::filesystem::path p(target);
        if (p.is_relative() && directory && *directory) p = std::filesystem::path(directory) / p;
        std::error_code ec;
        if (!std::filesystem::exists(p, ec)) return ShellResult(SE_ERR_FNF);
        target = std::filesystem::absolute(p, ec).string();  // never taken for an option
    }
    std::string opener = ChooseProgram("WINLAYER_OPENER", {"xdg-open"});
    if (opener.empty()) return ShellResult(SE_ERR_NOASSOC);
    return Launch(opener, target, false) ? ShellResult(42) : ShellResult(SE_ERR_NOASSOC);
}

BOOL sndPlaySoundA(LPCSTR sound, UINT flags) {
    if (!sound) return TRUE;  // nothing plays that could be stopped
    if (flags & SND_MEMORY) return FALSE;
    std::string name = sound, path;
    if (!name.empty()) {
        if (name.find('/') == std::string::npos && name.find('\\') == std::string::npos) {
            path = winlayer::MachineDir() + "/Windows/Media/" + name;
            if (name.find('.') == std::string::npos) path += ".wav";
        } else {
            path = name;
        }
        struct stat st {};
        if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) path.clear();
    }
    {
        winlayer::ui::Guard g(winlayer::ui::Lock());
        Record(Sounds(), {name, path, flags});
    }
    if (path.empty()) return FALSE;
    if (winlayer::RecordOnly()) return TRUE;
    std::string player = ChooseProgram("WINLAYER_SOUND_PLAYER", {"paplay", "pw-play", "aplay"});
    if (player.empty()) return FALSE;
    return Launch(player, path, !(flags & SND_ASYNC)) ? TRUE : FALSE;
}

BOOL SHGetSpecialFolderPathA(HWND, LPSTR path, int csidl, BOOL create) {
    const char* rel = nullptr;
    switch (csidl & 0xFF) {
        case CSIDL_DESKTOP:
            rel = "Users/Default/Desktop";
            break;
        case CSIDL_PROGRAMS:
            rel = "Users/Default/AppData/Roaming/Microsoft/Windows/Start Menu/Programs";
            break;
        case CSIDL_PERSONAL:
            rel = "Users/Default/Documents";
            break;
        case CSIDL_APPDATA:
            rel = "Users/Default/AppData/Roaming";
            break;
        case CSIDL_LOCAL_APPDATA:
            rel = "Users/Default/AppData/Local";
            break;
        case CSIDL_COMMON_APPDATA:
            rel = "ProgramData";
            break;
        case CSIDL_WINDOWS:
            rel = "Windows";
            break;
        case CSIDL_SYSTEM:
            rel = "Windows/System32";
            break;
        case CSIDL_PROGRAM_FILES:
            rel = "Program Files";
            break;
        default:
            return FALSE;
    }
    if (!path) return FALSE;
    std::string p = winlayer::MachineDir() + "/" + rel;
    if (create || (csidl & CSIDL_FLAG_CREATE)) winlayer::CreatePrivateDirectories(p);
    if (p.size() >= MAX_PATH) return FALSE;
    memcpy(path, p.c_str(), p.size() + 1);
    return TRUE;
}

namespace {
// The shell as the module programs look its functions up in by name.
struct ShellModule {
    ShellModule() {
        using winlayer::AsFarProc;
        winlayer::RegisterModule(
            "SHELL32.DLL", {{"ShellExecuteA", AsFarProc(&ShellExecuteA)},
                            {"Shell_NotifyIconA", AsFarProc(&Shell_NotifyIconA)},
                            {"SHGetSpecialFolderPathA", AsFarProc(&SHGetSpecialFolderPathA)}});
    }
} g_shellModule;
}  // namespace

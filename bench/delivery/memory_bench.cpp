// Peak memory of one-shot delivery: `mailclient deliver --wait FILE` of one
// large message in a fresh machine directory, without extensions, with
// Vantrel registered (its settings as they come), and with Vantrel filtering
// (automatic filtering and the Bayes filter on, scoring locally against word
// databases beside the library), against the target of 4 times the
// message's size plus 32 MB. The peak is the child's maximum resident set
// (wait4).
// Usage: memory_bench MAILCLIENT WORK_DIR [REGSVR32 LIBVANTREL]
// MEMORY_BENCH_ONLY=TEXT measures only the messages whose names hold TEXT.
#include <windows.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "WordCollector.h"
#include "WordDatabase.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr size_t kSize = 20u << 20;

struct Kind {
    const char* name;
    std::string (*make)();
};

// A header block of size bytes made of one field again and again (number
// counts up), then a short body.
std::string Repeated(const char* field, size_t size, const char* others) {
    std::string m = others;
    for (int i = 0; m.size() < size; ++i) {
        std::string n = std::to_string(i);
        std::string f = field;
        for (size_t at; (at = f.find('#')) != std::string::npos;) f.replace(at, 1, n);
        m += f;
    }
    return m + "\nbody\n";
}

std::string Head(const char* subject, const std::string& more = {}) {
    return "From: Sender <sender@example.com>\nTo: rcpt@example.com\nSubject: " +
           std::string(subject) + "\nDate: Tue, 15 Dec 2026 10:00:00 +0000\n" + more;
}

std::string Small() {
    return Head("small") + "\nHallo\n";
}
std::string ManyHeaderLines() {
    std::string m = Head("many header lines");
    for (int i = 0; m.size() < kSize; ++i) m += "X-Filler-" + std::to_string(i) + ": abcdefghij\n";
    return m + "\nbody\n";
}
std::string OneLongLine() {
    return Head("one long line") + "\n" + std::string(kSize, 'x') + "\n";
}
std::string ManySmallParts() {
    std::string m = Head("many small parts",
                         "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"BB\"\n\n");
    std::string part = "--BB\nContent-Type: text/plain\n\n" + std::string(200, 'y') + "\n";
    while (m.size() < kSize) m += part;
    return m + "--BB--\n";
}
std::string LongSubject() {
    std::string words;
    while (words.size() < kSize) words += "subject ";
    return Head(words.c_str()) + "\nbody\n";
}
std::string ManyAddresses() {
    std::string m = "From: Sender <sender@example.com>\nSubject: many addresses\nTo: ";
    for (int i = 0; i < 800000; ++i) {
        if (i) m += ",\n ";
        m += "user" + std::to_string(i) + "@example.com";
    }
    return m + "\n\nbody\n";
}
std::string CrLineEnds() {
    std::string m = "From: Sender <sender@example.com>\rTo: rcpt@example.com\rSubject: cr only\r\r";
    while (m.size() < kSize) m += "a line of text that ends in a carriage return only\r";
    return m;
}
std::string HtmlBody() {
    std::string m = Head("html body", "MIME-Version: 1.0\nContent-Type: text/html; charset=utf-8\n\n");
    m += "<html><body>\n";
    while (m.size() < kSize) m += "<p>Gr\xC3\xBC\xC3\x9F" "e aus <b>K\xC3\xB6ln</b>, a paragraph of html</p>\n";
    return m + "</body></html>\n";
}

std::string SubjectLines() {
    return Repeated("Subject: line #\n", kSize,
                    "From: Sender <sender@example.com>\nTo: rcpt@example.com\n");
}
std::string SubjectLines60() {
    return Repeated("Subject: line #\n", 3 * kSize,
                    "From: Sender <sender@example.com>\nTo: rcpt@example.com\n");
}
std::string ToLines() {
    return Repeated("To: u#@example.com\n", kSize,
                    "From: Sender <sender@example.com>\nSubject: to lines\n");
}
std::string FromLines() {
    return Repeated("From: s#@example.com\n", kSize,
                    "To: rcpt@example.com\nSubject: from lines\n");
}
std::string ContentTypeLines() {
    return Repeated("Content-Type: text/plain\n", kSize,
                    "From: Sender <sender@example.com>\nTo: rcpt@example.com\n"
                    "Subject: content-type lines\nMIME-Version: 1.0\n");
}
std::string EncodedWordSubject() {
    std::string words;
    while (words.size() < kSize) words += "=?utf-8?q?ab?= ";
    return Head(words.c_str()) + "\nbody\n";
}

// Runs the program with WINLAYER_ROOT=root; its peak resident set in KB, or
// -1 when it failed.
long Run(const std::vector<std::string>& args, const std::string& root) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::string(*e).rfind("WINLAYER_ROOT=", 0) != 0) env.push_back(*e);
    env.push_back("WINLAYER_ROOT=" + root);
    std::vector<char*> a, e;
    std::vector<std::string> argv = args;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : env) e.push_back(s.data());
    e.push_back(nullptr);
    // fork, not posix_spawn: a child that shares its parent's memory until it
    // runs its program inherits the parent's peak.
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, 1);
        execve(argv[0].c_str(), a.data(), e.data());
        _exit(127);
    }
    int status = 0;
    struct rusage usage {};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return usage.ru_maxrss;
}

// The word databases of the filtering runs: a few words learned as good
// mail and as junk, so that scoring looks words up.
void TrainDatabases(const std::string& dir) {
    fs::create_directories(dir);
    struct {
        const char* file;
        const char* headers;
        const char* body;
    } sets[] = {{"mail.dat", "Subject: meeting notes\r\nFrom: colleague\r\n",
                 "hallo the notes of our meeting are attached, see you tomorrow"},
                {"junk.dat", "Subject: cheap pills now\r\nFrom: winner\r\n",
                 "buy cheap pills now, you are a winner, click here for money"}};
    for (const auto& set : sets) {
        CWordDatabase db;
        db.Open((dir + "/" + set.file).c_str());
        for (int i = 0; i < 3; ++i) CollectDatabaseWords(db, set.headers, set.body, "", 0, true, true);
        db.Save();
    }
}

// Vantrel's settings key (SPINDREL_SETTINGS_KEY of the extension).
const char kSettingsKey[] = "Software\\Dunmorrow\\Spindrel";

void SetSetting(const char* name, DWORD v) {
    HKEY key = nullptr;
    RegCreateKeyA(HKEY_CURRENT_USER, kSettingsKey, &key);
    RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), sizeof v);
    RegCloseKey(key);
}

enum Road { kNoExtension, kRegistered, kFiltering, kRoads };

// A fresh machine directory for a road; false when registering failed.
bool Prepare(Road road, const std::string& root, const std::string& regsvr32,
             const std::string& library, const std::string& databases) {
    fs::remove_all(root);
    fs::create_directories(root);
    if (road == kNoExtension) return true;
    std::string lib = root + "/ext/libVantrel.so";
    fs::create_directories(root + "/ext");
    fs::copy_file(library, lib);
    if (Run({regsvr32, "/s", lib}, root) < 0) return false;
    if (road == kFiltering) {
        for (const char* f : {"mail.dat", "junk.dat"})
            fs::copy_file(databases + "/" + f, root + "/ext/" + f);
        setenv("WINLAYER_ROOT", root.c_str(), 1);  // the registry of this machine directory
        SetSetting("UseAutosort", 1);
        SetSetting("UseBayes", 1);
        unsetenv("WINLAYER_ROOT");
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 5) {
        fprintf(stderr, "usage: memory_bench MAILCLIENT WORK_DIR [REGSVR32 LIBVANTREL]\n");
        return 2;
    }
    std::string program = argv[1], work = argv[2];
    bool vantrel = argc == 5;
    const Kind kinds[] = {{"small mail", Small},
                          {"many header lines", ManyHeaderLines},
                          {"one long line", OneLongLine},
                          {"many small parts", ManySmallParts},
                          {"one long subject", LongSubject},
                          {"800,000 addresses", ManyAddresses},
                          {"CR line ends", CrLineEnds},
                          {"html body", HtmlBody},
                          {"Subject lines", SubjectLines},
                          {"To lines", ToLines},
                          {"From lines", FromLines},
                          {"Content-Type lines", ContentTypeLines},
                          {"Subject lines, 60 MB", SubjectLines60},
                          {"encoded-word subject", EncodedWordSubject}};
    std::string databases = work + "/databases";
    if (vantrel) TrainDatabases(databases);
    printf("| message | size | target | peak, no extension | peak, Vantrel | "
           "peak, Vantrel filtering | within |\n");
    printf("|---|---|---|---|---|---|---|\n");
    fflush(stdout);
    int over = 0;
    const char* only = getenv("MEMORY_BENCH_ONLY");
    for (const auto& k : kinds) {
        if (only && !strstr(k.name, only)) continue;
        std::string file = work + "/message.eml";
        double mb = 0;
        {
            std::string text = k.make();
            std::ofstream(file, std::ios::binary) << text;
            mb = text.size() / 1048576.0;
        }
        malloc_trim(0);  // a forked child starts with its parent's resident set
        double target = 4 * mb + 32;
        int overBefore = over;
        printf("| %s | %.1f MB | %.0f MB | ", k.name, mb, target);
        for (int road = kNoExtension; road < kRoads; ++road) {
            if (road != kNoExtension && !vantrel) {
                printf("- | ");
                continue;
            }
            std::string root = work + "/root";
            if (!Prepare(static_cast<Road>(road), root, vantrel ? argv[3] : "",
                         vantrel ? argv[4] : "", databases)) {
                fprintf(stderr, "memory_bench: regsvr32 failed\n");
                return 1;
            }
            long kb = Run({program, "deliver", "--wait", file}, root);
            if (kb < 0) {
                fprintf(stderr, "memory_bench: delivery of \"%s\" failed\n", k.name);
                return 1;
            }
            double peak = kb / 1024.0;
            if (peak > target) ++over;
            printf("%.0f MB%s | ", peak, peak > target ? " (over)" : "");
            fflush(stdout);
        }
        printf("%s |\n", over == overBefore ? "yes" : "NO");
        fflush(stdout);
    }
    if (over) printf("%d above the target\n", over);
    return over ? 1 : 0;
}

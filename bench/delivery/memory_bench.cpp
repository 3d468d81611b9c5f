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

// A multipart message whose first part has a header block of about size
// bytes made of field (see Repeated), then a text part.
std::string BigPartHeader(const char* field, size_t size) {
    std::string m = Head("big part header",
                         "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"BB\"\n\n--BB\n");
    m = Repeated(field, size, m.c_str());
    m.resize(m.size() - 5);  // Repeated's body goes: the part's body follows
    return m + "text of the part\n--BB\nContent-Type: text/plain\n\nsecond\n--BB--\n";
}
std::string PartXLines() { return BigPartHeader("X-P-#: v#\n", kSize); }
std::string PartContentTypeLines() { return BigPartHeader("Content-Type: text/plain\n", kSize); }
// An attachment (a file name, base64 data) whose header block is large.
std::string AttachmentHeader() {
    std::string m = Head("attachment header",
                         "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"BB\"\n\n"
                         "--BB\nContent-Type: text/plain\n\nsee the file\n--BB\n"
                         "Content-Type: application/pdf; name=\"a.pdf\"\n"
                         "Content-Disposition: attachment; filename=\"a.pdf\"\n"
                         "Content-Transfer-Encoding: base64\n");
    m = Repeated("X-Scan-#: clean #\n", kSize, m.c_str());
    m.resize(m.size() - 5);
    return m + "JVBERi0xLjQK\n--BB--\n";
}
// Twenty parts, each with a header block of 1 MB.
std::string ManyBigPartHeaders() {
    std::string m = Head("many big part headers",
                         "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"BB\"\n\n");
    for (int p = 0; p < 20; ++p) {
        m = Repeated("X-P-#: v#\n", m.size() + (1u << 20), (m + "--BB\n").c_str());
        m.resize(m.size() - 5);
        m += "part " + std::to_string(p) + "\n";
    }
    return m + "--BB--\n";
}
// A message/rfc822 part whose own header block is about size bytes of field.
std::string Embedded(const char* field) {
    std::string m = Head("embedded message",
                         "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"BB\"\n\n"
                         "--BB\nContent-Type: text/plain\n\nforwarded\n--BB\n"
                         "Content-Type: message/rfc822\n\nFrom: inner@example.com\n");
    m = Repeated(field, kSize, m.c_str());
    return m + "--BB--\n";
}
std::string EmbeddedSubjectLines() { return Embedded("Subject: line #\n"); }
std::string EmbeddedXLines() { return Embedded("X-Inner-#: value #\n"); }
std::string EmbeddedReceivedLines() {
    return Embedded("Received: from h#.example.com (h#.example.com [10.0.0.1]) by mx.example.com; "
                    "Tue, 15 Dec 2026 10:00:00 +0000\n");
}
// Messages inside messages, six deep, each with a header block of 3 MB.
std::string NestedEmbedded() {
    std::string inner = "Subject: innermost\n\nbody\n";
    for (int level = 0; level < 6; ++level) {
        std::string head = "Subject: level " + std::to_string(level) +
                           "\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"L" +
                           std::to_string(level) + "\"\n";
        head = Repeated("X-L-#: v#\n", 3u << 20, head.c_str());
        head.resize(head.size() - 5);
        std::string b = "L" + std::to_string(level);
        inner = head + "\n--" + b + "\nContent-Type: text/plain\n\nlevel\n--" + b +
                "\nContent-Type: message/rfc822\n\n" + inner + "\n--" + b + "--\n";
    }
    return Head("nested", "MIME-Version: 1.0\nContent-Type: message/rfc822\n\n") + inner;
}
std::string EncodedWords(const char* word) {
    std::string words;
    while (words.size() < kSize) words += std::string(word) + " ";
    return Head(words.c_str()) + "\nbody\n";
}
std::string EncodedUtf8Q() { return EncodedWords("=?utf-8?q?=C3=A4=C3=B6?="); }
std::string EncodedUtf8B() { return EncodedWords("=?utf-8?b?w6TDtsO8?="); }
std::string EncodedLatin1Q() { return EncodedWords("=?iso-8859-1?q?=E4=F6?="); }
std::string EncodedMixed() {
    return EncodedWords("=?shift_jis?b?g2WDWINn?= =?koi8-r?b?8NLJ18XU?= =?utf-8?q?=E2=82=AC?=");
}
// One address field of size bytes: line is the field with '#' where the
// long text goes.
std::string LongAddress(const char* field, const char* others) {
    std::string f = field;
    f.replace(f.find('#'), 1, std::string(kSize, 'a'));
    return std::string(others) + "Subject: long address\n" + f + "\n\nbody\n";
}
std::string LongFromAddress() { return LongAddress("From: <#@example.com>", "To: r@example.com\n"); }
std::string LongFromName() { return LongAddress("From: \"#\" <s@example.com>", "To: r@example.com\n"); }
std::string LongToAddress() { return LongAddress("To: <#@example.com>", "From: s@example.com\n"); }
std::string LongToName() { return LongAddress("To: # <r@example.com>", "From: s@example.com\n"); }
std::string LongSenderAddress() {
    return LongAddress("Sender: <#@example.com>", "From: s@example.com\nTo: r@example.com\n");
}
std::string LongBccName() {
    return LongAddress("Bcc: \"#\" <b@example.com>", "From: s@example.com\nTo: r@example.com\n");
}
std::string LongReplyTo() {
    return LongAddress("Reply-To: <#@example.com>", "From: s@example.com\nTo: r@example.com\n");
}
std::string LongEncodedName() {
    std::string name;
    while (name.size() < kSize) name += "=?utf-8?q?J=C3=B6rg?= ";
    return "To: r@example.com\nSubject: long encoded name\nFrom: " + name +
           "<s@example.com>\n\nbody\n";
}
std::string LongFileName() {
    return Head("long file name",
                "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"BB\"\n\n"
                "--BB\nContent-Type: text/plain\n\ntext\n--BB\n"
                "Content-Type: application/octet-stream\nContent-Disposition: attachment; "
                "filename=\"") +
           std::string(kSize, 'f') + ".bin\"\n\ndata\n--BB--\n";
}
// Shapes that cost the word collection: a subject folded over many
// continuation lines, one Cc line of many short addresses, a body of
// millions of distinct words, fields each of its own name.
std::string FoldedSubject() {
    std::string m = Head("folded");
    m.resize(m.size() - 1);  // the subject's first line goes on
    for (int i = 0; m.size() < kSize; ++i) m += "\n continued subject words " + std::to_string(i);
    return m + "\nX-After: 1\n\nbody\n";
}
std::string CcLine() {
    std::string m = "From: Sender <sender@example.com>\nTo: rcpt@example.com\nSubject: cc line\nCc: ";
    for (int i = 0; i < 800000; ++i) {
        if (i) m += ", ";
        m += "u" + std::to_string(100000 + i) + "@ex.de";
    }
    return m + "\n\nbody\n";
}
std::string DistinctWords() {
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::string m = Head("distinct words") + "\n";
    for (int i = 0; i < 4200000; ++i) {
        int n = i;
        for (int d = 0; d < 4; ++d, n /= 52) m += kLetters[n % 52];
        m += i % 14 == 13 ? '\n' : ' ';
    }
    return m + "\n";
}
std::string OwnNames() {
    std::string m = Head("own names");
    for (int i = 0; i < 125000; ++i) {
        // Words are counted with their field's name (X- fields are not):
        // every word here is new.
        std::string f = "Field-" + std::to_string(i) + ": value of field " + std::to_string(i);
        for (int w = 0; f.size() < 154; ++w) f += " word" + std::to_string(w);
        m += f + "\n";
    }
    return m + "\nbody\n";
}

// Runs the program with WINLAYER_ROOT=root; its peak resident set in KB, or
// -1 when it failed. *late: it exited with 3 (deliver: stored, but the
// extensions were not seen to finish within the wait).
long Run(const std::vector<std::string>& args, const std::string& root, bool* late = nullptr) {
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
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status)) return -1;
    if (late) *late = WEXITSTATUS(status) == 3;
    if (WEXITSTATUS(status) != 0 && !(late && *late)) return -1;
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
                          {"encoded-word subject", EncodedWordSubject},
                          {"part header, X- lines", PartXLines},
                          {"part header, Content-Type lines", PartContentTypeLines},
                          {"attachment header, X- lines", AttachmentHeader},
                          {"20 parts, 1 MB headers", ManyBigPartHeaders},
                          {"embedded message, Subject lines", EmbeddedSubjectLines},
                          {"embedded message, X- lines", EmbeddedXLines},
                          {"embedded message, Received lines", EmbeddedReceivedLines},
                          {"embedded messages, 6 deep", NestedEmbedded},
                          {"encoded words, utf-8 q", EncodedUtf8Q},
                          {"encoded words, utf-8 b", EncodedUtf8B},
                          {"encoded words, iso-8859-1 q", EncodedLatin1Q},
                          {"encoded words, three charsets", EncodedMixed},
                          {"long address, From", LongFromAddress},
                          {"long display name, From", LongFromName},
                          {"long address, To", LongToAddress},
                          {"long display name, To", LongToName},
                          {"long address, Sender", LongSenderAddress},
                          {"long display name, Bcc", LongBccName},
                          {"long address, Reply-To", LongReplyTo},
                          {"long encoded display name", LongEncodedName},
                          {"long file name", LongFileName},
                          {"folded subject", FoldedSubject},
                          {"one Cc line, 800,000 addresses", CcLine},
                          {"4.2 million distinct words", DistinctWords},
                          {"125,000 field names", OwnNames}};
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
            bool late = false;
            long kb = Run({program, "deliver", "--wait", file}, root, &late);
            if (kb < 0) {
                fprintf(stderr, "memory_bench: delivery of \"%s\" failed\n", k.name);
                return 1;
            }
            double peak = kb / 1024.0;
            if (peak > target) ++over;
            printf("%.0f MB%s%s | ", peak, peak > target ? " (over)" : "",
                   late ? " (not handled within the wait)" : "");
            fflush(stdout);
        }
        printf("%s |\n", over == overBefore ? "yes" : "NO");
        fflush(stdout);
    }
    if (over) printf("%d above the target\n", over);
    return over ? 1 : 0;
}

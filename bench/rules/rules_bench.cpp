// Rules benchmark: the corpus messages are delivered into a message store
// (transport headers, subject, sender, plain and HTML bodies and the
// attachments of the parsed message), a rules file of 200 rules is made
// from them (sender, subject, body, HTML, file and ZIP patterns, so that
// about one message in ten matches), and every round applies the rules to
// each inbox message on a fresh copy of the store (matches move messages).
//
// Usage: rules_bench CORPUS_DIR WORK_DIR [ROUNDS]
//   CORPUS_DIR holds easy-ham-1, spam-1, easy-ham-2, hard-ham-1, spam-2
//   (bench/corpus/run makes it); WORK_DIR is emptied and used.
#include "MailCompare.h"
#include "MapiPtr.h"
#include "winlayer/mapi.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "MimeMessage.h"
#include "MimePart.h"
#include "Tools.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Mail {
    std::string headers, subject, senderName, senderAddress, plain, html;
    std::vector<std::pair<std::string, std::string>> attachments;  // name, data
};

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

Mail Parse(const fs::path& path) {
    std::string text = ReadFile(path);
    CMimeMessage message;
    message.Parse(&text[0], false);
    message.FindTextParts();
    Mail m;
    m.headers.assign(text.data(), message.bodyStart ? static_cast<size_t>(message.bodyStart - text.data()) : 0);
    m.subject = message.GetHeaderValue("subject");
    m.senderName = message.senderName;
    m.senderAddress = message.senderAddress;
    if (const char* plain = message.GetPlainText()) m.plain = plain;
    if (const char* html = message.GetHtmlText()) m.html = html;
    for (CMimePart* part : message.attachments) {
        std::string name = !part->filename.empty() ? part->filename : part->name;
        if (name.empty()) continue;
        part->Decode();
        m.attachments.emplace_back(name, std::string(part->body.GetText(), static_cast<size_t>(part->body.GetSize())));
    }
    return m;
}

// A piece of text usable as a pattern: no line ends, no '*'.
std::string Piece(const std::string& text, size_t from, size_t length) {
    std::string out;
    for (size_t i = from; i < text.size() && out.size() < length; i++) {
        char c = text[i];
        if (c == '\r' || c == '\n' || c == '*' || c == ';' || c == '[') break;
        out += c;
    }
    return out;
}

std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return s;
}

// Texts are matched as they stand against lower-cased values: only pieces
// without capitals can match.
bool Usable(const std::string& piece, size_t minimum) {
    size_t letters = 0;
    for (char c : piece) letters += (c >= 'a' && c <= 'z');
    return piece.size() >= minimum && letters >= 4 && piece == Lower(piece) &&
           piece.find('=') == std::string::npos;
}

// A rule made to match this message, or "" when none of its texts gives
// a telling pattern; kind picks the text tried first.
std::string RuleFor(const Mail& m, int kind) {
    for (int k = 0; k < 5; k++) {
        switch ((kind + k) % 5) {
            case 0:
                if (Usable(m.senderAddress, 8)) return "from=" + m.senderAddress;
                break;
            case 1: {
                std::string s = Piece(m.subject, m.subject.size() / 3, 12);
                if (Usable(s, 10) && s.find("re:") == std::string::npos) return "subject=*" + s + "*";
                break;
            }
            case 2: {
                std::string s = Piece(m.plain, m.plain.size() / 2, 16);
                if (Usable(s, 12)) return "body=*" + s + "*";
                break;
            }
            case 3: {
                std::string s = Piece(m.html, m.html.size() / 2, 16);
                if (Usable(s, 12)) return "html=*" + s + "*";
                if (!m.attachments.empty() && m.attachments[0].first.size() >= 6)
                    return "file=" + Lower(m.attachments[0].first);
                break;
            }
            case 4: {
                std::string s = Piece(m.senderName, 0, 12);
                if (Usable(s, 8)) return "from=" + s;
                break;
            }
        }
    }
    return "";
}

// How many of the mails the rule's one line matches, as the rule engine
// would match their stored texts.
size_t Matching(const std::vector<Mail>& mails, const std::string& rule) {
    size_t eq = rule.find('=');
    std::string key = rule.substr(0, eq), pattern = rule.substr(eq + 1);
    size_t n = 0;
    for (const Mail& m : mails) {
        bool hit = false;
        if (key == "from")
            hit = WildcardMatch(m.senderName.c_str(), pattern.c_str()) ||
                  WildcardMatch(m.senderAddress.c_str(), pattern.c_str());
        else if (key == "subject")
            hit = WildcardMatch(m.subject.c_str(), pattern.c_str());
        else if (key == "body")
            hit = WildcardMatch(m.plain.c_str(), pattern.c_str());
        else if (key == "html")
            hit = WildcardMatch(m.html.c_str(), pattern.c_str());
        else if (key == "file")
            for (const auto& a : m.attachments) hit = hit || WildcardMatch(Lower(a.first).c_str(), pattern.c_str());
        n += hit;
    }
    return n;
}

// 190 rules, each made to match one message of a spread sample of the
// corpus, and 10 that match nothing (attachment and ZIP patterns among
// them); the sample is one message in about 30, so that with the
// messages that share a sender or a text about one in ten matches.
std::string MakeRules(const std::vector<Mail>& mails) {
    std::string rules = "; benchmark rules\n[blacklist]\nzen.example.org\n";
    int made = 0;
    size_t step = std::max<size_t>(1, mails.size() / 190);
    for (size_t offset = 0; offset < step && made < 190; offset += 7)
        for (size_t i = offset; i < mails.size() && made < 190; i += step) {
            std::string rule = RuleFor(mails[i], made);
            if (rule.empty() || Matching(mails, rule) > 12) continue;
            rules += "[Rule " + std::to_string(made) + "]\n" + rule + "\n";
            made++;
        }
    const char* never[] = {"file=*.exe", "file=*.scr", "zip=*.exe\nfile=*.pif", "zip=*.*.scr",
                           "from=*@never.example", "subject=*never matches*", "to=nobody@never.example",
                           "body=*never*matches*here*", "html=*<never-tag>*", "file=*.bat"};
    for (const char* rule : never) rules += "[Rule " + std::to_string(made++) + "]\n" + rule + "\n";
    return rules;
}

int RuleCount(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) n += line.rfind("[Rule ", 0) == 0;
    return n;
}

void Die(const char* what, HRESULT hr = 0) {
    fprintf(stderr, "%s failed (0x%08X)\n", what, static_cast<unsigned>(hr));
    exit(1);
}

double CpuSeconds() {
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void Deliver(IMsgStorePtr& store, IMAPIFolderPtr& inbox, const std::vector<Mail>& mails) {
    CBinary inboxId = inbox.GetBinaryProp(PR_ENTRYID);
    HRESULT hr = winlayer::mapi::DeliverMessages(
        store.Get(), inboxId.cb, reinterpret_cast<LPENTRYID>(inboxId.lpb), mails.size(),
        [&](size_t i, IMessage* raw) -> HRESULT {
            const Mail& t = mails[i];
            raw->AddRef();
            IMessagePtr m(raw);
            try {
                m.SetStringProp(PR_TRANSPORT_MESSAGE_HEADERS, t.headers.c_str());
                m.SetStringProp(PR_SUBJECT, t.subject.c_str());
                m.SetStringProp(PR_SENDER_NAME, t.senderName.c_str());
                m.SetStringProp(PR_SENDER_EMAIL_ADDRESS, t.senderAddress.c_str());
                m.SetBodyText(t.plain.c_str());
                if (!t.html.empty()) m.SetStringProp(PR_BODY_HTML, t.html.c_str());
                for (const auto& [name, data] : t.attachments)
                    HrCheck(m.AddAttachment(data.data(), static_cast<ULONG>(data.size()), name.c_str()));
            } catch (const CMAPIException& e) {
                return e.code;
            }
            return S_OK;
        });
    if (FAILED(hr)) Die("delivery", hr);
}

struct Round {
    double seconds = 0, cpu = 0;
    size_t messages = 0, taken = 0;
    std::vector<std::pair<ULONG, std::string>> perRule;
};

Round RunRound(const fs::path& rulesFile) {
    IMAPISession* raw = nullptr;
    HRESULT hr = MAPILogonEx(0, nullptr, nullptr, MAPI_USE_DEFAULT | MAPI_EXTENDED, &raw);
    if (FAILED(hr)) Die("logon", hr);
    Round r;
    {
        IMAPISessionPtr session(raw);
        IMsgStorePtr store(session.OpenDefaultStore());
        IMAPIFolderPtr inbox(session.OpenInbox());
        CFilterRuleList rules;
        rules.Load(rulesFile.c_str(), store._getIPMRoot());
        std::vector<CBinary> ids;
        {
            IMAPITablePtr table(inbox._rawContentsTable());
            CRowSet rows(QueryAllRows(table.Get(), 1, PR_ENTRYID));
            for (ULONG i = 0; i < rows.Count(); i++) {
                CBinary id;
                id.FromProp(rows.GetProp(i, 0));
                ids.push_back(id);
            }
        }
        double cpu0 = CpuSeconds();
        auto t0 = Clock::now();
        for (const CBinary& id : ids) {
            IMessagePtr message(store.OpenEntry(id.AsSBinary(), MAPI_BEST_ACCESS));
            CStringArray reasons;
            if (rules.Apply(inbox, message, reasons)) r.taken++;
            r.messages++;
        }
        r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        r.cpu = CpuSeconds() - cpu0;
        // Where the taken messages went.
        for (INT_PTR i = 0; i < rules.GetSize(); i++) {
            IMAPITablePtr table(rules[i]->folder._rawContentsTable());
            ULONG n = 0;
            table.Get()->GetRowCount(0, &n);
            if (n) r.perRule.emplace_back(n, rules[i]->name + ": " + (rules[i]->GetSize() ? rules[i]->GetCondition(0).key + "=" + rules[i]->GetCondition(0).value : std::string("(patterns)")));
        }
    }
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: rules_bench CORPUS_DIR WORK_DIR [ROUNDS]\n");
        return 2;
    }
    fs::path corpus = argv[1], work = argv[2];
    int rounds = argc > 3 ? std::max(1, atoi(argv[3])) : 3;
    fs::remove_all(work);
    fs::create_directories(work / "machine");
    setenv("WINLAYER_ROOT", (work / "machine").c_str(), 1);

    std::vector<Mail> mails;
    for (const char* group : {"easy-ham-1", "spam-1", "easy-ham-2", "hard-ham-1", "spam-2"}) {
        std::vector<fs::path> files;
        for (const auto& e : fs::directory_iterator(corpus / group)) files.push_back(e.path());
        std::sort(files.begin(), files.end());
        for (const fs::path& f : files) mails.push_back(Parse(f));
    }
    if (mails.empty()) Die("reading the corpus");
    fs::path rulesFile = work / "rules.inf";
    std::ofstream(rulesFile) << MakeRules(mails);

    std::string storeFile;
    if (FAILED(MAPIInitialize(nullptr)) || FAILED(winlayer::mapi::CreateProfile("Bench")) ||
        FAILED(winlayer::mapi::AddStore("Bench", winlayer::mapi::StoreLayout(), true, &storeFile)))
        Die("setting up the store");
    auto d0 = Clock::now();
    {
        IMAPISession* raw = nullptr;
        if (FAILED(MAPILogonEx(0, nullptr, nullptr, MAPI_USE_DEFAULT | MAPI_EXTENDED, &raw))) Die("logon");
        IMAPISessionPtr session(raw);
        IMsgStorePtr store(session.OpenDefaultStore());
        IMAPIFolderPtr inbox(session.OpenInbox());
        Deliver(store, inbox, mails);
    }
    double deliverSeconds = std::chrono::duration<double>(Clock::now() - d0).count();
    fs::path pristine = work / "pristine.store";
    fs::copy_file(storeFile, pristine);

    Round best;
    best.seconds = 1e30;
    for (int i = 0; i < rounds; i++) {
        // A fresh copy of the store: the matches of a round move messages.
        fs::copy_file(pristine, storeFile, fs::copy_options::overwrite_existing);
        for (const char* side : {"-wal", "-shm", "-journal"}) fs::remove(storeFile + side);
        Round r = RunRound(rulesFile);
        fprintf(stderr, "round %d: %zu messages, %zu taken, %.2f s (%.2f CPU s)\n", i + 1, r.messages,
                r.taken, r.seconds, r.cpu);
        std::sort(r.perRule.rbegin(), r.perRule.rend());
        for (size_t k = 0; k < r.perRule.size() && k < 5; k++)
            fprintf(stderr, "  %lu taken by %s\n", static_cast<unsigned long>(r.perRule[k].first), r.perRule[k].second.c_str());
        if (r.seconds < best.seconds) best = r;
    }
    MAPIUninitialize();
    printf("rules_bench: %zu messages delivered in %.1f s; %d rules; %zu of %zu messages taken by a rule "
           "(%.1f%%)\n",
           mails.size(), deliverSeconds, RuleCount(rulesFile), best.taken, best.messages, 100.0 * best.taken / best.messages);
    printf("messages/s, best of %d rounds: %.0f per wall-clock s, %.0f per CPU s\n", rounds,
           best.messages / best.seconds, best.messages / best.cpu);
    return 0;
}

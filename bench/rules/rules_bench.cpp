// Rules benchmark: the stand-in mail client delivers the corpus messages
// into its store (its own MIME conversion: transport headers, subject,
// sender, plain, HTML and RTF bodies, attachments), a rules file of 200
// rules is made from the texts as stored (sender, subject, body, HTML,
// file and ZIP patterns, so that about one message in ten matches), and
// every round applies the rules to each inbox message on a fresh copy of
// the delivered store (matches move messages). A last run delivers the
// corpus again into an empty store of a client with libVantrel.so loaded,
// filtering by rules only, and compares that with the same delivery
// without the library.
//
// Usage: rules_bench CORPUS_DIR WORK_DIR [ROUNDS]
//   CORPUS_DIR holds easy-ham-1, spam-1, easy-ham-2, hard-ham-1, spam-2
//   (bench/corpus/fetch makes it); WORK_DIR is emptied and used.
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

#include "FileRoad.h"
#include "FilterCore.h"
#include "MailClient.h"
#include "Store.h"
#include "Tools.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Mail {
    std::string headers, subject, senderName, senderAddress, plain, html;
    std::vector<std::pair<std::string, std::string>> attachments;  // name, data
};

// The texts of a stored message as the rule engine reads them.
Mail ReadStored(IMessagePtr& m) {
    Mail t;
    t.subject = m.GetStringPropOrEmpty(PR_SUBJECT);
    t.senderName = m.GetStringPropOrEmpty(PR_SENDER_NAME);
    t.senderAddress = m.GetStringPropOrEmpty(PR_SENDER_EMAIL_ADDRESS);
    t.plain = m.GetBodyText();
    try {
        t.html = m.GetHTMLText();
    } catch (const CMAPIException&) {
    }
    IMAPITable* raw = nullptr;
    if (SUCCEEDED(m->GetAttachmentTable(0, &raw))) {
        IMAPITablePtr table(raw);
        CRowSet rows(QueryAllRows(raw, 2, PR_ATTACH_LONG_FILENAME, PR_ATTACH_FILENAME));
        for (ULONG i = 0; i < rows.Count(); i++) {
            std::string name = ColumnText(rows, i, 0);
            if (name.empty()) name = ColumnText(rows, i, 1);
            if (!name.empty()) t.attachments.emplace_back(name, "");
        }
    }
    return t;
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

const char kProfile[] = "Bench";
const size_t kBatch = 500;

// The corpus files in the order of their sets.
std::vector<std::string> CorpusFiles(const fs::path& corpus) {
    std::vector<std::string> files;
    for (const char* group : {"easy-ham-1", "spam-1", "easy-ham-2", "hard-ham-1", "spam-2"})
        for (const std::string& f : fileroad::ListMessages(corpus / group)) files.push_back(f);
    return files;
}

// The client delivers the files in batches; seconds from the first
// delivery until every notification of the last batch was handled.
double DeliverThroughClient(mailclient::CMailClient& client, const std::vector<std::string>& files) {
    auto t0 = Clock::now();
    for (size_t i = 0; i < files.size(); i += kBatch) {
        std::vector<std::string> part(files.begin() + i, files.begin() + std::min(files.size(), i + kBatch));
        HRESULT hr = client.DeliverFiles(part);
        if (FAILED(hr)) Die("delivery", hr);
    }
    if (!client.WaitForNotifications(600000)) Die("waiting for the notifications");
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The profile's one store file (the machine directory holds no other).
std::string StoreFileOf(const fs::path& machine) {
    for (const auto& e : fs::recursive_directory_iterator(machine))
        if (e.path().filename().string().rfind("store-", 0) == 0 && e.path().extension() == ".db")
            return e.path().string();
    Die("finding the store file");
    return "";
}

void RestoreStore(const fs::path& pristine, const std::string& storeFile) {
    fs::copy_file(pristine, storeFile, fs::copy_options::overwrite_existing);
    for (const char* side : {"-wal", "-shm", "-journal"}) fs::remove(storeFile + side);
}

void SetSetting(const char* name, DWORD v) {
    HKEY key = nullptr;
    RegCreateKeyA(HKEY_CURRENT_USER, SPINDREL_SETTINGS_KEY, &key);
    RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), sizeof v);
    RegCloseKey(key);
}

struct Round {
    double seconds = 0, cpu = 0;
    size_t messages = 0, taken = 0;
    std::vector<std::pair<ULONG, std::string>> perRule;
};

Round RunRound(const fs::path& rulesFile) {
    IMAPISession* raw = nullptr;
    HRESULT hr = MAPILogonEx(0, const_cast<char*>(kProfile), nullptr, MAPI_EXTENDED, &raw);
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
        // As the new-mail road does: each batch of messages is one write
        // batch of the store (one commit for its copies and deletes).
        for (size_t from = 0; from < ids.size(); from += kBatch) {
            HRESULT hr = winlayer::mapi::RunStoreBatch(store.Get(), [&] {
                for (size_t i = from; i < ids.size() && i < from + kBatch; i++) {
                    IMessagePtr message(store.OpenEntry(ids[i].AsSBinary(), MAPI_BEST_ACCESS));
                    CStringArray reasons;
                    if (rules.Apply(inbox, message, reasons)) r.taken++;
                    r.messages++;
                }
            });
            if (FAILED(hr)) Die("a rule batch", hr);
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

// Messages in the folders that the rules file names.
size_t InRuleFolders(IMsgStore* store) {
    std::vector<mailclient::FolderListing> folders;
    if (FAILED(mailclient::ListFolders(store, &folders))) Die("listing the folders");
    size_t n = 0;
    for (const auto& f : folders) n += f.path.rfind("Rule ", 0) == 0 ? f.count : 0;
    return n;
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
    fs::create_directories(work / "vantrel");
    setenv("WINLAYER_ROOT", (work / "machine").c_str(), 1);
    const std::vector<std::string> files = CorpusFiles(corpus);
    if (files.empty()) Die("reading the corpus");
    for (const std::string& f : files) (void)fileroad::ReadFile(f);  // a warm page cache

    if (FAILED(MAPIInitialize(nullptr)) || FAILED(mailclient::EnsureProfile(kProfile))) Die("setting up the store");
    const std::string storeFile = StoreFileOf(work / "machine");
    const fs::path empty = work / "empty.store", pristine = work / "pristine.store";
    fs::copy_file(storeFile, empty);

    // The client delivers the corpus (no extension loaded); the rules are
    // made from the texts as they were stored.
    mailclient::ClientOptions options;
    options.profile = kProfile;
    options.loadExtensions = false;
    double deliverSeconds = 0;
    std::vector<Mail> mails;
    {
        mailclient::CMailClient client(options);
        if (FAILED(client.Start())) Die("starting the client");
        deliverSeconds = DeliverThroughClient(client, files);
        std::vector<mailclient::MessageListing> inbox;
        mailclient::Bytes inboxId = client.InboxId();
        if (FAILED(mailclient::ListMessages(client.Store(), inboxId, &inbox))) Die("listing the inbox");
        for (const auto& m : inbox) {
            IUnknown* unk = nullptr;
            if (FAILED(mailclient::OpenById(client.Store(), m.entryId, 0, &unk))) Die("opening a message");
            IMessagePtr message(reinterpret_cast<IMessage*>(unk));
            mails.push_back(ReadStored(message));
        }
        client.Stop();
    }
    fs::copy_file(storeFile, pristine);
    fs::path rulesFile = work / "vantrel" / "rules.inf";
    std::ofstream(rulesFile) << MakeRules(mails);

    Round best;
    best.seconds = 1e30;
    for (int i = 0; i < rounds; i++) {
        // A fresh copy of the store: the matches of a round move messages.
        RestoreStore(pristine, storeFile);
        Round r = RunRound(rulesFile);
        fprintf(stderr, "round %d: %zu messages, %zu taken, %.2f s (%.2f CPU s)\n", i + 1, r.messages,
                r.taken, r.seconds, r.cpu);
        std::sort(r.perRule.rbegin(), r.perRule.rend());
        for (size_t k = 0; k < r.perRule.size() && k < 5; k++)
            fprintf(stderr, "  %lu taken by %s\n", static_cast<unsigned long>(r.perRule[k].first),
                    r.perRule[k].second.c_str());
        if (r.seconds < best.seconds) best = r;
    }

    // The new-mail road: an empty store, the client delivering with and
    // without libVantrel.so filtering by these rules (Bayes filter off).
    double plainSeconds = 0, filteredSeconds = 0;
    size_t filteredTaken = 0;
    {
        RestoreStore(empty, storeFile);
        mailclient::CMailClient client(options);
        if (FAILED(client.Start())) Die("starting the client");
        plainSeconds = DeliverThroughClient(client, files);
        client.Stop();
    }
    {
        const std::string lib = (work / "vantrel" / "libVantrel.so").string();
        fs::copy_file(VANTREL_LIBRARY, lib);
        if (mailclient::RegisterExtension("Spindrel", mailclient::ExtensionValue(lib)) != ERROR_SUCCESS)
            Die("registering Vantrel");
        SetSetting("UseAutosort", 1);
        SetSetting("UseBayes", 0);
        SetSetting("UseBlacklist", 1);
        // No zones: the blacklist section would ask DNS servers.
        std::string text = MakeRules(mails);
        size_t zone = text.find("[blacklist]\n");
        text.erase(zone, text.find('[', zone + 1) - zone);
        std::ofstream(rulesFile) << text;
        RestoreStore(empty, storeFile);
        mailclient::ClientOptions loaded = options;
        loaded.loadExtensions = true;
        mailclient::CMailClient client(loaded);
        if (FAILED(client.Start())) Die("starting the client with Vantrel");
        auto exts = client.Extensions();
        if (exts.empty() || !exts[0].loaded || exts[0].installed.empty()) Die("loading Vantrel");
        filteredSeconds = DeliverThroughClient(client, files);
        filteredTaken = InRuleFolders(client.Store());
        client.Stop();
    }
    MAPIUninitialize();

    size_t n = files.size();
    printf("rules_bench: %zu messages delivered by the mail client in %.1f s; %d rules; %zu of %zu messages "
           "taken by a rule (%.1f%%)\n",
           n, deliverSeconds, RuleCount(rulesFile), best.taken, best.messages, 100.0 * best.taken / best.messages);
    printf("rule pass over the stored inbox in store batches of %zu, best of %d rounds: %.0f messages/s (wall clock), %.0f per CPU s\n",
           kBatch, rounds, best.messages / best.seconds, best.messages / best.cpu);
    printf("new mail with libVantrel.so filtering by the rules: %.0f messages/s from delivery to placement "
           "(%zu taken), against %.0f messages/s delivered without it: %.2f ms/message for the rules\n",
           n / filteredSeconds, filteredTaken, n / plainSeconds, 1000.0 * (filteredSeconds - plainSeconds) / n);
    if (filteredTaken != best.taken)
        printf("note: the pipeline's rules took %zu messages, the rule pass %zu\n", filteredTaken, best.taken);
    return 0;
}

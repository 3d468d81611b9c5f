// Training benchmark: the real libVantrel.so in the stand-in mail client.
// easy-ham-1 lies in the inbox and spam-1 in the junk folder; the user
// opens the main window from the menu and trains the filter; the time from
// the click to the end of the run is measured. Then the trained mail is
// moved aside, the test sets (easy-ham-2, hard-ham-1, spam-2) are delivered
// and "Sort mails" re-filters them.
//
// Usage: training_bench CORPUS_DIR WORK_DIR
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "FileRoad.h"
#include "FilterCore.h"
#include "MAPIException.h"
#include "MapiValues.h"
#include "MailClient.h"
#include "MapiPtr.h"
#include "Store.h"
#include "WordDatabase.h"
#include "winlayer/driver.h"
#include "winlayer/mapi.h"

namespace {
namespace fs = std::filesystem;
namespace drv = winlayer::driver;
using Clock = std::chrono::steady_clock;

const char kJunkFolder[] = "Posteingang - Junk";
constexpr int kMainDialog = 4027, kTrainDialog = 4033, kProgressDialog = 4031, kTrainButton = 4029,
              kSortButton = 4030, kJunkCounter = 4066, kProgressText = 4068;

double Seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

const Clock::time_point g_start = Clock::now();

// One line per stage, at once, with the seconds since the start.
void Stage(const std::string& what) {
    fprintf(stderr, "[%7.2f s] %s\n", Seconds(g_start, Clock::now()), what.c_str());
    fflush(stderr);
}

[[noreturn]] void Fail(const std::string& what) {
    fprintf(stderr, "training_bench: %s\n", what.c_str());
    exit(1);
}

void Check(HRESULT hr, const std::string& what) {
    if (FAILED(hr)) Fail(what + " failed: 0x" + std::to_string(static_cast<unsigned>(hr)));
}

IMAPIFolder* OpenFolder(IMsgStore* store, const mailclient::Bytes& id) {
    IMAPIFolder* folder = nullptr;
    ULONG type = 0;
    Check(store->OpenEntry(static_cast<ULONG>(id.size()),
                           reinterpret_cast<ENTRYID*>(const_cast<uint8_t*>(id.data())),
                           &IID_IMAPIFolder, MAPI_MODIFY, &type,
                           reinterpret_cast<IUnknown**>(&folder)),
          "opening a folder");
    return folder;
}

IMAPIFolder* FolderAt(IMsgStore* store, const std::string& path) {
    mailclient::Bytes id;
    Check(mailclient::FindFolder(store, path, &id), "finding " + path);
    return OpenFolder(store, id);
}

// A folder below the IPM subtree, made when missing.
void MakeFolder(IMsgStore* store, const char* name) {
    mailclient::Bytes id;
    if (mailclient::FindFolder(store, name, &id) == S_OK) return;
    SPropValue* v = nullptr;
    Check(HrGetOneProp(store, PR_IPM_SUBTREE_ENTRYID, &v), "reading the IPM subtree");
    mailclient::Bytes root(v->Value.bin.lpb, v->Value.bin.lpb + v->Value.bin.cb);
    MAPIFreeBuffer(v);
    IMAPIFolder* parent = OpenFolder(store, root);
    IMAPIFolder* made = nullptr;
    Check(parent->CreateFolder(FOLDER_GENERIC, const_cast<char*>(name), nullptr, nullptr,
                               OPEN_IF_EXISTS, &made),
          std::string("making ") + name);
    made->Release();
    parent->Release();
}

// Moves every message of one folder into another.
void MoveAll(IMsgStore* store, const std::string& from, const std::string& to) {
    mailclient::Bytes fromId;
    Check(mailclient::FindFolder(store, from, &fromId), "finding " + from);
    std::vector<mailclient::MessageListing> messages;
    Check(mailclient::ListMessages(store, fromId, &messages), "listing " + from);
    std::vector<SBinary> ids;
    for (auto& m : messages)
        ids.push_back({static_cast<ULONG>(m.entryId.size()), m.entryId.data()});
    if (ids.empty()) return;
    ENTRYLIST list{static_cast<ULONG>(ids.size()), ids.data()};
    IMAPIFolder* source = OpenFolder(store, fromId);
    IMAPIFolder* target = FolderAt(store, to);
    Check(source->CopyMessages(&list, &IID_IMessage, target, 0, nullptr, MESSAGE_MOVE),
          "moving messages");
    target->Release();
    source->Release();
}

size_t Count(IMsgStore* store, const std::string& path) {
    mailclient::Bytes id;
    std::vector<mailclient::MessageListing> messages;
    Check(mailclient::FindFolder(store, path, &id), "finding " + path);
    Check(mailclient::ListMessages(store, id, &messages), "listing " + path);
    return messages.size();
}

void Deliver(mailclient::CMailClient& client, const std::vector<std::string>& files) {
    for (size_t i = 0; i < files.size(); i += 200) {
        std::vector<std::string> part(files.begin() + i,
                                      files.begin() + std::min(files.size(), i + 200));
        Check(client.DeliverFiles(part), "delivering");
    }
    if (!client.WaitForNotifications(600000)) Fail("the notifications do not end");
}

struct RunTimes {
    double worked;  // from the click to the run's own end
    double closed;  // from the click to the progress dialog's close
};

// Clicks the button and waits until the run's progress dialog has closed.
// The dialog closes at its first one-second tick after the worker ended, so
// the run's own end is taken from what the worker shows last: ended(t)
// tells whether it has happened.
RunTimes TimedRun(HWND dialog, int button, const std::function<bool(HWND progress)>& ended) {
    auto t0 = Clock::now();
    if (!drv::Click(dialog, button)) Fail("clicking");
    HWND progress = drv::WaitForDialog(kProgressDialog, 10000);
    if (!progress) Fail("no progress dialog");
    if (!drv::RunUntil([&] { return ended(progress) || !drv::FindDialog(kProgressDialog); },
                       3600000))
        Fail("the run does not end");
    auto t1 = Clock::now();
    if (!drv::RunUntil([] { return !drv::FindDialog(kProgressDialog); }, 3600000))
        Fail("the dialog stays open");
    return {Seconds(t0, t1), Seconds(t0, Clock::now())};
}

// The progress dialog's counter line at the last of n messages.
bool AtLastMessage(HWND progress, size_t n) {
    const std::string text = drv::Text(progress, kProgressText), count = std::to_string(n);
    return text == "Message " + count + " von " + count ||
           text == "Message " + count + " from " + count;
}

// Where the time goes: the steps of one message of each run, timed apart
// over stored messages in this process (scratch databases, a property of
// its own, so nothing of the runs is changed), in groups of 64 messages per
// store commit as the workers do.
struct StepTimes {
    double open = 0, read = 0, learn = 0, classify = 0, mark = 0, commit = 0, save = 0;
    size_t messages = 0;
};

void ProfileSteps(IMsgStore* store, const std::string& path, CWordDatabase& learnInto,
                  CWordDatabase* good, CWordDatabase* junk, StepTimes& t) {
    IMAPIFolderPtr folder(FolderAt(store, path));
    IMAPITablePtr table(folder._rawContentsTable());
    CRowSet rows(QueryAllRows(table.Get(), 1, PR_ENTRYID));
    const ULONG tag =
        folder.GetIDFromName(&PS_PUBLIC_STRINGS, u"BenchProfile", PT_LONG, MAPI_CREATE);
    auto open = [&](ULONG row) {
        CPropValue id = rows.GetProp(row, 0);
        const SBinary& bin = id.value->Value.bin;
        auto a = Clock::now();
        IMessage* raw = nullptr;
        ULONG type = 0;
        Check(folder->OpenEntry(bin.cb, reinterpret_cast<ENTRYID*>(bin.lpb), &IID_IMessage,
                                MAPI_BEST_ACCESS, &type, reinterpret_cast<IUnknown**>(&raw)),
              "opening a message");
        t.open += Seconds(a, Clock::now());
        ++t.messages;
        return IMessagePtr(raw);
    };
    for (ULONG i = 0; i < rows.Count();) {
        std::vector<IMessagePtr> group;
        // Training learns a group outside the store's batch and marks it in
        // one; re-filtering scores (and saves each score) inside one.
        if (!good) {
            for (int n = 0; n < 64 && i < rows.Count(); ++n, ++i) {
                IMessagePtr message = open(i);
                // The front end and the direct collection each read and learn.
                for (int k = 0; k < 2; ++k) {
                    auto a = Clock::now();
                    CWordDatabase::MessageTexts texts;
                    CWordDatabase::ReadMessageTexts(message, texts);
                    auto r = Clock::now();
                    t.read += Seconds(a, r);
                    {
                        CDatabaseLock guard(&learnInto.lock);
                        learnInto.CollectTexts(texts, 0, true, true);
                    }
                    t.learn += Seconds(r, Clock::now());
                }
                group.push_back(message);
            }
        }
        auto c1 = Clock::now();
        Check(winlayer::mapi::RunStoreBatch(
                  store,
                  [&] {
                      for (IMessagePtr& message : group) {
                          auto a = Clock::now();
                          SPropValue v{};
                          v.ulPropTag = tag;
                          v.Value.l = 1;
                          HrSetOneProp(message.Get(), &v);
                          message->SaveChanges(FORCE_SAVE);
                          t.mark += Seconds(a, Clock::now());
                      }
                      for (int n = 0; good && n < 64 && i < rows.Count(); ++n, ++i) {
                          IMessagePtr message = open(i);
                          auto a = Clock::now();
                          DetailLines details;
                          CWordDatabase collector;
                          collector.ClassifyMessage(message, good, junk, details);
                          t.classify += Seconds(a, Clock::now());
                      }
                      c1 = Clock::now();
                  }),
              "a store batch");
        t.commit += Seconds(c1, Clock::now());
    }
    if (!good) {
        auto a = Clock::now();
        learnInto.Save();
        t.save += Seconds(a, Clock::now());
    }
}

void PrintSteps(const char* run, const StepTimes& t) {
    const double ms = 1000.0 / static_cast<double>(t.messages ? t.messages : 1);
    const double sum = t.open + t.read + t.learn + t.classify + t.mark + t.commit + t.save;
    printf(
        "%s, ms per message over %zu stored messages: open %.3f, read texts %.3f, learn %.3f, "
        "classify "
        "(with its score saved) %.3f, mark %.3f, store commits %.3f, database save %.3f; sum %.3f "
        "= %.0f "
        "messages/s\n",
        run, t.messages, t.open * ms, t.read * ms, t.learn * ms, t.classify * ms, t.mark * ms,
        t.commit * ms, t.save * ms, sum * ms, t.messages / sum);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: training_bench CORPUS_DIR WORK_DIR\n");
        return 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const fs::path corpus = argv[1], work = argv[2];
    fs::remove_all(work);
    fs::create_directories(work / "machine");
    fs::create_directories(work / "vantrel");
    setenv("WINLAYER_ROOT", (work / "machine").c_str(), 1);
    const std::string lib = (work / "vantrel" / "libVantrel.so").string();
    fs::copy_file(VANTREL_LIBRARY, lib);

    const auto ham = fileroad::ListMessages(corpus / "easy-ham-1");
    const auto spam = fileroad::ListMessages(corpus / "spam-1");
    std::vector<std::string> tests;
    for (const char* s : {"easy-ham-2", "hard-ham-1", "spam-2"})
        for (const auto& f : fileroad::ListMessages(corpus / s)) tests.push_back(f);
    if (FAILED(MAPIInitialize(nullptr))) Fail("MAPIInitialize");

    // The user's mailbox before the filter is trained.
    {
        mailclient::ClientOptions options;
        options.profile = "Bench";
        options.loadExtensions = false;
        mailclient::CMailClient client(options);
        Check(client.Start(), "starting the client");
        Stage("delivering " + std::to_string(spam.size()) + " junk and " +
              std::to_string(ham.size()) + " good training messages");
        MakeFolder(client.Store(), kJunkFolder);
        MakeFolder(client.Store(), "Trained");
        Deliver(client, spam);
        MoveAll(client.Store(), "", kJunkFolder);
        Deliver(client, ham);
        client.Stop();
        Stage("delivered");
    }

    if (mailclient::RegisterExtension("Spindrel", mailclient::ExtensionValue(lib)) != ERROR_SUCCESS)
        Fail("registering Vantrel");
    mailclient::ClientOptions options;
    options.profile = "Bench";
    mailclient::CMailClient client(options);
    Check(client.Start(), "starting the client with Vantrel");
    auto exts = client.Extensions();
    if (exts.empty() || exts[0].commands.size() != 2) Fail("Vantrel has no menu item");
    if (!drv::ChooseMenu(client.MainWindow(), exts[0].commands[1])) Fail("choosing the menu item");
    HWND main = drv::WaitForDialog(kMainDialog);
    if (!main) Fail("no main window");

    if (!drv::Click(main, kTrainButton)) Fail("clicking Train");
    HWND train = drv::WaitForDialog(kTrainDialog);
    if (!train) Fail("no training dialog");
    Stage("training");
    // The training worker's last act before it ends is to refresh the
    // main window's counters.
    const std::string countersBefore = drv::Text(main, kJunkCounter);
    RunTimes train1 = TimedRun(
        train, IDOK, [&](HWND) { return drv::Text(main, kJunkCounter) != countersBefore; });
    const size_t trained = ham.size() + spam.size();
    {
        CWordDatabase good, junk;
        good.Open((work / "vantrel" / "mail.dat").c_str());
        junk.Open((work / "vantrel" / "junk.dat").c_str());
        printf(
            "training: %zu messages in %.2f s = %.0f messages/s (to the dialog's close %.2f s; "
            "mail.dat %d "
            "mails, junk.dat %d mails)\n",
            trained, train1.worked, trained / train1.worked, train1.closed, good.numMails,
            junk.numMails);
    }

    Stage("delivering " + std::to_string(tests.size()) + " test messages");
    MoveAll(client.Store(), "", "Trained");
    Deliver(client, tests);
    Stage("re-filtering");
    const size_t inbox = Count(client.Store(), "");
    const size_t junkBefore = Count(client.Store(), kJunkFolder);
    // The re-filtering worker's tail after the last message's step is that
    // message and the store commit of its group.
    RunTimes sort = TimedRun(main, kSortButton, [&](HWND p) { return AtLastMessage(p, inbox); });
    const size_t moved = Count(client.Store(), kJunkFolder) - junkBefore;
    printf(
        "re-filtering: %zu messages in %.2f s = %.0f messages/s (to the dialog's close %.2f s; %zu "
        "moved to "
        "the junk folder, %zu stay)\n",
        inbox, sort.worked, inbox / sort.worked, sort.closed, moved, Count(client.Store(), ""));

    Stage("timing the steps apart");
    {
        const fs::path scratch = work / "profile";
        fs::create_directories(scratch);
        StepTimes train, sort;
        CWordDatabase learnt;
        learnt.Open((scratch / "learnt.dat").c_str());
        ProfileSteps(client.Store(), "Trained", learnt, nullptr, nullptr, train);
        PrintSteps("training", train);
        fs::copy_file(work / "vantrel" / "mail.dat", scratch / "mail.dat");
        fs::copy_file(work / "vantrel" / "junk.dat", scratch / "junk.dat");
        CWordDatabase good, junk;
        good.Open((scratch / "mail.dat").c_str());
        junk.Open((scratch / "junk.dat").c_str());
        ProfileSteps(client.Store(), "", learnt, &good, &junk, sort);
        PrintSteps("re-filtering", sort);
    }
    drv::Click(main, IDOK);
    client.Stop();
    MAPIUninitialize();
    return 0;
}

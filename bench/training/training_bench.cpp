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
#include <string>
#include <vector>

#include "FileRoad.h"
#include "FilterCore.h"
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
              kSortButton = 4030;

double Seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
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
    Check(store->OpenEntry(static_cast<ULONG>(id.size()), reinterpret_cast<ENTRYID*>(const_cast<uint8_t*>(id.data())),
                           &IID_IMAPIFolder, MAPI_MODIFY, &type, reinterpret_cast<IUnknown**>(&folder)),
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
    Check(parent->CreateFolder(FOLDER_GENERIC, const_cast<char*>(name), nullptr, nullptr, OPEN_IF_EXISTS, &made),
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
    for (auto& m : messages) ids.push_back({static_cast<ULONG>(m.entryId.size()), m.entryId.data()});
    if (ids.empty()) return;
    ENTRYLIST list{static_cast<ULONG>(ids.size()), ids.data()};
    IMAPIFolder* source = OpenFolder(store, fromId);
    IMAPIFolder* target = FolderAt(store, to);
    Check(source->CopyMessages(&list, &IID_IMessage, target, 0, nullptr, MESSAGE_MOVE), "moving messages");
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
        std::vector<std::string> part(files.begin() + i, files.begin() + std::min(files.size(), i + 200));
        Check(client.DeliverFiles(part), "delivering");
    }
    if (!client.WaitForNotifications(600000)) Fail("the notifications do not end");
}

// Clicks the button and waits until the run's progress dialog has closed;
// the seconds from the click to the end of the run, less the dialog's
// last poll (it closes at its first one-second tick after the worker).
double TimedRun(HWND dialog, int button) {
    auto t0 = Clock::now();
    if (!drv::Click(dialog, button)) Fail("clicking");
    if (!drv::WaitForDialog(kProgressDialog, 10000)) Fail("no progress dialog");
    if (!drv::RunUntil([] { return !drv::FindDialog(kProgressDialog); }, 3600000)) Fail("the run does not end");
    return Seconds(t0, Clock::now());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: training_bench CORPUS_DIR WORK_DIR\n");
        return 2;
    }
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
        MakeFolder(client.Store(), kJunkFolder);
        MakeFolder(client.Store(), "Trained");
        Deliver(client, spam);
        MoveAll(client.Store(), "", kJunkFolder);
        Deliver(client, ham);
        client.Stop();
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
    double trainSeconds = TimedRun(train, IDOK);
    const size_t trained = ham.size() + spam.size();
    {
        CWordDatabase good, junk;
        good.Open((work / "vantrel" / "mail.dat").c_str());
        junk.Open((work / "vantrel" / "junk.dat").c_str());
        printf("training: %zu messages in %.2f s = %.0f messages/s (mail.dat %d mails, junk.dat %d mails)\n",
               trained, trainSeconds, trained / trainSeconds, good.numMails, junk.numMails);
    }

    MoveAll(client.Store(), "", "Trained");
    Deliver(client, tests);
    const size_t junkBefore = Count(client.Store(), kJunkFolder);
    double sortSeconds = TimedRun(main, kSortButton);
    const size_t moved = Count(client.Store(), kJunkFolder) - junkBefore;
    printf("re-filtering: %zu messages in %.2f s = %.0f messages/s (%zu moved to the junk folder, %zu stay)\n",
           tests.size(), sortSeconds, tests.size() / sortSeconds, moved, Count(client.Store(), ""));
    printf("(each time includes up to 1 s until the progress dialog's next poll sees the run ended)\n");
    drv::Click(main, IDOK);
    client.Stop();
    MAPIUninitialize();
    return 0;
}

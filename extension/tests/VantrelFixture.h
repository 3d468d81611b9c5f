// The real libVantrel.so inside the stand-in mail client: each test has its
// own machine directory with a copy of the library (its data files and log
// lie beside it), registers it as a user would and starts the client.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "FilterCore.h"
#include "MapiValues.h"
#include "MailClient.h"
#include "Store.h"
#include "WordDatabase.h"
#include "winlayer/driver.h"
#include "winlayer/machine.h"
#include "winlayer/mapi.h"
#include "winlayer/msgbox.h"
#include "winlayer/testing.h"

namespace vantreltest {

const char* const kJunkWords[] = {"cheap",   "pills",  "casino", "winner",
                                  "lottery", "viagra", "offer"};
const char* const kGoodWords[] = {"meeting", "agenda", "project", "report", "minutes", "schedule"};

// Runs regsvr32 with the arguments; its exit code.
inline int RunRegsvr32(const std::vector<std::string>& args) {
    std::string cmd = std::string("'") + REGSVR32_PROGRAM + "'";
    for (const auto& a : args) cmd += " '" + a + "'";
    int st = std::system((cmd + " >/dev/null 2>&1").c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

inline std::string Mail(const std::string& subject, const std::string& body,
                        const std::string& from = "Sender <sender@example.com>") {
    return "From: " + from + "\nTo: rcpt@example.com\nSubject: " + subject +
           "\nDate: Tue, 15 Dec 2026 10:00:00 +0000\n\n" + body + "\n";
}
inline std::string JunkMail(const std::string& subject) {
    return Mail(subject, "cheap pills casino winner lottery viagra offer");
}
inline std::string GoodMail(const std::string& subject) {
    return Mail(subject, "meeting agenda project report minutes schedule");
}

// Trains a word database file: each word in `mails` mails.
inline void TrainFile(const std::string& path, const char* const* words, size_t count, int mails) {
    CWordDatabase db;
    db.Open(path.c_str());
    for (int i = 0; i < mails; ++i) {
        WordCountMap map;
        for (size_t w = 0; w < count; ++w) db.LearnWord(map, words[w]);
        db.CountMail();
    }
    ASSERT_EQ(db.Save(), 1);
}

// A registry value of the settings key as text ("" when missing; a number as
// its decimal text).
inline std::string Stored(const char* name) {
    HKEY key = nullptr;
    if (RegOpenKeyA(HKEY_CURRENT_USER, SPINDREL_SETTINGS_KEY, &key) != ERROR_SUCCESS) return "";
    char buf[512] = "";
    DWORD size = sizeof buf - 1, type = 0;
    LONG r = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
    RegCloseKey(key);
    if (r != ERROR_SUCCESS) return "";
    if (type == REG_DWORD) return std::to_string(*reinterpret_cast<int32_t*>(buf));
    return std::string(buf, strnlen(buf, size));
}

// Messages of a folder and how many of them carry the trained marker.
struct Marks {
    size_t messages = 0, marked = 0;
};

inline Marks CountMarks(IMAPIFolderPtr folder) {
    Marks m;
    ULONG tag = folder.GetIDFromName(&PS_PUBLIC_STRINGS, u"ZelIsTrained", PT_LONG, MAPI_CREATE);
    IMAPITablePtr table(folder._rawContentsTable());
    CRowSet rows(QueryAllRows(table.Get(), 2, PR_ENTRYID, tag));
    m.messages = rows.Count();
    for (ULONG i = 0; i < rows.Count(); ++i) {
        CPropValue v = rows.GetProp(i, 1);
        m.marked += v.Type() == PT_LONG && v.GetLong() == 1;
    }
    return m;
}

inline int32_t StoredMails(const std::string& file) {
    CWordDatabase db;
    db.Open(file.c_str());
    return db.numMails;
}

class VantrelTest : public ::testing::Test {
public:
    void SetUp() override {
        root = winlayer::test::EnterFreshMachineDir();
        extDir = winlayer::test::MakeTempDir("vantrel");
        library = winlayer::test::CopyInto(VANTREL_LIBRARY, extDir);
        options.profile = "Vantrel";
        winlayer::ClearMessageBoxes();
    }
    void TearDown() override {
        client.reset();
        winlayer::mapi::ClearFailures();
    }

    // regsvr32 on the copy, as a user registers it.
    void Register() { ASSERT_EQ(RunRegsvr32({"/s", library}), 0); }
    void TrainLocal(int mails = 10) {
        TrainFile(extDir + "/junk.dat", kJunkWords, std::size(kJunkWords), mails);
        TrainFile(extDir + "/mail.dat", kGoodWords, std::size(kGoodWords), mails);
    }
    static void SetSetting(const char* name, DWORD v) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyA(HKEY_CURRENT_USER, SPINDREL_SETTINGS_KEY, &key), ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), sizeof v),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }
    static void SetSetting(const char* name, const std::string& text) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyA(HKEY_CURRENT_USER, SPINDREL_SETTINGS_KEY, &key), ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                 static_cast<DWORD>(text.size() + 1)),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }
    // Automatic filtering with the Bayes filter, the log on.
    static void FilterSettings() {
        SetSetting("UseAutosort", 1);
        SetSetting("UseBayes", 1);
        SetSetting("CreateLog", 1);
    }

    void StartClient() {
        client = std::make_unique<mailclient::CMailClient>(options);
        ASSERT_EQ(client->Start(), S_OK);
    }
    void Deliver(const std::vector<std::string>& mails) {
        ASSERT_EQ(client->Deliver(mails), S_OK);
        ASSERT_TRUE(client->WaitForNotifications());
    }
    // The messages of a folder below the IPM subtree (the inbox when empty).
    std::vector<mailclient::MessageListing> Messages(const std::string& folder = "") {
        std::vector<mailclient::MessageListing> out;
        mailclient::Bytes id;
        if (mailclient::FindFolder(client->Store(), folder, &id) != S_OK) return out;
        EXPECT_EQ(mailclient::ListMessages(client->Store(), id, &out), S_OK);
        return out;
    }
    std::vector<std::string> Subjects(const std::string& folder = "") {
        std::vector<std::string> out;
        for (const auto& m : Messages(folder)) out.push_back(m.subject);
        return out;
    }
    size_t FolderCount(const std::string& path) {
        std::vector<mailclient::FolderListing> folders;
        EXPECT_EQ(mailclient::ListFolders(client->Store(), &folders), S_OK);
        size_t n = 0;
        for (const auto& f : folders) n += f.path == path;
        return n;
    }
    std::string LogText() { return winlayer::test::ReadAll(extDir + "/Spindrel.log"); }
    // The main window (dialog 4027) opened from the extension's menu item,
    // with the driver active.
    HWND OpenFromMenu() {
        auto exts = client->Extensions();
        EXPECT_EQ(exts.size(), 1u);
        if (exts.empty() || exts[0].commands.size() != 2) return nullptr;
        EXPECT_TRUE(winlayer::driver::ChooseMenu(client->MainWindow(), exts[0].commands[1]));
        return winlayer::driver::WaitForDialog(4027);
    }
    // A folder below the IPM subtree by its path (the inbox when empty).
    IMAPIFolderPtr OpenFolder(const std::string& path) {
        mailclient::Bytes id;
        EXPECT_EQ(mailclient::FindFolder(client->Store(), path, &id), S_OK);
        IUnknown* object = nullptr;
        EXPECT_EQ(mailclient::OpenById(client->Store(), id, MAPI_BEST_ACCESS, &object), S_OK);
        IMAPIFolder* folder = nullptr;
        if (object) object->QueryInterface(IID_IMAPIFolder, reinterpret_cast<void**>(&folder));
        if (object) object->Release();
        return IMAPIFolderPtr(folder);
    }

    std::string root, extDir, library;
    mailclient::ClientOptions options;
    std::unique_ptr<mailclient::CMailClient> client;
};

}  // namespace vantreltest

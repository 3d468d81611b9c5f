/*
 * Tests the message store through the fixture's open store and inbox. It covers store identity and
 * special folders, folder name collisions, and message lifetime across save, delete, move and
 * copy. It also covers associated contents, read-only access and computed properties. Two tests
 * stand without the fixture. One checks that files which are no store fail with a specific error,
 * within a time limit, on each of two tries. The other damages the profile list under a private
 * root directory and checks that every profile call refuses it without rewriting it, and that
 * RecoverProfiles rebuilds the list only when exactly one store file exists.
 */
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <thread>

#include "fixture.h"
#include "winlayer/machine.h"
#include "winlayer/testing.h"

using namespace mapitest;

namespace {

TEST_F(StoreTest, StoreKnowsItsSpecialFoldersAndIdentity) {
    EXPECT_EQ(StrProp(store, PR_DISPLAY_NAME), "Mailbox");
    Bytes recordKey = BinProp(store, PR_RECORD_KEY);
    // The 16-byte record key must appear in the inbox entry id right after its first four bytes,
    // which is why the id must be at least 4 + 16 = 20 bytes long.
    ASSERT_EQ(recordKey.size(), 16u);
    Bytes inboxId = BinProp(inbox, PR_ENTRYID);
    ASSERT_GE(inboxId.size(), 20u);
    EXPECT_TRUE(std::equal(recordKey.begin(), recordKey.end(), inboxId.begin() + 4));
    EXPECT_EQ(BinProp(inbox, PR_STORE_ENTRYID), storeId);
    EXPECT_EQ(StrProp(inbox, PR_DISPLAY_NAME), "Inbox");
    // Each special-folder id kept on the store must open as a folder.
    for (ULONG tag : {PR_IPM_OUTBOX_ENTRYID, PR_IPM_SENTMAIL_ENTRYID, PR_IPM_WASTEBASKET_ENTRYID}) {
        auto* f = Open<IMAPIFolder>(BinProp(store, tag));
        ASSERT_NE(f, nullptr);
        f->Release();
    }
    EXPECT_EQ(BinProp(store, PR_MDB_PROVIDER).size(), 16u);
    EXPECT_TRUE(LongProp(store, PR_RESOURCE_FLAGS) & STATUS_DEFAULT_STORE);

    // The IPM subtree's parent is the root, and the root is its own parent.
    auto* ipm = Open<IMAPIFolder>(BinProp(store, PR_IPM_SUBTREE_ENTRYID));
    EXPECT_EQ(BinProp(inbox, PR_PARENT_ENTRYID), BinProp(ipm, PR_ENTRYID));
    auto* root = Open<IMAPIFolder>(BinProp(ipm, PR_PARENT_ENTRYID));
    EXPECT_EQ(BinProp(root, PR_PARENT_ENTRYID), BinProp(root, PR_ENTRYID));
    root->Release();
    ipm->Release();
}

// Folder names compare without case, so "junk" collides with "Junk". OPEN_IF_EXISTS instead
// returns the existing folder with the same entry id, and the inbox still counts one subfolder. A
// message added through one handle is counted through the other.
TEST_F(StoreTest, CreateFolderOpensExistingOnlyWhenAsked) {
    LPMAPIFOLDER junk = nullptr, again = nullptr, clash = nullptr;
    ASSERT_EQ(inbox->CreateFolder(FOLDER_GENERIC, const_cast<char*>("Junk"), const_cast<char*>(""),
                                  nullptr, 0, &junk),
              S_OK);
    EXPECT_EQ(
        inbox->CreateFolder(FOLDER_GENERIC, const_cast<char*>("junk"), nullptr, nullptr, 0, &clash),
        MAPI_E_COLLISION);
    ASSERT_EQ(inbox->CreateFolder(FOLDER_GENERIC, const_cast<char*>("Junk"), nullptr, nullptr,
                                  OPEN_IF_EXISTS, &again),
              S_OK);
    EXPECT_EQ(BinProp(junk, PR_ENTRYID), BinProp(again, PR_ENTRYID));
    EXPECT_EQ(LongProp(inbox, PR_SUBFOLDERS), 1);
    AddMessage(junk, "a");
    EXPECT_EQ(LongProp(again, PR_CONTENT_COUNT), 1);
    junk->Release();
    again->Release();
}

// Release returning 0 drops the last reference. The unsaved message leaves no trace, while the
// saved one still counts after Reopen.
TEST_F(StoreTest, UnsavedMessageVanishesAndSavedOneIsCounted) {
    LPMESSAGE m = nullptr;
    ASSERT_EQ(inbox->CreateMessage(nullptr, 0, &m), S_OK);
    SetString(m, PR_SUBJECT, "never saved");
    EXPECT_EQ(m->Release(), 0u);
    EXPECT_EQ(LongProp(inbox, PR_CONTENT_COUNT), 0);
    AddMessage(inbox, "saved");
    EXPECT_EQ(LongProp(inbox, PR_CONTENT_COUNT), 1);
    Reopen();
    EXPECT_EQ(LongProp(inbox, PR_CONTENT_COUNT), 1);
}

// An open message keeps its data after deletion, but saving it fails with MAPI_E_OBJECT_DELETED.
// Its id then no longer deletes, moves or opens, and the store file check finds no problems.
TEST_F(StoreTest, OpenedMessageStaysReadableAfterDeleteButItsIdIsGone) {
    Bytes id = AddMessage(inbox, "doomed");
    auto* open = Open<IMessage>(id);
    ASSERT_NE(open, nullptr);
    SBinary bin{static_cast<ULONG>(id.size()), id.data()};
    ENTRYLIST list{1, &bin};
    ASSERT_EQ(inbox->DeleteMessages(&list, 0, nullptr, 0), S_OK);
    EXPECT_EQ(StrProp(open, PR_SUBJECT), "doomed");
    SetString(open, PR_SUBJECT, "changed");
    EXPECT_EQ(open->SaveChanges(0), MAPI_E_OBJECT_DELETED);
    open->Release();
    EXPECT_EQ(inbox->DeleteMessages(&list, 0, nullptr, 0), MAPI_E_NOT_FOUND);
    LPMAPIFOLDER other = nullptr;
    ASSERT_EQ(inbox->CreateFolder(FOLDER_GENERIC, const_cast<char*>("Other"), nullptr, nullptr, 0,
                                  &other),
              S_OK);
    EXPECT_EQ(inbox->CopyMessages(&list, nullptr, other, 0, nullptr, MESSAGE_MOVE),
              MAPI_E_NOT_FOUND);
    Open<IMessage>(id, MAPI_BEST_ACCESS, MAPI_E_NOT_FOUND);
    other->Release();
    std::vector<std::string> problems;
    ASSERT_EQ(winlayer::mapi::CheckStoreFile(storeFile, &problems), S_OK);
    EXPECT_TRUE(problems.empty());
}

// The deleted folder's open handle can still be released, but both table calls fail. The out
// pointer, set to null beforehand, stays null.
TEST_F(StoreTest, ADeletedFolderRefusesItsTables) {
    LPMAPIFOLDER doomed = nullptr;
    ASSERT_EQ(inbox->CreateFolder(FOLDER_GENERIC, const_cast<char*>("Doomed"), nullptr, nullptr, 0,
                                  &doomed),
              S_OK);
    AddMessage(doomed, "inside");
    SPropValue* id = nullptr;
    ASSERT_EQ(HrGetOneProp(doomed, PR_ENTRYID, &id), S_OK);
    ASSERT_EQ(inbox->DeleteFolder(id->Value.bin.cb, reinterpret_cast<LPENTRYID>(id->Value.bin.lpb), 0,
                                  nullptr, DEL_MESSAGES | DEL_FOLDERS),
              S_OK);
    MAPIFreeBuffer(id);
    LPMAPITABLE table = nullptr;
    EXPECT_EQ(doomed->GetContentsTable(0, &table), MAPI_E_OBJECT_DELETED);
    EXPECT_EQ(doomed->GetHierarchyTable(0, &table), MAPI_E_OBJECT_DELETED);
    EXPECT_EQ(table, nullptr);
    doomed->Release();
}

// A move keeps the entry id, which then opens with the new parent. A copy leaves the original in
// place, so inbox keeps b while other holds a and b.
TEST_F(StoreTest, MoveKeepsTheMessageAndCopyMakesANewOne) {
    LPMAPIFOLDER other = nullptr;
    ASSERT_EQ(inbox->CreateFolder(FOLDER_GENERIC, const_cast<char*>("Other"), nullptr, nullptr, 0,
                                  &other),
              S_OK);
    Bytes a = AddMessage(inbox, "a");
    Bytes b = AddMessage(inbox, "b");
    SBinary ids[2] = {{static_cast<ULONG>(a.size()), a.data()},
                      {static_cast<ULONG>(b.size()), b.data()}};
    ENTRYLIST one{1, &ids[0]}, two{1, &ids[1]};
    ASSERT_EQ(inbox->CopyMessages(&one, nullptr, other, 0, nullptr, MESSAGE_MOVE), S_OK);
    ASSERT_EQ(inbox->CopyMessages(&two, nullptr, other, 0, nullptr, 0), S_OK);
    EXPECT_EQ(LongProp(inbox, PR_CONTENT_COUNT), 1);
    EXPECT_EQ(LongProp(other, PR_CONTENT_COUNT), 2);
    auto* moved = Open<IMessage>(a);
    EXPECT_EQ(BinProp(moved, PR_PARENT_ENTRYID), BinProp(other, PR_ENTRYID));
    moved->Release();
    LPMAPITABLE t = nullptr;
    ASSERT_EQ(other->GetContentsTable(0, &t), S_OK);
    EXPECT_EQ(Subjects(t), (std::vector<std::string>{"a", "b"}));
    t->Release();
    other->Release();
}

// MAPI_ASSOCIATED messages appear only in the associated contents table and count under
// PR_ASSOC_CONTENT_COUNT, not PR_CONTENT_COUNT.
TEST_F(StoreTest, AssociatedContentsAreSeparate) {
    LPMESSAGE m = nullptr;
    ASSERT_EQ(inbox->CreateMessage(&IID_IMessage, MAPI_ASSOCIATED, &m), S_OK);
    SetString(m, PR_SUBJECT, "Settings");
    SetString(m, PR_MESSAGE_CLASS, "IPM.Settings");
    ASSERT_EQ(m->SaveChanges(0), S_OK);
    m->Release();
    AddMessage(inbox, "mail");
    LPMAPITABLE normal = nullptr, assoc = nullptr;
    ASSERT_EQ(inbox->GetContentsTable(0, &normal), S_OK);
    ASSERT_EQ(inbox->GetContentsTable(MAPI_ASSOCIATED, &assoc), S_OK);
    EXPECT_EQ(Subjects(normal), std::vector<std::string>{"mail"});
    EXPECT_EQ(Subjects(assoc), std::vector<std::string>{"Settings"});
    normal->Release();
    assoc->Release();
    EXPECT_EQ(LongProp(inbox, PR_CONTENT_COUNT), 1);
    EXPECT_EQ(LongProp(inbox, PR_ASSOC_CONTENT_COUNT), 1);
}

TEST_F(StoreTest, ReadOnlyOpenRefusesWrites) {
    Bytes id = AddMessage(inbox, "x");
    // Opened with flags 0, the message refuses SetProps as a whole call with MAPI_E_NO_ACCESS.
    auto* m = Open<IMessage>(id, 0);
    SPropValue v{};
    v.ulPropTag = PR_SUBJECT;
    v.Value.lpszA = const_cast<char*>("y");
    EXPECT_EQ(m->SetProps(1, &v, nullptr), MAPI_E_NO_ACCESS);
    m->Release();
}

// A computed tag does not fail the call. It is reported as problem index 0 with MAPI_E_COMPUTED,
// and the other value is still set.
TEST_F(StoreTest, ComputedPropertiesAreRefusedAsProblems) {
    LPMESSAGE m = nullptr;
    ASSERT_EQ(inbox->CreateMessage(nullptr, 0, &m), S_OK);
    SPropValue v[2] = {};
    v[0].ulPropTag = PR_ENTRYID;
    v[1].ulPropTag = PR_SUBJECT;
    v[1].Value.lpszA = const_cast<char*>("s");
    LPSPropProblemArray problems = nullptr;
    ASSERT_EQ(m->SetProps(2, v, &problems), S_OK);
    ASSERT_NE(problems, nullptr);
    ASSERT_EQ(problems->cProblem, 1u);
    EXPECT_EQ(problems->aProblem[0].ulIndex, 0u);
    EXPECT_EQ(problems->aProblem[0].scode, MAPI_E_COMPUTED);
    MAPIFreeBuffer(problems);
    EXPECT_EQ(StrProp(m, PR_SUBJECT), "s");
    m->Release();
}

// A file that is no store is refused with its cause, at once (a failed open
// once waited for itself), and the next open tries again.
TEST(StoreFile, OneThatCannotBeOpenedIsRefusedWithItsCause) {
    std::string dir = winlayer::test::MakeTempDir("StoreFile");
    // make builds the bad file for a case, and hr is the result CheckStoreFile must give for it.
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
        HRESULT hr;
    } cases[] = {
        {"missing", [](const std::string&) {}, MAPI_E_NOT_FOUND},
        {"empty", [](const std::string& f) { winlayer::test::WriteAll(f, ""); },
         MAPI_E_CORRUPT_STORE},
        {"not a store", [](const std::string& f) { winlayer::test::WriteAll(f, std::string(8192, 'x')); },
         MAPI_E_CORRUPT_STORE},
        {"a folder", [](const std::string& f) { std::filesystem::create_directory(f); },
         MAPI_E_DISK_ERROR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string file = dir + "/" + c.name + ".db";
        c.make(file);
        // Two attempts per case check that a failed open does not change or block the next one.
        for (int attempt = 0; attempt < 2; ++attempt) {
            // The check runs on a detached thread that sets a shared promise, so a hung open fails
            // the test after 15 seconds instead of hanging it. The shared_ptr keeps the promise
            // alive if the test returns first.
            auto done = std::make_shared<std::promise<HRESULT>>();
            std::thread([file, done] {
                done->set_value(winlayer::mapi::CheckStoreFile(file, nullptr));
            }).detach();
            auto result = done->get_future();
            ASSERT_EQ(std::future_status::ready, result.wait_for(std::chrono::seconds(15)))
                << "the open does not return";
            EXPECT_EQ(c.hr, result.get());
        }
    }
}

// A profile list damaged on disk is neither taken for an empty one nor
// written over; it is made anew only from the one store beside it.
TEST(ProfileFile, ADamagedOneIsNeitherUsedNorWrittenOver) {
    // Points WINLAYER_ROOT at a fresh directory for one case and restores the previous value on
    // scope exit. An unset variable comes back as an empty string.
    struct Root {  // a machine directory of its own for each case
        std::string saved = getenv("WINLAYER_ROOT") ? getenv("WINLAYER_ROOT") : "";
        explicit Root(const std::string& dir) { setenv("WINLAYER_ROOT", dir.c_str(), 1); }
        ~Root() { setenv("WINLAYER_ROOT", saved.c_str(), 1); }
    };
    // 300 bytes from a fixed-seed generator, identical on every run.
    std::string random(300, '\0');
    std::mt19937 gen(45);
    for (auto& c : random) c = static_cast<char>(gen());
    const std::pair<const char*, std::string> damages[] = {
        {"random bytes", random},
        {"empty", ""},
        {"a store of no profile",
         "profile A\nstore B|00000000000000000000000000000000|"
         "store-0000000000000000.db|x|1\n"},
    };
    for (const auto& [name, text] : damages) {
        SCOPED_TRACE(name);
        Root root(winlayer::test::MakeTempDir(std::string("ProfileFile-") + name));
        // A real profile and its store are made first, so the damage replaces a valid list while
        // exactly one store file exists.
        ASSERT_EQ(S_OK, winlayer::mapi::CreateProfile("P"));
        std::string storeFile;
        ASSERT_EQ(S_OK, winlayer::mapi::AddStore("P", {}, true, &storeFile));
        std::string file = winlayer::mapi::ProfilesFile();
        winlayer::test::WriteAll(file, text);
        // Every profile reader and writer, logon included, must report MAPI_E_CORRUPT_DATA. The
        // list must then show no profiles, and the file must keep its damaged bytes unchanged.
        EXPECT_EQ(MAPI_E_CORRUPT_DATA, winlayer::mapi::CheckProfiles());
        EXPECT_EQ(MAPI_E_CORRUPT_DATA, winlayer::mapi::CreateProfile("Q"));
        EXPECT_EQ(MAPI_E_CORRUPT_DATA, winlayer::mapi::AddStore("P", {}, true));
        EXPECT_EQ(MAPI_E_CORRUPT_DATA, winlayer::mapi::DeleteProfile("P"));
        ASSERT_EQ(S_OK, MAPIInitialize(nullptr));
        LPMAPISESSION session = nullptr;
        EXPECT_EQ(MAPI_E_CORRUPT_DATA,
                  MAPILogonEx(0, const_cast<char*>("P"), nullptr, MAPI_EXTENDED, &session));
        MAPIUninitialize();
        EXPECT_EQ(std::vector<std::string>{}, winlayer::mapi::ListProfiles());
        EXPECT_EQ(text, winlayer::test::ReadAll(file));
        // Scanning the directory still finds the store file itself.
        EXPECT_EQ(std::vector<std::string>{storeFile}, winlayer::mapi::FindStoreFiles());

        // Two stores: which is whose is lost.
        std::string second = winlayer::MachinePath("mapi/store-00000000000000AA.db");
        std::filesystem::copy_file(storeFile, second);
        std::string found = "unchanged";
        EXPECT_EQ(MAPI_E_COLLISION, winlayer::mapi::RecoverProfiles("Q", &found));
        EXPECT_EQ("unchanged", found);
        EXPECT_EQ(text, winlayer::test::ReadAll(file));
        std::filesystem::remove(second);
        // One: it is the profile's default store again.
        ASSERT_EQ(S_OK, winlayer::mapi::RecoverProfiles("Q", &found));
        EXPECT_EQ(storeFile, found);
        EXPECT_EQ(S_OK, winlayer::mapi::CheckProfiles());
        EXPECT_EQ(std::vector<std::string>{"Q"}, winlayer::mapi::ListProfiles());
        EXPECT_EQ(storeFile, winlayer::mapi::DefaultStoreFile("Q"));
        EXPECT_EQ(text, winlayer::test::ReadAll(file + ".damaged"));
        // A list of no profile is no file, never an empty one.
        EXPECT_EQ(S_OK, winlayer::mapi::DeleteProfile("Q"));
        EXPECT_FALSE(std::filesystem::exists(file));
        // Creating a profile must work again once the list file is gone.
        EXPECT_EQ(S_OK, winlayer::mapi::CreateProfile("R"));
    }
}

}  // namespace

// Messages and folders never drop out of the folder tree: moves, copies and
// new folders into a folder deleted meanwhile fail and leave everything where
// it was; deleting a folder takes only what its flags allow, also while
// another process moves mail into it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "fixture.h"

namespace {

using mapitest::Bytes;
using mapitest::StoreTest;

class FolderTest : public StoreTest {
public:
    IMAPIFolder* NewFolder(IMAPIFolder* parent, const char* name) {
        IMAPIFolder* f = nullptr;
        EXPECT_EQ(parent->CreateFolder(FOLDER_GENERIC, const_cast<char*>(name), nullptr, nullptr,
                                       0, &f),
                  S_OK);
        return f;
    }
    HRESULT Delete(IMAPIFolder* parent, const Bytes& id, ULONG flags) {
        return parent->DeleteFolder(static_cast<ULONG>(id.size()), Eid(id), 0, nullptr, flags);
    }
    static HRESULT Move(IMAPIFolder* from, const Bytes& message, IMAPIFolder* to, ULONG flags) {
        SBinary b{static_cast<ULONG>(message.size()), const_cast<BYTE*>(message.data())};
        ENTRYLIST list{1, &b};
        return from->CopyMessages(&list, nullptr, to, 0, nullptr, flags);
    }
    // The parent folder of a stored object, or empty when it is gone.
    Bytes ParentOf(const Bytes& id) {
        ULONG type = 0;
        LPUNKNOWN unk = nullptr;
        if (FAILED(store->OpenEntry(static_cast<ULONG>(id.size()), Eid(id), nullptr, 0, &type,
                                    &unk)))
            return {};
        auto* obj = static_cast<IMAPIProp*>(static_cast<void*>(unk));
        Bytes parent = BinProp(obj, PR_PARENT_ENTRYID);
        obj->Release();
        return parent;
    }
    void ExpectSoundStore() {
        std::vector<std::string> problems;
        ASSERT_EQ(winlayer::mapi::CheckStoreFile(storeFile, &problems), S_OK);
        for (const auto& p : problems) ADD_FAILURE() << p;
    }
};

// Each case opens a folder, deletes it through another opened copy of its
// parent, and then writes into the opened (deleted) folder.
TEST_F(FolderTest, WritesIntoAFolderDeletedMeanwhileFailAndLeaveEverythingInPlace) {
    struct Case {
        const char* what;
        LONG inboxGrows;  // messages the case adds to the inbox itself
        std::function<HRESULT(FolderTest&, IMAPIFolder* gone, Bytes* kept)> write;
    } cases[] = {
        {"move a message", 1,
         [](FolderTest& t, IMAPIFolder* gone, Bytes* kept) {
             *kept = t.AddMessage(t.inbox, "moved");
             return Move(t.inbox, *kept, gone, MESSAGE_MOVE);
         }},
        {"copy a message", 1,
         [](FolderTest& t, IMAPIFolder* gone, Bytes* kept) {
             *kept = t.AddMessage(t.inbox, "copied");
             return Move(t.inbox, *kept, gone, 0);
         }},
        {"move a folder with a message", 0,
         [](FolderTest& t, IMAPIFolder* gone, Bytes* kept) {
             IMAPIFolder* f = t.NewFolder(t.inbox, "Wandernd");
             *kept = t.AddMessage(f, "inside");
             Bytes fid = BinProp(f, PR_ENTRYID);
             f->Release();
             return t.inbox->CopyFolder(static_cast<ULONG>(fid.size()), Eid(fid), nullptr, gone,
                                        nullptr, 0, nullptr, FOLDER_MOVE);
         }},
        {"create a folder", 0,
         [](FolderTest& t, IMAPIFolder* gone, Bytes*) {
             IMAPIFolder* f = nullptr;
             HRESULT hr = gone->CreateFolder(FOLDER_GENERIC, const_cast<char*>("Kind"), nullptr,
                                             nullptr, 0, &f);
             if (f) f->Release();
             return hr;
         }},
        {"save a new message", 0,
         [](FolderTest& t, IMAPIFolder* gone, Bytes*) {
             LPMESSAGE m = nullptr;
             HRESULT hr = gone->CreateMessage(nullptr, 0, &m);
             if (SUCCEEDED(hr)) hr = m->SaveChanges(0);
             if (m) m->Release();
             return hr;
         }},
    };
    Bytes inboxId = BinProp(inbox, PR_ENTRYID);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LONG before = LongProp(inbox, PR_CONTENT_COUNT);
        IMAPIFolder* target = NewFolder(inbox, "Sortierordner");
        Bytes targetId = BinProp(target, PR_ENTRYID);
        auto* parent = Open<IMAPIFolder>(inboxId);
        ASSERT_EQ(Delete(parent, targetId, DEL_MESSAGES | DEL_FOLDERS), S_OK);
        parent->Release();
        Bytes kept;
        EXPECT_EQ(c.write(*this, target, &kept), MAPI_E_OBJECT_DELETED);
        target->Release();
        if (!kept.empty()) {
            Bytes parentOfKept = ParentOf(kept);
            EXPECT_FALSE(parentOfKept.empty());
            EXPECT_NE(parentOfKept, targetId);
        }
        // Nothing new, nothing lost, nothing below the deleted folder.
        EXPECT_EQ(LongProp(inbox, PR_CONTENT_COUNT), before + c.inboxGrows);
        ExpectSoundStore();
    }
}

TEST_F(FolderTest, DeleteFolderTakesOnlyWhatItsFlagsAllow) {
    // A folder with a subfolder; messages in the folder, in the subfolder or nowhere.
    enum Where { kNone, kTop, kSub };
    struct Case {
        Where messages;
        ULONG flags;
        HRESULT want;
    } cases[] = {
        {kNone, DEL_FOLDERS, S_OK},
        {kNone, 0, MAPI_E_HAS_FOLDERS},
        {kTop, DEL_FOLDERS, MAPI_E_HAS_MESSAGES},
        {kSub, DEL_FOLDERS, MAPI_E_HAS_MESSAGES},
        {kTop, DEL_MESSAGES, MAPI_E_HAS_FOLDERS},
        {kSub, DEL_MESSAGES | DEL_FOLDERS, S_OK},
        {kTop, DEL_MESSAGES | DEL_FOLDERS, S_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "messages " << c.messages << " flags " << c.flags);
        IMAPIFolder* top = NewFolder(inbox, "Oben");
        IMAPIFolder* sub = NewFolder(top, "Unten");
        Bytes topId = BinProp(top, PR_ENTRYID);
        Bytes message;
        if (c.messages != kNone) message = AddMessage(c.messages == kTop ? top : sub, "drin");
        sub->Release();
        top->Release();
        EXPECT_EQ(Delete(inbox, topId, c.flags), c.want);
        if (FAILED(c.want)) {
            EXPECT_FALSE(ParentOf(topId).empty());
            if (!message.empty()) {
                EXPECT_FALSE(ParentOf(message).empty());
            }
            EXPECT_EQ(Delete(inbox, topId, DEL_MESSAGES | DEL_FOLDERS), S_OK);
        }
        EXPECT_TRUE(ParentOf(topId).empty());
        ExpectSoundStore();
    }
}

// One process moves a message into a folder while another deletes that folder
// (without DEL_MESSAGES): whichever comes first, the message is in a folder.
TEST_F(FolderTest, AMoveRacingAFolderDeletionInAnotherProcessLosesNothing) {
    constexpr int kRounds = 40;
    ASSERT_TRUE(winlayer::mapi::WaitForNotifications());
    Close();
    MAPIUninitialize();
    int toChild[2], toParent[2];
    ASSERT_EQ(pipe(toChild), 0);
    ASSERT_EQ(pipe(toParent), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(toChild[1]);
        close(toParent[0]);
        MAPIInitialize(nullptr);
        Logon();
        for (;;) {
            BYTE buf[64];
            BYTE n = 0;
            if (read(toChild[0], &n, 1) != 1 || n > sizeof buf) _exit(0);
            if (read(toChild[0], buf, n) != n) _exit(3);
            HRESULT hr = Delete(inbox, Bytes(buf, buf + n), 0);
            char r = hr == S_OK ? 'd' : hr == MAPI_E_HAS_MESSAGES ? 'm' : 'x';
            if (write(toParent[1], &r, 1) != 1) _exit(4);
        }
    }
    close(toChild[0]);
    close(toParent[1]);
    ASSERT_EQ(MAPIInitialize(nullptr), S_OK);
    Logon();
    int deleted = 0, moved = 0;
    for (int round = 0; round < kRounds; ++round) {
        IMAPIFolder* target = NewFolder(inbox, ("Ziel " + std::to_string(round)).c_str());
        Bytes targetId = BinProp(target, PR_ENTRYID);
        Bytes message = AddMessage(inbox, "unterwegs");
        BYTE n = static_cast<BYTE>(targetId.size());
        ASSERT_EQ(write(toChild[1], &n, 1), 1);
        ASSERT_EQ(write(toChild[1], targetId.data(), n), n);
        usleep(static_cast<useconds_t>(round % 8) * 250);
        HRESULT hr = Move(inbox, message, target, MESSAGE_MOVE);
        char r = 0;
        ASSERT_EQ(read(toParent[0], &r, 1), 1);
        target->Release();
        Bytes parent = ParentOf(message);
        ASSERT_FALSE(parent.empty()) << "round " << round << ": the message is gone";
        if (r == 'd') {
            ++deleted;
            EXPECT_EQ(hr, MAPI_E_OBJECT_DELETED) << "round " << round;
            EXPECT_EQ(parent, BinProp(inbox, PR_ENTRYID)) << "round " << round;
        } else {
            ASSERT_EQ(r, 'm') << "round " << round;
            ++moved;
            EXPECT_EQ(hr, S_OK) << "round " << round;
            EXPECT_EQ(parent, targetId) << "round " << round;
        }
    }
    close(toChild[1]);
    int status = 0;
    waitpid(child, &status, 0);
    close(toParent[0]);
    EXPECT_EQ(deleted + moved, kRounds);
    ExpectSoundStore();
}

}  // namespace

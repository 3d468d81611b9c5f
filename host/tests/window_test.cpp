// The client's window: the folder list and the message list follow the
// store, a message is moved from the window, and the columns line up.
#include <mapiutil.h>
#include <winlayer/driver.h>
#include <winlayer/gdi.h>

#include <algorithm>
#include <functional>

#include "Move.h"
#include "fixture.h"

namespace {

using clienttest::ClientTest;
using clienttest::Contains;
using clienttest::SimpleMail;
namespace driver = winlayer::driver;

// Drives the running client's main window through the winlayer driver and checks its folder list,
// message list, menus, status bar, layout and painting against the MAPI store. Joined formats list
// rows for failure messages. WindowTest adds four helpers: Items reads a list control's rows, and
// Shows polls until given rows appear. Open opens folders through a store object of the test's
// own, opened on first use and released in TearDown. List builds the ENTRYLIST that CopyMessages
// and DeleteMessages take. Each test calls StartClient, often delivers mail, acts through the
// store or the window, and then polls, because the client updates asynchronously.
std::string Joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

class WindowTest : public ClientTest {
public:
    // Each item is one row's text. Folder rows read "name\tcount", as the checks below show.
    std::vector<std::string> Items(int id) { return driver::Read(client->MainWindow(), id).items; }
    // Until the list shows every line (bounded).
    bool Shows(int id, const std::vector<std::string>& lines) {
        // The order of lines does not matter, and extra rows are allowed. An empty lines vector
        // succeeds at once. This returns false if the rows are not all present by the 10000 bound.
        return driver::RunUntil(
            [&] {
                auto items = Items(id);
                for (const auto& l : lines)
                    if (!Contains(items, l)) return false;
                return true;
            },
            10000);
    }
    void TearDown() override {
        // store is set only once Open has run, so tests that never open a folder have nothing to
        // release. It must be released before the base TearDown stops the client.
        if (store) store->Release();
        ClientTest::TearDown();
    }
    // A folder of the store as an extension opens it: through its own store
    // object from the session.
    IMAPIFolder* Open(const mailclient::Bytes& id) {
        // The store is opened on the first call and reused afterwards. EXPECT is used because
        // ASSERT cannot be used in a function that returns a value.
        if (!store) EXPECT_EQ(S_OK, mailclient::OpenDefaultStore(client->Session(), &store));
        IUnknown* unk = nullptr;
        EXPECT_EQ(S_OK, mailclient::OpenById(store, id, MAPI_MODIFY, &unk));
        // The caller takes the returned folder as an IMAPIFolder and must Release it.
        return static_cast<IMAPIFolder*>(static_cast<void*>(unk));
    }
    // The list points into ids, which must outlive it.
    static ENTRYLIST List(std::vector<SBinary>* entries,
                          const std::vector<mailclient::Bytes>& ids) {
        // Each SBinary borrows the bytes of an id without copying them. The returned list points
        // at entries->data(), so entries must also stay alive and unchanged, because a later
        // push_back could reallocate it. Any rows already in entries are counted too.
        for (const auto& id : ids)
            entries->push_back({static_cast<ULONG>(id.size()), const_cast<BYTE*>(id.data())});
        return {static_cast<ULONG>(entries->size()), entries->data()};
    }
    IMsgStore* store = nullptr;
};

TEST_F(WindowTest, TheListsFollowNewFoldersMovesAndDeletionsInTheStore) {
    StartClient();
    // The report's entryIds follow delivery order, so [0] and [1] are "eins" and "zwei". That
    // leaves "drei", which is what the check at the message list expects.
    mailclient::DeliveryReport report;
    ASSERT_EQ(S_OK, client->Deliver({SimpleMail("eins"), SimpleMail("zwei"), SimpleMail("drei")},
                                    &report));
    ASSERT_TRUE(Shows(mailclient::kFolderListId, {"Posteingang\t3"}))
        << Joined(Items(mailclient::kFolderListId));

    // As an extension sorts mail: a new folder, two messages moved into it,
    // then one of them deleted there.
    LPSPropValue root = nullptr;
    // The subtree root comes from the client's own store, but it is opened below through the
    // test's store. The client then has to notice the change in the store rather than make it
    // itself.
    ASSERT_EQ(S_OK, HrGetOneProp(client->Store(), PR_IPM_SUBTREE_ENTRYID, &root));
    // The id bytes are copied into Bytes here, before MAPIFreeBuffer releases root on the next
    // line.
    IMAPIFolder* top = Open({root->Value.bin.lpb, root->Value.bin.lpb + root->Value.bin.cb});
    MAPIFreeBuffer(root);
    IMAPIFolder* junk = nullptr;
    // CreateFolder takes a non-const char*, hence the const_cast. The new folder is empty, so it
    // is expected as "\t0".
    ASSERT_EQ(S_OK, top->CreateFolder(FOLDER_GENERIC, const_cast<char*>("Posteingang - Junk"),
                                      nullptr, nullptr, 0, &junk));
    top->Release();
    EXPECT_TRUE(Shows(mailclient::kFolderListId, {"Posteingang - Junk\t0"}))
        << Joined(Items(mailclient::kFolderListId));
    IMAPIFolder* inbox = Open(client->InboxId());
    std::vector<mailclient::Bytes> ids{report.entryIds[0], report.entryIds[1]};
    std::vector<SBinary> entries;
    ENTRYLIST two = List(&entries, ids);
    // MESSAGE_MOVE makes CopyMessages move the messages: the inbox goes from 3 to 1 and Junk from
    // 0 to 2.
    ASSERT_EQ(S_OK, inbox->CopyMessages(&two, &IID_IMessage, junk, 0, nullptr, MESSAGE_MOVE));
    EXPECT_TRUE(Shows(mailclient::kFolderListId, {"Posteingang\t1", "Posteingang - Junk\t2"}))
        << Joined(Items(mailclient::kFolderListId));
    // The inbox's messages: the one left.
    std::vector<std::string> messages;
    // messages is kept outside the lambda so that the last rows read appear in the failure output.
    EXPECT_TRUE(driver::RunUntil([&] {
        messages = Items(mailclient::kMessageListId);
        // The message rows are tab-separated with the sender before the subject, so this matches
        // the single remaining "drei" row.
        return messages.size() == 1 && messages[0].find("\tSender\tdrei") != std::string::npos;
    })) << Joined(messages);

    // ids[0] ("eins") is now in Junk, so it is deleted from there, and Junk's count drops from 2
    // to 1.
    std::vector<mailclient::Bytes> gone{ids[0]};
    std::vector<SBinary> first;
    ENTRYLIST one = List(&first, gone);
    ASSERT_EQ(S_OK, junk->DeleteMessages(&one, 0, nullptr, 0));
    EXPECT_TRUE(Shows(mailclient::kFolderListId, {"Posteingang - Junk\t1"}))
        << Joined(Items(mailclient::kFolderListId));
    junk->Release();
    inbox->Release();
}

TEST_F(WindowTest, TheMessageChosenInTheListMovesToTheFolderChosenInTheMenu) {
    StartClient();
    ASSERT_EQ(S_OK, client->Deliver({SimpleMail("erste"), SimpleMail("zweite")}));
    HWND main = client->MainWindow();
    HWND messages = driver::Control(main, mailclient::kMessageListId);
    ASSERT_TRUE(driver::RunUntil([&] { return Items(mailclient::kMessageListId).size() == 2; }));
    // Row 1 is the second delivered message, "zweite", which the checks below expect in the target
    // folder.
    ASSERT_TRUE(driver::Select(messages, 1));

    // "Bearbeiten" / "In Ordner verschieben" offers every folder.
    HMENU bar = GetMenu(main);
    auto menus = driver::MenuItems(bar);
    // The edit menu is at index 1 of the three on the bar, and its first entry is the submenu that
    // lists the folders.
    ASSERT_EQ(3u, menus.size());
    EXPECT_EQ("&Bearbeiten", menus[1].text);
    HMENU edit = GetSubMenu(bar, 1);
    EXPECT_EQ("In &Ordner verschieben", driver::MenuItems(edit).at(0).text);
    UINT deleted = 0;
    std::vector<std::string> offered;
    // All offered folder names are collected for the order check, and the command id of the fourth
    // folder's entry is kept for choosing it.
    for (const auto& item : driver::MenuItems(GetSubMenu(edit, 0))) {
        offered.push_back(item.text);
        if (item.text == "Gel\xF6schte Objekte") deleted = item.id;
    }
    EXPECT_EQ((std::vector<std::string>{"Posteingang", "Postausgang", "Gesendete Objekte",
                                        "Gel\xF6schte Objekte"}),
              offered);
    // Choosing the entry moves the selected message, "zweite", leaving "erste" in the inbox.
    ASSERT_TRUE(driver::ChooseMenu(main, deleted));

    EXPECT_EQ("Nach \"Gel\xF6schte Objekte\" verschoben",
              driver::Text(main, mailclient::kStatusBarId));
    auto inbox = Inbox();
    ASSERT_EQ(1u, inbox.size());
    EXPECT_EQ("erste", inbox[0].subject);
    mailclient::Bytes trash;
    // The move is confirmed in the store itself, not only in the window.
    ASSERT_EQ(S_OK, mailclient::FindFolder(client->Store(), "Gel\xF6schte Objekte", &trash));
    std::vector<mailclient::MessageListing> moved;
    ASSERT_EQ(S_OK, mailclient::ListMessages(client->Store(), trash, &moved));
    ASSERT_EQ(1u, moved.size());
    EXPECT_EQ("zweite", moved[0].subject);
    EXPECT_TRUE(Shows(mailclient::kFolderListId, {"Posteingang\t1", "Gel\xF6schte Objekte\t1"}))
        << Joined(Items(mailclient::kFolderListId));

    // Choosing that folder lists its message; with none chosen, nothing moves.
    ASSERT_TRUE(driver::Select(driver::Control(main, mailclient::kFolderListId), 3));
    auto listed = Items(mailclient::kMessageListId);
    ASSERT_EQ(1u, listed.size());
    EXPECT_NE(std::string::npos, listed[0].find("\tzweite")) << listed[0];
    // The id three below the target's entry is another move entry. Because the newly listed folder
    // has no selected message, the status bar reports that none is chosen and the inbox keeps one
    // message.
    ASSERT_TRUE(driver::ChooseMenu(main, deleted - 3));
    EXPECT_EQ("Keine Nachricht ausgew\xE4hlt", driver::Text(main, mailclient::kStatusBarId));
    EXPECT_EQ(1u, Inbox().size());
}

TEST_F(WindowTest, TheFolderCountsEndInOneColumnOnTheScreen) {
    StartClient();
    ASSERT_EQ(S_OK, client->Deliver({SimpleMail("a"), SimpleMail("b")}));
    ASSERT_TRUE(Shows(mailclient::kFolderListId, {"Posteingang\t2"}));
    HWND list = driver::Control(client->MainWindow(), mailclient::kFolderListId);
    // LB_GETITEMHEIGHT gives the row height in pixels, which is used to split the picture into
    // rows.
    int h = static_cast<int>(SendMessageA(list, LB_GETITEMHEIGHT, 0, 0));
    ASSERT_GT(h, 0);
    driver::Picture shot = driver::PaintPicture(list);
    ASSERT_GT(shot.width, 0);
    // The rightmost drawn pixel of each line not selected: the end of its count.
    std::vector<int> ends;
    // Rows 1 to 3 are checked and row 0, the selected inbox, is skipped, because its highlight is
    // drawn differently.
    for (int row = 1; row < 4; ++row) {
        int end = -1;
        // The first and last pixel line of each row are left out. For example, with h = 16, row 1
        // scans y from 17 to 30.
        for (int y = row * h + 1; y < (row + 1) * h - 1; ++y) {
            // The pixel four in from the right edge is taken as the row's background colour. The
            // scan moves left from there and stops at the first pixel that differs. It never goes
            // left of the end already found, so end becomes the rightmost drawn pixel over all
            // lines of the row.
            COLORREF face = shot.At(shot.width - 4, y);
            for (int x = shot.width - 4; x > end; --x)
                if (shot.At(x, y) != face) {
                    end = x;
                    break;
                }
        }
        ends.push_back(end);
    }
    // "Postausgang", "Gesendete Objekte", "Gelöschte Objekte", each with 0.
    EXPECT_GT(ends[0], shot.width / 2);
    EXPECT_EQ(ends[0], ends[1]);
    EXPECT_EQ(ends[0], ends[2]);
}

// The window is sized and maximized as a user does it, and the lists
// follow; restored, it is as it was.
TEST_F(WindowTest, TheListsFillTheWindowMaximizedAndRestored) {
    StartClient();
    HWND main = client->MainWindow();
    HWND messages = driver::Control(main, mailclient::kMessageListId);
    // The normal rectangle is kept so that the restored window can be compared with it.
    RECT normal;
    GetWindowRect(main, &normal);
    HWND status = driver::Control(main, mailclient::kStatusBarId);
    // The message list reaches the right edge, the status bar the bottom.
    auto fills = [&] {
        RECT c, m, b;
        GetClientRect(main, &c);
        GetWindowRect(messages, &m);
        GetWindowRect(status, &b);
        // Child rectangles from GetWindowRect are in screen coordinates, so the main window's
        // client corner is converted to match.
        POINT corner{c.right, c.bottom};
        ClientToScreen(main, &corner);
        // The status bar must also start exactly where the message list ends, with no gap or
        // overlap.
        return m.right == corner.x && b.bottom == corner.y && m.bottom == b.top;
    };
    // Going through the system menu maximizes the window the way a user's command would, rather
    // than through a direct size change.
    ASSERT_TRUE(driver::ChooseSystemMenu(main, SC_MAXIMIZE));
    RECT r;
    GetWindowRect(main, &r);
    EXPECT_TRUE(IsZoomed(main));
    EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), r.right - r.left);
    EXPECT_EQ(GetSystemMetrics(SM_CYSCREEN), r.bottom - r.top);
    EXPECT_TRUE(fills());
    ASSERT_TRUE(driver::ChooseSystemMenu(main, SC_RESTORE));
    GetWindowRect(main, &r);
    EXPECT_FALSE(IsZoomed(main));
    EXPECT_TRUE(EqualRect(&normal, &r));
    EXPECT_TRUE(fills());
}

// Double-click and Enter open the message chosen in the list in a window of
// the client; Enter elsewhere opens nothing.
TEST_F(WindowTest, AMessageOpensForReadingByDoubleClickOrEnterAndClosesByEsc) {
    StartClient();
    ASSERT_EQ(S_OK, client->Deliver({SimpleMail("erste"), SimpleMail("zweite")}));
    HWND main = client->MainWindow();
    HWND folders = driver::Control(main, mailclient::kFolderListId);
    HWND messages = driver::Control(main, mailclient::kMessageListId);
    ASSERT_TRUE(driver::RunUntil([&] { return Items(mailclient::kMessageListId).size() == 2; }));
    // This returns null until a visible message window with the caption "subject - Nachricht"
    // exists.
    auto opened = [](const std::string& subject) {
        driver::Query q;
        q.className = mailclient::kMessageWindowClass;
        q.caption = subject + " - Nachricht";
        q.visibleOnly = true;
        return driver::Find(q);
    };
    // Opened one way, closed by its close box or by Esc.
    struct Way {
        const char* name;
        std::function<bool()> act;
        std::function<bool(HWND)> close;
    } ways[] = {
        {"double-click", [&] { return driver::DoubleClick(messages, 1); },
         [](HWND w) { return driver::Close(w); }},
        {"Enter", [&] { return driver::Select(messages, 1) && driver::PressKey(messages, VK_RETURN); },
         [](HWND w) {
             return driver::PressKey(driver::Control(w, mailclient::kMessageTextId), VK_ESCAPE);
         }},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        ASSERT_TRUE(way.act());
        HWND shown = nullptr;
        EXPECT_TRUE(driver::RunUntil([&] { return (shown = opened("zweite")) != nullptr; }));
        // Without a window the remaining steps would act on null, so this way is skipped after the
        // failure is recorded.
        if (!shown) continue;
        EXPECT_NE(std::string::npos,
                  driver::Text(shown, mailclient::kMessageTextId).find("Subject: zweite"));
        // Its text fills it at any size.
        ASSERT_TRUE(driver::Post(shown, [&] { MoveWindow(shown, 10, 10, 800, 500, TRUE); }));
        RECT c, text;
        GetClientRect(shown, &c);
        GetClientRect(driver::Control(shown, mailclient::kMessageTextId), &text);
        EXPECT_TRUE(EqualRect(&c, &text));
        ASSERT_TRUE(way.close(shown));
        // Waiting for the close keeps the next way from finding this same window.
        ASSERT_TRUE(driver::RunUntil([&] { return !opened("zweite"); }));
    }
    // The client must handle the Enter on the folder list before the check, so WaitIdle waits for
    // the main window to be idle.
    ASSERT_TRUE(driver::PressKey(folders, VK_RETURN));
    ASSERT_TRUE(driver::WaitIdle(main));
    EXPECT_FALSE(opened("zweite"));
    EXPECT_FALSE(opened("erste"));
}

// Tab goes from one list to the other and back; the title names the folder
// whose messages are listed.
TEST_F(WindowTest, TabMovesBetweenTheListsAndTheTitleNamesTheFolderShown) {
    StartClient();
    HWND main = client->MainWindow();
    HWND folders = driver::Control(main, mailclient::kFolderListId);
    HWND messages = driver::Control(main, mailclient::kMessageListId);
    // GetFocus reports the focus of the calling thread's queue, so it is read inside a call posted
    // to the main window.
    auto focus = [&] {
        HWND f = nullptr;
        EXPECT_TRUE(driver::Post(main, [&] { f = GetFocus(); }));
        return f;
    };
    ASSERT_TRUE(driver::PressKey(folders, VK_TAB));
    EXPECT_EQ(messages, focus());
    ASSERT_TRUE(driver::PressKey(messages, VK_TAB));
    EXPECT_EQ(folders, focus());

    auto title = [&] { return driver::Describe(main).text; };
    EXPECT_EQ("Posteingang - Mail Client", title());
    // Index 3 is the fourth folder row, and the title follows the selection.
    ASSERT_TRUE(driver::Select(folders, 3));
    EXPECT_EQ("Gel\xF6schte Objekte - Mail Client", title());
    // A folder below another is named by its own name.
    LPSPropValue root = nullptr;
    ASSERT_EQ(S_OK, HrGetOneProp(client->Store(), PR_IPM_SUBTREE_ENTRYID, &root));
    IMAPIFolder* inbox = Open(client->InboxId());
    MAPIFreeBuffer(root);
    IMAPIFolder* spam = nullptr;
    // The new folder is created below the inbox, so the list shows it by its path
    // "Posteingang/Spam" while the title uses only "Spam".
    ASSERT_EQ(S_OK, inbox->CreateFolder(FOLDER_GENERIC, const_cast<char*>("Spam"), nullptr, nullptr,
                                        0, &spam));
    spam->Release();
    inbox->Release();
    ASSERT_TRUE(Shows(mailclient::kFolderListId, {"Posteingang/Spam\t0"}));
    int at = clienttest::IndexOf(Items(mailclient::kFolderListId), "Posteingang/Spam\t0");
    ASSERT_TRUE(driver::Select(folders, at));
    EXPECT_EQ("Spam - Mail Client", title());
}

// A list whose last row is cut off draws that row only down to its border.
TEST_F(WindowTest, ThePartlyShownLastRowStaysInsideTheListsBorder) {
    StartClient();
    std::vector<std::string> mails;
    // Forty messages overflow the list, so its last visible row can be cut off.
    for (int i = 0; i < 40; ++i) mails.push_back(SimpleMail("Nachricht " + std::to_string(i)));
    ASSERT_EQ(S_OK, client->Deliver(mails));
    HWND main = client->MainWindow();
    HWND messages = driver::Control(main, mailclient::kMessageListId);
    ASSERT_TRUE(driver::RunUntil([&] { return Items(mailclient::kMessageListId).size() == 40; }));
    int h = static_cast<int>(SendMessageA(messages, LB_GETITEMHEIGHT, 0, 0));
    // With h > 2, each of the partial sizes h/2, 1 and h - 1 is at least 1, so a row is always
    // partly shown.
    ASSERT_GT(h, 2);
    // Whole rows and a part of one more (the list shows its first rows).
    for (int partial : {h / 2, 1, h - 1}) {
        SCOPED_TRACE(partial);
        RECT c, w;
        GetClientRect(messages, &c);
        GetWindowRect(main, &w);
        // c.bottom - 4 is taken as the height available to rows, and its remainder by h is the
        // visible part of the last row. For example, with h = 16 and c.bottom = 300: 296 % 16 = 8,
        // so for partial = 1 the window shrinks by 7 and 289 % 16 = 1.
        int grow = partial - (c.bottom - 4) % h;
        ASSERT_TRUE(driver::Post(main, [&] {
            MoveWindow(main, w.left, w.top, w.right - w.left, w.bottom - w.top + grow, TRUE);
        }));
        GetClientRect(messages, &c);
        // This confirms that the list's height changed by exactly grow.
        ASSERT_EQ(partial, (c.bottom - 4) % h);
        auto ops = driver::Paint(messages);
        // Drawing after the list's Edge operation belongs to the rows. None of it may reach below
        // c.bottom - 2.
        auto edge = std::find_if(ops.begin(), ops.end(), [&](const winlayer::gdi::DrawOp& op) {
            return op.hwnd == messages && op.kind == winlayer::gdi::DrawOp::Edge;
        });
        ASSERT_NE(ops.end(), edge);
        for (auto op = edge + 1; op != ops.end(); ++op)
            if (op->hwnd == messages)
                EXPECT_LE(op->rect.bottom, c.bottom - 2)
                    << winlayer::gdi::KindName(op->kind) << " " << op->text;
    }
}

}  // namespace

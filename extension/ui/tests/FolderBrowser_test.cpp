// The folder browser over a real profile with two stores: it runs modally
// on a thread of its own, as under the main window, and the test expands,
// checks and confirms as a user would.
#include <mapiutil.h>

#include <functional>
#include <thread>

#include "CoreFixture.h"
#include "DlgBrowseFolder.h"
#include "DlgMain.h"
#include "res/folders_resource.h"
#include "res/main_resource.h"
#include "winlayer/driver.h"
#include "winlayer/resources.h"

namespace {

namespace drv = winlayer::driver;

// The default store's name as the fixture gives it.
const char kPersonal[] = "Persönliche Ordner";

// Turns entry identifiers into byte strings for comparison; a null lpb gives an empty string.
std::string IdText(const CBinary& id) {
    return std::string(reinterpret_cast<const char*>(id.lpb), id.lpb ? id.cb : 0);
}

// A PT_MV_BINARY value in MAPI memory, as the callers build it.
SPropValue* IdList(const std::vector<CBinary>& ids) {
    // Every part hangs off v through MAPIAllocateMore, so a single MAPIFreeBuffer on v frees the
    // whole value, as the fixture does.
    SPropValue* v = nullptr;
    EXPECT_EQ(MAPIAllocateBuffer(sizeof(SPropValue), reinterpret_cast<void**>(&v)), S_OK);
    memset(v, 0, sizeof *v);
    v->ulPropTag = PROP_TAG(PT_MV_BINARY, 0);
    // The array has room for one SBinary more than ids; cValues counts only the entries filled
    // below.
    MAPIAllocateMore(static_cast<ULONG>(sizeof(SBinary) * (ids.size() + 1)), v,
                     reinterpret_cast<void**>(&v->Value.MVbin.lpbin));
    for (const CBinary& id : ids) {
        SBinary& e = v->Value.MVbin.lpbin[v->Value.MVbin.cValues++];
        e.cb = id.cb;
        MAPIAllocateMore(id.cb, v, reinterpret_cast<void**>(&e.lpb));
        memcpy(e.lpb, id.lpb, id.cb);
    }
    return v;
}

// Returns the binary values as strings in their stored order. Null gives none, and any other
// property type fails the test.
std::vector<std::string> IdsOf(const SPropValue* v) {
    std::vector<std::string> out;
    if (!v) return out;
    EXPECT_EQ(PROP_TYPE(v->ulPropTag), static_cast<ULONG>(PT_MV_BINARY));
    for (ULONG i = 0; i < v->Value.MVbin.cValues; ++i)
        out.emplace_back(reinterpret_cast<const char*>(v->Value.MVbin.lpbin[i].lpb), v->Value.MVbin.lpbin[i].cb);
    return out;
}

class FolderBrowserTest : public CoreTest {
public:
    void SetUp() override {
        CoreTest::SetUp();
        // The language is set before any dialog is created.
        winlayer::SetUILanguage(1031);
        drv::Activate();
        // Folders of the default store: Projekte with 2026 below it.
        IMAPIFolderPtr root = store._getIPMRoot();
        // OPEN_IF_EXISTS lets creation succeed when a folder of that name is already there.
        projects.Attach(root.CreateFolder(FOLDER_GENERIC, "Projekte", "", OPEN_IF_EXISTS));
        year.Attach(projects.CreateFolder(FOLDER_GENERIC, "2026", "", OPEN_IF_EXISTS));
        outbox = IMAPIFolderPtr(root.FindSubfolder("Outbox"));
        // A second store in the profile.
        winlayer::mapi::StoreLayout archive;
        archive.displayName = "Archiv";
        // A second store in the profile, so the browser lists two roots.
        ASSERT_EQ(winlayer::mapi::AddStore("Test", archive, false), S_OK);
    }
    void TearDown() override {
        // Escape closes whichever dialog is still open, the browser first, so the thread ends and
        // can be joined.
        if (ui.joinable()) {
            if (HWND w = drv::FindDialog(IDD_BROWSEFOLDER)) drv::PressKey(w, VK_ESCAPE);
            if (HWND w = drv::FindDialog(IDD_MAIN)) drv::PressKey(w, VK_ESCAPE);
            ui.join();
        }
        // The selection is freed with MAPIFreeBuffer, whether the test or the dialog built it.
        if (selection) MAPIFreeBuffer(selection);
        selection = nullptr;
        // Folder references are dropped before the base teardown runs.
        projects = IMAPIFolderPtr();
        year = IMAPIFolderPtr();
        outbox = IMAPIFolderPtr();
        drv::Deactivate();
        CoreTest::TearDown();
    }

    // Opens the browser on its own thread with selection as the folders
    // chosen before; the tree control.
    HWND Open(bool multi = true) {
        // The dialog lives on this thread. Its results are copied into fixture fields before it is
        // destroyed at the end of the lambda. It gets the address of selection, so it can replace
        // the value.
        ui = std::thread([this, multi] {
            CDlgBrowseFolder dialog;
            dialog.SetSession(session);
            dialog.selection = &selection;
            dialog.multiSelect = multi;
            result = dialog.DoModal();
            names = static_cast<const char*>(dialog.chosenNames);
            if (dialog.resultFolder) chosenOne = dialog.resultFolder.GetBinaryProp(PR_ENTRYID);
        });
        HWND w = drv::WaitForDialog(IDD_BROWSEFOLDER);
        EXPECT_TRUE(w);
        // The tree control of the browser once its window has appeared, or null.
        return w ? drv::Control(w, IDC_BROWSEFOLDER_TREE) : nullptr;
    }
    // Ends the dialog with the button and waits for its thread.
    void End(int button) {
        ASSERT_TRUE(drv::Click(drv::FindDialog(IDD_BROWSEFOLDER), button));
        ui.join();
    }
    // The item under the labels, from a root item down.
    static drv::TreeItem Item(HWND tree, const std::vector<std::string>& path) {
        HTREEITEM parent = nullptr;
        drv::TreeItem found;
        for (const std::string& label : path) {
            found = {};
            for (const auto& i : drv::TreeItems(tree))
                if (i.parent == parent && i.text == label) found = i;
            if (!found.item) return found;
            parent = found.item;
        }
        return found;
    }
    static std::vector<std::string> Children(HWND tree, const drv::TreeItem& of) {
        std::vector<std::string> out;
        for (const auto& i : drv::TreeItems(tree))
            if (i.parent == of.item) out.push_back(i.text + (i.hasButton ? "+" : ""));
        return out;
    }
    // Returns the entry identifier of the IPM root of the store with that display name, found
    // through the session's store table. It is empty when no store has the name.
    std::string IpmId(const char* storeName) {
        IMAPISessionPtr wrap(session);
        session->AddRef();
        CRowSet rows(QueryAllRows(wrap.GetMsgStoresTable(), 2, PR_ENTRYID, PR_DISPLAY_NAME));
        for (ULONG r = 0; r < rows.Count(); ++r) {
            if (rows.GetProp(r, 1).GetString() != storeName) continue;
            IMsgStorePtr s(wrap.OpenStore(rows.GetProp(r, 0).value->Value.bin));
            return IdText(s._getIPMRoot().GetBinaryProp(PR_ENTRYID));
        }
        return {};
    }
    std::string Id(IMAPIFolderPtr& folder) { return IdText(folder.GetBinaryProp(PR_ENTRYID)); }

    IMAPIFolderPtr projects, year, outbox;
    SPropValue* selection = nullptr;
    std::thread ui;
    INT_PTR result = 0;
    std::string names;
    CBinary chosenOne;
};

TEST_F(FolderBrowserTest, ShowsEveryStoreAndFillsEachBranchOnceWhenExpanded) {
    HWND tree = Open();
    // At first only the two stores show, each with an expand button and an unchecked box.
    auto items = drv::TreeItems(tree);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].text, kPersonal);
    EXPECT_EQ(items[1].text, "Archiv");
    for (const auto& i : items) {
        EXPECT_TRUE(i.hasButton);
        EXPECT_EQ(i.stateImage, 1);  // check boxes, nothing chosen
    }
    drv::TreeItem personal = Item(tree, {kPersonal});
    ASSERT_TRUE(drv::ExpandTreeItem(tree, personal.item));
    // Expanding fills the branch. Projekte has a button because 2026 lies below it.
    EXPECT_EQ(Children(tree, personal),
              (std::vector<std::string>{"Posteingang", "Outbox", "Sent Items", "Deleted Items", "Projekte+"}));
    ASSERT_TRUE(drv::ExpandTreeItem(tree, Item(tree, {kPersonal, "Projekte"}).item));
    EXPECT_EQ(Children(tree, Item(tree, {kPersonal, "Projekte"})), std::vector<std::string>{"2026"});
    // Collapsing and expanding again adds nothing.
    size_t count = drv::TreeItems(tree).size();
    ASSERT_TRUE(drv::ExpandTreeItem(tree, personal.item));
    ASSERT_TRUE(drv::ExpandTreeItem(tree, personal.item));
    EXPECT_EQ(drv::TreeItems(tree).size(), count);

    // Cancel leaves the caller's value as it was, checks or not.
    ASSERT_TRUE(drv::ClickTreeItem(tree, Item(tree, {"Archiv"}).item, true));
    End(IDCANCEL);
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_EQ(selection, nullptr);
}

TEST_F(FolderBrowserTest, FoldersChosenBeforeShowCheckedAndStayChosenInBranchesNeverOpened) {
    // Outbox will be visible. 2026 sits under Projekte, which is never expanded.
    selection = IdList({outbox.GetBinaryProp(PR_ENTRYID), year.GetBinaryProp(PR_ENTRYID)});
    SPropValue* former = selection;
    HWND tree = Open();
    ASSERT_TRUE(drv::ExpandTreeItem(tree, Item(tree, {kPersonal}).item));
    EXPECT_EQ(Item(tree, {kPersonal, "Outbox"}).stateImage, 2);
    EXPECT_EQ(Item(tree, {kPersonal, "Posteingang"}).stateImage, 1);
    // Projekte stays closed: 2026 is never shown, and still chosen on OK.
    End(IDOK);
    EXPECT_EQ(result, IDOK);
    // On OK the dialog puts a new value in selection and frees the former one.
    EXPECT_NE(selection, former);  // the former value was freed
    EXPECT_EQ(IdsOf(selection), (std::vector<std::string>{Id(outbox), Id(year)}));
    // names lists the chosen folders' display names in the same order as the identifiers.
    EXPECT_EQ(names, "Outbox, 2026");
}

// In "a folder and its parent", Projekte is checked before 2026, yet 2026 comes first: children
// before parents.
TEST_F(FolderBrowserTest, WhatIsCheckedComesChildrenFirstAndAStoreGivesItsSubtree) {
    struct Case {
        const char* name;
        std::vector<std::vector<std::string>> checks;
        std::function<std::vector<std::string>(FolderBrowserTest&)> expected;
    } cases[] = {
        {"nothing", {}, [](FolderBrowserTest&) { return std::vector<std::string>{}; }},
        {"a store", {{"Archiv"}}, [](FolderBrowserTest& t) { return std::vector<std::string>{t.IpmId("Archiv")}; }},
        {"a folder and its parent",
         {{kPersonal, "Projekte"}, {kPersonal, "Projekte", "2026"}},
         [](FolderBrowserTest& t) { return std::vector<std::string>{t.Id(t.year), t.Id(t.projects)}; }},
    };
    // Each case opens a fresh browser with Outbox chosen before, then unchecks Outbox before the
    // case's own checks.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One folder was chosen before and is unchecked now.
        if (selection) MAPIFreeBuffer(selection);
        selection = IdList({outbox.GetBinaryProp(PR_ENTRYID)});
        HWND tree = Open();
        ASSERT_TRUE(drv::ExpandTreeItem(tree, Item(tree, {kPersonal}).item));
        ASSERT_TRUE(drv::ExpandTreeItem(tree, Item(tree, {kPersonal, "Projekte"}).item));
        ASSERT_TRUE(drv::ClickTreeItem(tree, Item(tree, {kPersonal, "Outbox"}).item, true));
        for (const auto& path : c.checks) ASSERT_TRUE(drv::ClickTreeItem(tree, Item(tree, path).item, true));
        End(IDOK);
        EXPECT_EQ(result, IDOK);
        EXPECT_EQ(IdsOf(selection), c.expected(*this));
        // With nothing checked, OK leaves no value at all rather than an empty list.
        if (c.checks.empty()) EXPECT_EQ(selection, nullptr);
    }
}

TEST_F(FolderBrowserTest, AStoreThatCannotBeOpenedStaysWithoutItsFolders) {
    // The session's OpenEntry fails while the browser opens, so the default store is listed
    // without data. The failure is cleared once the dialog is up.
    winlayer::mapi::InjectFailure("IMAPISession::OpenEntry", MAPI_E_NO_ACCESS, 0, 1);
    HWND tree = Open();
    winlayer::mapi::ClearFailures();
    drv::TreeItem personal = Item(tree, {kPersonal});
    // param 0: the store's item carries no data.
    EXPECT_EQ(personal.param, 0);
    ASSERT_TRUE(drv::ExpandTreeItem(tree, personal.item));
    EXPECT_TRUE(Children(tree, personal).empty());
    ASSERT_TRUE(drv::ExpandTreeItem(tree, Item(tree, {"Archiv"}).item));
    EXPECT_FALSE(Children(tree, Item(tree, {"Archiv"})).empty());
    // Checking the store without data and confirming chooses nothing.
    ASSERT_TRUE(drv::ClickTreeItem(tree, personal.item, true));
    End(IDOK);
    // The store without data cannot be chosen.
    EXPECT_EQ(selection, nullptr);
}

TEST_F(FolderBrowserTest, AFailureWhileConfirmingKeepsTheFormerChoice) {
    selection = IdList({outbox.GetBinaryProp(PR_ENTRYID)});
    SPropValue* former = selection;
    HWND tree = Open();
    ASSERT_TRUE(drv::ExpandTreeItem(tree, Item(tree, {kPersonal}).item));
    ASSERT_TRUE(drv::ClickTreeItem(tree, Item(tree, {kPersonal, "Projekte"}).item, true));
    // Reading PR_ENTRYID fails while OK gathers the choice. The dialog then ends with IDCANCEL,
    // and the former value stays, both pointer and content.
    winlayer::mapi::InjectFailure("IMAPIProp::GetProps", MAPI_E_NO_ACCESS, PR_ENTRYID);
    End(IDOK);
    winlayer::mapi::ClearFailures();
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_EQ(selection, former);
    EXPECT_EQ(IdsOf(selection), std::vector<std::string>{Id(outbox)});
}

TEST_F(FolderBrowserTest, WithoutCheckBoxesTheSelectedFolderIsTheResult) {
    // With multiSelect false there are no check boxes (state image 0). The folder selected by a
    // click becomes resultFolder, and selection stays untouched.
    HWND tree = Open(false);
    EXPECT_EQ(drv::TreeItems(tree)[0].stateImage, 0);
    ASSERT_TRUE(drv::ExpandTreeItem(tree, Item(tree, {kPersonal}).item));
    ASSERT_TRUE(drv::ClickTreeItem(tree, Item(tree, {kPersonal, "Projekte"}).item));
    End(IDOK);
    EXPECT_EQ(result, IDOK);
    EXPECT_EQ(IdText(chosenOne), Id(projects));
    EXPECT_EQ(selection, nullptr);
}

// The browser opened from the main window's sort-folders button writes the core's sort folders.
TEST_F(FolderBrowserTest, TheMainWindowsSortFolderButtonChoosesTheSortFolders) {
    CFilterCore& c = StartCore();
    ui = std::thread([this, &c] {
        CDlgMain window(&c, nullptr);
        result = window.DoModal();
    });
    HWND main = drv::WaitForDialog(IDD_MAIN);
    ASSERT_TRUE(main);
    // Opens the browser and checks the item's state image before clicking it. It then confirms and
    // waits until the browser has closed, so the core is read only after the dialog has finished.
    auto choose = [&](const std::vector<std::string>& path, int expectedState) {
        ASSERT_TRUE(drv::Click(main, IDC_BUTTON_SORTFOLDERS));
        HWND w = drv::WaitForDialog(IDD_BROWSEFOLDER);
        ASSERT_TRUE(w);
        HWND tree = drv::Control(w, IDC_BROWSEFOLDER_TREE);
        ASSERT_TRUE(drv::ExpandTreeItem(tree, Item(tree, {path[0]}).item));
        EXPECT_EQ(Item(tree, path).stateImage, expectedState);
        ASSERT_TRUE(drv::ClickTreeItem(tree, Item(tree, path).item, true));
        ASSERT_TRUE(drv::Click(w, IDOK));
        ASSERT_TRUE(drv::RunUntil([] { return !drv::FindDialog(IDD_BROWSEFOLDER); }));
    };
    // Projekte shows unchecked (1) and becomes the only sort folder on OK.
    choose({kPersonal, "Projekte"}, 1);
    auto folders = c.sortFolders.GetFolders();
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(Id(folders[0]), Id(projects));
    // Unchecking the one sort folder and confirming leaves none.
    choose({kPersonal, "Projekte"}, 2);
    EXPECT_TRUE(c.sortFolders.GetFolders().empty());
    // No message box was raised along the way.
    EXPECT_TRUE(winlayer::MessageBoxes().empty());
    ASSERT_TRUE(drv::PressKey(main, VK_ESCAPE));
    ui.join();
}

}  // namespace

/*
 * Tests a message table built over five inbox messages: row selection by restriction, one- and
 * two-key sorts, cursor moves and bookmarks, column sets with missing or computed properties, a
 * folder hierarchy table, and rows deleted after the table was opened. TableTest's SetUp adds the
 * messages and opens the contents table that each TableTest case then restricts, sorts,
 * repositions or re-columns before reading rows back, mostly through Subjects or HrQueryAllRows.
 * The hierarchy case runs on StoreTest directly and builds its own folders under the inbox. Every
 * row set a case fetches is handed back with FreeProws once its values have been read.
 */
#include "fixture.h"

using namespace mapitest;

namespace {

class TableTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        // Insertion order (delta, Alpha, charlie, bravo, alpha two) is the unsorted row order the
        // cases expect. Mixed case and repeated importances give case folding, substring matching
        // and sort ties something to tell apart.
        const char* subjects[] = {"delta", "Alpha", "charlie", "bravo", "alpha two"};
        LONG importance[] = {2, 0, 1, 2, 1};
        for (int i = 0; i < 5; ++i) AddMessage(inbox, subjects[i], importance[i]);
        // If this assertion fails, SetUp stops and table stays null, which TearDown allows for.
        ASSERT_EQ(inbox->GetContentsTable(0, &table), S_OK);
    }
    void TearDown() override {
        if (table) table->Release();
        StoreTest::TearDown();
    }
    LPMAPITABLE table = nullptr;
};

// The value points at s and does not copy it, so s must outlive every use of the value.
SPropValue Str(ULONG tag, const char* s) {
    SPropValue v{};
    v.ulPropTag = tag;
    v.Value.lpszA = const_cast<char*>(s);
    return v;
}
SPropValue Long(ULONG tag, LONG l) {
    SPropValue v{};
    v.ulPropTag = tag;
    v.Value.l = l;
    return v;
}
// The restriction keeps v by pointer and takes its tag from v, so the SPropValue must live as long
// as the restriction is used.
SRestriction Prop(ULONG relop, SPropValue* v) {
    SRestriction r{};
    r.rt = RES_PROPERTY;
    r.res.resProperty = {relop, v->ulPropTag, v};
    return r;
}

TEST_F(TableTest, RestrictionsSelectRows) {
    // The "equal ignores case" case expects RELOP_EQ with "ALPHA" to match "Alpha" but not "alpha
    // two", so equality is whole-string and case-blind.
    SPropValue alpha = Str(PR_SUBJECT, "ALPHA"), two = Long(PR_IMPORTANCE, 2),
               one = Long(PR_IMPORTANCE, 1), sub = Str(PR_SUBJECT, "ALPHA");
    SRestriction eq = Prop(RELOP_EQ, &alpha), isTwo = Prop(RELOP_EQ, &two),
                 geOne = Prop(RELOP_GE, &one);
    SRestriction content{};
    content.rt = RES_CONTENT;
    content.res.resContent = {FL_SUBSTRING | FL_IGNORECASE, PR_SUBJECT, &sub};
    // Copying content and setting FL_PREFIX alone drops FL_IGNORECASE, so "ALPHA" is a prefix of
    // no subject and no row is expected.
    SRestriction caseSensitive = content;
    caseSensitive.res.resContent.ulFuzzyLevel = FL_PREFIX;
    // Subject equals "ALPHA" or importance is 2: delta (2), Alpha (match), bravo (2), listed in
    // table order.
    SRestriction either[2] = {eq, isTwo};
    SRestriction orR{};
    orR.rt = RES_OR;
    orR.res.resOr = {2, either};
    // Subject contains "alpha" ignoring case (Alpha, alpha two) and importance is at least 1;
    // Alpha has 0, so only alpha two remains.
    SRestriction both[2] = {content, geOne};
    SRestriction andR{};
    andR.rt = RES_AND;
    andR.res.resAnd = {2, both};
    // Rows with importance below 1: only Alpha (0).
    SRestriction notR{};
    notR.rt = RES_NOT;
    notR.res.resNot = {0, &geOne};
    // No row is expected, so the messages SetUp adds carry no PR_BODY.
    SRestriction exist{};
    exist.rt = RES_EXIST;
    exist.res.resExist = {0, PR_BODY, 0};
    SRestriction hasSubject = exist;
    hasSubject.res.resExist.ulPropTag = PR_SUBJECT;

    struct Case {
        const char* name;
        SRestriction* r;
        std::vector<std::string> want;
    } cases[] = {
        {"equal ignores case", &eq, {"Alpha"}},
        {"or", &orR, {"delta", "Alpha", "bravo"}},
        {"substring and", &andR, {"alpha two"}},
        {"not", &notR, {"Alpha"}},
        {"prefix is case-sensitive", &caseSensitive, {}},
        {"exist missing", &exist, {}},
        {"exist present", &hasSubject, {"delta", "Alpha", "charlie", "bravo", "alpha two"}},
    };
    for (auto& c : cases) {
        // Each Restrict replaces the previous one rather than narrowing it; "exist present"
        // returning all five rows after the empty cases depends on that.
        ASSERT_EQ(table->Restrict(c.r, 0), S_OK) << c.name;
        // Seeded with 99 so a call that leaves count unwritten fails the size check.
        ULONG count = 99;
        ASSERT_EQ(table->GetRowCount(0, &count), S_OK);
        EXPECT_EQ(count, c.want.size()) << c.name;
        EXPECT_EQ(Subjects(table), c.want) << c.name;
    }
    // A null restriction removes the filter and all five rows come back.
    ASSERT_EQ(table->Restrict(nullptr, 0), S_OK);
    EXPECT_EQ(Subjects(table).size(), 5u);
}

TEST_F(TableTest, SortByOneAndTwoKeys) {
    SizedSSortOrderSet(1, bySubject) = {1, 0, 0, {{PR_SUBJECT, TABLE_SORT_ASCEND}}};
    ASSERT_EQ(table->SortTable(reinterpret_cast<LPSSortOrderSet>(&bySubject), 0), S_OK);
    EXPECT_EQ(Subjects(table),
              (std::vector<std::string>{"Alpha", "alpha two", "bravo", "charlie", "delta"}));
    // Importance descending groups delta and bravo (2), charlie and alpha two (1), then Alpha (0);
    // subject ascending orders each group, putting bravo before delta and alpha two before
    // charlie.
    SizedSSortOrderSet(2, byImportance) = {
        2, 0, 0, {{PR_IMPORTANCE, TABLE_SORT_DESCEND}, {PR_SUBJECT, TABLE_SORT_ASCEND}}};
    ASSERT_EQ(table->SortTable(reinterpret_cast<LPSSortOrderSet>(&byImportance), 0), S_OK);
    EXPECT_EQ(Subjects(table),
              (std::vector<std::string>{"bravo", "delta", "alpha two", "charlie", "Alpha"}));
}

TEST_F(TableTest, CursorFindRowSeekRowAndSetColumnsKeepingPosition) {
    SPropValue charlie = Str(PR_SUBJECT, "charlie");
    SRestriction r = Prop(RELOP_EQ, &charlie);
    // A match moves the cursor to charlie, table row 2.
    ASSERT_EQ(table->FindRow(&r, BOOKMARK_BEGINNING, 0), S_OK);
    SizedSPropTagArray(1, cols) = {1, {PR_IMPORTANCE}};
    // The QueryRows below still starts at charlie, so changing the column set leaves the cursor
    // where FindRow put it.
    ASSERT_EQ(table->SetColumns(reinterpret_cast<LPSPropTagArray>(&cols), TBL_BATCH), S_OK);
    LPSRowSet rows = nullptr;
    ASSERT_EQ(table->QueryRows(1, 0, &rows), S_OK);
    ASSERT_EQ(rows->cRows, 1u);
    // Only PR_IMPORTANCE is in the column set, so lpProps[0] is charlie's importance.
    EXPECT_EQ(rows->aRow[0].lpProps[0].Value.l, 1);  // charlie's importance
    FreeProws(rows);
    SPropValue none = Str(PR_SUBJECT, "zulu");
    SRestriction missing = Prop(RELOP_EQ, &none);
    EXPECT_EQ(table->FindRow(&missing, BOOKMARK_BEGINNING, 0), MAPI_E_NOT_FOUND);

    LONG sought = 0;
    // With five rows, two back from the end is row 3; sought reports the signed count moved, -2.
    ASSERT_EQ(table->SeekRow(BOOKMARK_END, -2, &sought), S_OK);
    EXPECT_EQ(sought, -2);
    ULONG row, num, den;
    ASSERT_EQ(table->QueryPosition(&row, &num, &den), S_OK);
    EXPECT_EQ(row, 3u);
    // Asking for 10 rows stops at the end, so sought reports the 5 rows actually moved.
    ASSERT_EQ(table->SeekRow(BOOKMARK_BEGINNING, 10, &sought), S_OK);
    EXPECT_EQ(sought, 5);
    // At the end the call still succeeds with an empty set, which must also be freed.
    ASSERT_EQ(table->QueryRows(5, 0, &rows), S_OK);
    EXPECT_EQ(rows->cRows, 0u);
    FreeProws(rows);
    BOOKMARK mark;
    // The bookmark records row 1; after a jump to the end, seeking to it with offset 0 returns to
    // row 1.
    ASSERT_EQ(table->SeekRow(BOOKMARK_BEGINNING, 1, nullptr), S_OK);
    ASSERT_EQ(table->CreateBookmark(&mark), S_OK);
    ASSERT_EQ(table->SeekRow(BOOKMARK_END, 0, nullptr), S_OK);
    ASSERT_EQ(table->SeekRow(mark, 0, nullptr), S_OK);
    ASSERT_EQ(table->QueryPosition(&row, &num, &den), S_OK);
    EXPECT_EQ(row, 1u);
    EXPECT_EQ(table->FreeBookmark(mark), S_OK);
    // Once freed, the same bookmark value is rejected.
    EXPECT_EQ(table->SeekRow(mark, 0, nullptr), MAPI_E_INVALID_BOOKMARK);
}

TEST_F(TableTest, MissingColumnsArePtErrorAndComputedColumnsAreFilled) {
    // PR_ENTRYID is used to open the message, PR_BODY is absent on every row, and PR_MESSAGE_FLAGS
    // is expected to be filled.
    SizedSPropTagArray(3, cols) = {3, {PR_ENTRYID, PR_BODY, PR_MESSAGE_FLAGS}};
    LPSRowSet rows = nullptr;
    ASSERT_EQ(
        HrQueryAllRows(table, reinterpret_cast<LPSPropTagArray>(&cols), nullptr, nullptr, 0, &rows),
        S_OK);
    ASSERT_EQ(rows->cRows, 5u);
    // Row 0 is delta, the first message SetUp added.
    auto* m = Open<IMessage>(ToBytes(rows->aRow[0].lpProps[0].Value.bin));
    EXPECT_EQ(StrProp(m, PR_SUBJECT), "delta");
    m->Release();
    // A missing column keeps its property ID but its type becomes PT_ERROR.
    EXPECT_EQ(rows->aRow[0].lpProps[1].ulPropTag, PROP_TAG(PT_ERROR, PROP_ID(PR_BODY)));
    EXPECT_EQ(rows->aRow[0].lpProps[2].ulPropTag, PR_MESSAGE_FLAGS);
    FreeProws(rows);
    // A row limit of 3 against five rows fails with MAPI_E_TABLE_TOO_BIG; the earlier calls pass 0
    // and get every row.
    EXPECT_EQ(HrQueryAllRows(table, nullptr, nullptr, nullptr, 3, &rows), MAPI_E_TABLE_TOO_BIG);
}

TEST_F(StoreTest, HierarchyTableListsSubfoldersAndDepth) {
    auto* ipm = Open<IMAPIFolder>(BinProp(store, PR_IPM_SUBTREE_ENTRYID));
    LPMAPIFOLDER sub = nullptr, subsub = nullptr;
    ASSERT_EQ(
        inbox->CreateFolder(FOLDER_GENERIC, const_cast<char*>("Sub"), nullptr, nullptr, 0, &sub),
        S_OK);
    ASSERT_EQ(sub->CreateFolder(FOLDER_GENERIC, const_cast<char*>("SubSub"), nullptr, nullptr, 0,
                                &subsub),
              S_OK);
    LPMAPITABLE t = nullptr;
    // Flags 0 list only direct children of the subtree: four rows, with Inbox first and
    // PR_SUBFOLDERS true because Sub now sits under it.
    ASSERT_EQ(ipm->GetHierarchyTable(0, &t), S_OK);
    SizedSPropTagArray(2, cols) = {2, {PR_DISPLAY_NAME, PR_SUBFOLDERS}};
    LPSRowSet rows = nullptr;
    ASSERT_EQ(
        HrQueryAllRows(t, reinterpret_cast<LPSPropTagArray>(&cols), nullptr, nullptr, 0, &rows),
        S_OK);
    ASSERT_EQ(rows->cRows, 4u);
    EXPECT_STREQ(rows->aRow[0].lpProps[0].Value.lpszA, "Inbox");
    EXPECT_EQ(rows->aRow[0].lpProps[1].Value.b, 1);
    EXPECT_EQ(rows->aRow[1].lpProps[1].Value.b, 0);
    FreeProws(rows);
    t->Release();
    // CONVENIENT_DEPTH adds descendants, 4 + Sub + SubSub = 6 rows; Sub comes right after Inbox at
    // row 1, and row 2 is expected to have PR_DEPTH 3.
    ASSERT_EQ(ipm->GetHierarchyTable(CONVENIENT_DEPTH, &t), S_OK);
    SizedSPropTagArray(2, deep) = {2, {PR_DISPLAY_NAME, PR_DEPTH}};
    ASSERT_EQ(
        HrQueryAllRows(t, reinterpret_cast<LPSPropTagArray>(&deep), nullptr, nullptr, 0, &rows),
        S_OK);
    ASSERT_EQ(rows->cRows, 6u);
    EXPECT_STREQ(rows->aRow[1].lpProps[0].Value.lpszA, "Sub");
    EXPECT_EQ(rows->aRow[2].lpProps[1].Value.l, 3);
    FreeProws(rows);
    t->Release();
    subsub->Release();
    sub->Release();
    ipm->Release();
}

}  // namespace

namespace {

TEST_F(TableTest, RowsDeletedAfterTheTableWasMadeAreLeftOut) {
    SizedSPropTagArray(1, cols) = {1, {PR_ENTRYID}};
    LPSRowSet rows = nullptr;
    ASSERT_EQ(
        HrQueryAllRows(table, reinterpret_cast<LPSPropTagArray>(&cols), nullptr, nullptr, 0, &rows),
        S_OK);
    // The entry list points into rows, so FreeProws must wait until DeleteMessages has returned.
    ENTRYLIST list{1, &rows->aRow[0].lpProps[0].Value.bin};
    ASSERT_EQ(inbox->DeleteMessages(&list, 0, nullptr, 0), S_OK);
    FreeProws(rows);
    // delta, deleted after the table was opened, no longer appears among the rows.
    EXPECT_EQ(Subjects(table),
              (std::vector<std::string>{"Alpha", "charlie", "bravo", "alpha two"}));
}

}  // namespace

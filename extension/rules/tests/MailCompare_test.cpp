#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ErrorNames.h"
#include "MailCompare.h"
#include "RulesFixture.h"
#include "ZipBuilder.h"

namespace {

struct RuleView {
    std::string name;
    std::vector<std::pair<std::string, std::string>> conditions;
    std::vector<std::string> files, zips;
    bool operator==(const RuleView&) const = default;
};

std::vector<RuleView> View(CFilterRuleList& list) {
    std::vector<RuleView> out;
    for (INT_PTR i = 0; i < list.GetSize(); i++) {
        CFilterRule* r = list[i];
        RuleView v{r->name, {}, r->filePatterns, r->zipPatterns};
        for (INT_PTR c = 0; c < r->GetSize(); c++)
            v.conditions.emplace_back(r->GetCondition(c).key, r->GetCondition(c).value);
        out.push_back(v);
    }
    return out;
}

std::vector<std::string> Zones(CFilterRuleList& list) { return list.GetBlacklistZones(); }

std::string Crlf(std::string text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

TEST_F(RulesTest, TheRulesFileGivesRulesAndZonesInFileOrder) {
    const std::string text =
        "zip=*.exe\n"                 // before the first section: ignored
        "; a comment\n"
        "[blacklist]\n"
        "  zen.example.org  \n"
        "\n"
        "   \n"
        "  ; not a zone\n"
        "bl.Example.NET\n"
        "[Blacklist]\n"               // another spelling is a rule
        "[Cheap Stuff]\n"
        "  SUBJECT  =  Cheap*  \n"
        "File=*.PIF\n"
        "zip = *.scr\n"
        "no equals sign here\n"
        "colour=red=blue\n"
        "from=*@spam.example\n"
        "[Cheap Stuff]\n"
        "to=bob\n"
        "[Unclosed\n";
    const std::vector<RuleView> want = {
        {"Blacklist", {}, {}, {}},
        {"Cheap Stuff", {{"subject", "cheap*"}, {"colour", "red=blue"}, {"from", "*@spam.example"}}, {"*.pif"}, {"*.scr"}},
        {"Cheap Stuff", {{"to", "bob"}}, {}, {}},
        {"Unclosed", {}, {}, {}},
    };
    for (const std::string& file : {text, Crlf(text)}) {
        CFilterRuleList list;
        list.Load(Write("rules.inf", file).c_str(), root);
        EXPECT_EQ(want, View(list));
        EXPECT_EQ((std::vector<std::string>{"zen.example.org", "bl.Example.NET"}), Zones(list));
        // Two sections of one name share one folder, whose name keeps the blank.
        ASSERT_EQ(4, list.GetSize());
        EXPECT_EQ("Cheap Stuff", list[1]->folder.GetStringProp(PR_DISPLAY_NAME));
        EXPECT_EQ(list[1]->folder.GetBinaryProp(PR_ENTRYID), list[2]->folder.GetBinaryProp(PR_ENTRYID));
    }

    // A file that cannot be read adds nothing; loading appends.
    CFilterRuleList list;
    list.Load((dir + "/missing.inf").c_str(), root);
    EXPECT_EQ(0, list.GetSize());
    list.Load(Write("only.inf", "[blacklist]\na.example\n").c_str(), root);
    list.Load(Write("only.inf", "[blacklist]\na.example\n").c_str(), root);
    EXPECT_EQ(0, list.GetSize());
    EXPECT_EQ((std::vector<std::string>{"a.example", "a.example"}), Zones(list));
    // Reloading replaces rules and zones.
    list.Reload(Write("only.inf", "[blacklist]\nb.example\n[r]\nbody=x").c_str(), root);
    EXPECT_EQ((std::vector<std::string>{"b.example"}), Zones(list));
    EXPECT_EQ((std::vector<RuleView>{{"r", {{"body", "x"}}, {}, {}}}), View(list));
}

TEST_F(RulesTest, LongLinesAreReadInPiecesOf510Characters) {
    std::string value(600, 'v');
    CFilterRuleList list;
    list.Load(Write("long.inf", "[r]\nsubject=" + value + "\nbody=b=c\n").c_str(), root);
    ASSERT_EQ(1, list.GetSize());
    // The first piece is a condition; the rest, without '=', is ignored.
    ASSERT_EQ(2, list[0]->GetSize());
    EXPECT_EQ(std::string(510 - 8, 'v'), list[0]->GetCondition(0).value);
    EXPECT_EQ("b=c", list[0]->GetCondition(1).value);
}

TEST_F(RulesTest, AFolderThatCannotBeMadeEndsTheLoadAndKeepsTheRulesBefore) {
    winlayer::mapi::InjectFailure("IMAPIFolder::CreateFolder", MAPI_E_NO_ACCESS, 0, -1, 1);
    CFilterRuleList list;
    EXPECT_MAPI_THROW(list.Load(Write("r.inf", "[one]\nbody=x\n[two]\n[blacklist]\nz\n").c_str(), root),
                      MAPI_E_NO_ACCESS, "IMAPIFolderPtr::CreateFolder");
    EXPECT_EQ((std::vector<RuleView>{{"one", {{"body", "x"}}, {}, {}}}), View(list));
    EXPECT_TRUE(Zones(list).empty());
}

// One rule, applied to one message; whether it took it.
class MatchTest : public RulesTest {
public:
    bool Takes(const std::string& rule, const TestMail& mail, CStringArray* reasons = nullptr) {
        CFilterRuleList list;
        list.Load(Write("m.inf", "[Target]\n" + rule).c_str(), root);
        IMessagePtr m = Make(mail);
        CStringArray local;
        return list.Apply(inbox, m, reasons ? *reasons : local);
    }
};

TEST_F(MatchTest, ConditionsOnSenderRecipientsSubjectAndTexts) {
    winlayer::mapi::SetContacts({{"Bob Example", "SMTP", "bob@example.org"}});
    TestMail mail;
    mail.subject = "Cheap offer TODAY";
    mail.senderName = "Spam King";
    mail.senderAddress = "king@spam.example";
    mail.body = "the plain words";
    mail.html = "<p>html only words</p>";
    mail.recipients = {{"Bob Example", "bob@example.org"}};
    struct {
        const char* rule;
        bool takes;
    } cases[] = {
        {"from=spam k", false},              // values are lower-cased, texts are not
        {"from=king@", true},                // a prefix test through the address
        {"FROM = *spam.example", true},
        {"from=*@other", false},
        {"to=bob@", true},                   // through the recipient table
        {"to=*Example", false},              // lower-cased value, capital in the text
        {"to=*xample", true},
        {"subject=*offer*", true},
        {"  Subject = CHEAP*  ", false},     // "cheap*" against "Cheap"
        {"subject=*html*", false},           // the subject is not tried on the HTML
        {"html=*only*", true},
        {"body=*only*", false},
        {"body=the plain", true},
        {"unknown=*", false},
        {"file=*", false},                   // no attachments
    };
    for (const auto& c : cases) EXPECT_EQ(c.takes, Takes(c.rule, mail)) << c.rule;
}

// A '*' matches any run of characters, also where the same letters come
// again after it, and the empty run.
TEST_F(MatchTest, APatternsStarMatchesAnyRunInEveryText) {
    TestMail mail;
    mail.subject = "buy cheap pills";
    mail.senderAddress = "aab";
    mail.body = "free free money offer";
    mail.html = "<p>click</p>";
    mail.attachments = {{"setup..exe", "MZ"}, {"Notes.TXT.txt", "n"}};
    struct {
        const char* rule;
        bool takes;
    } cases[] = {
        {"subject=*pills*", true},
        {"subject=*pills", true},
        {"subject=*cheap", false},        // a final piece must end the text
        {"subject=buy*pills", true},
        {"subject=buy", true},            // no '*': a prefix test
        {"body=*free money*", true},
        {"body=free*money*offer", true},
        {"body=*money", false},
        {"from=*ab", true},
        {"from=*b*", true},
        {"html=*</p>", true},
        {"file=*.exe", true},
        {"file=*.txt.txt", true},
        {"file=*.pdf", false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.takes, Takes(c.rule, mail)) << c.rule;
}

TEST_F(MatchTest, AttachmentsByNameAndInsideZipArchives) {
    std::string zip = ZipBuilder()
                          .Add("readme.txt", "r")
                          .Add("Tools/Setup.EXE", std::string(100, 'x'), ZipBuilder::kDeflated)
                          .Finish();
    TestMail mail;
    mail.attachments = {{"Invoice.PDF", "%PDF"}, {"archive.ZIP", zip}};
    mail.shortName = "SHORT.SCR";
    struct {
        const char* rule;
        bool takes;
    } cases[] = {
        {"file=invoice.pdf", true},     // the long name, lower-cased
        {"file=*.scr", true},           // the short name when no long one
        {"file=*.doc", false},
        {"zip=*.exe", true},
        {"zip=setup.exe", false},       // the stored name has its path
        {"zip=*readme*", true},
        {"zip=*.bat", false},
        {"file=*.zip", true},
    };
    for (const auto& c : cases) EXPECT_EQ(c.takes, Takes(c.rule, mail)) << c.rule;

    CStringArray reasons;
    EXPECT_TRUE(Takes("zip=*.exe\nzip=*.txt", mail, &reasons));
    ASSERT_EQ(2, reasons.GetSize());
    EXPECT_STREQ("file readme.txt in zipfile matches *.txt", reasons[0]);
    EXPECT_STREQ("file tools/setup.exe in zipfile matches *.exe", reasons[1]);

    // Archives the walk cannot follow past: a truncated one, one whose
    // size points backwards.
    std::string cut = zip.substr(0, 30 + 10 + 1 + 20);
    std::string looping = ZipBuilder().Add("loop.exe", "").Local();
    uint32_t back = static_cast<uint32_t>(-(30 + 8));
    for (int i = 0; i < 4; i++) looping[18 + i] = static_cast<char>((back >> (8 * i)) & 0xFF);
    TestMail hostile;
    hostile.attachments = {{"cut.zip", cut}, {"loop.zip", looping + looping}};
    EXPECT_FALSE(Takes("zip=*setup*", hostile));
    EXPECT_TRUE(Takes("zip=loop*", hostile));
}

// Names inside an archive: a '*' of a zip pattern matches any run of the
// stored name, also where the name holds the piece more than once.
TEST_F(MatchTest, AZipPatternsStarMatchesAnyRunOfAStoredName) {
    struct {
        const char* entry;
        const char* pattern;
        bool takes;
    } cases[] = {
        {"setup..exe", "*.exe", true},
        {"a.exe.exe", "*.exe", true},
        {"a.exe.exe", "*.*.exe", true},
        {"tools/setup.exe", "*/*.exe", true},
        {"a.exe.txt", "*.exe", false},
        {"b.jpg.exe", "*.*.exe", true},
        {"setup.exe", "*.*.exe", false},
        {"ssetup.exe", "*setup.exe", true},
        {"readme.txt", "*.exe", false},
    };
    for (const auto& c : cases) {
        TestMail mail;
        mail.attachments = {
            {"archive.zip", ZipBuilder().Add("first.doc", "d").Add(c.entry, "x").Finish()}};
        CStringArray reasons;
        EXPECT_EQ(c.takes, Takes(std::string("zip=") + c.pattern, mail, &reasons))
            << c.entry << " " << c.pattern;
        EXPECT_EQ(c.takes ? 1 : 0, reasons.GetSize()) << c.entry << " " << c.pattern;
    }
}

TEST_F(MatchTest, TheFirstMatchingRuleCopiesTheMessageAndDeletesItOnce) {
    CFilterRuleList list;
    list.Load(Write("two.inf", "[First]\nsubject=hit\n[Second]\nsubject=hit\n").c_str(), root);
    TestMail mail;
    mail.subject = "hit me";
    mail.body = "body text";
    IMessagePtr m = Make(mail);
    Make(TestMail{"other"});
    CStringArray reasons;
    EXPECT_TRUE(list.Apply(inbox, m, reasons));
    IMAPIFolderPtr first = Folder("First"), second = Folder("Second");
    EXPECT_EQ((std::vector<std::string>{"hit me"}), Subjects(first));
    EXPECT_TRUE(Subjects(second).empty());
    EXPECT_EQ((std::vector<std::string>{"other"}), Subjects(inbox));

    // A copy that cannot be saved leaves the original where it was.
    IMessagePtr kept = Make(TestMail{"hit again"});
    winlayer::mapi::InjectFailure("IMessage::SaveChanges", MAPI_E_DISK_ERROR);
    EXPECT_MAPI_THROW(list.Apply(inbox, kept, reasons), MAPI_E_DISK_ERROR, "");
    winlayer::mapi::ClearFailures();
    EXPECT_EQ((std::vector<std::string>{"other", "hit again"}), Subjects(inbox));
    EXPECT_EQ(1u, Subjects(first).size());

    // An original that cannot be deleted takes its copy back, and the pass
    // ends at the rule that matched.
    IMessagePtr stays = Make(TestMail{"hit once more"});
    winlayer::mapi::InjectFailure("IMAPIFolder::DeleteMessages", MAPI_E_NO_ACCESS, 0, 1);
    CStringArray undone;
    EXPECT_FALSE(list.Apply(inbox, stays, undone));
    winlayer::mapi::ClearFailures();
    EXPECT_EQ((std::vector<std::string>{"other", "hit again", "hit once more"}), Subjects(inbox));
    EXPECT_EQ(1u, Subjects(first).size());
    EXPECT_TRUE(Subjects(second).empty());
    ASSERT_EQ(1, undone.GetSize());
    EXPECT_EQ(std::string("Not moved to the rule's folder: not removed from its folder (") +
                  GetErrorName(MAPI_E_NO_ACCESS) + "); the copy was removed again",
              std::string(undone[0]));

    // A rule without a folder never matches.
    CFilterRule bare;
    bare.Add(CRuleCondition("subject", "*"));
    EXPECT_FALSE(bare.Apply(inbox, kept, reasons));
}

TEST_F(MatchTest, EveryRuleOfAPassSeesTheWholeMessageAndEveryPassItsOwn) {
    // What one rule read of a message is there for the next rule, and no
    // message's texts stay for the next pass.
    CFilterRuleList list;
    list.Load(Write("pass.inf", "[Bat]\nzip=*.bat\nsubject=never\n[Nobody]\nto=nobody@\n"
                                "[Exe]\nzip=*.exe\n[Plain]\nbody=the plain\nfrom=carl\n").c_str(),
              root);
    std::string zip = ZipBuilder().Add("setup.exe", "MZ", ZipBuilder::kDeflated).Finish();
    TestMail zipped{"zipped"}, plain{"plain"}, addressed{"addressed"}, sender{"sender"};
    zipped.attachments = {{"archive.zip", zip}};
    zipped.body = "the plain words";  // the earlier rule takes it
    plain.body = "the plain words";
    addressed.recipients = {{"No Body", "nobody@example.org"}};
    sender.senderAddress = "carl@example.org";
    CStringArray reasons;
    for (TestMail* mail : {&zipped, &plain, &addressed, &sender}) {
        IMessagePtr m = Make(*mail);
        EXPECT_TRUE(list.Apply(inbox, m, reasons)) << mail->subject;
    }
    IMAPIFolderPtr bat = Folder("Bat"), nobody = Folder("Nobody"), exe = Folder("Exe"), body = Folder("Plain");
    EXPECT_TRUE(Subjects(bat).empty());
    EXPECT_EQ((std::vector<std::string>{"addressed"}), Subjects(nobody));
    EXPECT_EQ((std::vector<std::string>{"zipped"}), Subjects(exe));
    EXPECT_EQ((std::vector<std::string>{"plain", "sender"}), Subjects(body));
    ASSERT_EQ(1, reasons.GetSize());
    EXPECT_STREQ("file setup.exe in zipfile matches *.exe", reasons[0]);
}

TEST_F(MatchTest, ReadAttachmentDataReadsWholeChunks) {
    for (size_t size : {0u, 1u, 16383u, 16384u, 16385u, 40000u}) {
        std::string data(size, 'd');
        for (size_t i = 0; i < size; i++) data[i] = static_cast<char>(i * 7);
        TestMail mail;
        mail.attachments = {{"blob.bin", data}};
        IMessagePtr m = Make(mail);
        IMAPITable* raw = nullptr;
        ASSERT_EQ(S_OK, m->GetAttachmentTable(0, &raw));
        IMAPITablePtr table(raw);
        CRowSet rows(QueryAllRows(raw, 1, PR_ATTACH_NUM));
        ASSERT_EQ(1u, rows.Count());
        ULONG length = 99;
        BYTE* read = ReadAttachmentData(m, static_cast<ULONG>(rows.GetProp(0, 0).GetLong()), &length);
        ASSERT_NE(nullptr, read);
        EXPECT_EQ(size, length);
        EXPECT_EQ(data, std::string(reinterpret_cast<char*>(read), length));
        free(read);
    }
    IMessagePtr none = Make(TestMail{});
    ULONG length = 0;
    EXPECT_THROW(ReadAttachmentData(none, 5, &length), CMAPIException);
}

}  // namespace

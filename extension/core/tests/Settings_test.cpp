// The filter core's settings: defaults, the registry table in both
// directions, bad stored values, and Save with its failures.
#include <cmath>
#include <filesystem>

#include "CoreFixture.h"

namespace {

using SettingsTest = CoreTest;

TEST_F(SettingsTest, WithoutAKeyEverySettingKeepsItsDefault) {
    CFilterCore& c = NewCore();
    c.LoadSettings();
    EXPECT_DOUBLE_EQ(c.SpamPropability, 0.9);
    EXPECT_EQ(c.NumEvents, 30);
    EXPECT_STREQ(c.NameSpamFolder, "Posteingang - Junk");
    EXPECT_STREQ(c.NameVirusFolder, "Posteingang - Virus");
    for (bool flag :
         {c.CheckInbox, c.UseBayes, c.UseBlacklist, c.UseAutosort, c.CreateLog, c.RemoveHTML,
          c.RemoveHTMLPicture, c.RemoveHTMLScrip, c.RemoveHTMLJunk, c.markSubject})
        EXPECT_FALSE(flag);
    EXPECT_EQ(c.Notify, 0);
    EXPECT_TRUE(c.Server.IsEmpty());
    EXPECT_EQ(c.serverUsable.load(), 0);
}

TEST_F(SettingsTest, StoredThresholdsOutsideZeroToOneKeepTheDefault) {
    struct Case {
        const char* stored;
        double loaded;
    } cases[] = {
        {"0.500000", 0.5}, {"1.000000", 1.0}, {"0", 0.0},   {"abc", 0.9},  {"nan", 0.9},
        {"inf", 0.9},      {"-1", 0.9},       {"1.5", 0.9}, {"0.5x", 0.9}, {"", 0.9},
    };
    for (const auto& t : cases) {
        SetText("SpamPropability", t.stored);
        CFilterCore& c = NewCore();
        c.LoadSettings();
        EXPECT_DOUBLE_EQ(c.SpamPropability, t.loaded) << t.stored;
    }
    double v = 0.25;
    EXPECT_FALSE(CFilterCore::ParseThreshold("nan", &v));
    EXPECT_FALSE(CFilterCore::ParseThreshold("-0.1", &v));
    EXPECT_DOUBLE_EQ(v, 0.25);
    EXPECT_TRUE(CFilterCore::ParseThreshold(" 0.75 ", &v));
    EXPECT_DOUBLE_EQ(v, 0.75);
}

TEST_F(SettingsTest, ValuesOfTheWrongTypeOrLengthLeaveTheirMembers) {
    SetText("NumEvents", "40");                              // text where a number belongs
    SetDword("Server", 5);                                   // number where a text belongs
    SetText("NameSpamFolder", std::string(300, 'x'));        // too long to read
    SetValue("NameVirusFolder", REG_SZ, "Virenordner", 11);  // stored without its NUL
    const WORD shortValue = 1;
    SetValue("UseBayes", REG_DWORD, &shortValue, sizeof shortValue);  // two bytes only
    CFilterCore& c = NewCore();
    c.LoadSettings();
    EXPECT_EQ(c.NumEvents, 30);
    EXPECT_TRUE(c.Server.IsEmpty());
    EXPECT_STREQ(c.NameSpamFolder, "Posteingang - Junk");
    EXPECT_STREQ(c.NameVirusFolder, "Virenordner");
    EXPECT_FALSE(c.UseBayes);
}

TEST_F(SettingsTest, FlagsLoadAsOnForAnyNonZeroValueAndSaveAsOne) {
    SetDword("UseBayes", 7);
    SetDword("CreateLog", 0);
    SetText("PathSpam", "C:\\Spam");
    SetDword("Notify", 3);
    CFilterCore& c = StartCore();
    EXPECT_TRUE(c.UseBayes);
    EXPECT_FALSE(c.CreateLog);
    EXPECT_EQ(c.Notify, 3);
    ASSERT_TRUE(c.Save());
    DWORD type = 0;
    std::string data;
    ASSERT_TRUE(GetValue("UseBayes", &type, &data));
    EXPECT_EQ(type, DWORD(REG_DWORD));
    EXPECT_EQ(data, std::string("\x01\0\0\0", 4));
    ASSERT_TRUE(GetValue("PathSpam", &type, &data));
    EXPECT_EQ(data, std::string("C:\\Spam\0", 8));
    ASSERT_TRUE(GetValue("SpamPropability", &type, &data));
    EXPECT_EQ(type, DWORD(REG_SZ));
    EXPECT_EQ(data, std::string("0.900000\0", 9));
    ASSERT_TRUE(GetValue("Notify", &type, &data));
    EXPECT_EQ(data, std::string("\x03\0\0\0", 4));
    EXPECT_TRUE(winlayer::MessageBoxes().empty());
}

TEST_F(SettingsTest, MarkSubjectIsNotStoredAndIsOffAfterTheNextStart) {
    CFilterCore& c = StartCore();
    c.markSubject = true;
    ASSERT_TRUE(c.Save());
    DWORD type;
    std::string data;
    EXPECT_FALSE(GetValue("markSubject", &type, &data));
    EXPECT_FALSE(StartCore().markSubject);
}

TEST_F(SettingsTest, TrainingFolderListsSurviveASaveAndAnEmptiedListStaysEmpty) {
    CFilterCore& c = StartCore();
    EXPECT_EQ(c.hamFolders, nullptr);
    EXPECT_EQ(c.spamFolders, nullptr);
    // One good-mail folder: the inbox.
    CBinary inboxId = inbox.GetBinaryProp(PR_ENTRYID);
    SPropValue* list = nullptr;
    ASSERT_EQ(
        MAPIAllocateBuffer(sizeof(SPropValue) + sizeof(SBinary), reinterpret_cast<void**>(&list)),
        S_OK);
    list->ulPropTag = PROP_TAG(PT_MV_BINARY, 0);
    list->Value.MVbin.cValues = 1;
    list->Value.MVbin.lpbin = reinterpret_cast<SBinary*>(list + 1);
    list->Value.MVbin.lpbin[0] = inboxId.AsSBinary();
    {
        CSettingsLock guard(c);
        c.hamFolders = list;
    }
    ASSERT_TRUE(c.Save());
    {
        CSettingsLock guard(c);
        c.hamFolders = nullptr;  // freed below with the list
    }
    CFilterCore& again = StartCore();
    ASSERT_NE(again.hamFolders, nullptr);
    ASSERT_EQ(again.hamFolders->Value.MVbin.cValues, 1u);
    EXPECT_TRUE(CBinary(again.hamFolders->Value.MVbin.lpbin[0]) == inboxId);
    EXPECT_TRUE(again.spamFolders == nullptr || again.spamFolders->Value.MVbin.cValues == 0);
    MAPIFreeBuffer(list);

    // The user removes the folder: the next start has none.
    {
        CSettingsLock guard(again);
        MAPIFreeBuffer(again.hamFolders);
        again.hamFolders = nullptr;
    }
    ASSERT_TRUE(again.Save());
    CFilterCore& third = StartCore();
    EXPECT_TRUE(third.hamFolders == nullptr || third.hamFolders->Value.MVbin.cValues == 0);
}

TEST_F(SettingsTest, SaveReportsADatabaseThatCannotBeWrittenAndStillSavesTheRest) {
    CFilterCore& c = StartCore();
    c.UseBayes = true;
    // The good-mail file's place is taken by a folder: it cannot be replaced.
    std::filesystem::remove(std::string(c.mailPath));
    std::filesystem::create_directory(std::string(c.mailPath));
    EXPECT_FALSE(c.Save());
    // Named by its whole path, once, as a file that cannot be opened.
    EXPECT_FALSE(c.Save());
    auto boxes = winlayer::MessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, "Spindrel");
    EXPECT_EQ(boxes[0].text.rfind("The word file " + std::string(c.mailPath) +
                                      " cannot be opened (a folder lies there).",
                                  0),
              0u)
        << boxes[0].text;
    DWORD type;
    std::string data;
    ASSERT_TRUE(GetValue("UseBayes", &type, &data));
    EXPECT_EQ(data, std::string("\x01\0\0\0", 4));
}

TEST_F(SettingsTest, SaveReportsAFailedSettingsMessage) {
    CFilterCore& c = StartCore();
    winlayer::mapi::InjectFailure("IMessage::SaveChanges", MAPI_E_DISK_ERROR);
    EXPECT_FALSE(c.Save());
    winlayer::mapi::ClearFailures();
    auto boxes = winlayer::MessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "MAPI_E_DISK_ERROR");
}

}  // namespace

#include <gtest/gtest.h>
#include <mmsystem.h>
#include <shellapi.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "winlayer/shell.h"
#include "winlayer/testing.h"

namespace {

std::string Media(const std::string& name) {
    std::string dir = winlayer::test::MachineDir() + "/Windows/Media";
    std::filesystem::create_directories(dir);
    std::string path = dir + "/" + name;
    winlayer::test::WriteAll(path, "RIFF....WAVE");
    return path;
}

// A stand-in program that writes its arguments, one per line, to out.
std::string FakeProgram(const std::string& dir, const std::string& out) {
    std::string path = dir + "/fake";
    winlayer::test::WriteAll(
        path, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + out + "'\n");
    chmod(path.c_str(), 0755);
    return path;
}

bool WaitForFile(const std::string& path) {
    for (int i = 0; i < 500; ++i) {
        struct stat st {};
        if (stat(path.c_str(), &st) == 0 && st.st_size > 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(Sound, BareNamesAreFoundInTheMediaFolderAndRecorded) {
    winlayer::ClearSoundRequests();
    std::string reminder = Media("Reminder.wav");
    EXPECT_TRUE(winlayer::RecordOnly());  // the test main asks for that
    EXPECT_TRUE(sndPlaySoundA("Reminder.wav", SND_ASYNC));
    EXPECT_TRUE(sndPlaySoundA("Reminder", SND_ASYNC | SND_NODEFAULT));
    EXPECT_FALSE(sndPlaySoundA("Missing.wav", SND_ASYNC));
    EXPECT_TRUE(sndPlaySoundA(reminder.c_str(), SND_FILENAME));
    EXPECT_FALSE(sndPlaySoundA("Reminder.wav", SND_MEMORY));
    EXPECT_TRUE(sndPlaySoundA(nullptr, 0));
    auto r = winlayer::SoundRequests();
    ASSERT_EQ(4u, r.size());
    EXPECT_EQ("Reminder.wav", r[0].sound);
    EXPECT_EQ(reminder, r[0].path);
    EXPECT_EQ(static_cast<UINT>(SND_ASYNC), r[0].flags);
    EXPECT_EQ(reminder, r[1].path);
    EXPECT_EQ("", r[2].path);
    EXPECT_EQ(reminder, r[3].path);
}

TEST(Launching, PlayerAndOpenerGetThePathAsOneArgumentWithoutAShell) {
    std::string dir = winlayer::test::MakeTempDir("launch");
    std::string sound = Media("it's $(true); ok.wav");
    std::string played = dir + "/played", opened = dir + "/opened";
    setenv("WINLAYER_SOUND_PLAYER", FakeProgram(dir, played).c_str(), 1);
    winlayer::SetRecordOnly(false);
    EXPECT_TRUE(sndPlaySoundA("it's $(true); ok.wav", SND_SYNC));  // waits for the player
    EXPECT_EQ(sound + "\n", winlayer::test::ReadAll(played));

    std::string doc = dir + "/-report.txt";
    winlayer::test::WriteAll(doc, "x");
    std::filesystem::create_directories(dir + "/opener");
    setenv("WINLAYER_OPENER", FakeProgram(dir + "/opener", opened).c_str(), 1);
    struct Case {
        const char* verb;
        std::string file, directory;
        uintptr_t result;
        std::string argument;
    };
    const Case cases[] = {
        {"open", "https://example.com/a b?x=1&y=2", "", 42, "https://example.com/a b?x=1&y=2"},
        {nullptr, "-report.txt", dir, 42, doc},  // relative names are made absolute, never options
        {"open", dir + "/missing.txt", "", SE_ERR_FNF, ""},
        {"print", doc, "", SE_ERR_NOASSOC, ""},
    };
    for (const auto& c : cases) {
        std::remove(opened.c_str());
        auto r = reinterpret_cast<uintptr_t>(
            ShellExecuteA(nullptr, c.verb, c.file.c_str(), nullptr,
                          c.directory.empty() ? nullptr : c.directory.c_str(), SW_SHOW));
        EXPECT_EQ(c.result, r) << c.file;
        if (c.argument.empty()) continue;
        ASSERT_TRUE(WaitForFile(opened)) << c.file;
        EXPECT_EQ(c.argument + "\n", winlayer::test::ReadAll(opened));
    }
    winlayer::SetRecordOnly(true);
    unsetenv("WINLAYER_OPENER");
    unsetenv("WINLAYER_SOUND_PLAYER");
    // While only recording nothing starts.
    std::remove(opened.c_str());
    EXPECT_EQ(42u, reinterpret_cast<uintptr_t>(
                       ShellExecuteA(nullptr, "open", doc.c_str(), nullptr, nullptr, SW_SHOW)));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(std::filesystem::exists(opened));
}

}  // namespace

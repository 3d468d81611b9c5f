// scripts/ctest-twice on a small build tree of its own: tests that pass, one
// that always fails and one that fails only on its first run.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "winlayer/testing.h"

namespace {

using winlayer::test::MachineDir;
using winlayer::test::ReadAll;
using winlayer::test::RunCommand;
using winlayer::test::WriteAll;

TEST(CtestTwice, RunsAFailedTestOnceMoreAndListsEachThatNeededIt) {
    std::string src = winlayer::test::MakeTempDir("suite"), build = MachineDir() + "/suite-build";
    std::string once = MachineDir() + "/fails-once";
    WriteAll(src + "/CMakeLists.txt",
             "cmake_minimum_required(VERSION 3.16)\nproject(suite NONE)\nenable_testing()\n"
             "add_test(NAME passes COMMAND true)\nadd_test(NAME fails COMMAND false)\n"
             "add_test(NAME flaky COMMAND sh -c \"if [ -f '" + once + "' ]; then rm '" + once + "'; exit 1; fi\")\n");
    ASSERT_EQ(RunCommand("cmake -S '" + src + "' -B '" + build + "' >/dev/null 2>&1").status, 0);
    struct Case {
        const char* tests;  // ctest -R
        int status;
        std::vector<std::string> listed;
    } cases[] = {
        {"passes", 0, {}},
        {"passes|fails", 1, {}},
        {"passes|flaky", 0, {"flaky"}},
        {"fails|flaky", 1, {"flaky"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tests);
        WriteAll(once, "");
        std::string list = MachineDir() + "/second-runs";
        std::filesystem::remove(list);
        auto r = RunCommand("CTEST_TWICE_LIST='" + list + "' '" SPINDREL_SOURCE_DIR "/scripts/ctest-twice' '" + build +
                            "' kind -R '" + c.tests + "' 2>&1");
        EXPECT_EQ(r.status, c.status) << r.out;
        std::string want;
        for (auto& name : c.listed) want += "kind: " + name + "\n";
        EXPECT_EQ(std::filesystem::exists(list) ? ReadAll(list) : "", want) << r.out;
        EXPECT_EQ(r.out.find("passed only on their second run") != std::string::npos, !c.listed.empty()) << r.out;
    }
}

}  // namespace

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "winlayer/testing.h"

namespace winlayer::test {
std::string g_machineDir;
std::string g_processMachineDir;
const std::string& MachineDir() { return g_machineDir; }

std::string EnterFreshMachineDir() {
    static int next = 0;
    std::string dir = g_processMachineDir + "/case-" + std::to_string(++next);
    std::filesystem::create_directories(dir);
    g_machineDir = dir;
    setenv("WINLAYER_ROOT", dir.c_str(), 1);
    return dir;
}
}  // namespace winlayer::test

namespace {

// Every test starts in a fresh machine directory of its own, so tests of one
// process never meet each other's files.
class FreshMachineDir : public testing::EmptyTestEventListener {
public:
    void OnTestStart(const testing::TestInfo&) override { winlayer::test::EnterFreshMachineDir(); }
};

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    std::string tmpl = (std::filesystem::temp_directory_path() / "winlayer-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) {
        perror("mkdtemp");
        return 2;
    }
    winlayer::test::g_machineDir = tmpl;
    winlayer::test::g_processMachineDir = tmpl;
    setenv("WINLAYER_ROOT", tmpl.c_str(), 1);
    // Tests (and the programs they start) record shell and sound requests
    // instead of opening documents or playing sounds.
    setenv("WINLAYER_RECORD_LAUNCHES", "1", 1);
    // Tests stay headless on a desktop; a test that wants the display says so.
    setenv("WINLAYER_DISPLAY", "off", 0);
    // The programs tests start keep their output free of the leak checker's
    // list of suppressions (the font caches, see platform/ui).
    setenv("LSAN_OPTIONS", "print_suppressions=0", 0);
    testing::UnitTest::GetInstance()->listeners().Append(new FreshMachineDir());
    int rc = RUN_ALL_TESTS();
    if (!getenv("WINLAYER_KEEP_ROOT")) {
        std::error_code ec;
        std::filesystem::remove_all(tmpl, ec);
    }
    return rc;
}

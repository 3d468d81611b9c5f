#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "windows.h"
#include "winlayer/codepage.h"
#include "winlayer/machine.h"
#include "winlayer/modules.h"
#include "winlayer/msgbox.h"
#include "winlayer/system.h"
#include "winlayer/testing.h"

namespace {

TEST(Types, HaveTheirWindowsWidths) {
    EXPECT_EQ(1u, sizeof(BYTE));
    EXPECT_EQ(2u, sizeof(WORD));
    EXPECT_EQ(4u, sizeof(DWORD));
    EXPECT_EQ(4u, sizeof(LONG));
    EXPECT_EQ(4u, sizeof(ULONG));
    EXPECT_EQ(4u, sizeof(BOOL));
    EXPECT_EQ(4u, sizeof(HRESULT));
    EXPECT_EQ(2u, sizeof(WCHAR));
    EXPECT_EQ(sizeof(void*), sizeof(WPARAM));
    EXPECT_EQ(sizeof(void*), sizeof(LRESULT));
    EXPECT_EQ(sizeof(void*), sizeof(HWND));
    EXPECT_EQ(static_cast<HRESULT>(0x80070005), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(FAILED(E_FAIL));
    EXPECT_TRUE(SUCCEEDED(S_FALSE));
}

TEST(Files, CreationDispositionsAndSharing) {
    std::string path = winlayer::test::MachineDir() + "/data.bin";
    HANDLE missing = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(INVALID_HANDLE_VALUE, missing);
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());

    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(h, "hello", 5, &written, nullptr));
    EXPECT_EQ(5u, written);
    EXPECT_EQ(5u, GetFileSize(h, nullptr));
    // Not shared: a second open fails, and must not truncate the file.
    HANDLE other = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS, 0, nullptr);
    EXPECT_EQ(INVALID_HANDLE_VALUE, other);
    EXPECT_EQ(static_cast<DWORD>(ERROR_SHARING_VIOLATION), GetLastError());
    EXPECT_EQ(5u, GetFileSize(h, nullptr));
    EXPECT_EQ(INVALID_HANDLE_VALUE, CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, CREATE_NEW, 0, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_EXISTS), GetLastError());
    ASSERT_TRUE(CloseHandle(h));
    EXPECT_FALSE(CloseHandle(h));

    h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    HANDLE reader = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, reader);
    char buf[8] = {};
    DWORD read = 0;
    ASSERT_TRUE(ReadFile(reader, buf, sizeof buf, &read, nullptr));
    EXPECT_EQ(5u, read);
    EXPECT_STREQ("hello", buf);
    EXPECT_EQ(2u, SetFilePointer(reader, 2, nullptr, FILE_BEGIN));
    CloseHandle(reader);
    CloseHandle(h);
    EXPECT_TRUE(DeleteFileA(path.c_str()));
    EXPECT_FALSE(DeleteFileA(path.c_str()));
}

// Reads and writes given an OVERLAPPED work at its offset and leave the file
// pointer after what they moved; one at or past the end reads nothing and
// fails with ERROR_HANDLE_EOF.
TEST(Files, OverlappedOffsetsPlaceReadsAndWritesAndMoveThePointer) {
    std::string path = winlayer::test::MachineDir() + "/positioned.bin";
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, "0123456789", 10, &n, nullptr));
    OVERLAPPED at = {};
    at.Offset = 4;
    ASSERT_TRUE(WriteFile(h, "ab", 2, &n, &at));
    EXPECT_EQ(2u, n);
    EXPECT_EQ(0u, at.Internal);
    EXPECT_EQ(2u, at.InternalHigh);
    // The pointer is after the positioned write, for the next plain call.
    ASSERT_TRUE(WriteFile(h, "c", 1, &n, nullptr));
    EXPECT_EQ(7u, SetFilePointer(h, 0, nullptr, FILE_CURRENT));
    at = {};
    at.Offset = 12;  // past the end: the gap reads as zeros
    ASSERT_TRUE(WriteFile(h, "z", 1, &n, &at));
    EXPECT_EQ(13u, GetFileSize(h, nullptr));
    char buf[16] = {};
    at = {};
    at.Offset = 2;
    ASSERT_TRUE(ReadFile(h, buf, 6, &n, &at));
    EXPECT_EQ(6u, n);
    EXPECT_EQ(std::string("23abc7"), std::string(buf, n));
    ASSERT_TRUE(ReadFile(h, buf, 3, &n, nullptr));
    EXPECT_EQ(std::string("89\0", 3), std::string(buf, n));
    // After a positioned call, a move from the start sets the pointer alone.
    ASSERT_TRUE(ReadFile(h, buf, 1, &n, &at));
    EXPECT_EQ(1u, SetFilePointer(h, 1, nullptr, FILE_BEGIN));
    ASSERT_TRUE(ReadFile(h, buf, 1, &n, nullptr));
    EXPECT_EQ('1', buf[0]);
    for (DWORD offset : {13u, 100u}) {
        at = {};
        at.Offset = offset;
        n = 99;
        EXPECT_FALSE(ReadFile(h, buf, 4, &n, &at)) << offset;
        EXPECT_EQ(static_cast<DWORD>(ERROR_HANDLE_EOF), GetLastError());
        EXPECT_EQ(0u, n);
    }
    CloseHandle(h);
    DeleteFileA(path.c_str());
}

TEST(Time, FileTimeAndSystemTimeConvertBothWays) {
    struct Case {
        SYSTEMTIME st;
        ULONGLONG ticks;
    } cases[] = {
        {{1601, 1, 1, 1, 0, 0, 0, 0}, 0ull},
        {{1970, 1, 4, 1, 0, 0, 0, 0}, 116444736000000000ull},
        {{2000, 2, 2, 29, 12, 30, 15, 250}, 125963010152500000ull},
    };
    for (const Case& c : cases) {
        FILETIME ft;
        ASSERT_TRUE(SystemTimeToFileTime(&c.st, &ft));
        EXPECT_EQ(c.ticks, (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
        SYSTEMTIME back;
        ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
        EXPECT_EQ(0, memcmp(&back, &c.st, sizeof back)) << c.st.wYear;
    }
    SYSTEMTIME bad = {2001, 2, 0, 29, 0, 0, 0, 0};
    FILETIME ft;
    EXPECT_FALSE(SystemTimeToFileTime(&bad, &ft));
    DWORD t0 = GetTickCount();
    Sleep(20);
    EXPECT_GE(GetTickCount() - t0, 15u);
}

TEST(Threads, CriticalSectionIsRecursiveAndExcludesOthers) {
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    EnterCriticalSection(&cs);
    EnterCriticalSection(&cs);
    static std::atomic<int> entered{0};
    entered = 0;
    struct Arg {
        CRITICAL_SECTION* cs;
    } arg{&cs};
    HANDLE t = CreateThread(nullptr, 0, [](LPVOID p) -> DWORD {
        auto* a = static_cast<Arg*>(p);
        EnterCriticalSection(a->cs);
        entered = 1;
        LeaveCriticalSection(a->cs);
        return 7;
    }, &arg, 0, nullptr);
    ASSERT_NE(nullptr, t);
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(t, 50));
    EXPECT_EQ(0, entered.load());
    LeaveCriticalSection(&cs);
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(t, 50));
    LeaveCriticalSection(&cs);
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(t, INFINITE));
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(7u, code);
    CloseHandle(t);
    DeleteCriticalSection(&cs);

    HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(e, 0));
    SetEvent(e);
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(e, 0));
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(e, 0));  // auto reset
    CloseHandle(e);
}

DWORD WINAPI FakeEntry() { return 42; }

TEST(Modules, StandInTableAndRemovals) {
    winlayer::RegisterModule("DNSAPI.DLL", {{"DnsQuery_A", winlayer::AsFarProc(&FakeEntry)}});
    HMODULE m = LoadLibraryA("dnsapi");
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(winlayer::AsFarProc(&FakeEntry), GetProcAddress(m, "DnsQuery_A"));
    EXPECT_EQ(nullptr, GetProcAddress(m, "DnsRecordListFree"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_PROC_NOT_FOUND), GetLastError());
    winlayer::RemoveModuleEntry("DNSAPI.DLL", "DnsQuery_A");
    EXPECT_EQ(nullptr, GetProcAddress(m, "DnsQuery_A"));
    winlayer::RemoveModule("DnsApi.dll");
    EXPECT_EQ(nullptr, LoadLibraryA("DNSAPI.DLL"));
    EXPECT_EQ(nullptr, GetProcAddress(m, "DnsQuery_A"));  // a stale handle is safe
    EXPECT_NE(nullptr, GetProcAddress(LoadLibraryA("KERNEL32.DLL"), "GetCurrentThreadId"));
}

TEST(Modules, ModuleFileNamesAreRealFiles) {
    char buf[4096];
    ASSERT_GT(GetModuleFileNameA(nullptr, buf, sizeof buf), 0u);
    EXPECT_NE(nullptr, strstr(buf, "platform_win32_tests"));
    // An address inside the platform library names the library.
    HMODULE lib = WinlayerModuleOf(reinterpret_cast<const void*>(&GetTickCount));
    ASSERT_GT(GetModuleFileNameA(lib, buf, sizeof buf), 0u);
    EXPECT_NE(nullptr, strstr(buf, "libplatform_win32.so"));
    EXPECT_EQ(lib, LoadLibraryA(buf));
    EXPECT_NE(nullptr, GetProcAddress(lib, "GetTickCount"));
    char tiny[4];
    EXPECT_EQ(4u, GetModuleFileNameA(lib, tiny, sizeof tiny));
    EXPECT_EQ(0, tiny[3]);
}

LPCSTR Ordinal(WORD n) { return reinterpret_cast<LPCSTR>(static_cast<ULONG_PTR>(n)); }

TEST(Modules, OrdinalsResolveThroughTheLibrarysOwnTable) {
    HMODULE m = LoadLibraryA(ORDINALS_LIBRARY);
    ASSERT_NE(nullptr, m);
    FARPROC one = GetProcAddress(m, Ordinal(1));
    ASSERT_NE(nullptr, one);
    EXPECT_EQ(GetProcAddress(m, "EntryOne"), one);
    EXPECT_EQ(1, reinterpret_cast<int (*)()>(one)());
    EXPECT_EQ(2, reinterpret_cast<int (*)()>(GetProcAddress(m, Ordinal(7)))());
    struct Missing {
        WORD ordinal;
        const char* why;
    };
    for (Missing c : {Missing{0, "no ordinal 0"}, Missing{2, "not in the table"},
                      Missing{9, "in the table, symbol missing"}}) {
        SetLastError(0);
        EXPECT_EQ(nullptr, GetProcAddress(m, Ordinal(c.ordinal))) << c.why;
        EXPECT_EQ(static_cast<DWORD>(ERROR_PROC_NOT_FOUND), GetLastError()) << c.why;
    }
    // A library without a table does not borrow the table of one it links.
    HMODULE plain = LoadLibraryA(PLAIN_LIBRARY);
    ASSERT_NE(nullptr, plain);
    EXPECT_NE(nullptr, GetProcAddress(plain, "PlainEntry"));
    EXPECT_EQ(nullptr, GetProcAddress(plain, Ordinal(1)));
    // Stand-in modules and the program have no ordinals.
    EXPECT_EQ(nullptr, GetProcAddress(LoadLibraryA("KERNEL32.DLL"), Ordinal(1)));
    EXPECT_EQ(nullptr, GetProcAddress(GetModuleHandleA(nullptr), Ordinal(1)));
    FreeLibrary(plain);
    FreeLibrary(m);
}

TEST(Strings, LengthAndBoundedCopy) {
    EXPECT_EQ(0, lstrlenA(nullptr));
    EXPECT_EQ(5, lstrlenA("hello"));
    struct Case {
        const char* src;
        int max;
        const char* expected;
    };
    for (Case c : {Case{"Synchronizes", 6, "Synch"}, Case{"abc", 4, "abc"}, Case{"abc", 10, "abc"},
                   Case{"abc", 1, ""}}) {
        char buf[16];
        memset(buf, 'x', sizeof buf);
        EXPECT_EQ(buf, lstrcpynA(buf, c.src, c.max));
        EXPECT_STREQ(c.expected, buf) << c.src << " " << c.max;
        EXPECT_EQ('x', buf[strlen(c.expected) + 1]) << "wrote past the end";
    }
    char keep[4] = "old";
    EXPECT_EQ(keep, lstrcpynA(keep, "new", 0));
    EXPECT_STREQ("old", keep);
    EXPECT_EQ(nullptr, lstrcpynA(nullptr, "x", 4));
    EXPECT_EQ(nullptr, lstrcpynA(keep, nullptr, 4));
}

TEST(MessageBox, RecordsEveryBoxAndAnswersFromTheScript) {
    winlayer::ClearMessageBoxes();
    winlayer::ScriptMessageBoxAnswers({IDNO});
    EXPECT_EQ(IDNO, MessageBoxA(nullptr, "Delete?", "Spindrel", MB_YESNO));
    EXPECT_EQ(IDNO, MessageBoxA(nullptr, "Again?", "Spindrel", MB_YESNO | MB_DEFBUTTON2));
    EXPECT_EQ(IDOK, MessageBoxA(nullptr, "Done", nullptr, MB_OK));
    auto boxes = winlayer::MessageBoxes();
    ASSERT_EQ(3u, boxes.size());
    EXPECT_EQ("Delete?", boxes[0].text);
    EXPECT_EQ("Spindrel", boxes[0].caption);
    EXPECT_EQ(GetCurrentThreadId(), boxes[0].threadId);
    EXPECT_EQ(static_cast<UINT>(MB_YESNO | MB_DEFBUTTON2), boxes[1].type);
    winlayer::SetMessageBoxHandler([](HWND, const std::string&, const std::string&, UINT) { return IDCANCEL; });
    EXPECT_EQ(IDCANCEL, MessageBoxA(nullptr, "x", "y", MB_OKCANCEL));
    winlayer::SetMessageBoxHandler(nullptr);
}

TEST(System, NamesVersionAndMessageTexts) {
    char name[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD size = sizeof name;
    ASSERT_TRUE(GetComputerNameA(name, &size));
    EXPECT_EQ(strlen(name), size);
    DWORD tiny = 1;
    EXPECT_FALSE(GetComputerNameA(name, &tiny));
    EXPECT_EQ(static_cast<DWORD>(ERROR_BUFFER_OVERFLOW), GetLastError());
    winlayer::SetComputerNameOverride("", true);
    size = sizeof name;
    EXPECT_FALSE(GetComputerNameA(name, &size));
    winlayer::ResetComputerNameOverride();

    OSVERSIONINFOA v = {};
    EXPECT_FALSE(GetVersionExA(&v));
    v.dwOSVersionInfoSize = sizeof v;
    EXPECT_TRUE(GetVersionExA(&v));
    EXPECT_EQ(static_cast<DWORD>(VER_PLATFORM_WIN32_NT), v.dwPlatformId);

    char text[256];
    ASSERT_GT(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_ACCESS_DENIED, 0, text, sizeof text, nullptr), 0u);
    EXPECT_STREQ("Access is denied.\r\n", text);
    ASSERT_GT(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, static_cast<DWORD>(E_ACCESSDENIED), 0, text, sizeof text, nullptr), 0u);
    EXPECT_STREQ("Access is denied.\r\n", text);
    EXPECT_EQ(0u, FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 0x12345, 0, text, sizeof text, nullptr));
    char* allocated = nullptr;
    ASSERT_GT(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, ERROR_FILE_NOT_FOUND, 0, reinterpret_cast<LPSTR>(&allocated), 0, nullptr), 0u);
    EXPECT_STREQ("The system cannot find the file specified.\r\n", allocated);
    LocalFree(allocated);

    WCHAR wide[8];
    ASSERT_EQ(4, MultiByteToWideChar(CP_ACP, 0, "\x80\xE4\x81", -1, wide, 8));
    EXPECT_EQ(u'\u20AC', wide[0]);
    EXPECT_EQ(u'\u00E4', wide[1]);
    char back[8];
    ASSERT_EQ(4, WideCharToMultiByte(CP_ACP, 0, wide, -1, back, 8, nullptr, nullptr));
    EXPECT_STREQ("\x80\xE4\x81", back);
}

// One decoder serves every UTF-8 conversion: well-formed text round-trips,
// and each maximal ill-formed part becomes one U+FFFD.
TEST(CodePages, Utf8DecodesWellFormedTextAndReplacesEachIllFormedPart) {
    struct Case {
        const char* name;
        std::string utf8;
        std::u16string utf16;
    } cases[] = {
        {"ascii and two to four bytes", "a\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80",
         u"a\u00E4\u20AC\U0001F600"},
        {"stray continuation bytes", "\x80\xBFx", u"\uFFFD\uFFFDx"},
        {"lead byte cut short, then text", "\xE2\x82x", u"\uFFFDx"},
        {"lead byte cut short at the end", "x\xF0\x9F\x98", u"x\uFFFD"},
        {"overlong forms", "\xC0\x80\xE0\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"bytes that never start a character", "\xF8\xFF", u"\uFFFD\uFFFD"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.utf16, winlayer::Utf8ToUtf16(c.utf8)) << c.name;
        WCHAR wide[32];
        int n = MultiByteToWideChar(CP_UTF8, 0, c.utf8.data(), static_cast<int>(c.utf8.size()),
                                    wide, 32);
        EXPECT_EQ(c.utf16, std::u16string(wide, static_cast<size_t>(n))) << c.name;
    }
    std::string text = "a\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80";
    EXPECT_EQ(text, winlayer::Utf16ToUtf8(winlayer::Utf8ToUtf16(text)));
    char back[32];
    WCHAR wide[] = u"\u20AC\U0001F600";
    ASSERT_EQ(8, WideCharToMultiByte(CP_UTF8, 0, wide, -1, back, 32, nullptr, nullptr));
    EXPECT_STREQ("\xE2\x82\xAC\xF0\x9F\x98\x80", back);
    // Windows-1252 both ways; what the code page lacks has no byte.
    EXPECT_EQ(0x20ACu, winlayer::Cp1252ToUnicode(0x80));
    EXPECT_EQ(0x81u, winlayer::Cp1252ToUnicode(0x81));
    EXPECT_EQ(0x80, winlayer::UnicodeToCp1252(0x20AC));
    EXPECT_EQ(0xE4, winlayer::UnicodeToCp1252(0xE4));
    EXPECT_EQ(-1, winlayer::UnicodeToCp1252(0x80));
    EXPECT_EQ(-1, winlayer::UnicodeToCp1252(0x1F600));
}

TEST(Machine, EndpointMapAndAtomicWrites) {
    EXPECT_EQ(20001, winlayer::MapEndpointToPort("20001"));
    winlayer::test::WriteAll(winlayer::MachineDir() + "/endpoints", "20001 34567\n");
    EXPECT_EQ(34567, winlayer::MapEndpointToPort("20001"));
    EXPECT_EQ(-1, winlayer::MapEndpointToPort("not-a-port"));
    std::string path = winlayer::MachinePath("sub/dir/file.txt");
    EXPECT_TRUE(winlayer::WriteFileAtomically(path, "one"));
    EXPECT_TRUE(winlayer::WriteFileAtomically(path, "two"));
    std::string data;
    EXPECT_TRUE(winlayer::ReadWholeFile(path, data));
    EXPECT_EQ("two", data);

    // A server mapped to port 0 records the port it bound; other lines stay.
    winlayer::test::WriteAll(winlayer::MachineDir() + "/endpoints", "135 4000\n20001 0\n");
    EXPECT_EQ(0, winlayer::MapEndpointToPort("20001"));
    EXPECT_TRUE(winlayer::RecordEndpointPort("20001", 45678));
    EXPECT_EQ(45678, winlayer::MapEndpointToPort("20001"));
    EXPECT_EQ(4000, winlayer::MapEndpointToPort("135"));
}

// Writers of one path at the same time each use a temporary of their own:
// every write succeeds, a reader only ever sees one writer's whole content,
// and no temporary is left behind.
TEST(Machine, ConcurrentAtomicWritesNeverMix) {
    std::string dir = winlayer::test::MakeTempDir("atomic");
    std::string path = dir + "/hive.txt";
    ASSERT_TRUE(winlayer::WriteFileAtomically(path, std::string(1000, 'a')));
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0}, torn{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < 6; t++)
        writers.emplace_back([&, t] {
            std::string content(1000 + 997 * t, static_cast<char>('b' + t));
            for (int i = 0; i < 60; i++)
                if (!winlayer::WriteFileAtomically(path, content)) failures++;
        });
    std::thread reader([&] {
        while (!stop) {
            std::string data;
            if (!winlayer::ReadWholeFile(path, data)) continue;
            bool whole = !data.empty() &&
                         data.size() ==
                             1000 + 997 * static_cast<size_t>(data[0] == 'a' ? 0 : data[0] - 'b') &&
                         data.find_first_not_of(data[0]) == std::string::npos;
            if (!whole) torn++;
        }
    });
    for (auto& w : writers) w.join();
    stop = true;
    reader.join();
    EXPECT_EQ(0, failures.load());
    EXPECT_EQ(0, torn.load());
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        left.push_back(entry.path().filename().string());
    EXPECT_EQ(std::vector<std::string>{"hive.txt"}, left);
}

}  // namespace

namespace {

TEST(Modules, LoadsOfStandInsAreCountedAndFreedBack) {
    winlayer::RegisterModule("COUNTED.DLL", {{"Entry", winlayer::AsFarProc(&FakeEntry)}});
    EXPECT_EQ(0, winlayer::ModuleLoadCount("counted"));
    HMODULE a = LoadLibraryA("Counted.dll");
    HMODULE b = LoadLibraryA("COUNTED");
    ASSERT_EQ(a, b);
    EXPECT_EQ(2, winlayer::ModuleLoadCount("COUNTED.DLL"));
    EXPECT_EQ(a, GetModuleHandleA("counted.dll"));  // a look-up is no load
    EXPECT_EQ(2, winlayer::ModuleLoadCount("COUNTED.DLL"));
    EXPECT_TRUE(FreeLibrary(a));
    EXPECT_TRUE(FreeLibrary(b));
    EXPECT_EQ(0, winlayer::ModuleLoadCount("COUNTED.DLL"));
    SetLastError(0);
    EXPECT_FALSE(FreeLibrary(a));  // once more than loaded
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
    EXPECT_EQ(0, winlayer::ModuleLoadCount("COUNTED.DLL"));
    winlayer::RemoveModule("COUNTED.DLL");
}

TEST(Heap, ZeroedBlocksSizesAndFrees) {
    HANDLE heap = GetProcessHeap();
    ASSERT_NE(nullptr, heap);
    auto* p = static_cast<unsigned char*>(HeapAlloc(heap, HEAP_ZERO_MEMORY, 4096));
    ASSERT_NE(nullptr, p);
    for (int i = 0; i < 4096; ++i) ASSERT_EQ(0, p[i]) << i;
    EXPECT_EQ(4096u, HeapSize(heap, 0, p));
    memset(p, 0x5A, 4096);
    p = static_cast<unsigned char*>(HeapReAlloc(heap, 0, p, 8192));
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(0x5A, p[4095]);
    EXPECT_EQ(8192u, HeapSize(heap, 0, p));
    EXPECT_TRUE(HeapFree(heap, 0, p));
    EXPECT_TRUE(HeapFree(heap, 0, nullptr));
    int other = 0;
    EXPECT_EQ(nullptr, HeapAlloc(&other, 0, 16));
    EXPECT_FALSE(HeapFree(&other, 0, nullptr));
}

}  // namespace

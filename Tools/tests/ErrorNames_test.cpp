#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "ErrorNames.h"
#include "PropNames.h"
#include "winlayer/msgbox.h"
#include "winlayer/system.h"

namespace {

TEST(ErrorNames, NamesCodesOfEveryGroup) {
    struct Case {
        HRESULT code;
        const char* name;
    } cases[] = {
        {0, ""},
        {static_cast<HRESULT>(0x80040102), "MAPI_E_NO_SUPPORT"},
        {static_cast<HRESULT>(0x8004010F), "MAPI_E_NOT_FOUND"},
        {0x00040380, "MAPI_W_ERRORS_RETURNED"},
        {static_cast<HRESULT>(0x80040700), "MAPI_E_AMBIGUOUS_RECIP"},
        // MAPI rows come first, so they win over the COM names of the same code.
        {static_cast<HRESULT>(0x80040110), "MAPI_E_VERSION"},
        {10035, "WSAEWOULDBLOCK"},
        {11001, "WSAHOST_NOT_FOUND"},
        {2, "ERROR_FILE_NOT_FOUND"},
        {258, "WAIT_TIMEOUT"},
        {1722, "RPC_S_SERVER_UNAVAILABLE"},
        {1740, "RPC_S_DUPLICATE_ENDPOINT"},
        {1783, "RPC_X_BAD_STUB_DATA"},
        {9003, "DNS_ERROR_RCODE_NAME_ERROR"},
        {static_cast<HRESULT>(0x80004005), "E_FAIL"},
        {static_cast<HRESULT>(0x80070057), "E_INVALIDARG"},
        {static_cast<HRESULT>(0x80030070), "STG_E_MEDIUMFULL"},
        {static_cast<HRESULT>(0x800401F0), "CO_E_NOTINITIALIZED"},
        {static_cast<HRESULT>(0x80020005), "DISP_E_TYPEMISMATCH"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(c.name, GetErrorName(c.code)) << std::hex << c.code;
        EXPECT_STREQ(c.name, LookupErrorName(c.code)) << std::hex << c.code;
    }
}

TEST(ErrorNames, FallsBackToSystemTextThenUnknown) {
    winlayer::RegisterMessageText(0x20001234, "Registered text.");
    winlayer::RegisterMessageText(0x20001235, std::string(200, 'x').c_str());
    struct Case {
        DWORD code;
        const char* getName;
        const char* lookupName;
    } cases[] = {
        // Not in the table, but the system has a text (a Win32 error as HRESULT).
        {0x80070002, "The system cannot find the file specified.\r\n",
         "The system cannot find the file specified.\r\n"},
        {0x20001234, "Registered text.\r\n", "Registered text.\r\n"},
        // Lower-case hexadecimal without leading zeros.
        {0x0000DEAD, "Unknown Error dead", ""},
        {0xC0DE0001, "Unknown Error c0de0001", ""},
        // A system text that does not fit the buffer is not taken.
        {0x20001235, "Unknown Error 20001235", ""},
    };
    for (const Case& c : cases) {
        HRESULT hr = static_cast<HRESULT>(c.code);
        EXPECT_STREQ(c.getName, GetErrorName(hr)) << std::hex << c.code;
        EXPECT_STREQ(c.lookupName, LookupErrorName(hr)) << std::hex << c.code;
    }
}

TEST(ErrorNames, LookupOfUnknownCodeDoesNotRepeatThePreviousText) {
    EXPECT_STREQ("The system cannot find the file specified.\r\n",
                 LookupErrorName(static_cast<HRESULT>(0x80070002)));
    EXPECT_STREQ("", LookupErrorName(0xBEEF));
}

TEST(ErrorNames, BuffersBelongToTheCallingThread) {
    const char* mine = GetErrorName(0x1111);
    const char* mineProp = LookupPropName(0x11110003);
    std::string theirs, theirsProp;
    std::thread other([&] {
        theirs = GetErrorName(0x2222);
        theirsProp = LookupPropName(0x22220003);
    });
    other.join();
    EXPECT_STREQ("Unknown Error 1111", mine);
    EXPECT_STREQ("11110003", mineProp);
    EXPECT_EQ("Unknown Error 2222", theirs);
    EXPECT_EQ("22220003", theirsProp);
}

TEST(ErrorNames, ResultTestsPassWarningsAndReturnFailures) {
    struct Case {
        HRESULT hr;
        HRESULT checked;
        bool succeeded;
    } cases[] = {
        {0, 0, true},
        {1, 0, true},
        {0x00040380, 0, true},
        {static_cast<HRESULT>(0x8004010F), static_cast<HRESULT>(0x8004010F), false},
        {static_cast<HRESULT>(0x80000000), static_cast<HRESULT>(0x80000000), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.checked, CheckHResult(c.hr, "Op", __FILE__, __LINE__)) << std::hex << c.hr;
        EXPECT_EQ(c.succeeded, HResultSucceeded(c.hr, "Op", __FILE__, __LINE__))
            << std::hex << c.hr;
    }
}

TEST(ErrorNames, ErrorBoxShowsTheNameWithoutOwner) {
    winlayer::ClearMessageBoxes();
    ShowErrorBox(static_cast<HRESULT>(0x8004010F));
    auto boxes = winlayer::MessageBoxes();
    ASSERT_EQ(1u, boxes.size());
    EXPECT_EQ(nullptr, boxes[0].owner);
    EXPECT_EQ("MAPI_E_NOT_FOUND", boxes[0].text);
    EXPECT_EQ("Error", boxes[0].caption);
    EXPECT_EQ(static_cast<UINT>(MB_OK), boxes[0].type);
}

TEST(ErrorNames, TableStartsWithMapiAndHidesOnlyForMapiCodes) {
    ASSERT_STREQ("MAPI_E_NO_SUPPORT", ErrorNameTable[0].name);
    std::map<LONG, const char*> first;
    std::set<std::string> names;
    size_t rows = 0;
    for (const ErrorNameEntry* e = ErrorNameTable; e->name; ++e, ++rows) {
        EXPECT_TRUE(names.insert(e->name).second) << "name twice: " << e->name;
        EXPECT_NE(0, e->code) << e->name;
        auto [it, fresh] = first.emplace(e->code, e->name);
        // A later row with another name is hidden; that is intended only
        // where a MAPI code shares its value with a COM code.
        if (!fresh && strcmp(it->second, e->name) != 0) {
            EXPECT_EQ(0, strncmp(it->second, "MAPI_", 5)) << e->name << " hidden by " << it->second;
        }
    }
    EXPECT_GT(rows, 1000u);
}

TEST(PropNames, NamesTagsByIdentifierOnly) {
    struct Case {
        ULONG tag;
        const char* lookup;  // LookupPropName
        const char* named;   // PropNameFromTag
    } cases[] = {
        {0x0037001E, "PR_SUBJECT", "PR_SUBJECT"},
        {0x0037001F, "PR_SUBJECT", "PR_SUBJECT"},
        {0x0FFF0003, "PR_ENTRYID", "PR_ENTRYID"},
        {0x1013001E, "PR_BODY_HTML", "PR_BODY_HTML"},
        {0x10130102, "PR_BODY_HTML", "PR_BODY_HTML"},
        {0x3A080003, "PR_BUSINESS_TELEPHONE_NUMBER", "PR_BUSINESS_TELEPHONE_NUMBER"},
        {0x800F101E, "PR_EMS_AB_PROXY_ADDRESSES", "PR_EMS_AB_PROXY_ADDRESSES"},
        {0x36DF0102, "PR_FOLDER_WEBVIEWINFO", "PR_FOLDER_WEBVIEWINFO"},
        // Unknown identifiers: lower-case hexadecimal, no leading zeros.
        {0x12340003, "12340003", "12340003"},
        {0x00AB001F, "ab001f", "ab001f"},
        {0x00000000, "0", "0"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(c.lookup, LookupPropName(c.tag)) << std::hex << c.tag;
        EXPECT_STREQ(c.named, PropNameFromTag(c.tag)) << std::hex << c.tag;
    }
}

TEST(PropNames, TagsByExactName) {
    struct Case {
        const char* name;
        ULONG tag;
    } cases[] = {
        {"PR_SUBJECT", 0x0037001E},
        {"PR_SUBJECT_W", 0x0037001F},
        {"PR_SUBJECT_A", 0x0037001E},
        {"PR_HTML", 0x10130102},
        {"PR_BODY_HTML", 0x1013001E},
        {"PR_ATTACH_DATA_OBJ", 0x3701000D},
        {"PR_EMS_AB_MANAGER", 0x8005000D},
        {"PR_EMS_AB_MANAGER_W", 0x8005001F},
        {"pr_subject", 0},
        {"PR_SUBJEC", 0},
        {"", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(c.tag, LookupPropTag(c.name)) << c.name;
    EXPECT_EQ(0u, LookupPropTag(nullptr));

    const PropNameEntry own[] = {
        {"PR_SUBJECT", 0x00370003, 0}, {"MY_PROP", 0x80010003, 0}, {nullptr, 0, 0}};
    EXPECT_EQ(0x00370003u, PropTagFromName("PR_SUBJECT", own));
    EXPECT_EQ(0x80010003u, PropTagFromName("MY_PROP", own));
    EXPECT_EQ(0x0E090102u, PropTagFromName("PR_PARENT_ENTRYID", own));
    EXPECT_EQ(0x0E090102u, PropTagFromName("PR_PARENT_ENTRYID", nullptr));
    EXPECT_EQ(0u, PropTagFromName("MY_PROP", nullptr));
}

TEST(PropNames, TablesAreConsistent) {
    std::map<std::string, ULONG> byName;
    for (const PropNameEntry* e = PropNameTable; e->tag; ++e) {
        ASSERT_NE(nullptr, e->name);
        EXPECT_EQ(0u, e->reserved);
        EXPECT_TRUE(byName.emplace(e->name, e->tag).second) << "name twice: " << e->name;
    }
    std::set<ULONG> ids;
    for (const PropNameEntry* e = CommonPropNameTable; e->tag; ++e) {
        ASSERT_NE(nullptr, e->name);
        EXPECT_TRUE(ids.insert(e->tag >> 16).second) << "identifier twice: " << e->name;
        auto it = byName.find(e->name);
        ASSERT_NE(byName.end(), it) << e->name;
        EXPECT_EQ(it->second, e->tag) << e->name;
        // The common name is the one the full table names the tag by, too.
        EXPECT_STREQ(e->name, LookupPropName(e->tag));
    }
    EXPECT_GT(byName.size(), 900u);
    EXPECT_GT(ids.size(), 400u);
}

}  // namespace

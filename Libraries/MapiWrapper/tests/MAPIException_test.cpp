#include <gtest/gtest.h>

#include "MAPIException.h"
#include "mapicode.h"
#include "winlayer/msgbox.h"

namespace {

TEST(MAPIException, HrCheckPassesWarningsAndThrowsErrorsWithoutName) {
    EXPECT_EQ(MAPI_W_ERRORS_RETURNED, HrCheck(MAPI_W_ERRORS_RETURNED));
    try {
        HrCheck(MAPI_E_NOT_FOUND, __FILE__, __LINE__);
        FAIL();
    } catch (const CMAPIException& e) {
        EXPECT_EQ(static_cast<HRESULT>(0x8004010F), e.code);
        EXPECT_EQ("", e.name);
    }
}

TEST(MAPIException, NullAndEmptyNamesAreTheSameAndCopiesKeepBoth) {
    CMAPIException a(MAPI_E_NO_ACCESS, nullptr), b(MAPI_E_NO_ACCESS, "");
    EXPECT_EQ(a.name, b.name);
    CMAPIException named(MAPI_E_CALL_FAILED, "IMAPIFolderPtr::CreateFolder");
    CMAPIException copy(named);
    EXPECT_EQ(named.code, copy.code);
    EXPECT_EQ("IMAPIFolderPtr::CreateFolder", copy.name);
}

TEST(MAPIException, ReportErrorShowsNameAndCaption) {
    struct Case {
        const char* context;
        const char* name;
        const char* caption;
    } cases[] = {
        {nullptr, nullptr, ""},
        {"SaveProps", "CGenMapiContPtr::OpenEntry", "SaveProps\r\nin CGenMapiContPtr::OpenEntry"},
        {"Can not open default folders", "", "Can not open default folders"},
    };
    for (const Case& c : cases) {
        winlayer::ClearMessageBoxes();
        CMAPIException(MAPI_E_NOT_FOUND, c.name).ReportError(c.context);
        auto boxes = winlayer::MessageBoxes();
        ASSERT_EQ(1u, boxes.size());
        EXPECT_EQ("MAPI_E_NOT_FOUND", boxes[0].text);
        EXPECT_EQ(c.caption, boxes[0].caption);
        EXPECT_EQ(nullptr, boxes[0].owner);
        EXPECT_EQ(static_cast<UINT>(MB_OK), boxes[0].type);
    }
}

}  // namespace

// Driving the folder browser as a user does: the button that opens it, the
// store expanded, one top-level folder's check box clicked, the browser
// ended with a button.
#pragma once

#include <gtest/gtest.h>

#include "winlayer/driver.h"

namespace vantreltest {

constexpr int kFolderBrowserDialog = 4064, kFolderBrowserTree = 4009;

// Clicks button of owner, expands the one store of the browser it opens,
// expects folder's check box in stateBefore (1 unchecked, 2 checked), clicks
// it and ends the browser with endButton.
inline void ToggleFolderInBrowser(HWND owner, int button, const char* folder, int stateBefore,
                                  int endButton = IDOK) {
    namespace drv = winlayer::driver;
    ASSERT_TRUE(drv::Click(owner, button));
    HWND b = drv::WaitForDialog(kFolderBrowserDialog);
    ASSERT_TRUE(b);
    HWND tree = drv::Control(b, kFolderBrowserTree);
    auto roots = drv::TreeItems(tree);
    ASSERT_EQ(roots.size(), 1u);
    ASSERT_TRUE(drv::ExpandTreeItem(tree, roots[0].item));
    drv::TreeItem item;
    for (const auto& i : drv::TreeItems(tree))
        if (i.parent == roots[0].item && i.text == folder) item = i;
    ASSERT_TRUE(item.item) << folder;
    EXPECT_EQ(item.stateImage, stateBefore) << folder;
    ASSERT_TRUE(drv::ClickTreeItem(tree, item.item, true));
    ASSERT_TRUE(drv::Click(b, endButton));
    ASSERT_TRUE(drv::RunUntil([] { return !drv::FindDialog(kFolderBrowserDialog); }));
}

}  // namespace vantreltest

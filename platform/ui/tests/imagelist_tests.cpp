// Image lists hold pixels: strips of bitmaps cut into images with a mask
// bitmap or a mask colour, icons, resource strips; they draw with the ILD_
// styles, and tree and list views draw their items' images where their
// hit-testing finds them. Pixels are read back from the off-screen picture.
#include <commctrl.h>
#include <gtest/gtest.h>
#include <winuser.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "ui_test_util.h"
#include "winlayer/driver.h"
#include "winlayer/gdi.h"

namespace d = winlayer::driver;
namespace gdi = winlayer::gdi;

namespace {

constexpr COLORREF kTeal = RGB(0, 128, 128), kRed = RGB(255, 0, 0), kYellow = RGB(255, 255, 0), kMagenta = RGB(255, 0, 255);
constexpr COLORREF kBlack = RGB(0, 0, 0), kWhite = RGB(255, 255, 255), kBlue = RGB(0, 0, 255), kGreen = RGB(0, 160, 0);

// A 24-bit bitmap of w x h from a function of the point (rows padded to 16 bits).
HBITMAP Bitmap24(int w, int h, const std::function<COLORREF(int, int)>& at) {
    int stride = (w * 3 + 1) / 2 * 2;
    std::vector<uint8_t> bits(static_cast<size_t>(stride) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            COLORREF c = at(x, y);
            uint8_t* p = &bits[static_cast<size_t>(y) * stride + x * 3];
            p[0] = GetBValue(c), p[1] = GetGValue(c), p[2] = GetRValue(c);
        }
    return CreateBitmap(w, h, 1, 24, bits.data());
}

// A monochrome bitmap: set (white) where the function says so.
HBITMAP Bitmap1(int w, int h, const std::function<bool(int, int)>& set) {
    int stride = (w + 15) / 16 * 2;
    std::vector<uint8_t> bits(static_cast<size_t>(stride) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (set(x, y)) bits[static_cast<size_t>(y) * stride + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
    return CreateBitmap(w, h, 1, 1, bits.data());
}

// Image 0 of the test strips: red with its top-left quarter transparent;
// image 1: green.
bool MaskedPart(int x, int y) { return x % 16 < 8 && y < 8; }
COLORREF StripColour(int x, int y) { return x < 16 ? (MaskedPart(x, y) ? kMagenta : kRed) : kGreen; }

// A window that fills itself with teal, then runs the test's drawing.
std::function<void(HDC)> g_draw;
LRESULT CALLBACK CanvasProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_PAINT) {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(h, &ps);
        RECT r;
        GetClientRect(h, &r);
        HBRUSH teal = CreateSolidBrush(kTeal);
        FillRect(dc, &r, teal);
        DeleteObject(teal);
        if (g_draw) g_draw(dc);
        EndPaint(h, &ps);
        return 0;
    }
    return DefWindowProcA(h, msg, wp, lp);
}

HWND MakeCanvas(int w = 200, int h = 100) {
    static bool registered = [] {
        WNDCLASSA wc{};
        wc.lpfnWndProc = CanvasProc;
        wc.lpszClassName = "ImageCanvas";
        return RegisterClassA(&wc) != 0;
    }();
    (void)registered;
    return CreateWindowExA(0, "ImageCanvas", "", WS_POPUP | WS_VISIBLE, 0, 0, w, h, nullptr, nullptr, nullptr, nullptr);
}

d::Picture Draw(const std::function<void(HDC)>& draw) {
    HWND canvas = MakeCanvas();
    g_draw = draw;
    d::Picture pic = d::PaintPicture(canvas);
    g_draw = nullptr;
    DestroyWindow(canvas);
    return pic;
}

bool Near(COLORREF a, COLORREF b) {
    return std::abs(GetRValue(a) - GetRValue(b)) <= 2 && std::abs(GetGValue(a) - GetGValue(b)) <= 2 &&
           std::abs(GetBValue(a) - GetBValue(b)) <= 2;
}

COLORREF Mix(COLORREF a, COLORREF b, int percentOfB) {
    auto m = [&](int x, int y) { return (x * (100 - percentOfB) + y * percentOfB) / 100; };
    return RGB(m(GetRValue(a), GetRValue(b)), m(GetGValue(a), GetGValue(b)), m(GetBValue(a), GetBValue(b)));
}

std::string Hex(COLORREF c) {
    char b[16];
    snprintf(b, sizeof b, "%06X", static_cast<unsigned>(c));
    return b;
}

}  // namespace

TEST(ImageLists, HoldTheImagesTheyAreGiven) {
    EXPECT_EQ(ImageList_Create(0, 16, ILC_COLOR24, 1, 1), nullptr);
    EXPECT_EQ(ImageList_Create(16, -1, ILC_COLOR24, 1, 1), nullptr);
    HIMAGELIST list = ImageList_Create(16, 16, ILC_COLOR24 | ILC_MASK, 4, 4);
    ASSERT_TRUE(list);
    int cx = 0, cy = 0;
    EXPECT_TRUE(ImageList_GetIconSize(list, &cx, &cy));
    EXPECT_EQ(cx, 16);
    EXPECT_EQ(cy, 16);
    // A strip as wide as two images adds both; the index of the first comes back.
    HBITMAP strip = Bitmap24(32, 16, StripColour);
    EXPECT_EQ(ImageList_AddMasked(list, strip, kMagenta), 0);
    EXPECT_EQ(ImageList_AddMasked(list, strip, kMagenta), 2);
    EXPECT_EQ(ImageList_GetImageCount(list), 4);
    // Narrower than one image, or no bitmap: nothing is added.
    HBITMAP narrow = Bitmap24(8, 16, StripColour);
    EXPECT_EQ(ImageList_AddMasked(list, narrow, kMagenta), -1);
    EXPECT_EQ(ImageList_Add(list, nullptr, nullptr), -1);
    // Icons at the end, or in place of an image; an index past the end is refused.
    HICON icon = LoadIconA(nullptr, IDI_EXCLAMATION);
    EXPECT_EQ(ImageList_AddIcon(list, icon), 4);
    EXPECT_EQ(ImageList_ReplaceIcon(list, 1, icon), 1);
    EXPECT_EQ(ImageList_ReplaceIcon(list, 9, icon), -1);
    EXPECT_EQ(ImageList_GetImageCount(list), 5);
    EXPECT_FALSE(ImageList_Remove(list, 5));
    EXPECT_TRUE(ImageList_Remove(list, 0));
    EXPECT_EQ(ImageList_GetImageCount(list), 4);
    EXPECT_EQ(ImageList_SetBkColor(list, kYellow), CLR_NONE);
    EXPECT_EQ(ImageList_GetBkColor(list), kYellow);
    EXPECT_TRUE(ImageList_RemoveAll(list));
    EXPECT_EQ(ImageList_GetImageCount(list), 0);
    EXPECT_FALSE(ImageList_Draw(list, 0, nullptr, 0, 0, ILD_NORMAL));
    EXPECT_TRUE(ImageList_Destroy(list));
    EXPECT_FALSE(ImageList_Destroy(list));
    EXPECT_EQ(ImageList_AddMasked(list, strip, kMagenta), -1);
    DeleteObject(strip);
    DeleteObject(narrow);
}

// What each style draws where the image is masked and where it is not, over
// a teal window: a masked image keeps the window's colour where it is masked.
TEST(ImageLists, DrawStylesOverTheBackground) {
    HBITMAP strip = Bitmap24(32, 16, StripColour);
    HBITMAP mask = Bitmap1(32, 16, MaskedPart);
    COLORREF hi = GetSysColor(COLOR_HIGHLIGHT);
    struct Case {
        const char* what;
        COLORREF listBk;
        UINT style;
        COLORREF masked, image;
    } cases[] = {
        {"normal without a background colour", CLR_NONE, ILD_NORMAL, kTeal, kRed},
        {"normal over the list's background colour", kYellow, ILD_NORMAL, kYellow, kRed},
        {"transparent whatever the background colour", kYellow, ILD_TRANSPARENT, kTeal, kRed},
        {"the mask alone", CLR_NONE, ILD_MASK, kWhite, kBlack},
        {"the image without its mask", CLR_NONE, ILD_IMAGE, kBlack, kRed},
        {"selected: half the highlight", CLR_NONE, ILD_SELECTED, kTeal, Mix(kRed, hi, 50)},
        {"focused: a quarter of the highlight", CLR_NONE, ILD_FOCUS, kTeal, Mix(kRed, hi, 25)},
    };
    // The same image made with a mask bitmap and with a mask colour.
    for (bool byColour : {false, true}) {
        HIMAGELIST list = ImageList_Create(16, 16, ILC_COLOR24 | ILC_MASK, 2, 2);
        ASSERT_EQ(byColour ? ImageList_AddMasked(list, strip, kMagenta) : ImageList_Add(list, strip, mask), 0);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (byColour ? ", mask colour" : ", mask bitmap"));
            ImageList_SetBkColor(list, c.listBk);
            d::Picture pic = Draw([&](HDC dc) { EXPECT_TRUE(ImageList_Draw(list, 0, dc, 20, 10, c.style)); });
            EXPECT_PRED2(Near, pic.At(22, 12), c.masked) << Hex(pic.At(22, 12));
            EXPECT_PRED2(Near, pic.At(32, 22), c.image) << Hex(pic.At(32, 22));
            // Nothing beyond the image's 16 pixels, and the second image is not drawn.
            EXPECT_EQ(pic.At(36, 22), kTeal);
            EXPECT_EQ(pic.At(19, 22), kTeal);
        }
        ImageList_Destroy(list);
    }
    // DrawEx: a part of the image, a background colour of the call's own, a blend colour.
    HIMAGELIST list = ImageList_Create(16, 16, ILC_COLOR24 | ILC_MASK, 2, 2);
    ImageList_Add(list, strip, mask);
    d::Picture pic = Draw([&](HDC dc) { ImageList_DrawEx(list, 0, dc, 20, 10, 10, 10, kYellow, kBlue, ILD_NORMAL | ILD_BLEND50); });
    EXPECT_PRED2(Near, pic.At(22, 12), Mix(kYellow, kBlue, 50));
    EXPECT_PRED2(Near, pic.At(29, 19), Mix(kRed, kBlue, 50));
    EXPECT_EQ(pic.At(31, 12), kTeal);  // past the 10 pixels asked for
    // A mask in colour: only its light pixels are transparent (dark red is not).
    HBITMAP colourMask = Bitmap24(32, 16, [](int x, int y) { return MaskedPart(x, y) ? kWhite : RGB(128, 0, 0); });
    HIMAGELIST byColourMask = ImageList_Create(16, 16, ILC_COLOR24 | ILC_MASK, 2, 2);
    ImageList_Add(byColourMask, strip, colourMask);
    pic = Draw([&](HDC dc) { ImageList_Draw(byColourMask, 0, dc, 20, 10, ILD_TRANSPARENT); });
    EXPECT_EQ(pic.At(22, 12), kTeal);
    EXPECT_EQ(pic.At(32, 22), kRed);
    ImageList_Destroy(byColourMask);
    DeleteObject(colourMask);
    // A list without a mask draws every pixel as it is: the magenta shows.
    HIMAGELIST plain = ImageList_Create(16, 16, ILC_COLOR24, 2, 2);
    ImageList_Add(plain, strip, mask);
    pic = Draw([&](HDC dc) { ImageList_Draw(plain, 0, dc, 20, 10, ILD_TRANSPARENT); });
    EXPECT_EQ(pic.At(22, 12), kMagenta);
    ImageList_Destroy(plain);
    ImageList_Destroy(list);
    DeleteObject(strip);
    DeleteObject(mask);
}

TEST(ImageLists, ALoadedStripIsCutAndMaskedByItsCornerColour) {
    HIMAGELIST list = ImageList_LoadBitmap(nullptr, MAKEINTRESOURCEA(IDB_STRIP), 16, 1, CLR_DEFAULT);
    ASSERT_TRUE(list);
    EXPECT_EQ(ImageList_GetImageCount(list), 3);
    int cx = 0, cy = 0;
    ImageList_GetIconSize(list, &cx, &cy);
    EXPECT_EQ(cx, 16);
    EXPECT_EQ(cy, 16);
    d::Picture pic = Draw([&](HDC dc) {
        for (int i = 0; i < 3; ++i) ImageList_Draw(list, i, dc, 10 + 20 * i, 10, ILD_TRANSPARENT);
    });
    // Image 0: a red square in the middle; image 1: all green; image 2: blue with a hole.
    EXPECT_EQ(pic.At(11, 11), kTeal);
    EXPECT_EQ(pic.At(18, 18), kRed);
    EXPECT_EQ(pic.At(31, 11), kGreen);
    EXPECT_EQ(pic.At(51, 11), kBlue);
    EXPECT_EQ(pic.At(58, 18), kTeal);
    ImageList_Destroy(list);
    // Without a mask colour the corner colour stays; a missing resource gives no list.
    list = ImageList_LoadBitmap(nullptr, MAKEINTRESOURCEA(IDB_STRIP), 16, 1, CLR_NONE);
    ASSERT_TRUE(list);
    pic = Draw([&](HDC dc) { ImageList_Draw(list, 0, dc, 10, 10, ILD_TRANSPARENT); });
    EXPECT_EQ(pic.At(11, 11), kMagenta);
    ImageList_Destroy(list);
    EXPECT_EQ(ImageList_LoadBitmap(nullptr, MAKEINTRESOURCEA(9999), 16, 1, CLR_DEFAULT), nullptr);
    EXPECT_EQ(ImageList_LoadBitmap(nullptr, MAKEINTRESOURCEA(IDB_STRIP), 64, 1, CLR_DEFAULT), nullptr);
}

TEST(ImageLists, IconsGoInWithTheirMaskAndComeOutAsIcons) {
    // The icon's AND mask makes its left half transparent; its right half is red.
    HICON masked = LoadIconA(nullptr, MAKEINTRESOURCEA(IDI_MASKED));
    HIMAGELIST list = ImageList_Create(16, 16, ILC_COLOR24 | ILC_MASK, 1, 1);
    ASSERT_EQ(ImageList_AddIcon(list, masked), 0);
    ASSERT_EQ(ImageList_AddIcon(list, LoadIconA(nullptr, IDI_HAND)), 1);
    // An icon without pixels (a damaged file) is refused.
    EXPECT_EQ(ImageList_AddIcon(list, LoadIconA(nullptr, MAKEINTRESOURCEA(IDI_APP))), -1);
    HICON copy = ImageList_GetIcon(list, 0, ILD_NORMAL);
    ASSERT_TRUE(copy);
    EXPECT_EQ(ImageList_GetIcon(list, 2, ILD_NORMAL), nullptr);
    // Without a mask the transparent half shows black, the icon's colour bits there.
    HIMAGELIST plain = ImageList_Create(16, 16, ILC_COLOR24, 1, 1);
    ASSERT_EQ(ImageList_AddIcon(plain, masked), 0);
    d::Picture pic = Draw([&](HDC dc) {
        ImageList_Draw(list, 0, dc, 0, 0, ILD_TRANSPARENT);
        DrawIconEx(dc, 40, 0, copy, 16, 16, 0, nullptr, DI_NORMAL);
        ImageList_Draw(plain, 0, dc, 80, 0, ILD_TRANSPARENT);
        ImageList_Draw(list, 1, dc, 120, 0, ILD_TRANSPARENT);
    });
    for (int x : {0, 40}) {
        EXPECT_EQ(pic.At(x + 3, 8), kTeal) << x;
        EXPECT_EQ(pic.At(x + 12, 8), kRed) << x;
    }
    EXPECT_EQ(pic.At(83, 8), kBlack);
    EXPECT_EQ(pic.At(92, 8), kRed);
    // The system's stop sign, drawn into the list: red in the middle.
    COLORREF mid = pic.At(120 + 8, 4);
    EXPECT_GT(GetRValue(mid), 150) << Hex(mid);
    EXPECT_TRUE(DestroyIcon(copy));
    ImageList_Destroy(list);
    ImageList_Destroy(plain);
}

namespace {

// A list of three 16 x 16 images (red, green, blue) and one of 12 x 12 state images.
struct ViewImages : ::testing::Test {
    HIMAGELIST images = nullptr, states = nullptr;
    HWND parent = nullptr;
    void SetUp() override {
        HBITMAP strip = Bitmap24(48, 16, [](int x, int) { return x < 16 ? kRed : x < 32 ? kGreen : kBlue; });
        images = ImageList_Create(16, 16, ILC_COLOR24 | ILC_MASK, 3, 1);
        ImageList_AddMasked(images, strip, kMagenta);
        DeleteObject(strip);
        strip = Bitmap24(36, 12, [](int x, int) { return x < 12 ? kWhite : x < 24 ? kYellow : kBlack; });
        states = ImageList_Create(12, 12, ILC_COLOR24, 3, 1);
        ImageList_Add(states, strip, nullptr);
        DeleteObject(strip);
        parent = MakeCanvas(400, 300);
    }
    void TearDown() override {
        DestroyWindow(parent);
        ImageList_Destroy(images);
        ImageList_Destroy(states);
    }
};

HTREEITEM InsertWithImages(HWND tree, HTREEITEM parent, const char* text, int image, int selected) {
    TVINSERTSTRUCTA is{};
    is.hParent = parent;
    is.hInsertAfter = TVI_LAST;
    is.item.mask = TVIF_TEXT | TVIF_IMAGE | TVIF_SELECTEDIMAGE;
    is.item.pszText = const_cast<char*>(text);
    is.item.iImage = image;
    is.item.iSelectedImage = selected;
    return TreeView_InsertItem(tree, &is);
}

// The colour that fills most of a rectangle of the picture.
COLORREF Middle(const d::Picture& pic, const RECT& r) { return pic.At((r.left + r.right) / 2, (r.top + r.bottom) / 2); }

}  // namespace

// A tree draws each item's state image, then its image (the selected image
// when selected), then the label; hit-testing finds the same parts.
TEST_F(ViewImages, TreeItemsShowTheirImagesWhereHitTestingFindsThem) {
    HWND tree = CreateWindowExA(0, WC_TREEVIEWA, "", WS_CHILD | WS_VISIBLE | TVS_HASLINES | TVS_LINESATROOT, 0, 0, 200, 150,
                                parent, nullptr, nullptr, nullptr);
    RECT plainLabel{};
    HTREEITEM first = InsertWithImages(tree, TVI_ROOT, "Posteingang", 0, 1);
    *reinterpret_cast<HTREEITEM*>(&plainLabel) = first;
    ASSERT_TRUE(SendMessageA(tree, TVM_GETITEMRECT, TRUE, reinterpret_cast<LPARAM>(&plainLabel)));
    EXPECT_EQ(TreeView_SetImageList(tree, images, TVSIL_NORMAL), nullptr);
    EXPECT_EQ(TreeView_GetImageList(tree, TVSIL_NORMAL), images);
    TreeView_SetImageList(tree, states, TVSIL_STATE);
    HTREEITEM second = InsertWithImages(tree, TVI_ROOT, "Junk", 2, 2);
    TVITEMA st{};
    st.mask = TVIF_HANDLE | TVIF_STATE;
    st.hItem = second;
    st.stateMask = TVIS_STATEIMAGEMASK;
    st.state = INDEXTOSTATEIMAGEMASK(1);
    TreeView_SetItem(tree, &st);
    RECT label{};
    *reinterpret_cast<HTREEITEM*>(&label) = second;
    ASSERT_TRUE(SendMessageA(tree, TVM_GETITEMRECT, TRUE, reinterpret_cast<LPARAM>(&label)));
    // The label moved right by the state image and the image with its gap.
    RECT firstLabel{};
    *reinterpret_cast<HTREEITEM*>(&firstLabel) = first;
    SendMessageA(tree, TVM_GETITEMRECT, TRUE, reinterpret_cast<LPARAM>(&firstLabel));
    EXPECT_EQ(firstLabel.left - plainLabel.left, 12 + 16 + 3);
    int mid = (label.top + label.bottom) / 2;
    int imageLeft = label.left - 1 - 3 - 16, stateLeft = imageLeft - 12;
    struct Probe {
        int x;
        UINT flags;
    } probes[] = {{stateLeft + 1, TVHT_ONITEMSTATEICON}, {stateLeft + 11, TVHT_ONITEMSTATEICON}, {imageLeft + 1, TVHT_ONITEMICON},
                  {imageLeft + 15, TVHT_ONITEMICON}, {label.left + 3, TVHT_ONITEMLABEL}, {stateLeft - 2, TVHT_ONITEMINDENT}};
    for (const Probe& p : probes) {
        TVHITTESTINFO ht{};
        ht.pt = {p.x, mid};
        EXPECT_EQ(TreeView_HitTest(tree, &ht), second) << p.x;
        EXPECT_EQ(ht.flags, p.flags) << p.x;
    }
    d::Picture pic = d::PaintPicture(tree);
    EXPECT_EQ(pic.At(imageLeft + 8, mid), kBlue);
    EXPECT_EQ(pic.At(stateLeft + 6, mid), kYellow);  // a tree's state image 1 is image 1 of its list
    // Unselected, the first item shows image 0; a click on its image selects it and shows image 1.
    int firstMid = (firstLabel.top + firstLabel.bottom) / 2;
    EXPECT_EQ(pic.At(imageLeft + 8, firstMid), kRed);
    EXPECT_EQ(pic.At(stateLeft + 6, firstMid), GetSysColor(COLOR_WINDOW));  // no state image
    SendMessageA(tree, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(imageLeft + 8, firstMid));
    EXPECT_EQ(TreeView_GetSelection(tree), first);
    pic = d::PaintPicture(tree);
    EXPECT_EQ(pic.At(imageLeft + 8, firstMid), kGreen);
    // Rows grow to the images' height.
    EXPECT_GE(label.bottom - label.top, 16);
}

// A list view draws its items' small images between the check box and the
// label; LVM_HITTEST and LVM_GETITEMRECT answer from the same geometry; a
// selected item's image is blended with the highlight while the list has the focus.
TEST_F(ViewImages, ListItemsShowTheirSmallImagesWhereHitTestingFindsThem) {
    HWND list = CreateWindowExA(0, WC_LISTVIEWA, "", WS_CHILD | WS_VISIBLE | LVS_REPORT | LVS_NOCOLUMNHEADER, 0, 0, 300, 200,
                                parent, nullptr, nullptr, nullptr);
    LVCOLUMNA col{};
    col.mask = LVCF_WIDTH;
    col.cx = 150;
    SendMessageA(list, LVM_INSERTCOLUMNA, 0, reinterpret_cast<LPARAM>(&col));
    SendMessageA(list, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_CHECKBOXES, LVS_EX_CHECKBOXES);
    EXPECT_EQ(ListView_SetImageList(list, images, LVSIL_SMALL), nullptr);
    EXPECT_EQ(ListView_GetImageList(list, LVSIL_SMALL), images);
    for (int i = 0; i < 2; ++i) {
        LVITEMA it{};
        it.mask = LVIF_TEXT | LVIF_IMAGE;
        it.iItem = i;
        it.pszText = const_cast<char*>(i ? "zwei" : "eins");
        it.iImage = i ? 2 : 0;
        SendMessageA(list, LVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&it));
    }
    LVITEMA got{};
    got.mask = LVIF_IMAGE;
    got.iItem = 1;
    SendMessageA(list, LVM_GETITEMA, 0, reinterpret_cast<LPARAM>(&got));
    EXPECT_EQ(got.iImage, 2);
    RECT icon{}, label{}, bounds{};
    ASSERT_TRUE(ListView_GetItemRect(list, 1, &icon, LVIR_ICON));
    ASSERT_TRUE(ListView_GetItemRect(list, 1, &label, LVIR_LABEL));
    ASSERT_TRUE(ListView_GetItemRect(list, 1, &bounds, LVIR_BOUNDS));
    EXPECT_FALSE(ListView_GetItemRect(list, 5, &bounds, LVIR_BOUNDS));
    EXPECT_EQ(icon.right - icon.left, 16 + 2);
    EXPECT_EQ(label.left, icon.right);
    EXPECT_EQ(icon.left - bounds.left, 17);  // the check box before it
    int mid = (icon.top + icon.bottom) / 2;
    struct Probe {
        int x;
        UINT flags;
        int item;
    } probes[] = {{bounds.left + 3, LVHT_ONITEMSTATEICON, 1}, {icon.left + 1, LVHT_ONITEMICON, 1}, {icon.right, LVHT_ONITEMLABEL, 1},
                  {label.left + 5, LVHT_ONITEMLABEL, 1}, {250, LVHT_NOWHERE, -1}};
    for (const Probe& p : probes) {
        LVHITTESTINFO ht{};
        ht.pt = {p.x, mid};
        EXPECT_EQ(ListView_HitTest(list, &ht), p.item) << p.x;
        EXPECT_EQ(ht.flags, p.flags) << p.x;
    }
    LVHITTESTINFO below{};
    below.pt = {icon.left + 1, 190};
    EXPECT_EQ(ListView_HitTest(list, &below), -1);
    EXPECT_EQ(below.flags, static_cast<UINT>(LVHT_NOWHERE));
    d::Picture pic = d::PaintPicture(list);
    EXPECT_EQ(Middle(pic, icon), kBlue);
    EXPECT_EQ(pic.At(icon.left + 8, mid - (icon.bottom - icon.top)), kRed);  // the first row's image
    // Clicked, the row is selected and its image blended with the highlight.
    SendMessageA(list, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(label.left + 5, mid));
    ASSERT_EQ(SendMessageA(list, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED), 1);
    pic = d::PaintPicture(list);
    EXPECT_PRED2(Near, Middle(pic, icon), Mix(kBlue, GetSysColor(COLOR_HIGHLIGHT), 50));
    // A state image list of the program's own takes the check boxes' place.
    ListView_SetImageList(list, states, LVSIL_STATE);
    ListView_SetCheckState(list, 1, TRUE);
    RECT icon2{};
    ListView_GetItemRect(list, 1, &icon2, LVIR_ICON);
    EXPECT_EQ(icon2.left - bounds.left, 12 + 2);
    pic = d::PaintPicture(list);
    EXPECT_EQ(pic.At(bounds.left + 6, mid), kYellow);  // a list's state image 2 is image 1 of its list
}

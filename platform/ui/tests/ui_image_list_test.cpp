// platform/ui/tests/ui_image_list_test.cpp - image lists, bitmaps, and the images the list
// view and the tree view show from them

#include "platform/ui/ui_bitmap.h"
#include "platform/ui/ui_icon.h"
#include "platform/ui/ui_image_list.h"
#include "platform/ui/ui_list_view.h"
#include "platform/ui/ui_tree_view.h"

#include "platform/ui/tests/ui_test_images.h"
#include "platform/ui/tests/ui_view_test_parent.h"

#include "platform/base/last_error.h"

#include <dlfcn.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace {

using platform::ui::addBitmapResource;
using platform::ui::addIconResource;
using platform::ui::ItemPicture;
using platform::ui::testing::ViewParentTest;

// Builds small BMP files in memory, registers them as bitmap resources and checks the image lists
// cut from them, pixel by pixel, as a list view or tree view shows them. Most checks go through
// one helper that puts a list into a spare list view and reads back the picture of its only row.
// Others give lists to their own views, where the parent's answer to a notification may choose the
// image. Lists made along the way are remembered and destroyed at tear-down, before the parent
// fixture ends.
const HINSTANCE kModule = reinterpret_cast<HINSTANCE>(0x3C0);

constexpr std::uint32_t kClear = 0x00000000u; // what a transparent pixel reads as
// COLORREF keeps red in its lowest byte, while picture pixels keep it above green and blue.
// RGB(200, 0, 0) is 0x000000C8 and becomes 0xFFC80000, with full alpha.
constexpr std::uint32_t argb(COLORREF c) {
  return 0xFF000000u | (static_cast<std::uint32_t>(GetRValue(c)) << 16) |
         (static_cast<std::uint32_t>(GetGValue(c)) << 8) | GetBValue(c);
}
constexpr COLORREF kWhite = RGB(255, 255, 255);
constexpr COLORREF kRed = RGB(200, 0, 0);
constexpr COLORREF kBlue = RGB(0, 0, 200);
constexpr COLORREF kGreen = RGB(0, 160, 0);
constexpr COLORREF kGrey = RGB(90, 90, 90);

// A 24-bit BMP file (bottom-up rows padded to four bytes), as a bitmap resource is kept.
std::string bmp(int width, int height, const std::function<COLORREF(int, int)> &colour) {
  // Rounds the row up to a multiple of four: 16 pixels need 48 bytes and stay at 48, while 17
  // would need 51 and get 52.
  const int rowBytes = (width * 3 + 3) & ~3;
  const int dataBytes = rowBytes * height;
  std::string out;
  // Writes the low byte first, as BMP fields are stored, so put(54, 4) gives 36 00 00 00 in hex.
  auto put = [&out](std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
      out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  };
  out += "BM";
  // The pixels start after 54 bytes, a 14-byte file header and a 40-byte info header. A 32 by 16
  // bitmap has 96 * 16 = 1536 bytes of pixels, so the file size is 1590.
  put(static_cast<std::uint32_t>(54 + dataBytes), 4);
  put(0, 4);
  put(54, 4);
  put(40, 4);
  put(static_cast<std::uint32_t>(width), 4);
  put(static_cast<std::uint32_t>(height), 4);
  put(1, 2);
  put(24, 2);
  put(0, 4);
  put(static_cast<std::uint32_t>(dataBytes), 4);
  put(2835, 4);
  put(2835, 4);
  put(0, 4);
  put(0, 4);
  // A positive height means that the bottom row comes first, so y runs downwards while colour()
  // still counts from the top.
  for (int y = height - 1; y >= 0; --y) {
    for (int x = 0; x < width; ++x) {
      COLORREF c = colour(x, y);
      // BMP stores the three bytes of a pixel as blue, green, red.
      out.push_back(static_cast<char>(GetBValue(c)));
      out.push_back(static_cast<char>(GetGValue(c)));
      out.push_back(static_cast<char>(GetRValue(c)));
    }
    out.append(static_cast<size_t>(rowBytes - width * 3), '\0');
  }
  return out;
}

// Squares of 16 pixels: a white frame of 2 pixels around a coloured middle.
std::string framedStrip(std::vector<COLORREF> middles, int width = 0) {
  // Width 0 means just wide enough for the squares given; two middles make 32 pixels.
  int total = width ? width : static_cast<int>(middles.size()) * 16;
  return bmp(total, 16, [&](int x, int y) {
    int inX = x % 16;
    size_t square = static_cast<size_t>(x / 16);
    // Pixels past the last middle count as frame, which also keeps the index below in range. With
    // two middles and a width of 40, columns 32 to 39 are square 2 and come out white.
    bool frame = inX < 2 || inX > 13 || y < 2 || y > 13 || square >= middles.size();
    return frame ? kWhite : middles[square];
  });
}

constexpr int kStrip = 133;      // red, blue: framed
constexpr int kWideStrip = 134;  // red, blue and 8 pixels of a third
constexpr int kSolidGreen = 135; // 32 by 16, green
constexpr int kHalfMask = 136;   // 32 by 16, white on the left half of each image
constexpr int kGreySquare = 137; // 16 by 16
constexpr int kBroken = 138;
constexpr int kIcon = 128;

class ImageListTest : public ViewParentTest {
protected:
  void SetUp() override {
    ViewParentTest::SetUp();
    addBitmapResource(kModule, kStrip, framedStrip({kRed, kBlue}));
    addBitmapResource(kModule, kWideStrip, framedStrip({kRed, kBlue}, 40));
    addBitmapResource(kModule, kSolidGreen, bmp(32, 16, [](int, int) { return kGreen; }));
    // In a mask white means clear and black means kept, so the right half of each image survives.
    addBitmapResource(kModule, kHalfMask,
                      bmp(32, 16, [](int x, int) { return x % 16 < 8 ? kWhite : RGB(0, 0, 0); }));
    addBitmapResource(kModule, kGreySquare, bmp(16, 16, [](int, int) { return kGrey; }));
    addBitmapResource(kModule, kBroken, "not a bitmap");
    // 3 by 2: red, green and blue columns.
    addIconResource(kModule, kIcon, platform::ui::testing::threeColumnPng());
    // The view shares its lists; otherwise it would destroy the last list it showed when it is
    // itself destroyed. Adding it needs the parent window, so the base SetUp comes first.
    shower_ = addControl(WC_LISTVIEWA, 201, LVS_REPORT | LVS_SHAREIMAGELISTS);
    addColumn(shower_);
  }
  void TearDown() override {
    // Some of these lists were already destroyed by a test or by a view; destroying them again
    // only returns FALSE.
    for (HIMAGELIST list : made_)
      ImageList_Destroy(list);
    ViewParentTest::TearDown();
  }

  // Passes the handle through so that a creating call can be wrapped in place. A null result is
  // returned but not recorded, which lets the failure cases use it too.
  HIMAGELIST keep(HIMAGELIST list) {
    if (list)
      made_.push_back(list);
    return list;
  }
  static void addColumn(HWND list) {
    LVCOLUMNA column{};
    column.mask = LVCF_TEXT | LVCF_WIDTH;
    column.pszText = const_cast<LPSTR>("Name");
    column.cx = 200;
    SendMessageA(list, LVM_INSERTCOLUMNA, 0, reinterpret_cast<LPARAM>(&column));
  }
  // Appends a row by using the present item count as its index. The image number counts only if
  // the caller passes LVIF_IMAGE in mask; without it the row names no image.
  static int insert(HWND list, const char *text, UINT mask = 0, int image = 0) {
    LVITEMA item{};
    item.mask = LVIF_TEXT | mask;
    item.iItem = static_cast<int>(SendMessageA(list, LVM_GETITEMCOUNT, 0, 0));
    item.pszText = const_cast<LPSTR>(text);
    item.iImage = image;
    return static_cast<int>(
        SendMessageA(list, LVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&item)));
  }
  // Serves the get messages as well, with a null list, because both kinds answer with a list
  // handle.
  static HIMAGELIST setImages(HWND view, UINT message, int which, HIMAGELIST list) {
    return reinterpret_cast<HIMAGELIST>(
        SendMessageA(view, message, static_cast<WPARAM>(which), reinterpret_cast<LPARAM>(list)));
  }
  // Image i of a list as a list view row shows it.
  ItemPicture picture(HIMAGELIST list, int i) {
    // The list stays attached to the view after the call, and the old rows are removed so that the
    // new one is row 0. An index the list does not have gives an empty picture rather than a
    // failure.
    setImages(shower_, LVM_SETIMAGELIST, LVSIL_SMALL, list);
    SendMessageA(shower_, LVM_DELETEALLITEMS, 0, 0);
    insert(shower_, "shown", LVIF_IMAGE, i);
    return views_.listItemPicture(shower_, 0);
  }

  HWND shower_ = nullptr;
  std::vector<HIMAGELIST> made_;
};

TEST_F(ImageListTest, ABitmapResourceIsCutIntoImagesWithItsMaskColourClear) {
  struct Case {
    const char *what;
    int bitmap;
    COLORREF mask;
    int count;
    std::uint32_t corner; // the frame
  } cases[] = {
      {"white is the mask colour", kStrip, kWhite, 2, kClear},
      {"CLR_DEFAULT: the top-left pixel's colour", kStrip, CLR_DEFAULT, 2, kClear},
      {"CLR_NONE: nothing is clear", kStrip, CLR_NONE, 2, argb(kWhite)},
      {"only whole images are taken", kWideStrip, kWhite, 2, kClear},
  };
  for (const Case &c : cases) {
    // The height is not passed but taken from the bitmap. The 40 pixel strip gives 40 / 16 = 2
    // images, and its last 8 columns are dropped.
    HIMAGELIST list = keep(ImageList_LoadBitmap(kModule, MAKEINTRESOURCEA(c.bitmap), 16, 1, c.mask));
    ASSERT_NE(list, nullptr) << c.what;
    EXPECT_EQ(ImageList_GetImageCount(list), c.count) << c.what;
    int cx = 0, cy = 0;
    EXPECT_TRUE(ImageList_GetIconSize(list, &cx, &cy));
    EXPECT_EQ(cx, 16);
    EXPECT_EQ(cy, 16) << "as high as the bitmap";
    ItemPicture first = picture(list, 0);
    ItemPicture second = picture(list, 1);
    // Stops here if no picture came back, before pixels are read from it.
    ASSERT_EQ(first.width, 16) << c.what;
    ASSERT_EQ(second.height, 16) << c.what;
    EXPECT_EQ(first.at(8, 8), argb(kRed)) << c.what;
    EXPECT_EQ(second.at(8, 8), argb(kBlue)) << c.what;
    // One corner of each image is checked, the first pixel and the last, so the mask must reach
    // both images.
    EXPECT_EQ(first.at(0, 0), c.corner) << c.what;
    EXPECT_EQ(second.at(15, 15), c.corner) << c.what;
    EXPECT_TRUE(picture(list, 2).empty()) << c.what << ": no image 2";
  }

  struct Failure {
    const char *what;
    LPCSTR bitmap;
    int cx;
    UINT type;
    DWORD error;
  } failures[] = {
      {"no such bitmap", MAKEINTRESOURCEA(999), 16, IMAGE_BITMAP, ERROR_RESOURCE_NAME_NOT_FOUND},
      {"an icon's id is not a bitmap's", MAKEINTRESOURCEA(kIcon), 16, IMAGE_BITMAP,
       ERROR_RESOURCE_NAME_NOT_FOUND},
      {"unreadable", MAKEINTRESOURCEA(kBroken), 16, IMAGE_BITMAP, ERROR_RESOURCE_DATA_NOT_FOUND},
      {"narrower than one image", MAKEINTRESOURCEA(kGreySquare), 17, IMAGE_BITMAP,
       ERROR_INVALID_PARAMETER},
      {"no width", MAKEINTRESOURCEA(kStrip), 0, IMAGE_BITMAP, ERROR_INVALID_PARAMETER},
      {"icons are not loaded as lists", MAKEINTRESOURCEA(kIcon), 16, IMAGE_ICON,
       ERROR_NOT_SUPPORTED},
  };
  for (const Failure &f : failures) {
    // Reset for each case, since a successful call need not clear the error.
    SetLastError(0);
    EXPECT_EQ(keep(ImageList_LoadImageA(kModule, f.bitmap, f.cx, 1, kWhite, f.type, 0)), nullptr)
        << f.what;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(f.error)) << f.what;
  }
}

TEST_F(ImageListTest, BitmapsMasksAndIconsFillAListAndItsImagesCanBeReplacedAndRemoved) {
  // Two lists that differ in ILC_MASK get the same bitmaps, to show that masks count only in the
  // first.
  HIMAGELIST list = keep(ImageList_Create(16, 16, ILC_MASK | ILC_COLOR32, 4, 4));
  HIMAGELIST unmasked = keep(ImageList_Create(16, 16, ILC_COLOR32, 4, 4));
  ASSERT_TRUE(list && unmasked);
  HBITMAP green = LoadBitmapA(kModule, MAKEINTRESOURCEA(kSolidGreen));
  // The text form "#136" names the same resource as the number kHalfMask.
  HBITMAP mask = LoadBitmapA(kModule, "#136");
  HBITMAP grey = LoadBitmapA(kModule, MAKEINTRESOURCEA(kGreySquare));
  ASSERT_TRUE(green && mask && grey);
  BITMAP size{};
  EXPECT_EQ(GetObjectA(green, sizeof size, &size), static_cast<int>(sizeof size));
  EXPECT_EQ(size.bmWidth, 32);
  EXPECT_EQ(size.bmHeight, 16);

  // The bitmap is 32 wide and so adds images 0 and 1; the next one added must therefore get index
  // 2.
  EXPECT_EQ(ImageList_Add(list, green, mask), 0) << "the index of the first new image";
  EXPECT_EQ(ImageList_Add(list, grey, nullptr), 2);
  EXPECT_EQ(ImageList_Add(unmasked, green, mask), 0);
  EXPECT_TRUE(DeleteObject(green)) << "a list keeps copies";
  // The handle is dead after the first deletion, so a second one fails and GetObjectA returns 0.
  EXPECT_FALSE(DeleteObject(green));
  EXPECT_EQ(GetObjectA(green, sizeof size, &size), 0);
  EXPECT_EQ(ImageList_GetImageCount(list), 3);
  // Column 2 lies in the white half of the mask and column 12 in the black half, where the green
  // is kept.
  EXPECT_EQ(picture(list, 1).at(2, 5), kClear) << "white in the mask";
  EXPECT_EQ(picture(list, 1).at(12, 5), argb(kGreen));
  EXPECT_EQ(picture(list, 2).at(2, 5), argb(kGrey)) << "no mask, nothing clear";
  EXPECT_EQ(picture(unmasked, 0).at(2, 5), argb(kGreen)) << "a list without ILC_MASK";
  // The mask colour is the square's only colour, so the whole image becomes clear.
  EXPECT_EQ(ImageList_AddMasked(list, grey, kGrey), 3);
  EXPECT_EQ(picture(list, 3).at(8, 8), kClear);
  // Without ILC_MASK the same call still adds the image, as index 2 after the two green ones, but
  // the grey stays.
  EXPECT_EQ(ImageList_AddMasked(unmasked, grey, kGrey), 2);
  EXPECT_EQ(picture(unmasked, 2).at(8, 8), argb(kGrey));

  // The 3 by 2 icon scaled to 16 by 16: red on the left, blue on the right.
  HICON icon = LoadIconA(kModule, MAKEINTRESOURCEA(kIcon));
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(ImageList_AddIcon(list, icon), 4);
  ItemPicture scaled = picture(list, 4);
  ASSERT_EQ(scaled.width, 16);
  // Compares only alpha and red, because scaling may blend a little of the neighbouring column
  // into the other channels. The right edge is checked the same way for alpha and blue.
  EXPECT_EQ(scaled.at(0, 8) & 0xFFFF0000u, 0xFFFF0000u) << std::hex << scaled.at(0, 8);
  EXPECT_EQ(scaled.at(15, 8) & 0xFF0000FFu, 0xFF0000FFu) << std::hex << scaled.at(15, 8);
  EXPECT_EQ(ImageList_ReplaceIcon(list, 0, icon), 0);
  EXPECT_EQ(picture(list, 0).at(0, 8) & 0xFFFF0000u, 0xFFFF0000u);
  SetLastError(0);
  // The list has five images at this point, 0 to 4, so index 9 is out of range; only -1 would mean
  // append.
  EXPECT_EQ(ImageList_ReplaceIcon(list, 9, icon), -1);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_TRUE(ImageList_Replace(list, 4, grey, nullptr));
  EXPECT_EQ(picture(list, 4).at(8, 8), argb(kGrey));

  // Makes a new icon from image 4, which is grey since the replacement above. Unlike an icon
  // loaded from a resource, it belongs to the caller and DestroyIcon really frees it.
  HICON made = ImageList_GetIcon(list, 4, ILD_NORMAL);
  ASSERT_NE(made, nullptr);
  HIMAGELIST again = keep(ImageList_Create(16, 16, ILC_COLOR32, 1, 1));
  EXPECT_EQ(ImageList_AddIcon(again, made), 0);
  EXPECT_EQ(picture(again, 0).at(8, 8), argb(kGrey)) << "the icon holds the image";
  EXPECT_TRUE(DestroyIcon(made));
  SetLastError(0);
  EXPECT_EQ(ImageList_AddIcon(again, made), -1) << "a made icon is freed by DestroyIcon";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

  // 0 the icon, 1 masked green, 2 grey, 3 clear, 4 grey.
  EXPECT_TRUE(ImageList_Remove(list, 1));
  EXPECT_EQ(ImageList_GetImageCount(list), 4);
  EXPECT_EQ(picture(list, 1).at(2, 5), argb(kGrey)) << "the later images moved down";
  // Four images are left, so the highest valid index is 3.
  EXPECT_FALSE(ImageList_Remove(list, 4));
  EXPECT_TRUE(ImageList_RemoveAll(list));
  EXPECT_EQ(ImageList_GetImageCount(list), 0);

  EXPECT_TRUE(ImageList_Destroy(list));
  SetLastError(0);
  // The destroyed handle is refused with an error instead of being used, and asking for its count
  // gives 0.
  EXPECT_EQ(ImageList_Add(list, grey, nullptr), -1);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(ImageList_Destroy(list));
  EXPECT_EQ(ImageList_GetImageCount(list), 0);
  SetLastError(0);
  EXPECT_EQ(ImageList_Create(0, 16, ILC_MASK, 1, 1), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // The bitmaps were only copied into the list, so they outlive it and are still the caller's to
  // delete.
  EXPECT_TRUE(DeleteObject(mask));
  EXPECT_TRUE(DeleteObject(grey));
}

TEST_F(ImageListTest, AListRowShowsItsImageFromTheSmallListAndAsksForACallback) {
  HIMAGELIST strip = keep(ImageList_LoadBitmap(kModule, MAKEINTRESOURCEA(kStrip), 16, 1, kWhite));
  HWND list = addControl(WC_LISTVIEWA, 202, LVS_REPORT | LVS_SHAREIMAGELISTS);
  addColumn(list);
  // Inserted before the view has a list and without LVIF_IMAGE; once a list is set it must show
  // image 0.
  insert(list, "default");
  EXPECT_TRUE(views_.listItemPicture(list, 0).empty()) << "no image list, no image";
  EXPECT_EQ(setImages(list, LVM_SETIMAGELIST, LVSIL_SMALL, strip), nullptr);
  EXPECT_EQ(setImages(list, LVM_GETIMAGELIST, LVSIL_SMALL, nullptr), strip);
  insert(list, "second", LVIF_IMAGE, 1);
  insert(list, "none", LVIF_IMAGE, I_IMAGENONE);
  // I_IMAGECALLBACK stores no number, so the view has to ask its parent each time it does not know
  // the image.
  insert(list, "asked", LVIF_IMAGE | LVIF_PARAM, I_IMAGECALLBACK);
  int asked = 0;
  answer_ = [&asked](NMHDR *header) -> LRESULT {
    auto *info = reinterpret_cast<NMLVDISPINFOA *>(header);
    // The header is the start of a larger structure only for this code, so the code is tested
    // before any item field is read.
    if (header->code == LVN_GETDISPINFOA && (info->item.mask & LVIF_IMAGE)) {
      ++asked;
      info->item.iImage = 1;
    }
    return 0;
  };
  EXPECT_EQ(views_.listItemPicture(list, 0).at(8, 8), argb(kRed)) << "image 0 when none is named";
  EXPECT_EQ(views_.listItemPicture(list, 1).at(8, 8), argb(kBlue));
  EXPECT_TRUE(views_.listItemPicture(list, 2).empty()) << "I_IMAGENONE";
  EXPECT_EQ(views_.listItemPicture(list, 3).at(8, 8), argb(kBlue));
  // Only more than zero is required, since a view may ask more than once for the same row.
  EXPECT_GT(asked, 0);

  LVITEMA item{};
  item.mask = LVIF_IMAGE;
  item.iItem = 1;
  // Row 1 had image 1, blue, so the picture turns red only if the view takes up the change.
  item.iImage = 0;
  EXPECT_TRUE(SendMessageA(list, LVM_SETITEMA, 0, reinterpret_cast<LPARAM>(&item)));
  EXPECT_EQ(views_.listItemPicture(list, 1).at(8, 8), argb(kRed)) << "the picture follows";
  item = {};
  item.mask = LVIF_IMAGE | LVIF_TEXT;
  item.iItem = 1;
  // The view copies the text into this buffer, up to cchTextMax characters. Setting the image
  // alone must have left the text as it was.
  char text[32] = {};
  item.pszText = text;
  item.cchTextMax = sizeof text;
  EXPECT_TRUE(SendMessageA(list, LVM_GETITEMA, 0, reinterpret_cast<LPARAM>(&item)));
  EXPECT_EQ(item.iImage, 0);
  EXPECT_STREQ(text, "second");

  // Changed on the list and not through the view, yet the row must show it: the clear corner turns
  // green, and clear again with CLR_NONE.
  ImageList_SetBkColor(strip, kGreen);
  EXPECT_EQ(ImageList_GetBkColor(strip), kGreen);
  EXPECT_EQ(views_.listItemPicture(list, 1).at(0, 0), argb(kGreen)) << "the background shows";
  ImageList_SetBkColor(strip, CLR_NONE);
  EXPECT_EQ(views_.listItemPicture(list, 1).at(0, 0), kClear);

  EXPECT_EQ(setImages(list, LVM_SETIMAGELIST, LVSIL_SMALL, nullptr), strip) << "the one it had";
  EXPECT_TRUE(views_.listItemPicture(list, 1).empty());
}

TEST_F(ImageListTest, AVirtualListsImagesAreItsParents) {
  HIMAGELIST strip = keep(ImageList_LoadBitmap(kModule, MAKEINTRESOURCEA(kStrip), 16, 1, kWhite));
  // With LVS_OWNERDATA the view stores no item data and asks the parent for what it shows.
  HWND list = addControl(WC_LISTVIEWA, 203, LVS_REPORT | LVS_OWNERDATA | LVS_SHAREIMAGELISTS);
  addColumn(list);
  answer_ = [](NMHDR *header) -> LRESULT {
    auto *info = reinterpret_cast<NMLVDISPINFOA *>(header);
    // Even rows get image 0 and odd rows image 1, so row 998 is red and row 999 blue.
    if (header->code == LVN_GETDISPINFOA && (info->item.mask & LVIF_IMAGE))
      info->item.iImage = info->item.iItem % 2;
    return 0;
  };
  setImages(list, LVM_SETIMAGELIST, LVSIL_SMALL, strip);
  // Gives the view its thousand rows without any insertion.
  SendMessageA(list, LVM_SETITEMCOUNT, 1000, 0);
  EXPECT_EQ(views_.listItemPicture(list, 998).at(8, 8), argb(kRed));
  EXPECT_EQ(views_.listItemPicture(list, 999).at(8, 8), argb(kBlue));
}

// A list view destroys the lists it was given unless it shares them; a tree view never
// does; a list destroyed while shown leaves the items without pictures.
TEST_F(ImageListTest, ListsGoWithAListViewUnlessItSharesThemAndNeverWithATree) {
  // Every list goes through keep(), so those that no view destroys are still freed at tear-down.
  auto load = [this] {
    return keep(ImageList_LoadBitmap(kModule, MAKEINTRESOURCEA(kStrip), 16, 1, kWhite));
  };
  struct Case {
    const char *what;
    LPCSTR className;
    DWORD style;
    UINT message;
    std::vector<int> which;
    // Whether the lists still attached must be gone once the view is destroyed.
    bool destroyed;
  } cases[] = {
      {"list view", WC_LISTVIEWA, LVS_REPORT, LVM_SETIMAGELIST,
       {LVSIL_NORMAL, LVSIL_SMALL, LVSIL_STATE}, true},
      {"list view sharing", WC_LISTVIEWA, LVS_REPORT | LVS_SHAREIMAGELISTS, LVM_SETIMAGELIST,
       {LVSIL_SMALL}, false},
      {"tree view", WC_TREEVIEWA, 0, TVM_SETIMAGELIST, {TVSIL_NORMAL, TVSIL_STATE}, false},
  };
  for (const Case &c : cases) {
    HWND view = addControl(c.className, 204, c.style);
    ASSERT_NE(view, nullptr) << c.what;
    std::vector<HIMAGELIST> given;
    for (int which : c.which) {
      given.push_back(load());
      setImages(view, c.message, which, given.back());
    }
    HIMAGELIST replaced = load();
    // Puts a new list in the first slot, which hands the old one back. From here given[0] belongs
    // to no view, while the others and the new list are attached.
    HIMAGELIST before = setImages(view, c.message, c.which.front(), replaced);
    EXPECT_EQ(before, given.front()) << c.what;
    EXPECT_TRUE(DestroyWindow(view));
    // Lets any work left pending by the destruction finish before the lists are counted.
    driver().processEvents();
    // The count tells whether a list is alive: a strip holds 2 images, and a destroyed handle
    // answers 0.
    EXPECT_EQ(ImageList_GetImageCount(before), 2) << c.what << ": a replaced list stays the caller's";
    // Starts at 1 because given[0] was replaced and has just been checked. With a single slot, as
    // in the sharing case, the loop has nothing to do.
    for (size_t i = 1; i < given.size(); ++i)
      EXPECT_EQ(ImageList_GetImageCount(given[i]), c.destroyed ? 0 : 2) << c.what << " " << i;
    EXPECT_EQ(ImageList_GetImageCount(replaced), c.destroyed ? 0 : 2) << c.what;
  }

  HIMAGELIST shown = load();
  // Made without LVS_SHAREIMAGELISTS, so the view would destroy the list itself; here the list
  // goes first.
  HWND list = addControl(WC_LISTVIEWA, 205, LVS_REPORT);
  addColumn(list);
  setImages(list, LVM_SETIMAGELIST, LVSIL_SMALL, shown);
  insert(list, "row");
  EXPECT_FALSE(views_.listItemPicture(list, 0).empty());
  EXPECT_TRUE(ImageList_Destroy(shown));
  EXPECT_TRUE(views_.listItemPicture(list, 0).empty());
  EXPECT_TRUE(DestroyWindow(list)) << "and its destruction does not touch the freed list";
}

TEST_F(ImageListTest, ATreeItemShowsItsImageAndWhileSelectedItsSelectedImage) {
  HIMAGELIST strip = keep(ImageList_LoadBitmap(kModule, MAKEINTRESOURCEA(kStrip), 16, 1, kWhite));
  HWND tree = addControl(WC_TREEVIEWA, 206, TVS_HASBUTTONS | TVS_LINESATROOT);
  // Adds a root item at the end. The two image numbers are used only if mask holds their flags, so
  // "plain" names neither.
  auto add = [tree](const char *text, UINT mask, int image, int selected) {
    TVINSERTSTRUCTA insert{};
    insert.hParent = TVI_ROOT;
    insert.hInsertAfter = TVI_LAST;
    insert.item.mask = TVIF_TEXT | mask;
    insert.item.pszText = const_cast<LPSTR>(text);
    insert.item.iImage = image;
    insert.item.iSelectedImage = selected;
    return reinterpret_cast<HTREEITEM>(
        SendMessageA(tree, TVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&insert)));
  };
  HTREEITEM plain = add("plain", 0, 0, 0);
  HTREEITEM folder = add("folder", TVIF_IMAGE | TVIF_SELECTEDIMAGE, 0, 1);
  HTREEITEM asked = add("asked", TVIF_IMAGE | TVIF_SELECTEDIMAGE, I_IMAGECALLBACK, I_IMAGECALLBACK);
  ASSERT_TRUE(plain && folder && asked);
  EXPECT_TRUE(views_.treeItemPicture(tree, folder).empty()) << "no image list, no image";
  EXPECT_EQ(setImages(tree, TVM_SETIMAGELIST, TVSIL_NORMAL, strip), nullptr);
  EXPECT_EQ(setImages(tree, TVM_GETIMAGELIST, TVSIL_NORMAL, nullptr), strip);
  UINT askedFor = 0;
  answer_ = [&askedFor](NMHDR *header) -> LRESULT {
    auto *info = reinterpret_cast<NMTVDISPINFOA *>(header);
    if (header->code == TVN_GETDISPINFOA) {
      // Collected with OR because the two images may be asked for in separate notifications; the
      // check at the end needs both.
      askedFor |= info->item.mask & (TVIF_IMAGE | TVIF_SELECTEDIMAGE);
      // The reverse of the folder's images: blue when not selected and red when selected, so
      // mixing up the two fields would show.
      info->item.iImage = 1;
      info->item.iSelectedImage = 0;
    }
    return 0;
  };

  EXPECT_EQ(views_.treeItemPicture(tree, plain).at(8, 8), argb(kRed)) << "image 0 by default";
  EXPECT_EQ(views_.treeItemPicture(tree, folder).at(8, 8), argb(kRed));
  EXPECT_EQ(views_.treeItemPicture(tree, asked).at(8, 8), argb(kBlue));
  // Selecting one item takes the selection from the other, so each step also checks that the
  // earlier item returns to its normal image.
  ASSERT_TRUE(views_.selectTreeItem(tree, folder));
  EXPECT_EQ(views_.treeItemPicture(tree, folder).at(8, 8), argb(kBlue)) << "selected";
  ASSERT_TRUE(views_.selectTreeItem(tree, asked));
  EXPECT_EQ(views_.treeItemPicture(tree, folder).at(8, 8), argb(kRed)) << "no longer selected";
  EXPECT_EQ(views_.treeItemPicture(tree, asked).at(8, 8), argb(kRed)) << "its selected image";
  EXPECT_EQ(askedFor, TVIF_IMAGE | TVIF_SELECTEDIMAGE);

  // How a program recomputes an item's icon: TVM_SETITEMA, then TVM_GETITEMA.
  TVITEMA item{};
  item.mask = TVIF_HANDLE | TVIF_IMAGE | TVIF_SELECTEDIMAGE;
  item.hItem = plain;
  item.iImage = 1;
  item.iSelectedImage = 1;
  // Plain is not selected here, so the blue must come from iImage.
  EXPECT_TRUE(SendMessageA(tree, TVM_SETITEMA, 0, reinterpret_cast<LPARAM>(&item)));
  EXPECT_EQ(views_.treeItemPicture(tree, plain).at(8, 8), argb(kBlue));
  item = {};
  item.mask = TVIF_HANDLE | TVIF_IMAGE | TVIF_SELECTEDIMAGE;
  item.hItem = folder;
  EXPECT_TRUE(SendMessageA(tree, TVM_GETITEMA, 0, reinterpret_cast<LPARAM>(&item)));
  // The numbers given at insertion come back whatever the selection has been since.
  EXPECT_EQ(item.iImage, 0);
  EXPECT_EQ(item.iSelectedImage, 1);
}

// A plug-in library with its own copy of the layer makes an image list from its own
// bitmap, as a snap-in does; this copy's list view shows it and may destroy it.
TEST_F(ImageListTest, ALibrarysImageListShowsInThisCopysView) {
  // RTLD_LOCAL keeps the library's symbols out of the scope used for libraries loaded later.
  void *library = dlopen(UI_SECOND_COPY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  // The function is found by its name alone, so nothing checks this signature: bytes, length and
  // image width must match the library's own definition.
  auto make = reinterpret_cast<HIMAGELIST (*)(const char *, size_t, int)>(
      dlsym(library, "plimSecondCopyImageList"));
  ASSERT_NE(make, nullptr);
  std::string strip = framedStrip({kGreen, kGrey});
  HIMAGELIST theirs = make(strip.data(), strip.size(), 16);
  ASSERT_NE(theirs, nullptr);
  // Two framed squares at width 16 make two images, and the handle must be understood here
  // although the library made it.
  EXPECT_EQ(ImageList_GetImageCount(theirs), 2);
  EXPECT_EQ(picture(theirs, 1).at(8, 8), argb(kGrey));
  // The white frame reads as clear, so the mask came across with the image.
  EXPECT_EQ(picture(theirs, 1).at(0, 0), kClear);
  EXPECT_TRUE(ImageList_Destroy(theirs));
}

} // namespace

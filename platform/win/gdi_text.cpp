// platform/win/gdi_text.cpp - text extents in the display's default font, over FreeType

#include "platform/win/gdi_text.h"

#include "platform/win/gdi_context_impl.h"

#include "platform/base/codepage.h"
#include "platform/base/last_error.h"
#include "platform/base/win_error.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace {

// The display's default font, measured by FreeType.
struct FontDeviceContext final : GdiDeviceContext {
  // The face goes first, since FT_Done_FreeType also destroys the faces of its library. Either may
  // be null when CreateDCA gave up partway.
  ~FontDeviceContext() override {
    if (face)
      FT_Done_Face(face);
    if (library)
      FT_Done_FreeType(library);
  }
  bool textExtent(std::string_view text, SIZE &size) override;
  bool deletable() const override { return true; }

  FT_Library library = nullptr;
  FT_Face face = nullptr;
};

bool FontDeviceContext::textExtent(std::string_view text, SIZE &size) {
  std::u16string wide = platform::utf8ToUtf16(platform::ansiToUtf8(text));
  LONG width = 0;
  for (char16_t unit : wide) {
    // A character the font lacks gives index 0, the font's missing-glyph shape, and is measured as
    // that.
    FT_UInt glyph = FT_Get_Char_Index(face, unit);
    if (FT_Load_Glyph(face, glyph, FT_LOAD_DEFAULT) != 0)
      continue;
    // Advances are in 64ths of a pixel; adding 32 rounds to the nearest whole pixel. 455 becomes
    // 487 >> 6 = 7, and 480 becomes 512 >> 6 = 8. Rounding is done per glyph, before summing.
    width += static_cast<LONG>((face->glyph->advance.x + 32) >> 6);
  }
  size.cx = width;
  // The height is the font's line height, whatever the text, so an empty string measures 0 wide
  // but still one line high.
  size.cy = static_cast<LONG>((face->size->metrics.height + 32) >> 6);
  return true;
}

constexpr FT_UInt kDefaultFontPixels = 13;
constexpr const char *kDefaultFamily = "sans-serif";

std::string defaultFontFile() {
  FcConfig *config = FcInitLoadConfigAndFonts();
  if (!config)
    return {};
  std::string file;
  FcPattern *pattern = FcNameParse(reinterpret_cast<const FcChar8 *>(kDefaultFamily));
  if (pattern) {
    // Both substitutions must run before FcFontMatch, which expects a pattern already completed by
    // the configuration and the defaults.
    FcConfigSubstitute(config, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern *match = FcFontMatch(config, pattern, &result);
    FcChar8 *path = nullptr;
    // The path belongs to the match, so it is copied into the string before the match is
    // destroyed.
    if (match && FcPatternGetString(match, FC_FILE, 0, &path) == FcResultMatch && path)
      file = reinterpret_cast<const char *>(path);
    if (match)
      FcPatternDestroy(match);
    FcPatternDestroy(pattern);
  }
  FcConfigDestroy(config);
  return file;
}

} // namespace

HDC CreateDCA(LPCSTR driver, LPCSTR, LPCSTR, const void *) {
  if (!driver || std::strcmp(driver, "DISPLAY") != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::string file = defaultFontFile();
  auto dc = std::make_unique<FontDeviceContext>();
  // Each step needs the one before it, and the first failure skips the rest. The unique_ptr then
  // destroys the context, whose destructor frees whatever was made.
  if (file.empty() || FT_Init_FreeType(&dc->library) != 0 ||
      FT_New_Face(dc->library, file.c_str(), 0, &dc->face) != 0 ||
      FT_Set_Pixel_Sizes(dc->face, 0, kDefaultFontPixels) != 0) {
    std::fprintf(stderr, "gdi: CreateDCA: %s: the display's default font cannot be loaded\n",
                 file.empty() ? kDefaultFamily : file.c_str());
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  // The caller owns the context from here and gives it back through DeleteDC.
  return dc.release();
}

BOOL DeleteDC(HDC dc) {
  if (!dc || !dc->deletable()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  delete dc;
  return TRUE;
}

BOOL GetTextExtentPoint32A(HDC dc, LPCSTR text, int length, LPSIZE size) {
  if (!dc) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!size || length < 0 || (length > 0 && !text)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The length alone bounds the text, so no terminating null is needed. A null text with length 0
  // passes the check above and is measured as an empty string.
  return dc->textExtent(std::string_view(text ? text : "", static_cast<size_t>(length)), *size)
             ? TRUE
             : FALSE;
}

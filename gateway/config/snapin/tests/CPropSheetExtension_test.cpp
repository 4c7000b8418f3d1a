// gateway/config/snapin/tests/CPropSheetExtension_test.cpp - which sheets get pages, with what data

#include "gateway/config/snapin/tests/snapin_test_support.h"

#include "gateway/config/snapin/CPropSheetExtension.h"

#include "platform/com/object.h"


namespace {

using snapintest::kInboundPage;
using snapintest::kMainPage;
using snapintest::kOutboundPage;
using snapintest::kStatisticsPage;
using snapintest::SnapinTest;

using ExtensionTest = SnapinTest;

// Opens the console's property sheet on servers whose nodes differ and checks which pages the
// extension adds and what they show. Each test prepares the nodes first and opens the sheet
// afterwards, so the pages are built from that state. Counts include the console's own General
// page, so 1 means that the extension added none. The last test needs no sheet: it hands
// GetDataObjectString a data object made to lack the closing NUL.
TEST_F(ExtensionTest, OnlyABoundServerWithReadableProcessingGetsPages) {
  struct Case {
    const char *what;
    const char *server;
    const char *missingNode;
    int pages;
  } cases[] = {
      {"bound", "1", nullptr, 4},
      {"not bound", "2", nullptr, 1},
      {"no inbound processing node", "1", kNodeProcessingInbound, 1},
      {"no outbound processing node", "1", kNodeProcessingOutbound, 1},
      {"no outbound extensions node", "1", kNodeExtensionsOutbound, 4},
  };
  for (const Case &c : cases) {
    // Takes away one node, so the case differs from the first one in just that point.
    if (c.missingNode)
      machine_.deleteNode(c.missingNode);
    HWND sheet = openSheet(c.server);
    ASSERT_NE(sheet, nullptr) << c.what;
    EXPECT_EQ(pageCount(sheet), c.pages) << c.what << ": the console's General page and ours";
    // With a count of 1 there are no pages of the extension to look into.
    if (c.pages > 1) {
      HWND main = page(sheet, kMainPage);
      EXPECT_NE(GetDlgItem(main, IDC_DOMAIN_LIST), nullptr);
      EXPECT_NE(GetDlgItem(page(sheet, kInboundPage), IDC_INBOUND_COMBO), nullptr);
      EXPECT_NE(GetDlgItem(page(sheet, kOutboundPage), IDC_OUTBOUND_COMBO), nullptr);
      // A missing extensions node does not cost the pages; the field is merely empty.
      EXPECT_EQ(driver().text(GetDlgItem(page(sheet, kOutboundPage), IDC_OUTBOUND_EXTENSIONS)),
                c.missingNode ? "" : "zip");
    }
    // Puts the node back before the next case, which would otherwise run with two nodes missing.
    if (c.missingNode)
      machine_.setNode(c.missingNode, "0");
  }
}

// Switches the setting on and off again with a new sheet each time, so the count goes 4, 5, 4.
TEST_F(ExtensionTest, ShowStatisticsAddsTheFourthPage) {
  EXPECT_EQ(pageCount(openSheet()), 4) << "General and three of ours";
  setShowStatistics(1);
  HWND sheet = openSheet();
  EXPECT_EQ(pageCount(sheet), 5);
  EXPECT_NE(GetDlgItem(page(sheet, kStatisticsPage), IDC_STATISTICS_BUTTON), nullptr);
  setShowStatistics(0);
  EXPECT_EQ(pageCount(openSheet()), 4);
}

// Only the exact text "1" counts as on; an empty value, "yes" and "2" all show No.
TEST_F(ExtensionTest, ProcessingShowsYesOnlyForOne) {
  struct Case {
    const char *stored;
    const char *shown;
  } cases[] = {{"1", "Yes"}, {"0", "No"}, {"", "No"}, {"yes", "No"}, {"2", "No"}};
  for (const Case &c : cases) {
    machine_.setNode(kNodeProcessingInbound, c.stored);
    // A new sheet for each value, opened after the node was set.
    HWND sheet = openSheet();
    HWND inbound = page(sheet, kInboundPage);
    EXPECT_EQ(driver().text(GetDlgItem(inbound, IDC_INBOUND_COMBO)), c.shown) << c.stored;
  }
}

// Pages are first shown long after the extension handed them over, so they must keep it, and the
// module, alive by themselves.
TEST_F(ExtensionTest, APageFirstShownAfterTheConsoleLetTheExtensionGoHasItsData) {
  machine_.setNode(kNodeInternalDomains, "example.com,*.example.org");
  machine_.setNode(kNodeMinSizeOutbound, "25");
  // Takes the export from the module the console has already loaded, so the answer comes from the
  // copy that holds the pages.
  auto canUnload = reinterpret_cast<HRESULT (*)()>(
      platform::testing::moduleSymbol(platform::testing::loadedModule(PNGATESNAP_MODULE), "DllCanUnloadNow"));
  ASSERT_NE(canUnload, nullptr) << "the console loaded the module";
  HWND sheet = openSheet(); // the console released the extension before the sheet showed
  EXPECT_EQ(canUnload(), S_FALSE) << "the pages hold the extension";
  // Shown for the first time here, after the console's release, and still has the stored 25.
  HWND outbound = page(sheet, kOutboundPage);
  EXPECT_EQ(driver().text(GetDlgItem(outbound, IDC_OUTBOUND_SIZE)), "25");
  HWND main = page(sheet, kMainPage);
  HWND list = GetDlgItem(main, IDC_DOMAIN_LIST);
  ASSERT_EQ(SendMessageA(list, LB_GETCOUNT, 0, 0), 2);
  EXPECT_EQ(driver().text(GetDlgItem(main, IDC_VERSION_LINE)), "Version 4, 2, 0, 0");
  // Destroyed by hand, because the module can be given up only once the pages are gone.
  DestroyWindow(sheet);
  // The fixture's list must not keep the window destroyed above.
  sheets_.clear();
  EXPECT_EQ(canUnload(), S_OK) << "the last page gave the extension back";
}

// A data object whose rendering fills the whole block with no NUL.
class UnterminatedData final : public platform::com::ComObject<UnterminatedData, IDataObject> {
public:
  // Refused, so the text can come only through GetDataHere, which fills a block the caller owns.
  STDMETHODIMP GetData(FORMATETC *, STGMEDIUM *) override { return E_NOTIMPL; }
  STDMETHODIMP GetDataHere(FORMATETC *, STGMEDIUM *medium) override {
    auto *block = static_cast<char16_t *>(GlobalLock(medium->hGlobal));
    // GlobalSize is in bytes and is divided by the 2 bytes of a char16_t; the loop then fills the
    // block to its last character.
    size_t count = GlobalSize(medium->hGlobal) / sizeof(char16_t);
    for (size_t i = 0; i < count; ++i)
      block[i] = u'M';
    GlobalUnlock(medium->hGlobal);
    return S_OK;
  }
  STDMETHODIMP QueryGetData(FORMATETC *) override { return S_OK; }
  STDMETHODIMP GetCanonicalFormatEtc(FORMATETC *, FORMATETC *) override { return E_NOTIMPL; }
  STDMETHODIMP SetData(FORMATETC *, STGMEDIUM *, BOOL) override { return E_NOTIMPL; }
  STDMETHODIMP EnumFormatEtc(DWORD, IEnumFORMATETC **) override { return E_NOTIMPL; }
  STDMETHODIMP DAdvise(FORMATETC *, DWORD, IAdviseSink *, DWORD *) override { return E_NOTIMPL; }
  STDMETHODIMP DUnadvise(DWORD) override { return E_NOTIMPL; }
  STDMETHODIMP EnumDAdvise(IEnumSTATDATA **) override { return E_NOTIMPL; }
};

// The reader has to stop by the size of the block, as no NUL marks the end of the text.
TEST(DataObjectString, AnUnterminatedRenderingStopsAtTheBlocksEnd) {
  auto data = platform::com::makeObject<UnterminatedData, IDataObject>();
  std::string text = GetDataObjectString(data.get(), "ISM_SNAPIN_MACHINE_NAME");
  EXPECT_EQ(text, std::string(500, 'M')) << "1000 bytes hold 500 wide characters";
  // Without a data object the result is an empty string, not a crash.
  EXPECT_EQ(GetDataObjectString(nullptr, "ISM_SNAPIN_MACHINE_NAME"), "");
}

} // namespace

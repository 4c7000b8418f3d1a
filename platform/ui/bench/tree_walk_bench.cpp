// platform/ui/bench/tree_walk_bench.cpp - walking a tree's siblings (run by hand, not by ctest)
//
// A tree view with 1,000 and then 100,000 items below its root, walked from the first
// with TVGN_NEXT as the folder page walks a site's mailboxes. The baseline is the same
// walk over 1,000 items: a walk whose cost per item grows with the count shows a ratio
// far above 1. Then the same sizes filled with TVI_SORT in a shuffled order, as the
// folder page puts a site's mailboxes under their item. Runs offscreen.
//   tree_walk_bench [items]

#include "platform/ui/ui_gui_thread.h"
#include "platform/ui/ui_tree_view.h"
#include "platform/ui/ui_window.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

HTREEITEM nextOf(HWND tree, UINT code, HTREEITEM item) {
  return reinterpret_cast<HTREEITEM>(
      SendMessageA(tree, TVM_GETNEXTITEM, code, reinterpret_cast<LPARAM>(item)));
}

struct Figures {
  double walk; // ns per item
  double sortedInsert;
};

// Nanoseconds per item of one walk over a fresh tree of `count` items, and of filling a
// second one with TVI_SORT.
Figures measure(HWND parent, long count) {
  Figures figures{};
  HWND tree = CreateWindowExA(0, WC_TREEVIEWA, "", WS_CHILD | WS_VISIBLE, 0, 0, 300, 300, parent,
                              nullptr, nullptr, nullptr);
  char text[] = "Mailbox";
  for (long i = 0; i < count; ++i) {
    TVINSERTSTRUCTA insert{};
    insert.hParent = TVI_ROOT;
    insert.hInsertAfter = TVI_LAST;
    insert.item.mask = TVIF_TEXT;
    insert.item.pszText = text;
    SendMessageA(tree, TVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&insert));
  }
  auto start = std::chrono::steady_clock::now();
  long seen = 0;
  for (HTREEITEM item = nextOf(tree, TVGN_ROOT, nullptr); item; item = nextOf(tree, TVGN_NEXT, item))
    ++seen;
  auto took = std::chrono::steady_clock::now() - start;
  DestroyWindow(tree);
  if (seen != count)
    std::fprintf(stderr, "walked %ld of %ld items\n", seen, count);
  figures.walk = std::chrono::duration<double, std::nano>(took).count() / static_cast<double>(count);

  tree = CreateWindowExA(0, WC_TREEVIEWA, "", WS_CHILD | WS_VISIBLE, 0, 0, 300, 300, parent, nullptr,
                         nullptr, nullptr);
  unsigned long mix = 12345;
  start = std::chrono::steady_clock::now();
  for (long i = 0; i < count; ++i) {
    mix = mix * 6364136223846793005ul + 1442695040888963407ul;
    std::string name = "Mailbox " + std::to_string(mix >> 40);
    TVINSERTSTRUCTA insert{};
    insert.hParent = TVI_ROOT;
    insert.hInsertAfter = TVI_SORT;
    insert.item.mask = TVIF_TEXT;
    insert.item.pszText = name.data();
    SendMessageA(tree, TVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&insert));
  }
  took = std::chrono::steady_clock::now() - start;
  DestroyWindow(tree);
  figures.sortedInsert =
      std::chrono::duration<double, std::nano>(took).count() / static_cast<double>(count);
  return figures;
}

} // namespace

int main(int argc, char **argv) {
  long items = argc > 1 ? std::atol(argv[1]) : 100000;
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  if (!platform::ui::startGui())
    return 1;
  HWND parent = CreateWindowExA(0, "STATIC", "Bench", WS_POPUP, 0, 0, 320, 320, nullptr, nullptr,
                                nullptr, nullptr);
  Figures baseline = measure(parent, 1000);
  Figures large = measure(parent, items);
  std::printf("sibling walk, %ld items: %.0f ns per item; baseline (1000 items): %.0f ns; "
              "ratio %.2f\n",
              items, large.walk, baseline.walk, large.walk / baseline.walk);
  std::printf("sorted insert, %ld items: %.0f ns per item; baseline (1000 items): %.0f ns; "
              "ratio %.2f\n",
              items, large.sortedInsert, baseline.sortedInsert,
              large.sortedInsert / baseline.sortedInsert);
  DestroyWindow(parent);
  return 0;
}

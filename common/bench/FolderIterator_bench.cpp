// common/bench/FolderIterator_bench.cpp - walk speed as a mailbox grows (run by hand)
//
// Two mailboxes, of 10,000 messages in 1,000 folders and of 100,000 messages in 10,000
// folders (ten messages a folder, folders in a tree of 100 branches below the inbox), in
// machines of their own under the temp folder. Each run walks the mailbox's folder tree
// from its top with FolderIterator, and every folder's messages by their contents-table
// rows; a second benchmark opens every message as well. The counter time_per_item gives
// the time per folder or message reported, which should stay flat as the mailbox grows.
//   folder_iterator_bench [--benchmark_filter=...]

#include "common/FolderIterator.h"

#include "platform/mapi/exchange_util.h"
#include "platform/mapi/mapi_alloc.h"
#include "platform/mapi/mapi_session.h"
#include "platform/mapi/mapi_tags.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/store_builder.h"
#include "platform/win/machine_root.h"
#include "platform/win/temp.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

namespace {

using platform::com::ComPtr;

// Builds mailboxes of known size and times FolderIterator walking them. Each benchmark hands its
// folder count to walk, which gets the mailbox from mailboxOf, logs on and opens the top folder,
// all before the timed loop, then runs a fresh CountingWalk per iteration. Every walk's message
// count is compared with the number built, so a walk that skips messages ends in an error instead
// of a good time. mailboxOf has to run before the logon, because it also points the machine root
// at the chosen mailbox.
constexpr int kMessagesPerFolder = 10;
constexpr int kBranches = 100;

// Keeps the temp folder object together with the totals that walk checks and reports, so the
// folder is held as long as the mailbox is cached.
struct BenchMailbox {
  platform::win::TempDirectory root;
  int folders = 0;
  int messages = 0;
};

// Created on the first call and never destroyed, so the pointers mailboxOf returns stay valid
// until the process ends.
std::map<int, std::unique_ptr<BenchMailbox>> &mailboxes() {
  static auto *all = new std::map<int, std::unique_ptr<BenchMailbox>>;
  return *all;
}

// The mailbox of `folders` folders, built on first use.
BenchMailbox *mailboxOf(int folders) {
  auto &all = mailboxes();
  if (auto it = all.find(folders); it != all.end()) {
    // The root may still point at a mailbox of another size, so it is set again even for a cached
    // entry.
    platform::win::setMachineRoot(it->second->root.path());
    return it->second.get();
  }
  auto dir = platform::win::TempDirectory::create({}, "walk-bench");
  if (!dir) {
    std::fprintf(stderr, "folder_iterator_bench: %s\n", dir.detail().c_str());
    return nullptr;
  }
  auto mailbox = std::make_unique<BenchMailbox>();
  mailbox->root = std::move(dir.value());
  // StoreBuilder::open takes no folder argument, so the root must be in place before it is called.
  platform::win::setMachineRoot(mailbox->root.path());
  auto builder = platform::mapi::StoreBuilder::open();
  if (!builder) {
    std::fprintf(stderr, "folder_iterator_bench: %s\n", builder.detail().c_str());
    return nullptr;
  }
  builder->addServer("SRV1");
  platform::mapi::UserLayout user;
  user.alias = "bench";
  user.displayName = "Bench User";
  builder->addUser(user);
  builder->addProfile("bench", "bench");
  for (int n = 0; n < folders; ++n) {
    // Branch folders first, then leaves below them.
    std::string path = "Top of Information Store/Inbox/B" + std::to_string(n % kBranches);
    // The first 100 folders are the branches themselves, so a branch is made before its leaves: n
    // = 50 is "B50" and n = 250 is "B50/F250". With 1,000 folders each branch gets 9 leaves, with
    // 10,000 it gets 99.
    if (n >= kBranches)
      path += "/F" + std::to_string(n);
    auto folder = builder->folder("bench", path);
    if (!folder) {
      std::fprintf(stderr, "folder_iterator_bench: %s\n", folder.detail().c_str());
      return nullptr;
    }
    std::vector<platform::mapi::MessageLayout> batch(kMessagesPerFolder);
    for (int m = 0; m < kMessagesPerFolder; ++m)
      batch[m].subject = "Message " + std::to_string(n) + "." + std::to_string(m);
    if (!builder->addMessages(folder.value(), batch)) {
      std::fprintf(stderr, "folder_iterator_bench: building the mailbox failed\n");
      return nullptr;
    }
  }
  mailbox->folders = folders;
  mailbox->messages = folders * kMessagesPerFolder;
  // Taken before the move below empties `mailbox`. The map entry is made only after a complete
  // build, so a failed one is tried again at the next call.
  BenchMailbox *out = mailbox.get();
  all[folders] = std::move(mailbox);
  return out;
}

// Counts what the walk reports. Both FoundMessage overloads add to the same counter, so one
// expected total serves whether messages are opened or only their rows are read.
class CountingWalk : public FolderIterator {
public:
  explicit CountingWalk(bool openEach) : openEach_(openEach) {}
  bool FoundStore(LPMDB, const SString &, bool) override { return true; }
  bool FoundFolder(LPMAPIFOLDER folder, const SString &, const SString &) override {
    ++folders;
    // The messages are walked from inside the folder callback, and the result of that inner walk
    // becomes the callback's own.
    return IterateFolderContents(folder, openEach_);
  }
  bool FoundMessage(LPSPropValue, ULONG, LPMAPIFOLDER) override {
    ++messages;
    return true;
  }
  bool FoundMessage(LPMESSAGE, LPMAPIFOLDER) override {
    ++messages;
    return true;
  }
  long folders = 0;
  long messages = 0;

private:
  bool openEach_;
};

void walk(benchmark::State &state, bool openEach) {
  BenchMailbox *mailbox = mailboxOf(static_cast<int>(state.range(0)));
  if (!mailbox) {
    state.SkipWithError("mailbox not built");
    return;
  }
  MAPIInitialize(nullptr);
  ComPtr<IMAPISession> session;
  ComPtr<IMsgStore> store;
  ComPtr<IMAPIFolder> top;
  // MAPI_NEW_SESSION asks for a session of its own rather than a shared one, which could belong to
  // a mailbox used earlier.
  MAPILogonEx(0, const_cast<LPSTR>("bench"), nullptr, MAPI_EXTENDED | MAPI_NEW_SESSION,
              session.put());
  if (!session || FAILED(HrOpenExchangePrivateStore(session.get(), store.put()))) {
    state.SkipWithError("logon failed");
    return;
  }
  {
    // The block ends the life of `id` and `unk` before MAPIUninitialize is reached.
    platform::mapi::MapiBuffer<SPropValue> id;
    ULONG type = 0;
    ComPtr<IUnknown> unk;
    // The entry ID names the root of the user-visible folder tree. The conditions short-circuit,
    // so `id` and `unk` are used only after the call that fills them has succeeded.
    if (FAILED(HrGetOneProp(store.get(), PR_IPM_SUBTREE_ENTRYID, id.put())) ||
        FAILED(store->OpenEntry(id->Value.bin.cb, reinterpret_cast<LPENTRYID>(id->Value.bin.lpb),
                                nullptr, MAPI_BEST_ACCESS, &type, unk.put())) ||
        FAILED(unk->QueryInterface(IID_IMAPIFolder, top.putVoid()))) {
      state.SkipWithError("top of the mailbox did not open");
      return;
    }
  }
  long items = 0;
  for (auto _ : state) {
    // A new object each time starts the counters at zero, as the check below needs.
    CountingWalk counting(openEach);
    counting.IterateFromFolder(session.get(), top.get(), "", store.get());
    // Folders are not compared: the Inbox lies on every built path, yet is not part of
    // `mailbox->folders`.
    if (counting.messages != mailbox->messages) {
      state.SkipWithError("the walk missed messages");
      return;
    }
    items += counting.folders + counting.messages;
  }
  state.SetItemsProcessed(items);
  state.counters["folders"] = mailbox->folders;
  state.counters["messages"] = mailbox->messages;
  // kIsRate divides the items by the elapsed time and kInvert turns that into seconds per item:
  // 22,000 items in 2 seconds give about 91 microseconds.
  state.counters["time_per_item"] = benchmark::Counter(
      static_cast<double>(items), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  // The interfaces must be released while MAPI is still initialised; left to their destructors,
  // they would go only after MAPIUninitialize.
  top.reset();
  store.reset();
  session.reset();
  MAPIUninitialize();
}

void BM_WalkFoldersAndMessageRows(benchmark::State &state) { walk(state, false); }
void BM_WalkFoldersAndOpenMessages(benchmark::State &state) { walk(state, true); }

BENCHMARK(BM_WalkFoldersAndMessageRows)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WalkFoldersAndOpenMessages)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();

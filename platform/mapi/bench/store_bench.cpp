// platform/mapi/bench/store_bench.cpp - store speed as it grows (run by hand, not by ctest)
//
// Two stores, of 10,000 and of 100,000 messages (each with a recipient and a short
// body; the first 1,000 with a 100 KB attachment), in machines of their own under the
// temp folder. For each size: open every message and read all its properties, in the
// order of the folder and in a shuffled order; read the same rows in the same shuffled
// order with plain SQLite (one kept statement per table, one read transaction per
// message: what a program of its own would do), the baseline; and rewrite the 1,000
// attachments through streams with a message save each. The counters give the time per
// message (time_per_message), which should stay flat as the store grows, and the peak
// resident memory of the reads alone (read_peak_rss_mb: the peak is reset after the
// store is built, so building does not count). At the end a summary gives each read
// figure beside the plain SQLite baseline and their ratio (time over time).
//   store_bench [--benchmark_filter=...]

#include "platform/mapi/exchange_util.h"
#include "platform/mapi/mapi_alloc.h"
#include "platform/mapi/mapi_session.h"
#include "platform/mapi/mapi_tags.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/store_builder.h"
#include "platform/win/machine_root.h"

#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

namespace {

using platform::com::ComPtr;
using platform::mapi::MessageLayout;

constexpr int kWithAttachment = 1000;
constexpr size_t kAttachmentSize = 100 * 1024;
constexpr int kBatch = 100; // messages per building transaction (keeps building memory small)

struct BenchStore {
  std::string root;
  std::vector<std::string> messages;  // entry ids, in order
  std::vector<size_t> shuffled;       // a fixed random order of the same messages
  std::vector<std::int64_t> rowIds;   // the messages' object rows, in order
};

// Time per message of each read, by store size, for the summary.
struct ReadFigures {
  double folderOrder = 0;
  double randomOrder = 0;
  double plainSqlite = 0;
};
std::map<int, ReadFigures>& figures() {
  static auto* all = new std::map<int, ReadFigures>;
  return *all;
}

std::map<int, std::unique_ptr<BenchStore>>& stores() {
  static auto* all = new std::map<int, std::unique_ptr<BenchStore>>;
  return *all;
}

double maxRssMegabytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The process's peak resident size (VmHWM) in MB, and its reset to the present size, so
// that a read's peak is measured apart from the building before it.
double peakRssMegabytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0)
      return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return 0;
}
void resetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

double perMessageMicros(std::chrono::steady_clock::duration elapsed, size_t messages) {
  return std::chrono::duration<double, std::micro>(elapsed).count() /
         static_cast<double>(messages);
}

ComPtr<IMAPISession> logon() {
  ComPtr<IMAPISession> session;
  if (FAILED(MAPILogonEx(0, const_cast<LPSTR>("bench"), nullptr, MAPI_EXTENDED | MAPI_NEW_SESSION,
                         session.put())))
    std::fprintf(stderr, "store_bench: logon failed\n");
  return session;
}

// The store of `size` messages, built on first use.
BenchStore* storeOf(int size) {
  auto& all = stores();
  if (auto it = all.find(size); it != all.end()) {
    platform::win::setMachineRoot(it->second->root);
    return it->second.get();
  }
  auto store = std::make_unique<BenchStore>();
  store->root = (std::filesystem::temp_directory_path() /
                 ("mapi-bench-" + std::to_string(size) + "-" + std::to_string(::getpid())))
                    .string();
  std::filesystem::create_directories(store->root);
  platform::win::setMachineRoot(store->root);
  auto builder = platform::mapi::StoreBuilder::open();
  if (!builder) {
    std::fprintf(stderr, "store_bench: %s\n", builder.detail().c_str());
    return nullptr;
  }
  builder->addServer("SRV1");
  platform::mapi::UserLayout user;
  user.alias = "bench";
  user.displayName = "Bench User";
  builder->addUser(user);
  platform::mapi::UserLayout peer;
  peer.alias = "peer";
  peer.displayName = "Peer User";
  builder->addUser(peer);
  builder->addProfile("bench", "bench");
  auto inbox = builder->folder("bench", "Top of Information Store/Inbox");
  if (!inbox) {
    std::fprintf(stderr, "store_bench: %s\n", inbox.detail().c_str());
    return nullptr;
  }
  for (int first = 0; first < size; first += kBatch) {
    std::vector<MessageLayout> batch;
    for (int n = first; n < std::min(size, first + kBatch); ++n) {
      MessageLayout m;
      m.subject = "Message " + std::to_string(n);
      m.body = std::string(200, static_cast<char>('a' + n % 26));
      m.from = "peer";
      m.recipients.push_back({"bench", MAPI_TO});
      m.props.push_back(platform::mapi::makeLong(PR_IMPORTANCE, n % 3));
      if (n < kWithAttachment) {
        platform::mapi::AttachmentLayout a;
        a.fileName = "data" + std::to_string(n) + ".bin";
        a.generatedSize = kAttachmentSize;
        m.attachments.push_back(a);
      }
      batch.push_back(std::move(m));
    }
    if (!builder->addMessages(inbox.value(), batch)) {
      std::fprintf(stderr, "store_bench: building the store failed\n");
      return nullptr;
    }
  }
  // The entry ids, as a client finds them.
  {
    ComPtr<IMAPISession> session = logon();
    ComPtr<IMsgStore> msgStore;
    HrOpenExchangePrivateStore(session.get(), msgStore.put());
    ULONG cb = 0;
    LPENTRYID id = nullptr;
    HrMAPIFindInbox(msgStore.get(), &cb, &id);
    ComPtr<IMAPIFolder> folder;
    ULONG type = 0;
    msgStore->OpenEntry(cb, id, nullptr, 0, &type, reinterpret_cast<LPUNKNOWN*>(folder.put()));
    MAPIFreeBuffer(id);
    ComPtr<IMAPITable> table;
    folder->GetContentsTable(0, table.put());
    SizedSPropTagArray(1, columns) = {1, {PR_ENTRYID}};
    LPSRowSet rows = nullptr;
    HrQueryAllRows(table.get(), reinterpret_cast<LPSPropTagArray>(&columns), nullptr, nullptr, 0,
                   &rows);
    for (ULONG i = 0; rows && i < rows->cRows; ++i) {
      const SBinary& bin = rows->aRow[i].lpProps[0].Value.bin;
      store->messages.emplace_back(reinterpret_cast<char*>(bin.lpb), bin.cb);
    }
    FreeProws(rows);
  }
  store->shuffled.resize(store->messages.size());
  for (size_t i = 0; i < store->shuffled.size(); ++i)
    store->shuffled[i] = i;
  std::shuffle(store->shuffled.begin(), store->shuffled.end(), std::mt19937(20261215));
  {
    // The message rows as the baseline reads them (messages were made in folder order).
    sqlite3* db = nullptr;
    sqlite3_open_v2((store->root + "/mapi/stores.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* ids = nullptr;
    sqlite3_prepare_v2(db, "SELECT id FROM objects WHERE kind = 5 ORDER BY id", -1, &ids, nullptr);
    while (sqlite3_step(ids) == SQLITE_ROW)
      store->rowIds.push_back(sqlite3_column_int64(ids, 0));
    sqlite3_finalize(ids);
    sqlite3_close(db);
  }
  BenchStore* out = store.get();
  all[size] = std::move(store);
  return out;
}

ComPtr<IMessage> open(IMsgStore* store, const std::string& id, ULONG flags) {
  ComPtr<IMessage> message;
  ULONG type = 0;
  store->OpenEntry(static_cast<ULONG>(id.size()), reinterpret_cast<LPENTRYID>(const_cast<char*>(id.data())),
                   nullptr, flags, &type, reinterpret_cast<LPUNKNOWN*>(message.put()));
  return message;
}

// Opens the messages of `store` in `order` (indices into its messages) and reads all
// their properties; the number of values read, or -1 when a message did not open.
long long readMessages(IMsgStore* msgStore, const BenchStore& store,
                       const std::vector<size_t>& order) {
  long long values = 0;
  for (size_t index : order) {
    ComPtr<IMessage> message = open(msgStore, store.messages[index], 0);
    ULONG count = 0;
    LPSPropValue props = nullptr;
    if (!message || FAILED(message->GetProps(nullptr, 0, &count, &props)))
      return -1;
    values += count;
    MAPIFreeBuffer(props);
  }
  return values;
}

void openAndRead(benchmark::State& state, bool shuffled) {
  int size = static_cast<int>(state.range(0));
  BenchStore* store = storeOf(size);
  if (!store || store->messages.size() != static_cast<size_t>(size)) {
    state.SkipWithError("store not built");
    return;
  }
  std::vector<size_t> order = store->shuffled;
  if (!shuffled)
    std::sort(order.begin(), order.end());
  ComPtr<IMAPISession> session = logon();
  ComPtr<IMsgStore> msgStore;
  HrOpenExchangePrivateStore(session.get(), msgStore.put());
  resetPeakRss();
  double before = peakRssMegabytes();
  long long values = 0;
  std::chrono::steady_clock::duration elapsed{};
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    long long read = readMessages(msgStore.get(), *store, order);
    elapsed += std::chrono::steady_clock::now() - start;
    if (read < 0) {
      state.SkipWithError("a message did not open");
      return;
    }
    values += read;
  }
  double perMessage = perMessageMicros(elapsed, state.iterations() * order.size());
  (shuffled ? figures()[size].randomOrder : figures()[size].folderOrder) = perMessage;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * size);
  state.counters["time_per_message_us"] = perMessage;
  state.counters["values_per_message"] = static_cast<double>(values) / (state.iterations() * size);
  state.counters["read_peak_rss_mb"] = peakRssMegabytes();
  state.counters["read_rss_growth_mb"] = peakRssMegabytes() - before;
}

void BM_OpenAndReadProperties(benchmark::State& state) { openAndRead(state, false); }
void BM_OpenAndReadPropertiesRandom(benchmark::State& state) { openAndRead(state, true); }

// The baseline: the same rows read with plain SQLite, in the same shuffled order, each
// statement prepared once and kept, one read transaction per message, every column's
// bytes fetched.
void BM_PlainSqliteRandom(benchmark::State& state) {
  int size = static_cast<int>(state.range(0));
  BenchStore* store = storeOf(size);
  if (!store || store->rowIds.size() != static_cast<size_t>(size)) {
    state.SkipWithError("store not built");
    return;
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2((store->root + "/mapi/stores.db").c_str(), &db, SQLITE_OPEN_READONLY,
                      nullptr) != SQLITE_OK) {
    state.SkipWithError("open failed");
    sqlite3_close(db);
    return;
  }
  const char* texts[] = {"BEGIN", "SELECT kind, store, parent, state, flags, version FROM objects WHERE id = ?1",
                         "SELECT tag, value, blob, size FROM props WHERE object = ?1",
                         "SELECT props FROM recipients WHERE message = ?1", "COMMIT"};
  sqlite3_stmt* kept[5] = {};
  for (int i = 0; i < 5; ++i)
    sqlite3_prepare_v3(db, texts[i], -1, SQLITE_PREPARE_PERSISTENT, &kept[i], nullptr);
  resetPeakRss();
  double before = peakRssMegabytes();
  size_t bytes = 0;
  std::chrono::steady_clock::duration elapsed{};
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    for (size_t index : store->shuffled) {
      for (sqlite3_stmt* stmt : kept) {
        sqlite3_bind_int64(stmt, 1, store->rowIds[index]);
        while (sqlite3_step(stmt) == SQLITE_ROW) {
          for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
            benchmark::DoNotOptimize(sqlite3_column_blob(stmt, c));
            bytes += static_cast<size_t>(sqlite3_column_bytes(stmt, c));
          }
        }
        sqlite3_reset(stmt);
      }
    }
    elapsed += std::chrono::steady_clock::now() - start;
  }
  for (sqlite3_stmt* stmt : kept)
    sqlite3_finalize(stmt);
  sqlite3_close(db);
  double perMessage = perMessageMicros(elapsed, state.iterations() * store->shuffled.size());
  figures()[size].plainSqlite = perMessage;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * size);
  state.counters["time_per_message_us"] = perMessage;
  state.counters["bytes_per_message"] = static_cast<double>(bytes) / (state.iterations() * size);
  state.counters["read_peak_rss_mb"] = peakRssMegabytes();
  state.counters["read_rss_growth_mb"] = peakRssMegabytes() - before;
}

void BM_RewriteAttachments(benchmark::State& state) {
  int size = static_cast<int>(state.range(0));
  BenchStore* store = storeOf(size);
  if (!store || store->messages.size() < static_cast<size_t>(kWithAttachment)) {
    state.SkipWithError("store not built");
    return;
  }
  ComPtr<IMAPISession> session = logon();
  ComPtr<IMsgStore> msgStore;
  HrOpenExchangePrivateStore(session.get(), msgStore.put());
  std::string data = platform::mapi::patternBytes(12345, kAttachmentSize);
  int round = 0;
  for (auto _ : state) {
    data[0] = static_cast<char>(++round);
    for (int n = 0; n < kWithAttachment; ++n) {
      ComPtr<IMessage> message = open(msgStore.get(), store->messages[static_cast<size_t>(n)], MAPI_MODIFY);
      ComPtr<IAttach> attach;
      if (!message || FAILED(message->OpenAttach(0, nullptr, MAPI_MODIFY, attach.put()))) {
        state.SkipWithError("an attachment did not open");
        return;
      }
      {
        ComPtr<IStream> stream;
        attach->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, STGM_WRITE, MAPI_CREATE | MAPI_MODIFY,
                             reinterpret_cast<LPUNKNOWN*>(stream.put()));
        for (size_t at = 0; stream && at < data.size(); at += 8192) {
          ULONG written = 0;
          stream->Write(data.data() + at, static_cast<ULONG>(std::min<size_t>(8192, data.size() - at)),
                        &written);
        }
      }
      if (FAILED(attach->SaveChanges(0)) || FAILED(message->SaveChanges(0))) {
        state.SkipWithError("a save failed");
        return;
      }
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kWithAttachment);
  state.counters["time_per_message"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kWithAttachment),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["max_rss_mb"] = maxRssMegabytes();
}

BENCHMARK(BM_OpenAndReadProperties)->Arg(10000)->Arg(100000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenAndReadPropertiesRandom)->Arg(10000)->Arg(100000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainSqliteRandom)->Arg(10000)->Arg(100000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RewriteAttachments)->Arg(10000)->Arg(100000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
  MAPIInitialize(nullptr);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const auto& [size, f] : figures()) {
    if (f.plainSqlite <= 0)
      continue;
    std::printf("store read, %d messages, per message: folder order %.1f us (%.2fx), random order "
                "%.1f us (%.2fx); baseline plain sqlite3 with kept statements, random order "
                "%.1f us (ratios: time over baseline time)\n",
                size, f.folderOrder, f.folderOrder / f.plainSqlite, f.randomOrder,
                f.randomOrder / f.plainSqlite, f.plainSqlite);
  }
  MAPIUninitialize();
  for (auto& [size, store] : stores()) {
    std::error_code ignored;
    std::filesystem::remove_all(store->root, ignored);
  }
  return 0;
}

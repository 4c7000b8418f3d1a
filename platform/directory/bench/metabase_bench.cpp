// platform/directory/bench/metabase_bench.cpp - metabase reads beside plain SQLite (run by hand, not by ctest)
//
// A machine BENCHBOX in a temporary machine root with IIS://BENCHBOX/SmtpSvc/1 and 10,000
// and then 100,000 nodes below it, each with a string property. Each read gets the
// property of one node through ADsGetObject + IADs::Get (what callers do, as the gateway
// reads its settings nodes), and the same lookups with plain SQLite on the same file (one
// kept statement for a node level, one for the properties, one read transaction per read:
// the baseline), alternated. Our side is measured twice: first reads (nodes picked at
// random, each once, right after a write, so nothing is kept and every read goes to
// SQLite) and reads of 1,000 nodes read before while nothing changes (the store keeps
// resolved paths and properties until the change count moves). Prints each figure per
// read beside the baseline and the ratio (time over baseline time).
//   metabase_bench [reads]

#include "platform/directory/metabase_adsi.h"

#include "platform/base/win_error.h"
#include "platform/com/bstr.h"
#include "platform/directory/metabase_store_impl.h"
#include "platform/sqlite/bench/plain_sqlite_reader.h"
#include "platform/win/machine_root.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using platform::com::Bstr;
using platform::com::ComPtr;
using platform::com::Variant;

constexpr int kSizes[] = {10000, 100000};
constexpr int kKeptNodes = 1000;
constexpr const char* kProperty = "BenchValue";
using Clock = std::chrono::steady_clock;

std::u16string pathOf(int n) {
  std::string path = "IIS://BENCHBOX/SmtpSvc/1/Node" + std::to_string(n);
  return std::u16string(path.begin(), path.end());
}

template <typename T> HRESULT bind(const std::u16string& path, ComPtr<T>& out) {
  return ADsGetObject(path.c_str(), platform::com::iidOf<T>(), out.putVoid());
}

// Makes `name` of class `type` below `path`.
HRESULT create(const std::u16string& path, const char* type, const std::string& name,
               const char* value) {
  ComPtr<IADsContainer> container;
  if (HRESULT hr = bind(path, container); FAILED(hr))
    return hr;
  ComPtr<IDispatch> created;
  if (HRESULT hr = container->Create(Bstr::fromUtf8(type), Bstr::fromUtf8(name), created.put());
      FAILED(hr))
    return hr;
  ComPtr<IADs> node;
  if (HRESULT hr = created.as(node); FAILED(hr))
    return hr;
  if (value)
    if (HRESULT hr = node->Put(Bstr::fromUtf8(kProperty), Variant::fromUtf8(value)); FAILED(hr))
      return hr;
  return node->SetInfo();
}

bool build(int nodes) {
  if (FAILED(create(u"IIS://BENCHBOX", "IIsSmtpService", "SmtpSvc", nullptr)) ||
      FAILED(create(u"IIS://BENCHBOX/SmtpSvc", "IIsSmtpServer", "1", nullptr)))
    return false;
  for (int n = 0; n < nodes; ++n) {
    std::string value = "value " + std::to_string(n);
    if (FAILED(create(u"IIS://BENCHBOX/SmtpSvc/1", "IIsBenchNode", "Node" + std::to_string(n),
                      value.c_str())))
      return false;
  }
  return true;
}

bool readThroughAdsi(const std::vector<int>& picks, Clock::duration* elapsed) {
  auto start = Clock::now();
  for (int n : picks) {
    ComPtr<IADs> node;
    Variant value;
    if (FAILED(bind(pathOf(n), node)) || FAILED(node->Get(Bstr::fromUtf8(kProperty), &value)) ||
        value.vt != VT_BSTR ||
        platform::com::wideToUtf8(platform::com::bstrView(value.bstrVal)) !=
            "value " + std::to_string(n))
      return false;
  }
  *elapsed = Clock::now() - start;
  return true;
}

// The same lookups in plain SQLite: three node levels, then the node's properties.
bool readThroughSqlite(const std::string& file, const std::vector<int>& picks,
                       Clock::duration* elapsed) {
  platform::sqlite::bench::PlainSqliteReader reader(
      file, {"SELECT id FROM mb_nodes WHERE parent = ?1 AND fold = ?2",
             "SELECT name, type, data FROM mb_properties WHERE node = ?1 ORDER BY rowid"});
  bool ok = reader.ok();
  sqlite3_stmt* props = reader.at(1);
  auto start = Clock::now();
  for (size_t i = 0; ok && i < picks.size(); ++i) {
    reader.begin();
    std::string leaf = "node" + std::to_string(picks[i]);
    sqlite3_bind_int64(props, 1, reader.walk(0, 0, {"smtpsvc", "1", leaf}, false));
    std::string found;
    while (sqlite3_step(props) == SQLITE_ROW) {
      if (std::strcmp(reinterpret_cast<const char*>(sqlite3_column_text(props, 0)), kProperty) == 0)
        found.assign(reinterpret_cast<const char*>(sqlite3_column_blob(props, 2)),
                     static_cast<size_t>(sqlite3_column_bytes(props, 2)));
    }
    ok = found.find(std::to_string(picks[i])) != std::string::npos;
    sqlite3_reset(props);
    reader.commit();
  }
  *elapsed = Clock::now() - start;
  return ok;
}

double microsPer(Clock::duration elapsed, size_t count) {
  return std::chrono::duration<double, std::micro>(elapsed).count() / static_cast<double>(count);
}

// One size in its own machine root; false when a read went wrong.
bool benchOneSize(const std::string& top, int nodes, size_t reads) {
  std::string root = top + "/" + std::to_string(nodes);
  std::filesystem::create_directories(root);
  platform::win::setMachineRoot(root);
  if (!build(nodes)) {
    std::fprintf(stderr, "metabase_bench: building %d nodes failed\n", nodes);
    return false;
  }
  std::mt19937 engine(20261215);
  // First reads: distinct nodes, so that none is kept from an earlier read.
  std::vector<int> order(static_cast<size_t>(nodes));
  for (int n = 0; n < nodes; ++n)
    order[static_cast<size_t>(n)] = n;
  std::shuffle(order.begin(), order.end(), engine);
  size_t firstReads = std::min(reads, order.size() / 2);
  std::vector<int> halves[2] = {{order.begin(), order.begin() + firstReads},
                                {order.begin() + firstReads, order.begin() + 2 * firstReads}};
  std::vector<int> kept(reads);
  for (int& pick : kept)
    pick = static_cast<int>(engine() % kKeptNodes);
  std::string file = root + "/" + platform::directory::kMetabaseFolder + "/" +
                     platform::directory::kMetabaseFile;
  Clock::duration first{}, plain{}, again{};
  bool ok = true;
  for (int round = 0; round < 2; ++round) { // alternated
    Clock::duration a{}, b{};
    // A write forgets whatever the store kept.
    ok = ok && SUCCEEDED(create(u"IIS://BENCHBOX/SmtpSvc", "IIsBenchNode",
                                "Round" + std::to_string(round), "x"));
    ok = ok && readThroughAdsi(halves[round], &a) && readThroughSqlite(file, halves[round], &b);
    first += a;
    plain += b;
  }
  // The first pass reads them in; the second, timed, finds them kept.
  ok = ok && readThroughAdsi(kept, &again) && readThroughAdsi(kept, &again);
  double f = microsPer(first, 2 * firstReads), p = microsPer(plain, 2 * firstReads),
         k = microsPer(again, reads);
  std::printf("metabase read of one property, %d nodes, random nodes%s\n", nodes,
              ok ? "" : "  (SOME READS FAILED)");
  std::printf("  ADsGetObject+Get, first reads (%zu)   %7.2f us   baseline plain sqlite3, kept "
              "statements %7.2f us   ratio %.2f (time over baseline time)\n",
              2 * firstReads, f, p, f / p);
  std::printf("  ADsGetObject+Get, %d nodes read before, no change (%zu)   %7.2f us   ratio "
              "%.2f over the baseline\n",
              kKeptNodes, reads, k, k / p);
  return ok;
}

} // namespace

int main(int argc, char** argv) {
  size_t reads = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 5000;
  std::string top = (std::filesystem::temp_directory_path() /
                     ("metabase-bench-" + std::to_string(::getpid())))
                        .string();
  ::setenv("COMPUTERNAME", "BENCHBOX", 1);
  bool ok = true;
  for (int nodes : kSizes)
    ok = benchOneSize(top, nodes, reads) && ok;
  std::error_code ignored;
  std::filesystem::remove_all(top, ignored);
  return ok ? 0 : 1;
}

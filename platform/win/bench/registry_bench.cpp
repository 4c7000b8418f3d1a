// platform/win/bench/registry_bench.cpp - registry reads beside plain SQLite (run by hand, not by ctest)
//
// A machine hive in a temporary machine root with 10,000 and then 100,000 keys of two
// values each below HKLM\Software\Bench. Each round reads one DWORD value of a key picked
// at random: RegOpenKeyExA + RegQueryValueExA + RegCloseKey (what callers do), and the
// same lookups with plain SQLite on the same file (one kept statement for a key level, one
// for the value, one read transaction per read: the baseline a program of its own would
// use), alternated. Then the cached-setting path (CachedRegistryValue) while nothing
// changes, which costs one look at the hive's change count, and once more while another
// connection writes the hive before every read (each read then reads the key again; the
// writes are not timed).
// It prints each figure per read beside the baseline and the ratio (time over time).
//   registry_bench [reads]

#include "platform/base/win_error.h"
#include "platform/sqlite/bench/plain_sqlite_reader.h"
#include "platform/sqlite/sqlite_write_count.h"
#include "platform/win/machine_root.h"
#include "platform/win/registry.h"
#include "platform/win/registry_cached_value.h"
#include "platform/win/registry_impl.h"

#include <sqlite3.h>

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

constexpr int kSizes[] = {10000, 100000};
constexpr const char* kParent = "Software\\Bench";

std::string keyName(int n) { return "Key" + std::to_string(n); }

bool build(int keys) {
  for (int n = 0; n < keys; ++n) {
    platform::win::UniqueKey key;
    std::string path = std::string(kParent) + "\\" + keyName(n);
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_ALL_ACCESS, nullptr, key.put(), nullptr) != ERROR_SUCCESS)
      return false;
    for (const char* name : {"Alpha", "Level"}) {
      DWORD value = static_cast<DWORD>(n);
      if (RegSetValueExA(key.get(), name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                         sizeof value) != ERROR_SUCCESS)
        return false;
    }
  }
  return true;
}

using Clock = std::chrono::steady_clock;
double microsPer(Clock::duration elapsed, size_t count) {
  return std::chrono::duration<double, std::micro>(elapsed).count() / static_cast<double>(count);
}

// Registry calls; false when a value read back wrong.
bool readThroughRegistry(const std::vector<int>& picks, Clock::duration* elapsed) {
  auto start = Clock::now();
  for (int n : picks) {
    platform::win::UniqueKey key;
    std::string path = std::string(kParent) + "\\" + keyName(n);
    DWORD value = 0, type = 0, size = sizeof value;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE, key.put()) !=
            ERROR_SUCCESS ||
        RegQueryValueExA(key.get(), "Level", nullptr, &type, reinterpret_cast<BYTE*>(&value),
                         &size) != ERROR_SUCCESS ||
        value != static_cast<DWORD>(n))
      return false;
  }
  *elapsed = Clock::now() - start;
  return true;
}

// The same lookups in plain SQLite: the hive root, three key levels, the value.
bool readThroughSqlite(const std::string& file, const std::vector<int>& picks,
                       Clock::duration* elapsed) {
  platform::sqlite::bench::PlainSqliteReader reader(
      file, {"SELECT id FROM reg_keys WHERE parent=?1 AND fold=?2",
             "SELECT type, data FROM reg_values WHERE key=?1 AND fold=?2"});
  bool ok = reader.ok();
  sqlite3_stmt* value = reader.at(1);
  auto start = Clock::now();
  for (size_t i = 0; ok && i < picks.size(); ++i) {
    reader.begin();
    std::string fold = "KEY" + std::to_string(picks[i]);
    std::int64_t key = reader.walk(0, 0, {"HKEY_LOCAL_MACHINE", "SOFTWARE", "BENCH", fold}, true);
    sqlite3_bind_int64(value, 1, key);
    sqlite3_bind_blob(value, 2, "LEVEL", 5, SQLITE_STATIC);
    DWORD read = 0;
    if (sqlite3_step(value) == SQLITE_ROW && sqlite3_column_bytes(value, 1) == sizeof read)
      std::memcpy(&read, sqlite3_column_blob(value, 1), sizeof read);
    ok = read == static_cast<DWORD>(picks[i]);
    sqlite3_reset(value);
    reader.commit();
  }
  *elapsed = Clock::now() - start;
  return ok;
}

// The cached value of one key; with `changing`, a plain SQLite connection writes another
// key before every read (the write not timed: the figure is the cost of following it).
bool readThroughCache(const std::string& file, size_t reads, bool changing,
                      Clock::duration* elapsed) {
  platform::win::CachedRegistryValue level(HKEY_LOCAL_MACHINE,
                                           std::string(kParent) + "\\" + keyName(7), "Level");
  sqlite3* writer = nullptr;
  sqlite3_stmt* touch = nullptr;
  if (changing &&
      (sqlite3_open_v2(file.c_str(), &writer, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
       sqlite3_prepare_v2(writer, "UPDATE reg_keys SET last_write=last_write+1 WHERE id=1", -1,
                          &touch, nullptr) != SQLITE_OK)) {
    sqlite3_close(writer);
    return false;
  }
  // A writer of its own bumps the shared count as the store's writers do.
  platform::sqlite::SqliteWriteCount count;
  if (changing && count.open(file, true) != 0)
    return false;
  bool ok = true;
  *elapsed = {};
  for (size_t i = 0; i < reads; ++i) {
    if (changing) {
      ok = ok && sqlite3_step(touch) == SQLITE_DONE;
      sqlite3_reset(touch);
      count.bump();
    }
    auto start = Clock::now();
    ok = ok && level.dword(0) == 7;
    *elapsed += Clock::now() - start;
  }
  sqlite3_finalize(touch);
  sqlite3_close(writer);
  return ok && level.reads() == (changing ? reads : 1);
}

// One size: builds the hive in its own machine root and prints its figures; false when a
// read went wrong.
bool benchOneSize(const std::string& top, int keys, size_t reads) {
  std::string root = top + "/" + std::to_string(keys);
  std::filesystem::create_directories(root);
  platform::win::setMachineRoot(root);
  if (!build(keys)) {
    std::fprintf(stderr, "registry_bench: building the hive of %d keys failed\n", keys);
    return false;
  }
  std::mt19937 engine(20261215);
  std::vector<int> picks(reads);
  for (int& pick : picks)
    pick = static_cast<int>(engine() % static_cast<unsigned>(keys));
  std::string file = platform::win::machineRegistryFile(root).path;
  Clock::duration ours{}, plain{}, cached{}, following{};
  // Alternated halves, so that neither side gets the quieter spell of the machine.
  bool ok = true;
  for (int round = 0; round < 2; ++round) {
    Clock::duration a{}, b{};
    ok = ok && readThroughRegistry(picks, &a) && readThroughSqlite(file, picks, &b);
    ours += a;
    plain += b;
  }
  ok = ok && readThroughCache(file, reads, false, &cached);
  size_t changedReads = reads / 10;
  ok = ok && readThroughCache(file, changedReads, true, &following);
  double o = microsPer(ours, 2 * reads), p = microsPer(plain, 2 * reads),
         c = microsPer(cached, reads), f = microsPer(following, changedReads);
  std::printf("registry read of a DWORD, %d keys, random keys, %zu reads%s\n", keys, 2 * reads,
              ok ? "" : "  (SOME READS FAILED)");
  std::printf("  RegOpenKeyExA+RegQueryValueExA  %7.2f us   baseline plain sqlite3, kept "
              "statements %7.2f us   ratio %.2f (time over baseline time)\n",
              o, p, o / p);
  std::printf("  CachedRegistryValue, no change   %7.3f us   ratio %.3f over the baseline, "
              "%.3f over RegOpenKeyExA+RegQueryValueExA\n",
              c, c / p, c / o);
  std::printf("  CachedRegistryValue, hive written before each read  %7.2f us   ratio %.2f over "
              "the baseline, %.2f over RegOpenKeyExA+RegQueryValueExA\n",
              f, f / p, f / o);
  return ok;
}

} // namespace

int main(int argc, char** argv) {
  size_t reads = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 50000;
  std::string top = (std::filesystem::temp_directory_path() /
                     ("registry-bench-" + std::to_string(::getpid())))
                        .string();
  bool ok = true;
  for (int keys : kSizes)
    ok = benchOneSize(top, keys, reads) && ok;
  std::error_code ignored;
  std::filesystem::remove_all(top, ignored);
  return ok ? 0 : 1;
}

// platform/win/bench/registry_bench.cpp - registry reads beside plain SQLite (run by hand, not by ctest)
//
// A machine hive in a temporary machine root with 10,000 keys of four values each below
// HKLM\Software\Bench. Each round reads one DWORD value of a key picked at random:
// RegOpenKeyExA + RegQueryValueExA + RegCloseKey (what callers do), and the same lookups
// with plain SQLite on the same file (one kept statement for a key level, one for the
// value, one read transaction per read: the baseline a program of its own would use),
// then the cached-setting path (CachedRegistryValue) while nothing changes. It prints
// each figure per read beside the baseline and the ratio (time over baseline time).
//   registry_bench [reads]

#include "platform/base/win_error.h"
#include "platform/sqlite/bench/plain_sqlite_reader.h"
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

constexpr int kKeys = 10000;
constexpr const char* kParent = "Software\\Bench";

std::string keyName(int n) { return "Key" + std::to_string(n); }

bool build() {
  for (int n = 0; n < kKeys; ++n) {
    platform::win::UniqueKey key;
    std::string path = std::string(kParent) + "\\" + keyName(n);
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_ALL_ACCESS, nullptr, key.put(), nullptr) != ERROR_SUCCESS)
      return false;
    for (const char* name : {"Alpha", "Beta", "Gamma", "Level"}) {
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

bool readThroughCache(size_t reads, Clock::duration* elapsed) {
  platform::win::CachedRegistryValue level(HKEY_LOCAL_MACHINE,
                                           std::string(kParent) + "\\" + keyName(7), "Level");
  auto start = Clock::now();
  bool ok = true;
  for (size_t i = 0; i < reads; ++i)
    ok = ok && level.dword(0) == 7;
  *elapsed = Clock::now() - start;
  return ok && level.reads() == 1;
}

} // namespace

int main(int argc, char** argv) {
  size_t reads = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 50000;
  std::string root = (std::filesystem::temp_directory_path() /
                      ("registry-bench-" + std::to_string(::getpid())))
                         .string();
  std::filesystem::create_directories(root);
  platform::win::setMachineRoot(root);
  int status = 1;
  if (build()) {
    std::mt19937 engine(20261215);
    std::vector<int> picks(reads);
    for (int& pick : picks)
      pick = static_cast<int>(engine() % kKeys);
    std::string file = platform::win::machineRegistryFile(root).path;
    Clock::duration ours{}, plain{}, cached{};
    // Alternated halves, so that neither side gets the quieter spell of the machine.
    bool ok = true;
    for (int round = 0; round < 2; ++round) {
      Clock::duration a{}, b{};
      ok = ok && readThroughRegistry(picks, &a) && readThroughSqlite(file, picks, &b);
      ours += a;
      plain += b;
    }
    ok = ok && readThroughCache(reads, &cached);
    double o = microsPer(ours, 2 * reads), p = microsPer(plain, 2 * reads),
           c = microsPer(cached, reads);
    std::printf("registry read of a DWORD, %d keys, random keys, %zu reads%s\n", kKeys, 2 * reads,
                ok ? "" : "  (SOME READS FAILED)");
    std::printf("  RegOpenKeyExA+RegQueryValueExA  %7.2f us   baseline plain sqlite3, kept "
                "statements %7.2f us   ratio %.2f (ours/baseline)\n",
                o, p, o / p);
    std::printf("  CachedRegistryValue, no change   %7.3f us   ratio %.3f (cached/baseline)\n", c,
                c / p);
    status = ok ? 0 : 1;
  } else {
    std::fprintf(stderr, "registry_bench: building the hive failed\n");
  }
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return status;
}

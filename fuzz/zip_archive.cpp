// fuzz/zip_archive.cpp - the ZIP kit reading an archive that came from outside
//
// Each input is written as an archive file and read as the gateway and the store
// server read attachments: the member count, every member's information, the name
// check, and extraction to a callback and into a folder under a size cap.
// Failures: a broken promise of the kit (a name that passed the check yet climbs out,
// more data than the cap or the declared size, a file outside the folder) aborts.
// Security: everything extracted stays in the run's private machine root, emptied
// after each member.

#include "fuzz/fuzz_machine.h"

#include "platform/zipkit/zipkit.h"

#include <cstdint>
#include <filesystem>
#include <string>

namespace {

namespace zk = platform::zipkit;

constexpr int kMaxMembersRead = 16;
constexpr std::uint64_t kExtractCap = 1u << 20;

void check(bool promise, const char *what) { fuzzing::check(promise, "zip_archive", what); }

bool isSafeBase(const std::string &name) {
  if (name.empty() || name == "." || name == "..")
    return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\')
      return false;
  return true;
}

struct Count {
  std::uint64_t bytes = 0;
};

int countBytes(void *user, const BYTE *, DWORD size) {
  static_cast<Count *>(user)->bytes += size;
  return zk::kStreamMore;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  zk::unzipProcessInit(nullptr);
  std::filesystem::create_directory(fuzzing::scratchMachine().path("out"));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, size_t size) {
  const std::string archive = fuzzing::scratchMachine().path("input.zip");
  const std::string out = fuzzing::scratchMachine().path("out");
  fuzzing::writeFile(archive, std::string_view(reinterpret_cast<const char *>(data), size));
  int count = 0;
  if (zk::unzipCount(archive, &count) != zk::kKitOk)
    return 0;
  check(count >= 0, "negative member count");
  zk::ExtractOptions cap;
  cap.maxSize = kExtractCap;
  for (int i = 0; i < count && i < kMaxMembersRead; ++i) {
    zk::MemberInfo info;
    if (zk::unzipMemberInfo(archive, i, &info) != zk::kKitOk)
      continue;
    std::string base;
    bool named = zk::checkMemberName(info.name, &base) == zk::kKitOk;
    check(!named || isSafeBase(base), "checkMemberName passed an unsafe base name");

    Count seen;
    if (zk::unzipToCallback(archive, i, countBytes, &seen, cap) == zk::kKitOk)
      check(seen.bytes == info.size && seen.bytes <= kExtractCap,
            "callback extraction gave other than the declared size within the cap");

    std::string written;
    if (zk::unzipToFolder(archive, i, out, &written, cap) == zk::kKitOk) {
      check(named, "a member whose name was refused was extracted");
      check(std::filesystem::path(written).parent_path() == std::filesystem::path(out),
            "a member was written outside the folder");
      check(std::filesystem::is_regular_file(std::filesystem::symlink_status(written)),
            "extraction made something other than a plain file");
      check(std::filesystem::file_size(written) <= kExtractCap, "a file beyond the cap");
    }
    std::error_code ignored;
    for (const auto &entry : std::filesystem::directory_iterator(out, ignored))
      std::filesystem::remove_all(entry.path(), ignored);
  }
  return 0;
}

// platform/win/tests/registry_cached_value_test.cpp - the hive's change count and cached values
//
// The count moves for this process's writes and another's, and holds still for reads;
// a cached value reads the key once while the hive holds still, follows a change, a
// delete and a late creation by this process or another (a forked one too: a value
// deleted, a key deleted and made again with the same value), and a store that gives no
// count (HKEY_USERS) is read every time.

#include "platform/win/registry_cached_value.h"

#include "platform/base/win_error.h"
#include "platform/win/registry.h"
#include "platform/win/tests/process_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

namespace {

using platform::win::CachedRegistryValue;
using platform::win::deleteKeyTree;
using platform::win::UniqueKey;
using platform::win::testing::TempMachine;

constexpr const char* kKey = "Software\\Test\\Cached";
constexpr const char* kValue = "Level";
constexpr DWORD kMissing = 77;

LONG setDword(const char* name, DWORD value) {
  UniqueKey key;
  LONG err = RegCreateKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                             KEY_ALL_ACCESS, nullptr, key.put(), nullptr);
  if (err != ERROR_SUCCESS)
    return err;
  return RegSetValueExA(key.get(), name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                        sizeof value);
}

ULONGLONG changeCount() {
  ULONGLONG count = 0;
  EXPECT_EQ(platform::win::registryChangeCount(HKEY_LOCAL_MACHINE, &count), ERROR_SUCCESS);
  return count;
}

// Child side: sets kValue to $PLIM_TEST_VALUE in its own process.
TEST(RegistryCachedChild, DISABLED_SetLevel) {
  const char* value = std::getenv("PLIM_TEST_VALUE");
  ASSERT_NE(value, nullptr);
  ASSERT_EQ(setDword(kValue, static_cast<DWORD>(std::atoi(value))), ERROR_SUCCESS);
}

int setInChild(DWORD value) {
  platform::win::testing::ChildOptions options;
  options.environment.emplace_back("PLIM_TEST_VALUE", std::to_string(value));
  return platform::win::testing::runChildTest("RegistryCachedChild.DISABLED_SetLevel", options);
}

TEST(RegistryChangeCount, MovesForEveryWriterAndHoldsForReaders) {
  TempMachine machine;
  ASSERT_EQ(setDword(kValue, 1), ERROR_SUCCESS);
  ULONGLONG start = changeCount();
  EXPECT_EQ(changeCount(), start) << "nothing changed";
  CachedRegistryValue reader(HKEY_LOCAL_MACHINE, kKey, kValue);
  EXPECT_EQ(reader.dword(kMissing), 1u);
  EXPECT_EQ(changeCount(), start) << "a read moved the count";

  ASSERT_EQ(setDword(kValue, 2), ERROR_SUCCESS);
  ULONGLONG afterOwn = changeCount();
  EXPECT_GT(afterOwn, start) << "this process's write";

  ASSERT_EQ(setInChild(3), 0);
  EXPECT_GT(changeCount(), afterOwn) << "another process's write";

  ULONGLONG users = 0;
  EXPECT_EQ(platform::win::registryChangeCount(HKEY_USERS, &users), ERROR_INVALID_FUNCTION);
  EXPECT_EQ(platform::win::registryChangeCount(reinterpret_cast<HKEY>(0x1234), &users),
            ERROR_INVALID_HANDLE);
}

TEST(RegistryCachedValue, ReadsTheKeyOnlyWhenTheHiveChanged) {
  TempMachine machine;
  CachedRegistryValue level(HKEY_LOCAL_MACHINE, kKey, kValue);
  struct Step {
    const char* what;
    int change; // -1: none; -2: delete the value; otherwise the new value (-3: in a child)
    DWORD want;
    unsigned long long reads; // key reads so far
  };
  // The reads column is the point: a get while nothing changed must not read again.
  const Step steps[] = {
      {"missing key", -1, kMissing, 1},
      {"still missing", -1, kMissing, 1},
      {"created late", 5, 5, 2},
      {"unchanged", -1, 5, 2},
      {"changed here", 6, 6, 3},
      {"deleted", -2, kMissing, 4},
      {"set by another process", -3, 9, 5},
      {"unchanged after that", -1, 9, 5},
  };
  for (const Step& step : steps) {
    if (step.change == -2) {
      UniqueKey key;
      ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_ALL_ACCESS, key.put()),
                ERROR_SUCCESS);
      ASSERT_EQ(RegDeleteValueA(key.get(), kValue), ERROR_SUCCESS);
    } else if (step.change == -3) {
      ASSERT_EQ(setInChild(9), 0);
    } else if (step.change >= 0) {
      ASSERT_EQ(setDword(kValue, static_cast<DWORD>(step.change)), ERROR_SUCCESS);
    }
    EXPECT_EQ(level.dword(kMissing), step.want) << step.what;
    EXPECT_EQ(level.dword(kMissing), step.want) << step.what << ", asked twice";
    EXPECT_EQ(level.reads(), step.reads) << step.what;
  }
}

LONG deleteLevel() {
  UniqueKey key;
  LONG err = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_ALL_ACCESS, key.put());
  return err == ERROR_SUCCESS ? RegDeleteValueA(key.get(), kValue) : err;
}

TEST(RegistryCachedValue, FollowsWhatAForkedProcessChanges) {
  TempMachine machine;
  ASSERT_EQ(setDword(kValue, 1), ERROR_SUCCESS);
  CachedRegistryValue level(HKEY_LOCAL_MACHINE, kKey, kValue);
  ASSERT_EQ(level.dword(kMissing), 1u);
  struct Step {
    const char* what;
    LONG (*change)();
    DWORD want;
  };
  // Each change is another process's; the cached value must see it at its next read, and
  // a key put back exactly as it was must read as present again, not as still deleted.
  const Step steps[] = {
      {"set", [] { return setDword(kValue, 4); }, 4},
      {"value deleted", deleteLevel, kMissing},
      {"set again", [] { return setDword(kValue, 4); }, 4},
      {"key deleted", [] { return deleteKeyTree(HKEY_LOCAL_MACHINE, kKey); }, kMissing},
      {"key made again with the same value", [] { return setDword(kValue, 4); }, 4},
      {"key deleted and made again with the same value", [] {
         LONG err = deleteKeyTree(HKEY_LOCAL_MACHINE, kKey);
         return err == ERROR_SUCCESS ? setDword(kValue, 4) : err; }, 4},
      {"another value of the key set", [] { return setDword("Other", 8); }, 4},
  };
  unsigned long long reads = level.reads();
  for (const Step& step : steps) {
    ASSERT_EQ(platform::win::testing::inForkedChild(step.change), 0) << step.what;
    EXPECT_EQ(level.dword(kMissing), step.want) << step.what;
    EXPECT_EQ(level.reads(), ++reads) << step.what << ": the change went unseen";
    EXPECT_EQ(level.dword(kMissing), step.want) << step.what << ", asked twice";
    EXPECT_EQ(level.reads(), reads) << step.what << ": read again though nothing changed";
  }
}

TEST(RegistryCachedValue, AValueOfAnotherTypeReadsAsMissingButIsKept) {
  TempMachine machine;
  UniqueKey key;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_ALL_ACCESS, nullptr, key.put(), nullptr),
            ERROR_SUCCESS);
  const char text[] = "three";
  ASSERT_EQ(RegSetValueExA(key.get(), kValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                           sizeof text),
            ERROR_SUCCESS);
  CachedRegistryValue level(HKEY_LOCAL_MACHINE, kKey, kValue);
  EXPECT_EQ(level.dword(kMissing), kMissing);
  DWORD type = REG_NONE;
  std::string data;
  ASSERT_TRUE(level.read(&type, &data));
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(data, std::string(text, sizeof text));
  EXPECT_EQ(level.reads(), 1u);
}

TEST(RegistryCachedValue, AStoreWithoutACountIsReadEveryTime) {
  TempMachine machine;
  CachedRegistryValue users(HKEY_USERS, "nobody-here", kValue);
  EXPECT_EQ(users.dword(kMissing), kMissing);
  EXPECT_EQ(users.dword(kMissing), kMissing);
  EXPECT_EQ(users.reads(), 2u);
}

} // namespace

// platform/win/tests/registry_store_sqlite_test.cpp - the registry over its real database
//
// Names without case, creation order, whole-tree deletes, deleted keys seen from other
// handles, changes by another process or handle seen at the next open, values that
// outlive the process, concurrent writer processes and threads,
// one HKEY_CURRENT_USER per user, and the SQLite error table.

#include "platform/win/registry.h"

#include "platform/base/win_error.h"
#include "platform/win/path.h"
#include "platform/win/registry_impl.h"
#include "platform/win/tests/process_test_support.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using platform::win::UniqueKey;
using platform::win::testing::TempMachine;

// The tests drive the registry calls against the SQLite files of a temporary machine that the
// fixture makes for each test. Small helpers create keys and move raw bytes, so expectations can
// be compared byte for byte. One group works within a single process, another starts the
// RegistryStoreChild tests as separate processes and then reads what they left on disk. The
// "Level" helpers form a third group: a table of changes is run once in this process and once in a
// forked child, with opens before and after each change to show whether stale answers survive.
constexpr const char* kTestKey = "Software\\Test";
// Shared out among the process's threads: with 2 threads each writes 500 values. The parent's
// expected total is built from this number too.
constexpr int kWritesPerProcess = 1000;
constexpr int kThreadsPerProcess = 2;

// An existing key is opened, not replaced, so tests also use this to reach a key again. A failure
// is recorded but does not stop the caller, which gets an empty key back.
UniqueKey createKey(HKEY parent, const char* path) {
  UniqueKey key;
  EXPECT_EQ(RegCreateKeyExA(parent, path, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                            nullptr, key.put(), nullptr),
            ERROR_SUCCESS)
      << path;
  return key;
}

// Stores exactly the bytes given and adds no terminator. Callers spell the zero out, as in
// std::string("1\0", 2), because a plain literal would end before it.
LONG setBytes(HKEY key, const char* name, DWORD type, const std::string& bytes) {
  return RegSetValueExA(key, name, 0, type, reinterpret_cast<const BYTE*>(bytes.data()),
                        static_cast<DWORD>(bytes.size()));
}

// The value's type and bytes, or "" with type REG_NONE when it cannot be read.
std::pair<DWORD, std::string> readBytes(HKEY key, const char* name) {
  DWORD type = REG_NONE;
  DWORD size = 0;
  // With no buffer the call reports just the size, which the second call then fills. If the value
  // grew in between, the second call fails and the result is REG_NONE.
  if (RegQueryValueExA(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
    return {REG_NONE, ""};
  std::string bytes(size, '\0');
  if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(bytes.data()), &size) !=
      ERROR_SUCCESS)
    return {REG_NONE, ""};
  // The second call reports how many bytes it wrote, which may be fewer than first announced.
  bytes.resize(size);
  return {type, bytes};
}

std::vector<std::string> valueNames(HKEY key) {
  std::vector<std::string> names;
  // The limit ends the loop even if the end of the list were never reported. Any error also ends
  // it, so a failed read looks like a shorter list.
  for (DWORD index = 0; index < 10000; ++index) {
    char name[256];
    // Goes in as the buffer's size and comes back as the name's length without its zero, so it has
    // to be set anew for each value.
    DWORD count = sizeof name;
    if (RegEnumValueA(key, index, name, &count, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS)
      break;
    names.emplace_back(name, count);
  }
  return names;
}

std::vector<std::string> subkeyNames(HKEY key) {
  std::vector<std::string> names;
  for (DWORD index = 0; index < 10000; ++index) {
    char name[256];
    // Unlike the value call, this one takes the size by value and returns no length, so the name
    // is read up to its terminating zero.
    if (RegEnumKeyA(key, index, name, sizeof name) != ERROR_SUCCESS)
      break;
    names.emplace_back(name);
  }
  return names;
}

// One table for the test that reads back in the same process and for the child whose values the
// parent reads later, so both sides agree on the bytes. The explicit lengths keep embedded zeros:
// "a\0bc\0\0" is 2 + 3 + 1 = 6 bytes. The Expand text must come back unexpanded, and the empty
// name is the key's default value.
const std::vector<std::pair<const char*, std::pair<DWORD, std::string>>>& typedSamples() {
  static const std::vector<std::pair<const char*, std::pair<DWORD, std::string>>> samples = {
      {"Text", {REG_SZ, std::string("value\0", 6)}},
      {"Expand", {REG_EXPAND_SZ, std::string("%TEMP%\\x\0", 9)}},
      {"Number", {REG_DWORD, std::string("\x2a\x00\x00\x80", 4)}},
      {"Binary", {REG_BINARY, std::string("\x00\xff\x00\x7f", 4)}},
      {"List", {REG_MULTI_SZ, std::string("a\0bc\0\0", 6)}},
      {"", {REG_SZ, std::string("default\0", 8)}},
  };
  return samples;
}

class RegistryStoreSqlite : public ::testing::Test {
protected:
  // GoogleTest builds a new fixture object for each test, so no test sees keys left by another.
  TempMachine machine;
};

TEST_F(RegistryStoreSqlite, NamesCompareWithoutCaseAndKeepTheirFirstSpelling) {
  UniqueKey key = createKey(HKEY_LOCAL_MACHINE, "Software\\MixedCase");
  ASSERT_EQ(setBytes(key.get(), "Alpha", REG_SZ, std::string("1\0", 2)), ERROR_SUCCESS);
  ASSERT_EQ(setBytes(key.get(), "ALPHA", REG_SZ, std::string("2\0", 2)), ERROR_SUCCESS);
  // The second write replaced the data of the one value and left its name as first written.
  EXPECT_EQ(valueNames(key.get()), std::vector<std::string>{"Alpha"});
  EXPECT_EQ(readBytes(key.get(), "aLpHa").second, std::string("2\0", 2));

  // Creating with another spelling must open the same key. If it made a second one, the value
  // would be missing here and the listing below would show two names.
  UniqueKey again = createKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\mixedcase");
  EXPECT_EQ(readBytes(again.get(), "alpha").second, std::string("2\0", 2));
  UniqueKey software;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "software", 0, KEY_READ, software.put()),
            ERROR_SUCCESS);
  EXPECT_EQ(subkeyNames(software.get()), std::vector<std::string>{"MixedCase"});
}

TEST_F(RegistryStoreSqlite, ValuesEnumerateInCreationOrderSubkeysByName) {
  UniqueKey key = createKey(HKEY_LOCAL_MACHINE, kTestKey);
  for (const char* name : {"zeta", "alpha", "Mid", "beta"})
    ASSERT_EQ(setBytes(key.get(), name, REG_DWORD, std::string(4, '\1')), ERROR_SUCCESS);
  // The rewrite changes type and size as well, so a value's place cannot depend on its data. In
  // steps: zeta, alpha, Mid, beta; the delete leaves zeta, Mid, beta; the new alpha joins at the
  // end.
  ASSERT_EQ(setBytes(key.get(), "zeta", REG_SZ, std::string("new\0", 4)), ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteValueA(key.get(), "alpha"), ERROR_SUCCESS);
  ASSERT_EQ(setBytes(key.get(), "alpha", REG_DWORD, std::string(4, '\2')), ERROR_SUCCESS);
  EXPECT_EQ(valueNames(key.get()), (std::vector<std::string>{"zeta", "Mid", "beta", "alpha"}))
      << "a rewrite keeps its place, a re-created value goes last";
  EXPECT_EQ(RegDeleteValueA(key.get(), "absent"), ERROR_FILE_NOT_FOUND);

  // Chosen to tell the orders apart. Plain byte order would put "C" first, and comparing
  // lower-case forms would put "_under" before "a" (0x61).
  for (const char* name : {"b", "_under", "C", "a"})
    createKey(key.get(), name);
  // NT orders subkeys by their upper-case form: "_" (0x5F) sorts after the letters.
  EXPECT_EQ(subkeyNames(key.get()), (std::vector<std::string>{"a", "b", "C", "_under"}));
}

TEST_F(RegistryStoreSqlite, TypedValuesRoundTripByteForByte) {
  UniqueKey key = createKey(HKEY_LOCAL_MACHINE, kTestKey);
  // All values are written before any is read, so one that overwrote another would be noticed.
  for (const auto& [name, value] : typedSamples())
    ASSERT_EQ(setBytes(key.get(), name, value.first, value.second), ERROR_SUCCESS) << name;
  for (const auto& [name, value] : typedSamples())
    EXPECT_EQ(readBytes(key.get(), name), value) << "value '" << name << "'";
  DWORD values = 0, maxData = 0;
  ASSERT_EQ(RegQueryInfoKeyA(key.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             &values, nullptr, &maxData, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(values, typedSamples().size());
  // The longest sample is Expand: the 8 characters of %TEMP%\x and a zero. A longer sample in the
  // table changes this number.
  EXPECT_EQ(maxData, 9u);
}

TEST_F(RegistryStoreSqlite, ThreeLevelTreeIsDeletedWhole) {
  // Creates the missing keys along the path too, so Tree, One and Two all come from this call. The
  // handle stays open to be tested after the delete.
  UniqueKey leaf = createKey(HKEY_LOCAL_MACHINE, "Software\\Tree\\One\\Two");
  createKey(HKEY_LOCAL_MACHINE, "Software\\Tree\\Other");
  UniqueKey top = createKey(HKEY_LOCAL_MACHINE, "Software\\Tree");
  ASSERT_EQ(setBytes(leaf.get(), "v", REG_SZ, std::string("x\0", 2)), ERROR_SUCCESS);
  ASSERT_EQ(setBytes(top.get(), "v", REG_SZ, std::string("x\0", 2)), ERROR_SUCCESS);

  // The plain delete refuses a key that has subkeys; the shell's version takes the whole tree.
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "Software\\Tree"), ERROR_ACCESS_DENIED);
  ASSERT_EQ(SHDeleteKeyA(HKEY_LOCAL_MACHINE, "Software\\Tree"), ERROR_SUCCESS);
  UniqueKey gone;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Tree", 0, KEY_READ, gone.put()),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(setBytes(leaf.get(), "v", REG_SZ, std::string("y\0", 2)), ERROR_KEY_DELETED)
      << "a handle below the deleted tree";
  // readBytes turns any error into REG_NONE, so this shows that the value is unreadable, not which
  // error was given.
  EXPECT_EQ(readBytes(top.get(), "v").first, static_cast<DWORD>(REG_NONE));

  // The same path made again is a new key; the old handles still see theirs deleted.
  UniqueKey remade = createKey(HKEY_LOCAL_MACHINE, "Software\\Tree\\One\\Two");
  EXPECT_EQ(readBytes(remade.get(), "v").first, static_cast<DWORD>(REG_NONE))
      << "no value survives the delete";
  char name[8];
  // The path exists again and now has the subkey "One". A handle that looked its key up by path
  // would list it, so the error shows that handles stay tied to the key they opened.
  EXPECT_EQ(RegEnumKeyA(top.get(), 0, name, sizeof name), ERROR_KEY_DELETED);
}

// What opening a key and reading its "Level" answers: the value, or one of these.
constexpr long long kNoKey = -1;      // the open found no key
constexpr long long kNoValue = -2;    // the key has no such value
constexpr long long kKeyDeleted = -3; // the handle's key was deleted
constexpr const char* kLeaf = "Software\\Seen\\Leaf";
constexpr const char* kMoved = "Software\\Seen\\Moved";

// The results stay distinct because a stored level is an unsigned 32-bit number and therefore zero
// or more, while the special answers are negative. Any other error becomes -1000 minus its code:
// access denied, code 5, gives -1005.
long long levelOf(HKEY key) {
  DWORD value = 0;
  DWORD size = sizeof value;
  LONG err =
      RegQueryValueExA(key, "Level", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size);
  if (err == ERROR_SUCCESS)
    return value;
  if (err == ERROR_FILE_NOT_FOUND)
    return kNoValue;
  return err == ERROR_KEY_DELETED ? kKeyDeleted : -1000 - err;
}

// Opens `path` afresh and reads it; the handle is kept in *held when one is given.
long long openAndRead(const char* path, UniqueKey* held = nullptr) {
  UniqueKey key;
  LONG err = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_QUERY_VALUE, key.put());
  // On failure *held is left as it was, so a caller that passes an empty key can tell by it that
  // nothing was opened.
  if (err != ERROR_SUCCESS)
    return err == ERROR_FILE_NOT_FOUND ? kNoKey : -1000 - err;
  long long level = levelOf(key.get());
  if (held)
    *held = std::move(key);
  return level;
}

// Makes the key and any missing parents first, then sets the value. A reader in another thread or
// process can arrive between the two and find the key without a level.
LONG setLevel(const char* path, DWORD level) {
  UniqueKey key;
  if (LONG err = RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                 KEY_SET_VALUE, nullptr, key.put(), nullptr))
    return err;
  return RegSetValueExA(key.get(), "Level", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&level),
                        sizeof level);
}

// Moves a key's value to a key of another name (the registry has no rename).
LONG moveLevel(const char* from, const char* to, DWORD level) {
  // The delete and the remake are separate steps, so there is a moment with no key at all. If the
  // delete fails nothing is written. The same name may be given twice, which replaces the key with
  // a new one at the same path.
  if (LONG err = platform::win::deleteKeyTree(HKEY_LOCAL_MACHINE, from))
    return err;
  return setLevel(to, level);
}

// The rows are a sequence: each change starts from the state the row before it left, so they
// cannot be reordered or dropped singly. From a leaf of 1 the leaf goes 2, no value, no key, 3,
// moved away as 4, back as 5, remade as 6, and stays 6 while the sibling gets 7.
struct SeenStep {
  const char* what;
  // A plain function pointer, so the lambdas in the table can capture nothing.
  LONG (*change)();
  long long leaf, moved; // what a fresh open of each answers after the change
  long long oldLeaf;     // what the leaf's handle from before answers (kNoKey: none was open)
};

// Changes between two opens: each open before them keeps its levels, so a kept level
// that outlived the change would answer the old key.
const SeenStep kSeenSteps[] = {
    {"value set", [] { return setLevel(kLeaf, 2); }, 2, kNoKey, 2},
    {"value deleted",
     [] {
       UniqueKey key;
       LONG err = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kLeaf, 0, KEY_SET_VALUE, key.put());
       return err == ERROR_SUCCESS ? RegDeleteValueA(key.get(), "Level") : err;
     },
     kNoValue, kNoKey, kNoValue},
    {"key deleted", [] { return platform::win::deleteKeyTree(HKEY_LOCAL_MACHINE, kLeaf); }, kNoKey,
     kNoKey, kKeyDeleted},
    {"key made again", [] { return setLevel(kLeaf, 3); }, 3, kNoKey, kNoKey},
    {"key renamed", [] { return moveLevel(kLeaf, kMoved, 4); }, kNoKey, 4, kKeyDeleted},
    {"key renamed back", [] { return moveLevel(kMoved, kLeaf, 5); }, 5, kNoKey, kNoKey},
    {"parent deleted and made again",
     [] {
       // The path looks the same before and after, but the key is new: a fresh open must answer 6
       // while the old handle reports its key deleted.
       LONG err = platform::win::deleteKeyTree(HKEY_LOCAL_MACHINE, "Software\\Seen");
       return err == ERROR_SUCCESS ? setLevel(kLeaf, 6) : err;
     },
     6, kNoKey, kKeyDeleted},
    {"sibling made", [] { return setLevel(kMoved, 7); }, 6, 7, 6},
};

// Runs every step, each change made by `apply`, and checks both opens and old handles.
void expectEveryChangeSeen(int (*apply)(LONG (*change)())) {
  ASSERT_EQ(setLevel(kLeaf, 1), ERROR_SUCCESS);
  for (const SeenStep& step : kSeenSteps) {
    UniqueKey old;
    // Opens both paths just before the change so that anything the store keeps from an open is in
    // place and could go stale. The levels are ignored here, having been checked at the end of the
    // row before.
    openAndRead(kLeaf, &old);
    openAndRead(kMoved);
    ASSERT_EQ(apply(step.change), ERROR_SUCCESS) << step.what;
    EXPECT_EQ(openAndRead(kLeaf), step.leaf) << step.what << ": " << kLeaf;
    EXPECT_EQ(openAndRead(kMoved), step.moved) << step.what << ": " << kMoved;
    // An empty handle means the leaf did not exist before this change, which the table writes as
    // kNoKey.
    EXPECT_EQ(old ? levelOf(old.get()) : kNoKey, step.oldLeaf) << step.what << ": the old handle";
    if (old) {
      UniqueKey below;
      // "Below" is not made by any step, so a live key answers file not found. A deleted one must
      // say so instead, and not pass for a key that lacks the subkey.
      EXPECT_EQ(RegOpenKeyExA(old.get(), "Below", 0, KEY_READ, below.put()),
                step.oldLeaf == kKeyDeleted ? ERROR_KEY_DELETED : ERROR_FILE_NOT_FOUND)
          << step.what << ": a subkey of the old handle";
    }
    // The first open after the change may itself have been kept, so a second one has to give the
    // same answer.
    EXPECT_EQ(openAndRead(kLeaf), step.leaf) << step.what << ": " << kLeaf << ", opened again";
  }
}

TEST_F(RegistryStoreSqlite, AnOpenSeesWhatAnotherProcessChangedSinceTheLast) {
  // The change happens in a forked process with memory of its own, so this process can learn of it
  // only through the database.
  expectEveryChangeSeen(
      [](LONG (*change)()) { return platform::win::testing::inForkedChild(change); });
}

TEST_F(RegistryStoreSqlite, AnOpenSeesWhatThisProcessChangedThroughOtherHandles) {
  // Same table, but the change goes through handles opened and dropped in this process, so the
  // deciding difference is who made the change.
  expectEveryChangeSeen([](LONG (*change)()) { return static_cast<int>(change()); });
}

TEST_F(RegistryStoreSqlite, OpensOnOneThreadFollowWritesOnAnother) {
  constexpr DWORD kRounds = 200;
  ASSERT_EQ(setLevel(kLeaf, 0), ERROR_SUCCESS);
  // Set after the last write, whether or not the writes succeeded, so the reading loop cannot wait
  // forever on a failed writer.
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::thread writer([&] {
    for (DWORD n = 1; n <= kRounds; ++n)
      if (moveLevel(kLeaf, kLeaf, n) != ERROR_SUCCESS)
        ++failures;
    done = true;
  });
  // Every answer is one the writer's sequence allows; levels never go back.
  long long last = 0;
  std::string wrong;
  while (!done && wrong.empty()) {
    long long level = openAndRead(kLeaf);
    // Each round deletes the key, creates it and then sets the value, so all three answers are
    // normal for an open that lands in between. They say nothing about order and leave `last`
    // alone.
    if (level == kNoKey || level == kNoValue || level == kKeyDeleted)
      continue;
    // Also catches unexpected errors: -1005, for example, is below any earlier level. Repeats are
    // fine, since many reads may fall within one round.
    if (level < last || level > kRounds)
      wrong = std::to_string(level) + " after " + std::to_string(last);
    last = level;
  }
  // The loop can end early on a wrong answer while the writer is still running. Destroying a
  // thread that was not joined would end the program, and the failure count is final only after
  // this.
  writer.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(wrong, "");
  // The loop may stop without having met the last level, so it is read once more when nothing
  // writes any longer.
  EXPECT_EQ(openAndRead(kLeaf), kRounds) << "the last write";
}

// Child side of ValuesSurviveTheProcess.
TEST(RegistryStoreChild, DISABLED_WriteTypedValues) {
  UniqueKey key = createKey(HKEY_LOCAL_MACHINE, kTestKey);
  for (const auto& [name, value] : typedSamples())
    ASSERT_EQ(setBytes(key.get(), name, value.first, value.second), ERROR_SUCCESS) << name;
  UniqueKey user = createKey(HKEY_CURRENT_USER, kTestKey);
  // The zero is added by hand because setBytes stores no more than it is given.
  ASSERT_EQ(setBytes(user.get(), "Who", REG_SZ, platform::win::registryUserName() + '\0'),
            ERROR_SUCCESS);
}

TEST_F(RegistryStoreSqlite, ValuesSurviveTheProcess) {
  // The parent writes nothing itself, so what it reads below can have come only from the finished
  // child by way of the files.
  ASSERT_EQ(platform::win::testing::runChildTest("RegistryStoreChild.DISABLED_WriteTypedValues"),
            0);
  UniqueKey key;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kTestKey, 0, KEY_READ, key.put()), ERROR_SUCCESS);
  for (const auto& [name, value] : typedSamples())
    EXPECT_EQ(readBytes(key.get(), name), value) << "value '" << name << "'";
  UniqueKey user;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, kTestKey, 0, KEY_READ, user.put()), ERROR_SUCCESS);
  // The child ran under the same account, so HKEY_CURRENT_USER means the same key to both.
  EXPECT_EQ(readBytes(user.get(), "Who").second, platform::win::registryUserName() + '\0');
}

// Child side of ConcurrentWritersLoseNothing: threads write "<prefix><n>" = n.
TEST(RegistryStoreChild, DISABLED_WriteMany) {
  // Keeps the value names of the writing processes apart. Without it the child has no names to
  // write and stops.
  const char* prefix = std::getenv("PLIM_TEST_PREFIX");
  ASSERT_NE(prefix, nullptr);
  std::vector<std::thread> threads;
  // Counted across threads and checked once after the join, so one failed write does not cut the
  // others short.
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreadsPerProcess; ++t)
    threads.emplace_back([&, t] {
      // Each thread opens its own handle, so the writers meet in the store and not on a shared key
      // handle.
      UniqueKey key;
      if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kTestKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                          key.put(), nullptr) != ERROR_SUCCESS) {
        ++failures;
        return;
      }
      // The threads take turns through the numbers without overlap: thread 0 writes 0, 2, ... 998
      // and thread 1 writes 1, 3, ... 999.
      for (int n = t; n < kWritesPerProcess; n += kThreadsPerProcess) {
        std::string name = prefix + std::to_string(n);
        DWORD number = static_cast<DWORD>(n);
        if (RegSetValueExA(key.get(), name.c_str(), 0, REG_DWORD,
                           reinterpret_cast<const BYTE*>(&number), sizeof number) != ERROR_SUCCESS)
          ++failures;
      }
    });
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(RegistryStoreSqlite, ConcurrentWritersLoseNothing) {
  // Made before the children start, so they compete over writing values and not over creating the
  // key.
  createKey(HKEY_LOCAL_MACHINE, kTestKey);
  using platform::win::testing::ChildOptions;
  const std::string prefixes[] = {"a", "b"};
  std::vector<pid_t> children;
  for (const std::string& prefix : prefixes) {
    ChildOptions options;
    options.environment = {{"PLIM_TEST_PREFIX", prefix}};
    // Both children are started before either is waited for; waiting inside this loop would run
    // them one after the other.
    children.push_back(
        platform::win::testing::startChildTest("RegistryStoreChild.DISABLED_WriteMany", options));
  }
  for (pid_t child : children)
    EXPECT_EQ(platform::win::testing::waitChildTest(child), 0);

  UniqueKey key;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kTestKey, 0, KEY_READ, key.put()), ERROR_SUCCESS);
  DWORD values = 0;
  ASSERT_EQ(RegQueryInfoKeyA(key.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             &values, nullptr, nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  // 2 prefixes times 1000 numbers makes 2000 distinct names. A smaller count means that a write
  // was reported as done and then lost.
  EXPECT_EQ(values, 2u * kWritesPerProcess);
  int wrong = 0;
  for (const std::string& prefix : prefixes)
    for (int n = 0; n < kWritesPerProcess; ++n) {
      // Not a number any writer stores, since theirs run from 0 to 999, so an untouched result
      // cannot pass for a right one.
      DWORD number = 0xFFFFFFFF;
      DWORD size = sizeof number;
      std::string name = prefix + std::to_string(n);
      if (RegQueryValueExA(key.get(), name.c_str(), nullptr, nullptr,
                           reinterpret_cast<BYTE*>(&number), &size) != ERROR_SUCCESS ||
          number != static_cast<DWORD>(n))
        ++wrong;
    }
  EXPECT_EQ(wrong, 0) << "values missing or wrong";
}

// Child side of EachUserHasACurrentUserKey, run as another user.
TEST(RegistryStoreChild, DISABLED_WriteCurrentUser) {
  UniqueKey user = createKey(HKEY_CURRENT_USER, kTestKey);
  // Stores the name the account has for itself, which the parent later compares with the name
  // HKEY_USERS lists it under.
  ASSERT_EQ(setBytes(user.get(), "Owner", REG_SZ, platform::win::registryUserName() + '\0'),
            ERROR_SUCCESS);
}

TEST_F(RegistryStoreSqlite, EachUserHasACurrentUserKey) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to run a child as another user";
  constexpr uid_t kNobody = 65534;
  // The other user makes the database, as the first program on a machine would.
  ASSERT_EQ(::chmod(machine.root().c_str(), 0777), 0);
  platform::win::testing::ChildOptions options;
  options.runAsUser = kNobody;
  options.runAsGroup = kNobody;
  ASSERT_EQ(
      platform::win::testing::runChildTest("RegistryStoreChild.DISABLED_WriteCurrentUser", options),
      0);
  // Root's first registry use comes after the child's, so it has to work on a machine that another
  // account set up.
  UniqueKey mine = createKey(HKEY_CURRENT_USER, kTestKey);
  ASSERT_EQ(setBytes(mine.get(), "Owner", REG_SZ, std::string("root\0", 5)), ERROR_SUCCESS);

  UniqueKey users;
  // No subkey is named, so this opens HKEY_USERS itself for listing.
  ASSERT_EQ(RegOpenKeyExA(HKEY_USERS, nullptr, 0, KEY_READ, users.put()), ERROR_SUCCESS);
  std::vector<std::string> names = subkeyNames(users.get());
  // One key for the child's account and one for root.
  ASSERT_EQ(names.size(), 2u);
  for (const std::string& name : names) {
    UniqueKey key;
    ASSERT_EQ(RegOpenKeyExA(users.get(), (name + "\\" + kTestKey).c_str(), 0, KEY_READ, key.put()),
              ERROR_SUCCESS)
        << name;
    // Each account wrote its own name, so a match ties every listed name to the account whose
    // HKEY_CURRENT_USER it is. Two accounts sharing a key would leave one name in both places.
    EXPECT_EQ(readBytes(key.get(), "Owner").second, name + '\0');
  }
}

TEST_F(RegistryStoreSqlite, ConnectReachesAnotherMachinesRegistry) {
  TempMachine other; // makes itself current: point back at the first machine
  platform::win::setMachineRoot(machine.root());
  std::string map = machine.path("network.map");
  {
    // The inner block closes the stream, which puts the line on disk before the map is loaded
    // again.
    std::ofstream out(map);
    out << "OTHER=" << other.root() << "\n";
  }
  ::setenv(platform::win::kNetworkMapVariable, map.c_str(), 1);
  // Comes after both the file and the variable are in place, as it is the step that makes the new
  // map count.
  platform::win::reloadNetworkMap();

  UniqueKey remote;
  // The map says "OTHER" and the call "\\other": neither the leading backslashes nor the case may
  // matter.
  ASSERT_EQ(RegConnectRegistryA("\\\\other", HKEY_LOCAL_MACHINE, remote.put()), ERROR_SUCCESS);
  // The connected handle serves as an ordinary parent key, so everything made below it belongs to
  // the other machine.
  UniqueKey key = createKey(remote.get(), kTestKey);
  ASSERT_EQ(setBytes(key.get(), "Where", REG_SZ, std::string("there\0", 6)), ERROR_SUCCESS);
  UniqueKey local;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kTestKey, 0, KEY_READ, local.put()),
            ERROR_FILE_NOT_FOUND)
      << "written on the other machine only";
  UniqueKey self;
  // No machine name means this machine.
  ASSERT_EQ(RegConnectRegistryA(nullptr, HKEY_USERS, self.put()), ERROR_SUCCESS);
  // An empty path names the handle's own key, here the root of a hive.
  EXPECT_EQ(RegDeleteKeyA(self.get(), ""), ERROR_ACCESS_DENIED) << "a hive root stays";

  UniqueKey refused;
  // The machine is known, so the refusal is about the key: HKEY_CURRENT_USER cannot be reached
  // through a connection. The next call turns it round, with an acceptable key and an unknown
  // machine.
  EXPECT_EQ(RegConnectRegistryA("OTHER", HKEY_CURRENT_USER, refused.put()), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegConnectRegistryA("NOWHERE", HKEY_LOCAL_MACHINE, refused.put()), ERROR_BAD_NETPATH);
  // Neither failed call may leave a handle behind.
  EXPECT_FALSE(refused);

  // With the other root made current, a plain local open finds the value, which shows that it was
  // stored in that machine's own files.
  platform::win::setMachineRoot(other.root());
  UniqueKey there;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kTestKey, 0, KEY_READ, there.put()), ERROR_SUCCESS);
  EXPECT_EQ(readBytes(there.get(), "Where").second, std::string("there\0", 6));
  platform::win::setMachineRoot(machine.root());
  ::unsetenv(platform::win::kNetworkMapVariable);
  // The variable and the loaded map belong to the whole process, so they are cleared, in this
  // order, before later tests run.
  platform::win::reloadNetworkMap();
}

TEST_F(RegistryStoreSqlite, SqliteCodesMapToWin32Codes) {
  struct Case {
    int sqlite;
    LONG want;
  };
  // The rows include extended codes, which carry the primary code in their low byte:
  // SQLITE_BUSY_SNAPSHOT is 5 + 2 * 256 = 517 and SQLITE_IOERR_WRITE is 10 + 3 * 256 = 778. A
  // mapping that knew just the primary numbers would miss them.
  const Case cases[] = {
      {SQLITE_OK, ERROR_SUCCESS},
      {SQLITE_BUSY, ERROR_BUSY},
      {SQLITE_BUSY_SNAPSHOT, ERROR_BUSY},
      {SQLITE_LOCKED, ERROR_BUSY},
      {SQLITE_NOMEM, ERROR_NOT_ENOUGH_MEMORY},
      {SQLITE_READONLY, ERROR_ACCESS_DENIED},
      {SQLITE_PERM, ERROR_ACCESS_DENIED},
      {SQLITE_FULL, ERROR_DISK_FULL},
      {SQLITE_CANTOPEN, ERROR_CANTOPEN},
      {SQLITE_NOTADB, ERROR_BADDB},
      {SQLITE_CORRUPT, ERROR_REGISTRY_CORRUPT},
      {SQLITE_IOERR_WRITE, ERROR_REGISTRY_IO_FAILED},
      {SQLITE_TOOBIG, ERROR_INVALID_PARAMETER},
      {SQLITE_CONSTRAINT, ERROR_REGISTRY_IO_FAILED},
  };
  for (const Case& c : cases)
    EXPECT_EQ(platform::win::registryErrorFromSqlite(c.sqlite), c.want)
        << "sqlite code " << c.sqlite;
}

TEST_F(RegistryStoreSqlite, ADatabaseThatIsNotOneIsRefused) {
  std::string path = machine.path("broken/registry.db");
  std::filesystem::create_directories(machine.path("broken"));
  {
    FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    // The file needs some content, because SQLite takes an empty file for a new, empty database.
    std::fputs("this is not a database, it is a text file of some length.........", file);
    std::fclose(file);
  }
  std::shared_ptr<platform::win::RegistryStore> store;
  EXPECT_EQ(platform::win::openSqliteRegistryStore(path, &store), ERROR_BADDB);
  // A failed open must hand out no store, so a caller cannot go on with a half-opened one.
  EXPECT_EQ(store, nullptr);
}

} // namespace

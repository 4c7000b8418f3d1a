// platform/win/tests/registry_test.cpp - registry rules on a fake store
//
// Buffer-size rules, access masks, subkey paths, predefined keys and their views, and
// how store failures reach the caller. The store here is an in-memory fake (with a
// fault wrapper that fails the Nth call); the SQLite store has its own tests.

#include "platform/win/registry.h"

#include "platform/base/win_error.h"
#include "platform/win/registry_impl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <mutex>

namespace {

using platform::win::RegistryKeyId;
using platform::win::RegistryKeyInfo;
using platform::win::RegistryStore;
using platform::win::RegistryValue;
using platform::win::UniqueKey;

// Keys and values in memory, with the store's contract (folded names, creation order).
class FakeStore final : public RegistryStore {
public:
  // Maps LocalMachine to id 1 and the other hives to id 2. These are the ids that keys_ is seeded
  // with, so a change here needs the same change there.
  LONG hiveKey(platform::win::RegistryHive hive, RegistryKeyId* out) override {
    std::lock_guard lock(mutex_);
    *out = hive == platform::win::RegistryHive::LocalMachine ? 1 : 2;
    return ERROR_SUCCESS;
  }
  // Walks the path one level at a time from parent. Id 0 means that child() found nothing, which
  // ends the walk with ERROR_FILE_NOT_FOUND and leaves *out unset. An empty path yields the parent
  // itself.
  LONG openKey(RegistryKeyId parent, const std::vector<std::string>& path,
               RegistryKeyId* out) override {
    std::lock_guard lock(mutex_);
    if (!keys_.count(parent))
      return ERROR_KEY_DELETED;
    for (const std::string& level : path)
      if ((parent = child(parent, level)) == 0)
        return ERROR_FILE_NOT_FOUND;
    *out = parent;
    return ERROR_SUCCESS;
  }
  // Opens the levels that exist and makes the missing ones, so "A\B\C" with only A present adds B
  // and C. An empty path returns the parent with *created false.
  LONG createKey(RegistryKeyId parent, const std::vector<std::string>& path, RegistryKeyId* out,
                 bool* created) override {
    std::lock_guard lock(mutex_);
    if (!keys_.count(parent))
      return ERROR_KEY_DELETED;
    *created = false;
    for (const std::string& level : path) {
      // Each level overwrites *created, so its final value speaks for the last level alone. Once
      // one level is new, the levels below it are new as well, because a fresh key has no
      // children.
      RegistryKeyId next = child(parent, level);
      *created = next == 0;
      if (next == 0) {
        next = nextId_++;
        keys_[next] = Key{parent, level, {}};
      }
      parent = next;
    }
    *out = parent;
    return ERROR_SUCCESS;
  }
  // Removes a single key. A hive root (parent 0) or a key that still has subkeys is refused with
  // ERROR_ACCESS_DENIED; deleteTree is the call that takes subkeys along.
  LONG deleteKey(RegistryKeyId key) override {
    std::lock_guard lock(mutex_);
    auto found = keys_.find(key);
    if (found == keys_.end())
      return ERROR_KEY_DELETED;
    if (found->second.parent == 0 || !children(key).empty())
      return ERROR_ACCESS_DENIED;
    keys_.erase(found);
    return ERROR_SUCCESS;
  }
  LONG deleteTree(RegistryKeyId key) override {
    std::lock_guard lock(mutex_);
    // This check has to come before keys_[key]: operator[] on the map would add an empty entry for
    // an unknown id, and its zero parent would make it look like a hive root.
    if (!keys_.count(key))
      return ERROR_KEY_DELETED;
    if (keys_[key].parent == 0)
      return ERROR_ACCESS_DENIED;
    eraseTree(key);
    return ERROR_SUCCESS;
  }
  // Looks for the name under folding and replaces type and data in place. An overwritten value
  // therefore keeps its first spelling and its position in enumValue; a new name goes to the end.
  LONG setValue(RegistryKeyId key, std::string_view name, DWORD type,
                std::string_view data) override {
    std::lock_guard lock(mutex_);
    if (!keys_.count(key))
      return ERROR_KEY_DELETED;
    auto& values = keys_[key].values;
    for (auto& [stored, value] : values)
      if (platform::win::registryFold(stored) == platform::win::registryFold(name)) {
        value = RegistryValue{type, std::string(data)};
        return ERROR_SUCCESS;
      }
    values.emplace_back(std::string(name), RegistryValue{type, std::string(data)});
    return ERROR_SUCCESS;
  }
  // Compares folded names, so "GREETING" finds a value stored as "Greeting". A key that is gone
  // gives ERROR_KEY_DELETED, while a missing value gives ERROR_FILE_NOT_FOUND, and callers can
  // tell the two apart.
  LONG queryValue(RegistryKeyId key, std::string_view name, RegistryValue* out) override {
    std::lock_guard lock(mutex_);
    if (!keys_.count(key))
      return ERROR_KEY_DELETED;
    for (auto& [stored, value] : keys_[key].values)
      if (platform::win::registryFold(stored) == platform::win::registryFold(name)) {
        *out = value;
        return ERROR_SUCCESS;
      }
    return ERROR_FILE_NOT_FOUND;
  }
  LONG deleteValue(RegistryKeyId key, std::string_view name) override {
    std::lock_guard lock(mutex_);
    if (!keys_.count(key))
      return ERROR_KEY_DELETED;
    auto& values = keys_[key].values;
    // Returning straight after the erase matters, since erase invalidates the iterator that the
    // loop would go on to advance.
    for (auto it = values.begin(); it != values.end(); ++it)
      if (platform::win::registryFold(it->first) == platform::win::registryFold(name)) {
        values.erase(it);
        return ERROR_SUCCESS;
      }
    return ERROR_FILE_NOT_FOUND;
  }
  // Subkeys come out ordered by folded name, unlike values, which keep insertion order. The map is
  // rebuilt for each call, so an index is meaningful only while the set of subkeys stays the same.
  // The last parameter is left unwritten.
  LONG enumKey(RegistryKeyId key, DWORD index, std::string* name, ULONGLONG*) override {
    std::lock_guard lock(mutex_);
    if (!keys_.count(key))
      return ERROR_KEY_DELETED;
    std::map<std::string, std::string> sorted;
    for (RegistryKeyId id : children(key))
      sorted[platform::win::registryFold(keys_[id].name)] = keys_[id].name;
    if (index >= sorted.size())
      return ERROR_NO_MORE_ITEMS;
    *name = std::next(sorted.begin(), index)->second;
    return ERROR_SUCCESS;
  }
  // The index is the position in the values vector, so deleting a value moves the later ones down
  // by one.
  LONG enumValue(RegistryKeyId key, DWORD index, std::string* name, RegistryValue* out) override {
    std::lock_guard lock(mutex_);
    if (!keys_.count(key))
      return ERROR_KEY_DELETED;
    auto& values = keys_[key].values;
    if (index >= values.size())
      return ERROR_NO_MORE_ITEMS;
    *name = values[index].first;
    *out = values[index].second;
    return ERROR_SUCCESS;
  }
  // Starts from a zeroed result and takes counts and maxima over direct children and values. Name
  // lengths exclude a terminator, but data lengths are the stored bytes: "two!" written with its
  // terminator counts as 5.
  LONG queryInfo(RegistryKeyId key, RegistryKeyInfo* out) override {
    std::lock_guard lock(mutex_);
    if (!keys_.count(key))
      return ERROR_KEY_DELETED;
    *out = RegistryKeyInfo{};
    for (RegistryKeyId id : children(key)) {
      ++out->subKeys;
      // The explicit DWORD argument is needed because size() returns size_t, and std::max cannot
      // deduce one type from two different ones.
      out->maxSubKeyLen = std::max<DWORD>(out->maxSubKeyLen, keys_[id].name.size());
    }
    for (auto& [name, value] : keys_[key].values) {
      ++out->values;
      out->maxValueNameLen = std::max<DWORD>(out->maxValueNameLen, name.size());
      out->maxValueLen = std::max<DWORD>(out->maxValueLen, value.data.size());
    }
    return ERROR_SUCCESS;
  }
  LONG flush() override { return ERROR_SUCCESS; }

private:
  // A parent of 0 marks a hive root, which is what the delete calls test for. The name keeps the
  // spelling used at creation, and the vector keeps values in the order they were first set.
  struct Key {
    RegistryKeyId parent;
    std::string name;
    std::vector<std::pair<std::string, RegistryValue>> values;
  };
  // Finds a direct child by folded name, or returns 0, which no key uses as its id. The caller
  // must already hold mutex_: it is not recursive, so locking here would deadlock. The same holds
  // for children() and eraseTree().
  RegistryKeyId child(RegistryKeyId parent, const std::string& name) {
    for (auto& [id, key] : keys_)
      if (key.parent == parent &&
          platform::win::registryFold(key.name) == platform::win::registryFold(name))
        return id;
    return 0;
  }
  // Returns a copy of the ids rather than iterators, which lets eraseTree remove entries from
  // keys_ while it goes through the list.
  std::vector<RegistryKeyId> children(RegistryKeyId parent) {
    std::vector<RegistryKeyId> found;
    for (auto& [id, key] : keys_)
      if (key.parent == parent)
        found.push_back(id);
    return found;
  }
  // Erases the descendants before the key itself. The other order would work on the map too, but
  // any return between the two steps would leave children whose parent is gone.
  void eraseTree(RegistryKeyId key) {
    for (RegistryKeyId id : children(key))
      eraseTree(id);
    keys_.erase(key);
  }

  std::mutex mutex_; // guards keys_, nextId_
  std::map<RegistryKeyId, Key> keys_{{1, Key{0, "HKEY_LOCAL_MACHINE", {}}},
                                     {2, Key{0, "HKEY_USERS", {}}}};
  // Ids only grow and are not reused after a delete, so an id held by an open handle cannot come
  // to mean a newer key; it keeps giving ERROR_KEY_DELETED.
  RegistryKeyId nextId_ = 3;
};

// Passes calls to another store, but fails call number `failAt` (from 1) with `code`.
class FaultStore final : public RegistryStore {
public:
  FaultStore(std::shared_ptr<RegistryStore> inner, int failAt, LONG code)
      : inner_(std::move(inner)), failAt_(failAt), code_(code) {}
  // Restarts the count, so the number refers to calls made from now on: failAt(1) fails the very
  // next store call, however many the set-up made.
  void failAt(int call) {
    std::lock_guard lock(mutex_);
    calls_ = 0;
    failAt_ = call;
  }

  // As in the other forwarders, tick() is asked first, and on a failing call the inner store is
  // not reached. The failure therefore changes no data and leaves the output arguments unwritten.
  LONG hiveKey(platform::win::RegistryHive h, RegistryKeyId* o) override {
    return tick() ? code_ : inner_->hiveKey(h, o);
  }
  LONG openKey(RegistryKeyId p, const std::vector<std::string>& l, RegistryKeyId* o) override {
    return tick() ? code_ : inner_->openKey(p, l, o);
  }
  LONG createKey(RegistryKeyId p, const std::vector<std::string>& l, RegistryKeyId* o,
                 bool* c) override {
    return tick() ? code_ : inner_->createKey(p, l, o, c);
  }
  LONG deleteKey(RegistryKeyId k) override { return tick() ? code_ : inner_->deleteKey(k); }
  LONG deleteTree(RegistryKeyId k) override { return tick() ? code_ : inner_->deleteTree(k); }
  LONG setValue(RegistryKeyId k, std::string_view n, DWORD t, std::string_view d) override {
    return tick() ? code_ : inner_->setValue(k, n, t, d);
  }
  LONG queryValue(RegistryKeyId k, std::string_view n, RegistryValue* o) override {
    return tick() ? code_ : inner_->queryValue(k, n, o);
  }
  LONG deleteValue(RegistryKeyId k, std::string_view n) override {
    return tick() ? code_ : inner_->deleteValue(k, n);
  }
  LONG enumKey(RegistryKeyId k, DWORD i, std::string* n, ULONGLONG* w) override {
    return tick() ? code_ : inner_->enumKey(k, i, n, w);
  }
  LONG enumValue(RegistryKeyId k, DWORD i, std::string* n, RegistryValue* o) override {
    return tick() ? code_ : inner_->enumValue(k, i, n, o);
  }
  LONG queryInfo(RegistryKeyId k, RegistryKeyInfo* o) override {
    return tick() ? code_ : inner_->queryInfo(k, o);
  }
  LONG flush() override { return tick() ? code_ : inner_->flush(); }

private:
  // Counts the call and compares for equality, so one call fails and the following ones pass. With
  // failAt_ at 0 nothing fails, because the first call already counts as 1.
  bool tick() {
    std::lock_guard lock(mutex_);
    return ++calls_ == failAt_;
  }
  std::shared_ptr<RegistryStore> inner_;
  std::mutex mutex_; // guards calls_, failAt_
  int calls_ = 0;
  int failAt_;
  LONG code_;
};

// Holds the store for the running test. The opener is passed as a plain function pointer and
// cannot carry state, so the fixture and openCurrentStore share the store through this static.
std::shared_ptr<RegistryStore>& currentStore() {
  static std::shared_ptr<RegistryStore> store;
  return store;
}

// Ignores which registry file is asked for and hands out the same shared store, so keys made in
// one hive and keys made in another end up in one fake.
LONG openCurrentStore(const platform::win::RegistryFile&, std::shared_ptr<RegistryStore>* out) {
  *out = currentStore();
  return ERROR_SUCCESS;
}

// Gives each test a new FakeStore, so no keys carry over between tests. TearDown unregisters the
// opener before it drops the store. A test that needs another store calls use() before its first
// registry call.
class RegistryRules : public ::testing::Test {
protected:
  void SetUp() override { use(std::make_shared<FakeStore>()); }
  void TearDown() override {
    platform::win::setRegistryStoreOpener(nullptr);
    currentStore().reset();
  }
  void use(std::shared_ptr<RegistryStore> store) {
    currentStore() = std::move(store);
    platform::win::setRegistryStoreOpener(&openCurrentStore);
  }

  // Reports a failure with EXPECT rather than ASSERT, because ASSERT expands to a plain return and
  // needs a void function. After a failure the test goes on with whatever key holds, so later
  // checks may fail as well.
  UniqueKey create(HKEY parent, const char* path, REGSAM access = KEY_ALL_ACCESS) {
    UniqueKey key;
    EXPECT_EQ(RegCreateKeyExA(parent, path, 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr,
                              key.put(), nullptr),
              ERROR_SUCCESS)
        << path;
    return key;
  }
  // Counts the terminator in the size, so "hello" is stored as 6 bytes. An ASSERT that fails here
  // leaves only this helper, not the test that called it.
  static void setString(HKEY key, const char* name, const std::string& text, DWORD type = REG_SZ) {
    ASSERT_EQ(RegSetValueExA(key, name, 0, type, reinterpret_cast<const BYTE*>(text.c_str()),
                             static_cast<DWORD>(text.size() + 1)),
              ERROR_SUCCESS);
  }
};

// Runs one stored value through the combinations of data pointer, size pointer and buffer size.
// The lookup uses "GREETING" for a value set as "Greeting", so each row also relies on case
// folding.
TEST_F(RegistryRules, QueryFollowsTheBufferSizeRules) {
  UniqueKey key = create(HKEY_LOCAL_MACHINE, "Software\\Test");
  setString(key.get(), "Greeting", "hello"); // 6 bytes with its terminator
  // withData and withSize choose between a real pointer and NULL. wantSize is compared only when a
  // size pointer was passed, so the 0 in the rows without one is a filler.
  struct Case {
    const char* name;
    bool withData;
    bool withSize;
    DWORD bufferSize;
    LONG wantResult;
    DWORD wantSize;
    bool wantCopied;
  };
  const Case cases[] = {
      {"size query", false, true, 0, ERROR_SUCCESS, 6, false},
      {"too small", true, true, 5, ERROR_MORE_DATA, 6, false},
      {"empty buffer", true, true, 0, ERROR_MORE_DATA, 6, false},
      {"exact", true, true, 6, ERROR_SUCCESS, 6, true},
      {"larger", true, true, 32, ERROR_SUCCESS, 6, true},
      {"data without size", true, false, 0, ERROR_INVALID_PARAMETER, 0, false},
      {"existence only", false, false, 0, ERROR_SUCCESS, 0, false},
  };
  for (const Case& c : cases) {
    char buffer[32];
    // The '#' fill makes a write visible: if a refused call had copied even the first byte,
    // buffer[0] would no longer be '#'.
    std::memset(buffer, '#', sizeof buffer);
    DWORD size = c.bufferSize;
    DWORD type = 0;
    LONG rc = RegQueryValueExA(key.get(), "GREETING", nullptr, &type,
                               c.withData ? reinterpret_cast<BYTE*>(buffer) : nullptr,
                               c.withSize ? &size : nullptr);
    EXPECT_EQ(rc, c.wantResult) << c.name;
    if (c.withSize) {
      EXPECT_EQ(size, c.wantSize) << c.name << ": size got " << size << ", want " << c.wantSize;
    }
    // The type is expected even when the buffer is too small, so a caller can learn type and size
    // from one ERROR_MORE_DATA answer. For the rejected argument combination it is not checked.
    if (rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA) {
      EXPECT_EQ(type, static_cast<DWORD>(REG_SZ)) << c.name;
    }
    if (c.wantCopied) {
      // The explicit length 6 keeps the terminator in the comparison; without it the string would
      // end at "hello" and a missing final zero would go unnoticed.
      EXPECT_EQ(std::string(buffer, 6), std::string("hello\0", 6)) << c.name;
    } else {
      EXPECT_EQ(buffer[0], '#') << c.name << ": the buffer must stay untouched";
    }
  }
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExA(key.get(), "Missing", nullptr, nullptr, nullptr, &size),
            ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryRules, StringsComeBackExactlyAsStored) {
  UniqueKey key = create(HKEY_LOCAL_MACHINE, "Software\\Test");
  // A writer that did not count the terminator gets no terminator back.
  ASSERT_EQ(RegSetValueExA(key.get(), "Bare", 0, REG_SZ, reinterpret_cast<const BYTE*>("abc"), 3),
            ERROR_SUCCESS);
  char buffer[8] = "#######";
  DWORD size = sizeof buffer;
  ASSERT_EQ(
      RegQueryValueExA(key.get(), "Bare", nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size),
      ERROR_SUCCESS);
  EXPECT_EQ(size, 3u);
  // Four characters are compared on purpose: the '#' after "abc" shows that no terminator was
  // added behind the 3 stored bytes.
  EXPECT_EQ(std::string(buffer, 4), "abc#");
  // NULL data with a size is refused; an empty value is fine.
  EXPECT_EQ(RegSetValueExA(key.get(), "Bad", 0, REG_BINARY, nullptr, 4), ERROR_NOACCESS);
  EXPECT_EQ(RegSetValueExA(key.get(), "Empty", 0, REG_BINARY, nullptr, 0), ERROR_SUCCESS);
  // The size is both input and output and holds 3 after the previous query, so it is set back to
  // the full buffer.
  size = sizeof buffer;
  EXPECT_EQ(RegQueryValueExA(key.get(), "Empty", nullptr, nullptr, reinterpret_cast<BYTE*>(buffer),
                             &size),
            ERROR_SUCCESS);
  EXPECT_EQ(size, 0u);
}

// Checks that value names and key names need room for a terminator although reported name lengths
// leave it out, and that running past the end gives ERROR_NO_MORE_ITEMS.
TEST_F(RegistryRules, EnumerationBuffers) {
  UniqueKey key = create(HKEY_LOCAL_MACHINE, "Software\\Test");
  setString(key.get(), "First", "one");
  setString(key.get(), "Second", "two!");

  char name[16];
  DWORD nameCount = sizeof name;
  BYTE data[16];
  DWORD dataSize = sizeof data;
  DWORD type = 0;
  ASSERT_EQ(RegEnumValueA(key.get(), 1, name, &nameCount, nullptr, &type, data, &dataSize),
            ERROR_SUCCESS);
  EXPECT_STREQ(name, "Second");
  EXPECT_EQ(nameCount, 6u) << "the count excludes the terminator";
  // "two!" is 4 characters plus the terminator that setString stores.
  EXPECT_EQ(dataSize, 5u);

  nameCount = 6; // no room for the terminator
  EXPECT_EQ(RegEnumValueA(key.get(), 1, name, &nameCount, nullptr, nullptr, nullptr, nullptr),
            ERROR_MORE_DATA);
  // The name now has enough room and only the data buffer is short (2 of 5 bytes), so the
  // ERROR_MORE_DATA comes from the data alone.
  nameCount = sizeof name;
  dataSize = 2;
  EXPECT_EQ(RegEnumValueA(key.get(), 1, name, &nameCount, nullptr, nullptr, data, &dataSize),
            ERROR_MORE_DATA);
  EXPECT_EQ(dataSize, 5u) << "the size needed";
  nameCount = sizeof name;
  EXPECT_EQ(RegEnumValueA(key.get(), 2, name, &nameCount, nullptr, nullptr, nullptr, nullptr),
            ERROR_NO_MORE_ITEMS);

  UniqueKey sub = create(key.get(), "Child");
  // "Child" has 5 characters and needs 6 bytes with its terminator: 5 is refused and 6 is enough.
  EXPECT_EQ(RegEnumKeyA(key.get(), 0, name, 5), ERROR_MORE_DATA);
  ASSERT_EQ(RegEnumKeyA(key.get(), 0, name, 6), ERROR_SUCCESS);
  EXPECT_STREQ(name, "Child");
  EXPECT_EQ(RegEnumKeyA(key.get(), 1, name, sizeof name), ERROR_NO_MORE_ITEMS);

  DWORD subKeys = 0, maxSubKey = 0, values = 0, maxName = 0, maxData = 0;
  ASSERT_EQ(RegQueryInfoKeyA(key.get(), nullptr, nullptr, nullptr, &subKeys, &maxSubKey, nullptr,
                             &values, &maxName, &maxData, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(subKeys, 1u);
  EXPECT_EQ(maxSubKey, 5u);
  EXPECT_EQ(values, 2u);
  // The longest name is "Second", 6 without terminator, while the longest data is "two!" at 5 with
  // it. A caller sizing a name buffer from this has to add one.
  EXPECT_EQ(maxName, 6u);
  EXPECT_EQ(maxData, 5u);
}

// Opens the same existing key with different masks and tries a write, a read, an enumeration and a
// create through each handle. The open itself succeeds for each mask; the refusal comes when the
// handle is used.
TEST_F(RegistryRules, AccessMasksAreEnforced) {
  UniqueKey setup = create(HKEY_LOCAL_MACHINE, "Software\\Test");
  setString(setup.get(), "Value", "x");
  struct Case {
    REGSAM access;
    LONG wantSet, wantQuery, wantEnumKeys, wantCreateNew;
  };
  const Case cases[] = {
      {KEY_READ, ERROR_ACCESS_DENIED, ERROR_SUCCESS, ERROR_SUCCESS, ERROR_ACCESS_DENIED},
      {KEY_WRITE, ERROR_SUCCESS, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED, ERROR_SUCCESS},
      {KEY_ALL_ACCESS, ERROR_SUCCESS, ERROR_SUCCESS, ERROR_SUCCESS, ERROR_SUCCESS},
      {MAXIMUM_ALLOWED, ERROR_SUCCESS, ERROR_SUCCESS, ERROR_SUCCESS, ERROR_SUCCESS},
  };
  int round = 0;
  for (const Case& c : cases) {
    UniqueKey key;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Test", 0, c.access, key.put()),
              ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExA(key.get(), "Value", 0, REG_SZ, reinterpret_cast<const BYTE*>("y"), 2),
              c.wantSet)
        << "access " << std::hex << c.access;
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExA(key.get(), "Value", nullptr, nullptr, nullptr, &size), c.wantQuery)
        << "access " << std::hex << c.access;
    char name[32];
    // Only denied or not denied is compared. In the first round the key has no subkeys, so a
    // permitted call ends in ERROR_NO_MORE_ITEMS; in later rounds it finds the "New" keys of
    // earlier ones.
    EXPECT_EQ(RegEnumKeyA(key.get(), 0, name, sizeof name) == ERROR_ACCESS_DENIED,
              c.wantEnumKeys == ERROR_ACCESS_DENIED)
        << "access " << std::hex << c.access;
    UniqueKey child;
    // A new name per round makes the call create a key instead of opening one left by an earlier
    // round, which could need different rights. The number advances after a refused create too.
    std::string fresh = "New" + std::to_string(round++);
    EXPECT_EQ(RegCreateKeyExA(key.get(), fresh.c_str(), 0, nullptr, 0, KEY_READ, nullptr,
                              child.put(), nullptr),
              c.wantCreateNew)
        << "access " << std::hex << c.access;
  }
}

// Covers how a path is split: one trailing backslash is accepted, case is ignored, and missing
// levels are made on the way. An empty level or a leading backslash is an invalid parameter, not a
// missing key.
TEST_F(RegistryRules, SubkeyPaths) {
  DWORD disposition = 0;
  UniqueKey deep;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\A\\B\\C\\", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, deep.put(), &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
  setString(deep.get(), "Here", "yes");
  UniqueKey again;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "software\\a\\b\\c", 0, nullptr, 0, KEY_READ,
                            nullptr, again.put(), &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
  // NULL and "" open a new handle on the same key.
  for (const char* self : {static_cast<const char*>(nullptr), ""}) {
    UniqueKey same;
    ASSERT_EQ(RegOpenKeyExA(again.get(), self, 0, KEY_READ, same.put()), ERROR_SUCCESS);
    // The handles differ, yet the value set through deep is visible through this one, so both
    // refer to the same key.
    EXPECT_NE(same.get(), again.get());
    EXPECT_EQ(RegQueryValueExA(same.get(), "Here", nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
  }
  struct Case {
    std::string path;
    LONG want;
  };
  const Case cases[] = {
      {"Software\\A\\Missing", ERROR_FILE_NOT_FOUND},
      {"Software\\\\A", ERROR_INVALID_PARAMETER},
      {"\\Software", ERROR_INVALID_PARAMETER},
      {"Software\\" + std::string(256, 'x'), ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    UniqueKey key;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, c.path.c_str(), 0, KEY_READ, key.put()), c.want)
        << c.path;
    EXPECT_FALSE(key) << "no handle on failure: " << c.path;
  }
  // The counterpart of the 256-character row above: one character fewer and the key can be
  // created.
  UniqueKey longest = create(HKEY_LOCAL_MACHINE, ("Software\\" + std::string(255, 'x')).c_str());
  EXPECT_TRUE(longest) << "255 characters is the longest name";
}

// Shows that predefined keys are views of shared data. A class written under HKEY_CLASSES_ROOT is
// read back under HKEY_LOCAL_MACHINE\SOFTWARE\Classes, and the current user's keys are found in
// HKEY_USERS below the name from registryUserName().
TEST_F(RegistryRules, PredefinedKeysAndTheirViews) {
  UniqueKey classes = create(HKEY_CLASSES_ROOT, "CLSID\\{1}");
  setString(classes.get(), nullptr, "class");
  char text[16];
  LONG size = sizeof text;
  ASSERT_EQ(RegQueryValueA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes\\CLSID\\{1}", text, &size),
            ERROR_SUCCESS);
  EXPECT_STREQ(text, "class");

  UniqueKey user = create(HKEY_CURRENT_USER, "Software\\Mine");
  setString(user.get(), "Who", "me");
  std::string viaUsers = platform::win::registryUserName() + "\\Software\\Mine";
  UniqueKey same;
  ASSERT_EQ(RegOpenKeyExA(HKEY_USERS, viaUsers.c_str(), 0, KEY_READ, same.put()), ERROR_SUCCESS);
  EXPECT_EQ(RegQueryValueExA(same.get(), "who", nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);

  // An empty path names the root itself, which neither delete call may remove. Closing a
  // predefined key reports success although it was not opened by the caller.
  for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, HKEY_USERS}) {
    EXPECT_EQ(RegDeleteKeyA(root, ""), ERROR_ACCESS_DENIED);
    EXPECT_EQ(SHDeleteKeyA(root, ""), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegCloseKey(root), ERROR_SUCCESS);
  }
  // release() takes the handle out of the UniqueKey, so the test can close it by hand and its
  // destructor does not close it again. The second close and the write must then both see an
  // invalid handle.
  HKEY stale = user.release();
  EXPECT_EQ(RegCloseKey(stale), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(stale), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegSetValueExA(stale, "x", 0, REG_SZ, reinterpret_cast<const BYTE*>(""), 1),
            ERROR_INVALID_HANDLE);
}

TEST_F(RegistryRules, DefaultValueCalls) {
  ASSERT_EQ(RegSetValueA(HKEY_CLASSES_ROOT, "Thing.Name\\CLSID", REG_SZ, "{42}", 0), ERROR_SUCCESS)
      << "the length comes from the text, not cbData";
  char text[8];
  LONG size = sizeof text;
  ASSERT_EQ(RegQueryValueA(HKEY_CLASSES_ROOT, "Thing.Name\\CLSID", text, &size), ERROR_SUCCESS);
  EXPECT_STREQ(text, "{42}");
  // "{42}" is 4 characters plus the terminator. The too-short query below reports the same 5 as
  // the size needed.
  EXPECT_EQ(size, 5);
  size = 2;
  EXPECT_EQ(RegQueryValueA(HKEY_CLASSES_ROOT, "Thing.Name\\CLSID", text, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 5);
  size = sizeof text;
  // "Thing.Name" exists only because setting the value on its CLSID subkey made it on the way, so
  // it has no default value. That reads as success with empty text, whereas an absent key is an
  // error.
  ASSERT_EQ(RegQueryValueA(HKEY_CLASSES_ROOT, "Thing.Name", text, &size), ERROR_SUCCESS);
  EXPECT_STREQ(text, "") << "a key without a default value reads as empty";
  EXPECT_EQ(RegQueryValueA(HKEY_CLASSES_ROOT, "Absent", text, &size), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegSetValueA(HKEY_CLASSES_ROOT, "Thing.Name", REG_DWORD, "x", 0),
            ERROR_INVALID_PARAMETER);
}

TEST_F(RegistryRules, DeletingKeys) {
  // This handle stays open while its key is deleted by path, so that the write further down can
  // show ERROR_KEY_DELETED, which differs from the ERROR_INVALID_HANDLE of a closed handle.
  UniqueKey leaf = create(HKEY_LOCAL_MACHINE, "Software\\T\\Mid\\Leaf");
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "Software\\T"), ERROR_ACCESS_DENIED)
      << "a key with subkeys stays";
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "Software\\T\\Mid\\Leaf"), ERROR_SUCCESS);
  EXPECT_EQ(RegSetValueExA(leaf.get(), "x", 0, REG_SZ, reinterpret_cast<const BYTE*>(""), 1),
            ERROR_KEY_DELETED);
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "Software\\T\\Mid\\Leaf"), ERROR_FILE_NOT_FOUND);
  // "T" still contains "Mid" here, so RegDeleteKeyA would refuse it again; SHDeleteKeyA removes
  // the key with everything below it.
  EXPECT_EQ(SHDeleteKeyA(HKEY_LOCAL_MACHINE, "Software\\T"), ERROR_SUCCESS);
  UniqueKey gone;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\T", 0, KEY_READ, gone.put()),
            ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryRules, StoreFailuresReachTheCallerAndPass) {
  // Starts with 0, so the set-up calls pass. The test keeps its own pointer to the wrapper to arm
  // a failure later, while use() shares the same object with the registry code.
  auto fault = std::make_shared<FaultStore>(std::make_shared<FakeStore>(), 0, ERROR_BUSY);
  use(fault);
  UniqueKey key = create(HKEY_LOCAL_MACHINE, "Software\\Test");
  setString(key.get(), "Kept", "old");
  fault->failAt(1);
  EXPECT_EQ(RegSetValueExA(key.get(), "Kept", 0, REG_SZ, reinterpret_cast<const BYTE*>("new"), 4),
            ERROR_BUSY);
  char text[8];
  DWORD size = sizeof text;
  ASSERT_EQ(
      RegQueryValueExA(key.get(), "Kept", nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size),
      ERROR_SUCCESS)
      << "the next call works again";
  // The old text shows that the failed write did not reach the inner store.
  EXPECT_STREQ(text, "old");
  fault->failAt(1); // the first store call of a predefined key is its hive
  UniqueKey none;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software", 0, KEY_READ, none.put()), ERROR_BUSY);
  EXPECT_FALSE(none);
}

} // namespace

// policy/tests/CompressFolder_test.cpp - the folder option word over a fake store context

#include "policy/CompressFolder.h"

#include "policy/tests/policy_test_support.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace {

constexpr HRESULT kNotFound = static_cast<HRESULT>(0x8004010FL); // MAPI_E_NOT_FOUND

// Folders are addresses of local markers; each holds the properties the test gave it.
class FakeStore : public CompressFolderStore {
public:
  HRESULT GetLongProperty(IMAPIProp* object, ULONG tag, LONG* value) override {
    auto found = longs.find({object, tag});
    if (found == longs.end())
      return kNotFound;
    *value = found->second;
    return S_OK;
  }
  // A refused write leaves the map as it was, so a test can tell a failed write from a stored
  // word.
  HRESULT SetLongProperty(IMAPIProp* object, ULONG tag, LONG value) override {
    if (refuseWrites)
      return E_FAIL;
    longs[{object, tag}] = value;
    return S_OK;
  }
  HRESULT GetStringProperty(IMAPIProp* object, ULONG tag, std::string* value) override {
    auto found = strings.find({object, tag});
    if (found == strings.end())
      return kNotFound;
    *value = found->second;
    return S_OK;
  }
  bool HasMessageStore() override { return hasStore; }
  // The tag is noted before the answer is given, so `probed` also counts the probes that find
  // nothing readable.
  bool CanReadStoreProperty(ULONG tag) override {
    probed.push_back(tag);
    return probeReadable;
  }

  std::map<std::pair<IMAPIProp*, ULONG>, LONG> longs;
  std::map<std::pair<IMAPIProp*, ULONG>, std::string> strings;
  std::vector<ULONG> probed;
  bool hasStore = true;
  bool probeReadable = true;
  bool refuseWrites = false;
};

// A vector compares element by element and prints its values when an expectation fails, which the
// plain array inside the options does not.
std::vector<BOOL> asVector(const CompressFolderOptions& o) {
  return {o.Options[0], o.Options[1], o.Options[2], o.Options[3], o.Options[4]};
}

class CompressFolderTest : public policy_test::ScratchTest {
protected:
  // The markers' addresses serve as two distinct folder identities. The fake store uses them as
  // map keys and does not look behind them.
  IMAPIProp* folder() { return reinterpret_cast<IMAPIProp*>(&folderMarker_); }
  IMAPIProp* other() { return reinterpret_cast<IMAPIProp*>(&otherMarker_); }
  // operator[] adds a word of 0 when the folder has none, so a mere look through stored() creates
  // the property. The test for folders without the word must not call it, as it checks that
  // `longs` stays empty.
  LONG& stored() { return store_.longs[std::make_pair(folder(), PR_FOLDER_COMPRESS_OPTIONS)]; }
  FakeStore store_;
  int folderMarker_ = 0, otherMarker_ = 0;
};

// Options 0, 1 and 2 set bits 0, 1 and 3 when on; options 3 and 4 set bits 2 and 5 when off. So
// all on gives 1 + 2 + 8 = 11, and all off gives 4 + 32 = 36, not 0.
TEST_F(CompressFolderTest, OptionsToWordAndBack) {
  struct Case {
    std::vector<BOOL> options;
    DWORD word;
  } cases[] = {
      {{1, 0, 0, 1, 1}, 1},  {{1, 1, 1, 1, 1}, 11}, {{0, 0, 0, 0, 0}, 36},
      {{0, 1, 0, 1, 1}, 2},  {{0, 0, 1, 1, 1}, 8},  {{0, 0, 0, 0, 1}, 4},
      {{0, 0, 0, 1, 0}, 32}, {{7, -1, 2, 9, 5}, 11}, // any non-zero value is on
  };
  for (const Case& c : cases) {
    const auto& o = c.options;
    EXPECT_EQ(MakeFolderOptionWord(o[0], o[1], o[2], o[3], o[4]), c.word);
    CompressFolder f(store_);
    ASSERT_EQ(f.SetFolder(folder()), 1);
    ASSERT_EQ(f.WriteOptions(o[0], o[1], o[2], o[3], o[4]), 1);
    EXPECT_EQ(stored(), static_cast<LONG>(c.word));
    // What is read back is plain TRUE or FALSE, so the input is brought to that form first: {7,
    // -1, 2, 9, 5} is expected back as five ones.
    std::vector<BOOL> on;
    for (BOOL b : o)
      on.push_back(b ? TRUE : FALSE);
    EXPECT_EQ(asVector(f.ReadOptions()), on) << "word " << c.word;
  }
  EXPECT_NE(traced().find("WriteOptions put folder option flags 0x0b"), std::string::npos);
}

// A word of 0 has options 3 and 4 on, since their bits mean off. 0xFFFFFFD0 has bits 0 to 3 and 5
// clear and so reads like 0.
TEST_F(CompressFolderTest, StoredWordsReadByTheTableAndUnknownBitsAreDropped) {
  struct Case {
    LONG word;
    std::vector<BOOL> options;
  } cases[] = {
      {36, {0, 0, 0, 0, 0}},
      {0, {0, 0, 0, 1, 1}},
      {static_cast<LONG>(0xFFFFFFD0), {0, 0, 0, 1, 1}}, // bits 4 and 6-31 ignored
      {static_cast<LONG>(0xFFFFFFFF), {1, 1, 1, 0, 0}},
  };
  for (const Case& c : cases) {
    stored() = c.word;
    CompressFolder f(store_);
    f.SetFolder(folder());
    CompressFolderOptions o = f.ReadOptions();
    EXPECT_EQ(asVector(o), c.options) << "word " << c.word;
    // Writing back what was read keeps only bits 0, 1, 2, 3 and 5.
    ASSERT_EQ(f.WriteOptions(o.Options[0], o.Options[1], o.Options[2], o.Options[3], o.Options[4]),
              1);
    // 0x2F is the mask of bits 0 to 3 and 5. A stored 0xFFFFFFFF, for example, comes back from the
    // read and write as 47.
    EXPECT_EQ(stored() & ~0x2F, 0L) << "word " << c.word;
    EXPECT_EQ(stored(), c.word & 0x2F);
  }
}

TEST_F(CompressFolderTest, AFolderWithoutTheWordReadsTheStoreDefault) {
  struct Case {
    bool hasStore, probeReadable;
    std::vector<BOOL> options;
    const char* trace;
  } cases[] = {
      {true, true, {1, 0, 0, 1, 1}, "ReadOptions failed to get folder option flags - using 0x01"},
      {true, false, {1, 1, 1, 1, 1}, "ReadOptions failed to get folder option flags - using 0x0b"},
      {false, true, {0, 0, 0, 1, 1}, "ReadOptions for 'Inbox' found local_store NULL!"},
  };
  // The name is needed by the last row, whose trace line quotes it.
  store_.strings[{folder(), kFolderDisplayNameTag}] = "Inbox";
  for (const Case& c : cases) {
    store_.hasStore = c.hasStore;
    store_.probeReadable = c.probeReadable;
    CompressFolder f(store_);
    f.SetFolder(folder());
    EXPECT_EQ(asVector(f.ReadOptions()), c.options);
    EXPECT_NE(traced().find(c.trace), std::string::npos) << c.trace;
    EXPECT_TRUE(store_.longs.empty()) << "nothing is written back";
  }
  // Three rows give two probes: without a message store there is nothing to probe, and the options
  // are those of word 0.
  EXPECT_EQ(store_.probed, std::vector<ULONG>({kFolderOptionStoreProbe, kFolderOptionStoreProbe}));
}

// The two folders hold opposite words, 36 for all off and 11 for all on, so a read from the wrong
// one cannot pass.
TEST_F(CompressFolderTest, AnObjectNamedInTheCallWinsOverTheKeptFolder) {
  stored() = 36;
  store_.longs[{other(), PR_FOLDER_COMPRESS_OPTIONS}] = 11;
  store_.strings[{other(), kFolderDisplayNameTag}] = "Projects";
  CompressFolder f(store_);
  f.SetFolder(folder());
  EXPECT_EQ(asVector(f.ReadOptions(other())), std::vector<BOOL>({1, 1, 1, 1, 1}));
  EXPECT_EQ(f.GetFolderName(other()), "Projects");
  // The kept folder was given no display name; the name found for the other object in the call
  // before must not stick.
  EXPECT_EQ(f.GetFolderName(), kUnknownFolderName);
}

TEST_F(CompressFolderTest, AFailedWriteReportsZero) {
  CompressFolder f(store_);
  EXPECT_EQ(f.WriteOptions(1, 0, 0, 1, 1), 0) << "no folder kept";
  f.SetFolder(folder());
  store_.refuseWrites = true;
  EXPECT_EQ(f.WriteOptions(0, 0, 0, 0, 0), 0);
  // 0x024 is 36, the word for all five options off.
  EXPECT_NE(traced().find("WriteOptions failed to put folder option flags 0x024"), std::string::npos)
      << traced();
}

} // namespace

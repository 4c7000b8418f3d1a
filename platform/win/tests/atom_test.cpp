// platform/win/tests/atom_test.cpp - the local atom table

#include "platform/win/atom.h"

#include "platform/base/last_error.h"
#include "platform/base/win_error.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

TEST(Atoms, NamesAreCountedAndCompareWithoutCase) {
  ATOM first = AddAtomA("Test.Atom.Counted");
  ASSERT_GE(first, 0xC000);
  EXPECT_EQ(AddAtomA("TEST.atom.counted"), first);
  EXPECT_EQ(FindAtomA("test.ATOM.counted"), first);
  char name[64];
  EXPECT_EQ(GetAtomNameA(first, name, sizeof name), 17u);
  EXPECT_STREQ(name, "Test.Atom.Counted") << "the name as first added";
  EXPECT_EQ(GetAtomNameA(first, name, 5), 4u);
  EXPECT_STREQ(name, "Test");

  EXPECT_EQ(DeleteAtom(first), 0);
  EXPECT_EQ(FindAtomA("Test.Atom.Counted"), first) << "one add still holds it";
  EXPECT_EQ(DeleteAtom(first), 0);
  EXPECT_EQ(FindAtomA("Test.Atom.Counted"), 0);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(DeleteAtom(first), first) << "a deleted atom cannot be deleted again";
}

TEST(Atoms, IntegerAtomsAndBadNames) {
  struct Case {
    const char *name;
    ATOM want;
  } cases[] = {{"#1", 1}, {"#49151", 49151}, {"#0", 0}};
  for (const auto &c : cases)
    EXPECT_EQ(AddAtomA(c.name), c.want) << c.name;
  EXPECT_GE(AddAtomA("#49152"), 0xC000) << "too big for an integer atom: a string atom";
  EXPECT_GE(AddAtomA("#12a"), 0xC000);
  EXPECT_EQ(AddAtomA(""), 0);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(AddAtomA(nullptr), 0);
  EXPECT_NE(AddAtomA(std::string(255, 'x').c_str()), 0);
  EXPECT_EQ(AddAtomA(std::string(256, 'x').c_str()), 0);
}

TEST(Atoms, ThreadsAddingTheSameNameShareOneAtom) {
  std::vector<ATOM> got(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&got, i] { got[i] = AddAtomA("Test.Atom.Shared"); });
  for (auto &t : threads)
    t.join();
  for (ATOM atom : got)
    EXPECT_EQ(atom, got[0]);
  for (size_t i = 0; i < got.size(); ++i)
    EXPECT_EQ(DeleteAtom(got[0]), 0) << "delete " << i;
  EXPECT_EQ(FindAtomA("Test.Atom.Shared"), 0);
}

} // namespace

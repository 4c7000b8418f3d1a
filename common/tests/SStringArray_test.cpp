// common/tests/SStringArray_test.cpp - split, join, membership; escape round trips

#include "common/SStringArray.h"

#include <gtest/gtest.h>

#include <random>

namespace {
std::vector<std::string> pieces(const SStringArray& array) {
  return std::vector<std::string>(array.begin(), array.end());
}
} // namespace

TEST(SStringArray, SplitCases) {
  struct Case {
    const char* text;
    char separator;
    std::vector<std::string> want;
  } cases[] = {
      {"a,b\\,c,,d,", ',', {"a", "b,c", "", "d"}},
      {"", ',', {}},
      {"x\\\\,y", ',', {"x\\", "y"}},
      {"x\\qy", ',', {"x\\qy"}},
      {"tail\\", ',', {"tail\\"}},
      {",", ',', {""}},
      {"a;b\\;c", ';', {"a", "b\\", "c"}}, // the escape protects only commas and backslashes
      {"a;b\\,c", ';', {"a", "b,c"}},
      {"one", ',', {"one"}},
  };
  for (const Case& c : cases) {
    SStringArray array;
    array.Split(c.text, c.separator);
    EXPECT_EQ(pieces(array), c.want) << "split '" << c.text << "' at '" << c.separator << "'";
  }
}

TEST(SStringArray, JoinContainsAddRemove) {
  SStringArray array;
  EXPECT_EQ(array.Join("; "), "");
  array.Split("a,b,c", ',');
  EXPECT_EQ(array.Join("; "), "a; b; c");

  SStringArray exts;
  exts.push_back("exe");
  EXPECT_FALSE(exts.AddUnique("Exe", true));
  EXPECT_EQ(exts.size(), 1u);
  EXPECT_TRUE(exts.AddUnique("Exe", false));
  EXPECT_EQ(exts.size(), 2u);
  EXPECT_TRUE(exts.Contains("EXE", true));
  EXPECT_FALSE(exts.Contains("EXE", false));

  EXPECT_FALSE(exts.Remove("EXE"));
  EXPECT_TRUE(exts.Remove("Exe"));
  EXPECT_EQ(pieces(exts), std::vector<std::string>{"exe"});
}

// Ignoring case folds letters beyond ASCII (UTF-8 text); bytes that are not UTF-8 still
// match only by ASCII folding, and different letters never match.
TEST(SStringArray, ContainsIgnoringCaseFoldsEveryLetter) {
  SStringArray names;
  names.push_back("\xc3\xa9t\xc3\xa9.DOC"); // "été.DOC"
  names.push_back("\xce\xb1\xce\xb2\xce\xb3");  // "αβγ"
  names.push_back("\xe9t\xe9");                // CP1252 bytes, not UTF-8
  struct Case {
    const char* text;
    bool ignoreCase;
    bool want;
  } cases[] = {
      {"\xc3\x89T\xc3\x89.doc", true, true},   // "ÉTÉ.doc"
      {"\xc3\x89T\xc3\x89.doc", false, false},
      {"\xce\x91\xce\x92\xce\x93", true, true}, // "ΑΒΓ"
      {"\xce\x91\xce\x92\xce\x94", true, false}, // "ΑΒΔ"
      {"\xe9T\xe9", true, true},
      {"\xc9T\xc9", true, false}, // CP1252 É is not folded
      {"ete.doc", true, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(names.Contains(c.text, c.ignoreCase), c.want)
        << c.text << (c.ignoreCase ? " ignoring case" : " exactly");
}

// Lists stored as escaped, comma-joined text read back element for element, commas and
// backslashes included.
TEST(SStringArray, RandomCommaListsRoundTrip) {
  std::mt19937 random(20261215);
  const std::string alphabet = "ab,\\ Z;.q";
  for (int round = 0; round < 1000; ++round) {
    std::vector<std::string> original(1 + random() % 6);
    for (std::string& element : original) {
      size_t length = 1 + random() % 8; // a trailing empty piece is not kept by Split
      for (size_t i = 0; i < length; ++i)
        element += alphabet[random() % alphabet.size()];
    }
    SStringArray escaped;
    for (const std::string& element : original) {
      SString e(element);
      e.Escape(",");
      escaped.push_back(e);
    }
    SString joined = escaped.Join(",");
    SStringArray back;
    back.Split(joined, ',');
    ASSERT_EQ(pieces(back), original) << "round " << round << " text '" << joined << "'";
  }
}

// admin/tests/PolicyWhere_test.cpp - source and destination folders that overlap

#include "admin/PolicyWhere.h"

#include <gtest/gtest.h>

namespace {

TEST(PolicyWhereOverlap, PathsInsideOneAnother) {
  struct Case {
    const char* a;
    const char* b;
    bool overlap;
  } cases[] = {
      {"\\Sales", "\\sales\\Europe", true},   {"\\sales\\Europe", "\\Sales", true},
      {"\\Sales", "\\SalesArchive", false},   {"\\SALES", "\\sales", true},
      {"\\Sales\\A", "\\Sales\\B", false},    {"", "", true},
      {"\\Sales", "\\Sales\\", true},         {"\\Sale", "\\Sales", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FoldersOverlap(c.a, c.b), c.overlap) << c.a << " | " << c.b;
}

} // namespace

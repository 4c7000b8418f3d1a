// admin/tests/PolicyExport_test.cpp - the export file's extension

#include "admin/PolicyExport.h"

#include <gtest/gtest.h>

namespace {

// Checks that .bxe is added just when the last part of the path has no dot, after either kind of
// slash, so the dot in /home/a.b/export does not count as an extension.
TEST(PolicyExportName, ANameWithoutExtensionGetsBxe) {
  struct Case {
    const char* name;
    const char* result;
  } cases[] = {
      {"/home/a/export", "/home/a/export.bxe"},
      {"/home/a/export.bxe", "/home/a/export.bxe"},
      {"/home/a/export.ini", "/home/a/export.ini"},
      {"/home/a.b/export", "/home/a.b/export.bxe"},
      {"C:\\a.b\\export", "C:\\a.b\\export.bxe"},
      {"\\export.bxe", "\\export.bxe"},
      {"export", "export.bxe"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ExportFileNameWithExtension(c.name), c.result) << c.name;
}

} // namespace

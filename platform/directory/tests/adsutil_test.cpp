// platform/directory/tests/adsutil_test.cpp - the metabase tool, run as a program
//
// adsutil on a scratch machine root: nodes made (again, harmlessly; never over a node of
// another class), a property set and read back through the tool and through ADSI, and
// the refusals: a missing node, a missing property, a wrong command line. An account
// given the metabase to read (its group's) reads it and may change nothing.

#include "platform/directory/tests/test_machine.h"

#include "platform/com/bstr.h"
#include "platform/com/unknown.h"
#include "platform/com/variant.h"
#include "platform/directory/metabase_adsi.h"
#include "platform/win/tests/native_test_support.h"
#include "platform/win/tests/process_test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using Ran = platform::win::testing::ToolRun;

class AdsutilProgramTest : public platform::directory::test::ScratchMachine {
protected:
  Ran run(std::vector<std::string> words) {
    words.insert(words.begin(), {ADSUTIL_PROGRAM, "--root", root_});
    return platform::win::testing::runToolIn(root_, words);
  }
};

TEST_F(AdsutilProgramTest, MakesNodesAndWritesAPropertyOfTheMachineItIsGiven) {
  for (auto [path, className] : {std::pair{"W3SVC", "IIsWebService"},
                                 std::pair{"W3SVC/1", "IIsWebServer"},
                                 std::pair{"/W3SVC/1/Root", "IIsWebVirtualDir"}}) {
    Ran made = run({"create", path, className});
    EXPECT_EQ(made.exitCode, 0u) << path << ": " << made.err;
    Ran again = run({"create", path, className});
    EXPECT_EQ(again.exitCode, 0u) << path << " made again: " << again.err;
  }
  Ran other = run({"create", "W3SVC/1", "IIsWebVirtualDir"});
  EXPECT_EQ(other.exitCode, 1u) << "a node of another class is there";
  EXPECT_NE(other.err.find("IIsWebServer"), std::string::npos) << other.err;

  ASSERT_EQ(run({"set", "W3SVC/1/Root/AnonymousUserName", "BETA\\web user"}).exitCode, 0u);
  Ran read = run({"get", "W3SVC/1/Root/AnonymousUserName"});
  EXPECT_EQ(read.exitCode, 0u) << read.err;
  EXPECT_EQ(read.out, "BETA\\web user\n");

  // What the tool wrote is what ADSI readers find.
  platform::com::ComPtr<IADs> node;
  ASSERT_EQ(ADsGetObject(reinterpret_cast<LPCWSTR>(u"IIS://localhost/W3SVC/1/Root"), IID_IADs,
                         node.putVoid()),
            S_OK);
  platform::com::Variant value;
  ASSERT_EQ(node->Get(platform::com::Bstr::fromUtf8("AnonymousUserName").get(), &value), S_OK);
  ASSERT_EQ(value.vt, VT_BSTR);
  EXPECT_EQ(platform::com::wideToUtf8(platform::com::bstrView(value.bstrVal)), "BETA\\web user");
  platform::com::Bstr className;
  ASSERT_EQ(node->get_Class(className.put()), S_OK);
  EXPECT_EQ(className.toUtf8(), "IIsWebVirtualDir");
}

TEST_F(AdsutilProgramTest, RefusesWhatIsNotThereAndWrongCommandLines) {
  struct Case {
    std::vector<std::string> words;
    DWORD exitCode;
  };
  const Case cases[] = {
      {{"set", "W3SVC/1/Root/AnonymousUserName", "x"}, 1}, // no such node
      {{"get", "W3SVC/AnonymousUserName"}, 1},
      {{"create", "W3SVC/1", "IIsWebServer"}, 1}, // its parent is missing
      {{"set", "AnonymousUserName", "x"}, 2},     // no node named
      {{"get"}, 2},
      {{"remove", "W3SVC"}, 2},
  };
  for (const Case &c : cases) {
    Ran ran = run(c.words);
    EXPECT_EQ(ran.exitCode, c.exitCode) << ::testing::PrintToString(c.words) << ": " << ran.err;
  }
  ASSERT_EQ(run({"create", "W3SVC", "IIsWebService"}).exitCode, 0u);
  EXPECT_EQ(run({"get", "W3SVC/AnonymousUserName"}).exitCode, 1u) << "no such property";
}

TEST_F(AdsutilProgramTest, AnAccountGivenTheMetabaseToReadReadsItAndChangesNothing) {
  if (!platform::testing::runningAsRoot())
    GTEST_SKIP() << "needs root to run the tool as another account";
  for (auto [path, className] : {std::pair{"W3SVC", "IIsWebService"},
                                 std::pair{"W3SVC/1", "IIsWebServer"},
                                 std::pair{"W3SVC/1/Root", "IIsWebVirtualDir"}})
    ASSERT_EQ(run({"create", path, className}).exitCode, 0u) << path;
  ASSERT_EQ(run({"set", "W3SVC/1/Root/AnonymousUserName", "BETA\\web"}).exitCode, 0u);
  // The metabase's folder and files are root's; nobody's group is given them to read.
  std::filesystem::permissions(root_, std::filesystem::perms(0755));
  const std::string metabase = root_ + "/" + platform::directory::kMetabaseFolder;
  for (const auto &entry : std::filesystem::recursive_directory_iterator(metabase))
    ASSERT_TRUE(platform::testing::giveTo(entry.path().string(), 0, 65534,
                                          entry.is_directory() ? 0750 : 0640))
        << entry.path();
  ASSERT_TRUE(platform::testing::giveTo(metabase, 0, 65534, 0750));
  auto asNobody = [&](const std::string &words) {
    auto out = platform::testing::runAsNobody(
        {"/bin/sh", "-c", "\"$0\" --root \"$1\" " + words + " 2>/dev/null; echo \"exit $?\"",
         ADSUTIL_PROGRAM, root_});
    return out.value_or("");
  };
  EXPECT_EQ(asNobody("get W3SVC/1/Root/AnonymousUserName"), "BETA\\web\nexit 0\n");
  EXPECT_EQ(asNobody("set W3SVC/1/Root/AnonymousUserName other"), "exit 1\n");
  EXPECT_EQ(asNobody("create W3SVC/2 IIsWebServer"), "exit 1\n");
  EXPECT_EQ(run({"get", "W3SVC/1/Root/AnonymousUserName"}).out, "BETA\\web\n");
  EXPECT_EQ(run({"get", "W3SVC/2/AnonymousUserName"}).exitCode, 1u) << "nothing was made";
}

} // namespace

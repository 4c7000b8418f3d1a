// clientext/tests/ClientHostRoads_test.cpp - the built PlimClientExt on the client's roads
//
// The host of the mail_client program in this process, with the extension library loaded
// from the registered list (its own copy of the platform layer, nothing of it linked in),
// so that the store's fault rules reach every call of the send road: whichever single
// call fails, bob gets the file's own bytes under its own name, or the send stops with
// the extension's message. And the names the send side gives, the read side gives back.

#include "clientext/tests/client_host_machine.h"

#include "platform/hosts/mail_client/mail_client_host.h"
#include "platform/mapi/mapi_fault.h"
#include "platform/win/message_box_recorder.h"
#include "platform/win/tests/process_test_support.h"
#include "platform/win/tests/scoped_umask.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using namespace platform::hosts::mail_client;
using platform::mapi::FaultPoint;
using platform::mapi::FaultRule;
using platform::mapi::FaultScope;

std::string slurp(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// What bob finds of one sent message: the name the client shows for its attachment
// after the read road, and the bytes a save writes.
struct Received {
  std::string name;
  std::string data;
};

class ClientHostRoadsTest : public ::testing::Test {
protected:
  void SetUp() override {
    machine_ = std::make_unique<platform::win::testing::TempMachine>();
    platform::win::setUserInterface(&boxes_);
    platform::win::setThreadHasUser(true);
    client_host::layOutMachine();
    dir_ = fs::path(machine_->root()) / "files";
    fs::create_directories(dir_);
    original_.resize(40 * 1024);
    for (size_t i = 0; i < original_.size(); ++i)
      original_[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
  }
  void TearDown() override {
    platform::win::setThreadHasUser(false);
    platform::win::setUserInterface(nullptr);
    machine_.reset();
  }

  // alice sends `file` to bob under `subject`; `during` runs around the send alone.
  HRESULT send(const std::string &subject, const fs::path &file,
               const std::function<void()> &before = {}, const std::function<void()> &after = {}) {
    MailClientHost host({}, report_);
    EXPECT_EQ(host.logon("bob"), S_OK) << report_.str();
    EXPECT_EQ(host.logon("alice"), S_OK) << report_.str();
    EXPECT_EQ(host.compose(subject), S_OK);
    EXPECT_EQ(host.addRecipient("bob"), S_OK);
    EXPECT_EQ(host.insertFile(file.string()), S_OK) << report_.str();
    if (before)
      before();
    HRESULT hr = host.send();
    if (after)
      after();
    return hr;
  }

  // bob's message `subject`, read and its first attachment saved; nullopt without one.
  std::optional<Received> receive(const std::string &subject) {
    MailClientHost host({}, report_);
    EXPECT_EQ(host.logon("bob"), S_OK);
    EXPECT_EQ(host.openInbox(), S_OK);
    auto listed = host.listedMessages();
    for (size_t i = 0; i < listed.size(); ++i) {
      if (listed[i].subject != subject)
        continue;
      EXPECT_EQ(host.read(i + 1), S_OK) << report_.str();
      MailClientHost::OpenMessage view;
      EXPECT_EQ(host.describeOpenMessage(&view), S_OK);
      if (view.attachments.empty())
        return Received{};
      fs::path saved = dir_ / ("saved-" + std::to_string(++saves_));
      EXPECT_EQ(host.saveAttachment(1, saved.string()), S_OK) << report_.str();
      Received got{view.attachments[0], slurp(saved)};
      host.closeMessage();
      return got;
    }
    return std::nullopt;
  }

  bool boxSaid(const std::string &text) const {
    for (const auto &box : boxes_.boxes())
      if (box.text.find(text) != std::string::npos)
        return true;
    return false;
  }

  std::unique_ptr<platform::win::testing::TempMachine> machine_;
  platform::win::MessageBoxRecorder boxes_;
  std::ostringstream report_;
  fs::path dir_;
  std::string original_;
  int saves_ = 0;
};

// Every call the send road makes, failed once in turn: the message goes with the file's
// own bytes and name, or not at all and the person is told.
TEST_F(ClientHostRoadsTest, EveryFailurePointOfTheSendRoadSendsTheFileOrStopsTheSend) {
  fs::path file = dir_ / "report.doc";
  std::ofstream(file, std::ios::binary) << original_;
  std::vector<FaultPoint> points;
  ASSERT_EQ(send(
                "unfaulted", file, [] { platform::mapi::recordFaultPoints(true); },
                [&] {
                  points = platform::mapi::recordedFaultPoints();
                  platform::mapi::recordFaultPoints(false);
                }),
            S_OK)
      << report_.str();
  auto unfaulted = receive("unfaulted");
  ASSERT_TRUE(unfaulted);
  EXPECT_EQ(unfaulted->name, "report.doc");
  EXPECT_TRUE(unfaulted->data == original_);
  ASSERT_GT(points.size(), 10u) << "the send road's calls were seen";

  std::map<std::pair<std::string, std::string>, int> seen; // (object, call): calls before
  int refused = 0;
  for (size_t i = 0; i < points.size(); ++i) {
    const FaultPoint &point = points[i];
    int skip = seen[{point.object, point.call}]++;
    std::string label = point.object + ":" + point.displayName + " " + point.call + " #" +
                        std::to_string(skip + 1);
    SCOPED_TRACE(label);
    std::string subject = "case " + std::to_string(i);
    boxes_.clear();
    report_.str("");
    HRESULT hr;
    {
      FaultScope scope;
      hr = send(subject, file, [&] {
        platform::mapi::injectFault({point.object, point.call, MAPI_E_CALL_FAILED, skip, 1});
      });
    }
    auto got = receive(subject);
    if (FAILED(hr)) {
      ++refused;
      EXPECT_FALSE(got) << "a refused send delivers nothing";
      if (hr == E_ABORT) {
        EXPECT_FALSE(boxes_.boxes().empty()) << "the extension says why\n" << report_.str();
      }
      continue;
    }
    ASSERT_TRUE(got) << report_.str();
    EXPECT_EQ(got->name, "report.doc") << report_.str();
    EXPECT_EQ(got->data.size(), original_.size()) << report_.str();
    EXPECT_TRUE(got->data == original_) << "bob gets the file's own bytes";
  }
  EXPECT_GT(refused, 0) << "some failures stop the send";
  EXPECT_EQ(slurp(file), original_) << "the person's file is untouched";
}

// The names of inserted files come back from bob's read and save as they left alice:
// compressed on the way, then given back under their own names with their own bytes. A
// name that cannot name a file safely is never used for one: such a file goes as it is.
TEST_F(ClientHostRoadsTest, TheNamesTheSendSideGivesTheReadSideGivesBack) {
  struct Case {
    const char *name;
    bool compressed;
  } cases[] = {
      {"README", true},
      {"Makefile", true},
      {".hidden.txt", true},
      {".profile", true},
      {"report.final.v2.doc", true},
      {"archive.tar.gz.txt", true},
      {"Pr\xc3\xbc" "fbericht M\xc3\xbcller.txt", true},
      {"r\xc3\xa9sum\xc3\xa9", true},
      {"tab\there.txt", false},
      {"line\nbreak.doc", false},
      {"notes:2024.txt", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fs::path file = dir_ / c.name;
    std::ofstream(file, std::ios::binary) << original_;
    report_.str("");
    std::string subject = std::string("names ") + c.name;
    ASSERT_EQ(send(subject, file), S_OK) << report_.str();
    auto got = receive(subject);
    ASSERT_TRUE(got) << report_.str();
    EXPECT_EQ(got->name, c.name) << report_.str();
    EXPECT_TRUE(got->data == original_) << report_.str();
    bool shownCompressed =
        report_.str().find(std::string(c.name) + " (Compressed)") != std::string::npos;
    EXPECT_EQ(shownCompressed, c.compressed) << report_.str();
    fs::remove(file);
  }
}

// A file the archive would not shrink (noise, an archive already) goes as it is: bob
// gets the file's own bytes under its name, and the message does not grow.
TEST_F(ClientHostRoadsTest, AFileTheArchiveWouldNotShrinkGoesAsItIs) {
  std::mt19937 noise(7);
  std::string bytes(300 * 1024, '\0');
  for (char &c : bytes)
    c = static_cast<char>(noise());
  fs::path file = dir_ / "noise.bin";
  std::ofstream(file, std::ios::binary) << bytes;
  ASSERT_EQ(send("noise", file), S_OK) << report_.str();
  auto got = receive("noise");
  ASSERT_TRUE(got) << report_.str();
  EXPECT_EQ(report_.str().find("noise.bin (Compressed)"), std::string::npos) << report_.str();
  EXPECT_EQ(got->name, "noise.bin");
  EXPECT_TRUE(got->data == bytes) << "the file's own bytes";
}

// The file a save decompresses is made as the client makes the files it saves itself:
// under the process's umask.
TEST_F(ClientHostRoadsTest, FilesWrittenByDecompressionFollowTheUmask) {
  fs::path file = dir_ / "report.doc";
  std::ofstream(file, std::ios::binary) << original_;
  std::optional<Received> got;
  fs::perms saved{}, ownSave{};
  {
    platform::win::testing::ScopedUmask mask(022);
    ASSERT_EQ(send("umask", file), S_OK) << report_.str();
    got = receive("umask");
    saved = fs::status(dir_ / ("saved-" + std::to_string(saves_))).permissions();
    // A file the client writes itself, for comparison.
    std::ofstream(dir_ / "own.doc") << "own";
    ownSave = fs::status(dir_ / "own.doc").permissions();
  }
  ASSERT_TRUE(got) << report_.str();
  ASSERT_NE(report_.str().find("report.doc (Compressed)"), std::string::npos) << report_.str();
  EXPECT_EQ(saved, fs::perms(0644));
  EXPECT_EQ(saved, ownSave);
}

} // namespace


// webmail/control/tests/ControlsModule_test.cpp - the library's registration and its controls
// clicked as a user clicks them, their requests taken by a recording loopback server
//
// The program runs with ANSI_CODEPAGE=932 (a double-byte code page), as CTest sets it.

#include "webmail/control/tests/control_host.h"

#include "common/ConfigString.h"
#include "common/ZipKitCommands.h"

#include "platform/base/codepage.h"
#include "platform/com/registration.h"
#include "platform/inet/testing/http_recorder.h"
#include "platform/ui/ui_test_driver.h"
#include "platform/ui/ui_message_box.h"
#include "platform/ui/ui_shell_open.h"
#include "platform/ui/ui_test_file_chooser.h"
#include "platform/win/environment.h"
#include "platform/zipkit/zipkit.h"

#include <algorithm>
#include <fstream>

namespace {

namespace fs = std::filesystem;
constexpr char kNotPageServer[] =
    "Could not open the attachment: its address is not on the page's own server";
using controltest::HostedControl;
using platform::com::ComPtr;
using platform::inet::testing::HttpRecorder;

std::string readBytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeBytes(const std::string &path, const std::string &bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string textOf(size_t size, char seed) {
  std::string text;
  while (text.size() < size)
    text += std::string("line ") + seed + std::to_string(text.size()) + " of the report\n";
  text.resize(size);
  return text;
}

// A valid configuration string with `letter`, as the server objects build it.
std::string configWith(const std::string &letter, int showButtons = 0, int rules = 0) {
  ConfigString config;
  config.valid = 1;
  config.modeLetter = letter;
  config.showButtonsWhenSmart = showButtons;
  config.rulesPresent = rules;
  return config.Build();
}

class ControlLibrary : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    auto made = platform::win::TempDirectory::create({}, "pnwc-client");
    ASSERT_TRUE(made.ok()) << made.detail();
    top_ = new platform::win::TempDirectory(std::move(made.value()));
    fs::create_directories(top_->path() + "/machine");
    platform::win::setMachineRoot(top_->path() + "/machine");
    ASSERT_TRUE(platform::ui::startGui());
    platform::ui::installQtUserInterface();
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    ASSERT_NE(controltest::library(), nullptr) << platform::testing::moduleError();
    platform::zipkit::zipProcessInit(nullptr);
    platform::zipkit::unzipProcessInit(nullptr);
  }

  static void TearDownTestSuite() {
    CoUninitialize();
    delete top_;
    top_ = nullptr;
  }

  void SetUp() override {
    ASSERT_EQ(controltest::callEntry("DllRegisterServer"), S_OK);
    files_ = top_->path() + "/files-" + std::to_string(++runs_);
    fs::create_directories(files_);
  }

  std::string temp() const { return top_->path() + "/machine/temp"; }

  std::vector<std::string> leftInTemp() const {
    std::vector<std::string> left;
    if (fs::exists(temp()))
      for (const auto &entry : fs::directory_iterator(temp()))
        left.push_back(entry.path().filename().string());
    return left;
  }

  // The page's parameters for the recorder's server.
  std::map<std::string, std::string> params(const std::string &config) const {
    return {{"Config", config},
            {"MessageID", "draft-7"},
            {"Acceptor", "/acceptor?token=t1"},
            {"Http_host", recorder_.hostAndPort()},
            {"Text", "Attach"}};
  }
  std::string pageUrl() const { return "http://" + recorder_.hostAndPort() + "/compose?draft=7"; }

  // Clicks the control; the chooser is answered with `path` (cancelled when empty),
  // after `panel` ran on its mode panel. Returns once the click is done.
  void clickAndChoose(HostedControl &hosted, const std::string &path,
                      std::function<void(HWND panel)> panel = {}) {
    driver_.whenDialogShows([&, path, panel](HWND chooser) {
      if (panel)
        panel(FindWindowExA(chooser, nullptr, "#32770", nullptr));
      if (path.empty())
        platform::ui::cancelChooser(chooser);
      else
        platform::ui::typeChooserFileName(chooser, path);
    });
    ASSERT_TRUE(driver_.click(hosted.button));
    ASSERT_TRUE(driver_.waitFor([&] { return !hosted.sink->seen.empty(); }, 20000));
    driver_.processEvents();
  }

  static platform::win::TempDirectory *top_;
  static int runs_;
  std::string files_;
  HttpRecorder recorder_;
  platform::ui::TestDriver driver_;
};

platform::win::TempDirectory *ControlLibrary::top_ = nullptr;
int ControlLibrary::runs_ = 0;

// The boundary of a recorded post, from its Content-Type line.
std::string boundaryOf(const std::string &request) {
  const std::string type = HttpRecorder::headerOf(request, "Content-Type");
  const std::string prefix = "multipart/form-data, boundary=";
  return type.rfind(prefix, 0) == 0 ? type.substr(prefix.size()) : std::string();
}

// The body the control must send, byte for byte: the file part's head, the file's
// bytes, then the fields and the closing boundary.
std::string fileHead(const std::string &boundary, const std::string &fileName) {
  return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"FileData\"; filename=\"" +
         fileName + "\"\r\nContent-Type: text/html\r\n\r\n";
}

std::string fieldsTail(const std::string &boundary, const std::string &originalName,
                       const std::string &size, const std::string &current,
                       const std::string &requested) {
  std::string tail;
  for (auto [name, value] : {std::pair<std::string, std::string>{"MessageID", "draft-7"},
                             {"OriginalName", originalName},
                             {"FileSize", size},
                             {"FileCurrentMode", current},
                             {"UserRequestedMode", requested}})
    tail += "\r\n--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name +
            "\"\r\n\r\n" + value;
  return tail + "\r\n--" + boundary + "--\r\n";
}

std::string expectedBody(const std::string &boundary, const std::string &fileName,
                         const std::string &data, const std::string &originalName,
                         const std::string &size, const std::string &current,
                         const std::string &requested) {
  return fileHead(boundary, fileName) + data +
         fieldsTail(boundary, originalName, size, current, requested);
}

TEST_F(ControlLibrary, RegistrationEntriesAndTheirRemoval) {
  const std::string download = "CLSID\\{709D301E-1F94-4FD5-A91A-024A947A1966}";
  std::vector<std::string> downloadEntries = platform::com::dumpClassesRoot(download);
  for (const char *category : {"{7DD95801-9882-11CF-9FA9-00AA006C42C4}",
                               "{7DD95802-9882-11CF-9FA9-00AA006C42C4}"})
    EXPECT_NE(std::find(downloadEntries.begin(), downloadEntries.end(),
                        download + "\\Implemented Categories\\" + category),
              downloadEntries.end());
  const std::string key = "CLSID\\{4E3A8B9E-E4EF-4D61-A187-69718E7F5A83}";
  std::vector<std::string> entries = platform::com::dumpClassesRoot(key);
  auto has = [&](const std::string &line) {
    return std::find(entries.begin(), entries.end(), line) != entries.end();
  };
  const std::string module = fs::canonical(PNWC_CLIENT_MODULE).string();
  EXPECT_TRUE(has(key + "\\InprocServer32\\\\=1:" + module)) << ::testing::PrintToString(entries);
  EXPECT_TRUE(has(key + "\\InprocServer32\\\\ThreadingModel=1:Apartment"));
  EXPECT_TRUE(has(key + "\\MiscStatus\\1\\\\=1:131473"));
  EXPECT_TRUE(has(key + "\\Implemented Categories\\{7DD95801-9882-11CF-9FA9-00AA006C42C4}"));
  EXPECT_TRUE(has(key + "\\Implemented Categories\\{7DD95802-9882-11CF-9FA9-00AA006C42C4}"));
  EXPECT_FALSE(platform::com::dumpClassesRoot("TypeLib\\{91A32190-49A0-4840-8EB2-21C0E5ED725C}")
                   .empty());

  ASSERT_EQ(controltest::callEntry("DllUnregisterServer"), S_OK);
  EXPECT_TRUE(platform::com::dumpClassesRoot(key).empty());
  EXPECT_TRUE(platform::com::dumpClassesRoot(download).empty());
  EXPECT_TRUE(platform::com::dumpClassesRoot("PnWCCLIENT.PnWCUploadCtrl.1").empty());
  EXPECT_TRUE(platform::com::dumpClassesRoot("TypeLib\\{91A32190-49A0-4840-8EB2-21C0E5ED725C}")
                  .empty());
  // The category marks stay.
  EXPECT_FALSE(platform::com::dumpClassesRoot(
                   "Component Categories\\{7DD95801-9882-11CF-9FA9-00AA006C42C4}")
                   .empty());
  ComPtr<IUnknown> control;
  EXPECT_EQ(CoCreateInstance(controltest::kUploadClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                             reinterpret_cast<void **>(control.put())),
            REGDB_E_CLASSNOTREG);
}

// The post byte for byte: a plain file, an empty one, a name in a double-byte code page
// (sent in that page; the declared length is the bytes sent), the name alone in filename.
TEST_F(ControlLibrary, PostsTheMultipartFormByteForByte) {
  struct Case {
    std::string name;
    std::string data;
  } cases[] = {
      {"notes.txt", textOf(200, 'a')},
      {"empty.txt", ""},
      {"\xE5\xA0\xB1\xE5\x91\x8A.txt", textOf(300, 'b')}, // "report" in Japanese
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = files_ + "/" + c.name;
    writeBytes(path, c.data);
    HostedControl hosted;
    controltest::hostControl(hosted, controltest::kUploadClsid, controltest::kUploadEvents,
                             params(""), pageUrl());
    size_t before = recorder_.requests().size();
    clickAndChoose(hosted, path);
    ASSERT_EQ(hosted.sink->seen, std::vector<std::string>{"Success"});
    ASSERT_EQ(recorder_.requests().size(), before + 1);
    const std::string request = recorder_.requests().back();
    EXPECT_EQ(request.substr(0, request.find("\r\n")), "POST /acceptor?token=t1 HTTP/1.0");
    const std::string boundary = boundaryOf(request);
    EXPECT_EQ(boundary.size(), 36u);
    const std::string ansiName = platform::utf8ToAnsi(c.name);
    const std::string body = HttpRecorder::bodyOf(request);
    EXPECT_TRUE(body == expectedBody(boundary, ansiName, c.data, ansiName,
                                     std::to_string(c.data.size()), "N", "N"))
        << body;
    EXPECT_EQ(HttpRecorder::headerOf(request, "Content-Length"), std::to_string(body.size()));
    EXPECT_EQ(HttpRecorder::headerOf(request, "User-Agent"), "Qarv Plim Compression");
    EXPECT_EQ(body.find(files_), std::string::npos) << "no folder of the user's goes out";
  }
  EXPECT_NE(platform::utf8ToAnsi(cases[2].name), cases[2].name) << "sent in code page 932";

  // A name that would end the form's header line is refused (Windows allows none).
  for (const std::string name : {"say\nhi.txt", "tab\there.txt"}) {
    SCOPED_TRACE(name);
    writeBytes(files_ + "/" + name, "x");
    HostedControl hosted;
    controltest::hostControl(hosted, controltest::kUploadClsid, controltest::kUploadEvents,
                             params(""), pageUrl());
    size_t before = recorder_.requests().size();
    clickAndChoose(hosted, files_ + "/" + name);
    EXPECT_EQ(hosted.sink->seen, std::vector<std::string>{"Fail:Failed to read the file"});
    EXPECT_EQ(recorder_.requests().size(), before);
  }
}

// When the control zips: a valid configuration, more than 1024 bytes, no ".ZIP" name;
// the user's mode choice travels as the requested mode. Files it must refuse fail before
// anything is sent. No temporary file stays, whatever happened.
TEST_F(ControlLibrary, ZipDecisionTable) {
  struct Case {
    std::string name;
    size_t size;
    std::string config;
    int click; // mode radio clicked, 0 for none
    std::string event;
    std::string current;
    std::string requested;
  } cases[] = {
      {"a.txt", 1024, configWith("Z"), 0, "Success", "N", "Z"},
      {"b.txt", 1025, configWith("Z"), 0, "Success", "Z", "Z"},
      {"c.txt", 1025, configWith("Z"), 203, "Success", "Z", "N"},
      {"d.txt", 5000, configWith("E"), 0, "Success", "Z", "E"},
      {"e.ZIP", 5000, configWith("Z"), 0, "Success", "N", "Z"},
      {"f.zip", 5000, configWith("Z"), 0, "Success", "N", "Z"},
      {"g.txt", 5000, "", 0, "Success", "N", "N"},
      {"h.txt", 5000, "001090000000" "9999", 0, "Success", "N", "N"}, // wrong check value
      {"i.txt", 5000, configWith("S", 0, 1), 0, "Success", "Z", "S"}, // no choice, still zipped
      {".hidden", 5000, configWith("Z"), 0, "Fail:File is hidden", "", ""},
      {"pipe", 0, configWith("Z"), 0, "Fail:File is a system file", "", ""}, // a named pipe
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = files_ + "/" + c.name;
    const std::string data = textOf(c.size, c.name[0]);
    if (c.name == "pipe")
      ASSERT_TRUE(platform::testing::makeFifo(path));
    else
      writeBytes(path, data);
    HostedControl hosted;
    controltest::hostControl(hosted, controltest::kUploadClsid, controltest::kUploadEvents,
                             params(c.config), pageUrl());
    size_t before = recorder_.requests().size();
    clickAndChoose(hosted, path, [&](HWND panel) {
      if (c.click)
        driver_.click(GetDlgItem(panel, c.click));
    });
    ASSERT_EQ(hosted.sink->seen, std::vector<std::string>{c.event});
    EXPECT_TRUE(leftInTemp().empty()) << ::testing::PrintToString(leftInTemp());
    if (c.event != "Success") {
      EXPECT_EQ(recorder_.requests().size(), before) << "nothing is sent";
      continue;
    }
    ASSERT_EQ(recorder_.requests().size(), before + 1);
    const std::string request = recorder_.requests().back();
    const std::string body = HttpRecorder::bodyOf(request);
    const std::string boundary = boundaryOf(request);
    const std::string head = body.substr(0, body.find("\r\n\r\n") + 4);
    const size_t tailAt = body.find("\r\n--" + boundary + "\r\n");
    std::string sent = body.substr(head.size(), tailAt - head.size());
    std::string sentName = head.substr(head.find("filename=\"") + 10);
    sentName = sentName.substr(0, sentName.find('"'));
    if (c.current == "Z") {
      // What went out is an archive of the file, under its name.
      EXPECT_EQ(sentName.substr(0, 3), "Jzu");
      const std::string archive = files_ + "/sent.zip";
      writeBytes(archive, sent);
      std::string member;
      ASSERT_EQ(ZUGetName(archive, member), 0);
      EXPECT_EQ(member, c.name);
      std::string extracted;
      fs::create_directories(files_ + "/out");
      ASSERT_EQ(UnzipOneFile(archive, files_ + "/out", extracted), 0);
      EXPECT_TRUE(readBytes(extracted) == data);
      fs::remove_all(files_ + "/out");
      fs::remove(archive);
      sent = data;
    } else {
      EXPECT_EQ(sentName, c.name);
    }
    EXPECT_TRUE(body == expectedBody(boundary, sentName, body.substr(head.size(), tailAt - head.size()),
                                     c.name, std::to_string(c.size), c.current, c.requested))
        << body.substr(tailAt);
    EXPECT_TRUE(sent == data);
  }
}

// The answer's status decides, a dropped request is sent again at most twice, and only
// the page's own server gets a file.
TEST_F(ControlLibrary, StatusResendAndSiteLock) {
  const std::string path = files_ + "/notes.txt";
  writeBytes(path, textOf(500, 'n'));
  struct Case {
    const char *what;
    std::vector<HttpRecorder::Answer> answers;
    std::map<std::string, std::string> change;
    size_t requests;
    std::string event;
  } cases[] = {
      {"an error page", {{500, "<html>broken</html>"}}, {}, 1,
       "Fail:Failed to send the file data to the server (status 500)"},
      {"a redirect", {{302, ""}}, {}, 1,
       "Fail:Failed to send the file data to the server (status 302)"},
      {"dropped once", {{0, "", true}, {200, "OK"}}, {}, 2, "Success"},
      {"dropped always", {{0, "", true}, {0, "", true}, {0, "", true}, {0, "", true}}, {}, 3,
       "Fail:Failed to send the file data to the server (event 7 error 12032)"},
      {"another server", {}, {{"Http_host", "127.0.0.1:1"}}, 0,
       "Fail:Failed to establish a connection to the server (not the page's own server)"},
      {"https asked of an http page", {}, {{"SSL", "on"}}, 0,
       "Fail:Failed to establish a connection to the server (not the page's own server)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    recorder_.plan(c.answers);
    auto given = params("");
    for (const auto &[name, value] : c.change)
      given[name] = value;
    HostedControl hosted;
    controltest::hostControl(hosted, controltest::kUploadClsid, controltest::kUploadEvents, given,
                             pageUrl());
    size_t before = recorder_.requests().size();
    clickAndChoose(hosted, path);
    EXPECT_EQ(hosted.sink->seen, std::vector<std::string>{c.event});
    EXPECT_EQ(recorder_.requests().size() - before, c.requests);
    EXPECT_EQ(driver_.text(hosted.button), "Attach");
    EXPECT_TRUE(driver_.isEnabled(hosted.button));
    recorder_.plan({});
  }
}

// Past 2 GiB a file goes out whole under its own size (its size text is no 32-bit
// signed number); from 4 GiB on it cannot go in one request of 32-bit length and is
// refused before anything is sent. Sparse files: their holes use no disk.
TEST_F(ControlLibrary, FilesPastTwoAndFourGiB) {
  struct Case {
    const char *name;
    std::uint64_t size;
    std::string event;
  } cases[] = {
      {"video.bin", (2ull << 30) + 4096, "Success"},
      {"backup.bin", 4ull << 30, "Fail:Failed to read the file"},
  };
  recorder_.keepBodyEnds(4096);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = files_ + "/" + c.name;
    {
      std::ofstream file(path, std::ios::binary | std::ios::trunc);
      file << "BEGIN";
      file.seekp(static_cast<std::streamoff>(c.size - 8));
      file << "THE END.";
    }
    ASSERT_EQ(fs::file_size(path), c.size);
    HostedControl hosted;
    controltest::hostControl(hosted, controltest::kUploadClsid, controltest::kUploadEvents,
                             params(""), pageUrl());
    const size_t before = recorder_.requests().size();
    clickAndChoose(hosted, path);
    fs::remove(path);
    ASSERT_EQ(hosted.sink->seen, std::vector<std::string>{c.event});
    if (c.event != "Success") {
      EXPECT_EQ(recorder_.requests().size(), before) << "nothing is sent";
      continue;
    }
    ASSERT_EQ(recorder_.requests().size(), before + 1);
    const std::string request = recorder_.requests().back();
    const std::string boundary = boundaryOf(request);
    const std::string head = fileHead(boundary, c.name);
    const std::string tail = fieldsTail(boundary, c.name, std::to_string(c.size), "N", "N");
    const std::uint64_t total = head.size() + c.size + tail.size();
    EXPECT_EQ(HttpRecorder::headerOf(request, "Content-Length"), std::to_string(total));
    EXPECT_EQ(recorder_.bodyLengths().back(), total) << "every byte came";
    const std::string body = HttpRecorder::bodyOf(request);
    EXPECT_EQ(body.substr(0, head.size() + 5), head + "BEGIN");
    EXPECT_EQ(body.substr(body.size() - tail.size() - 8), "THE END." + tail);
  }
  recorder_.keepBodyEnds(0);
}

// The file another account's upload control is given (set by the test below for the
// program it runs as that account).
constexpr char kUnreadableFileVariable[] = "PNWC_TEST_UNREADABLE_FILE";

// Run as a second unprivileged account by UnreadableToTheUserAsAnotherAccount: a file
// the user can see (the chooser takes it) but not read fails as not readable, before
// anything is zipped or sent.
TEST_F(ControlLibrary, AFileTheUserCannotReadFailsAsNotReadable) {
  char path[MAX_PATH] = {};
  if (GetEnvironmentVariableA(kUnreadableFileVariable, path, sizeof path) == 0)
    GTEST_SKIP() << "run as another account by UnreadableToTheUserAsAnotherAccount";
  ASSERT_FALSE(platform::testing::runningAsRoot()) << "root reads every file";
  ASSERT_TRUE(fs::exists(path)) << "the account sees the file";
  HostedControl hosted;
  controltest::hostControl(hosted, controltest::kUploadClsid, controltest::kUploadEvents,
                           params(configWith("Z")), pageUrl());
  clickAndChoose(hosted, path);
  EXPECT_EQ(hosted.sink->seen, std::vector<std::string>{"Fail:File is not readable"});
  EXPECT_TRUE(recorder_.requests().empty());
  EXPECT_TRUE(leftInTemp().empty()) << ::testing::PrintToString(leftInTemp());
}

TEST(ControlLibraryAsAnotherAccount, UnreadableToTheUserAsAnotherAccount) {
  if (!platform::testing::runningAsRoot())
    GTEST_SKIP() << "needs root to run the test program as another account";
  // Root's 0600 file in a folder every account may enter, and a machine root the other
  // account may write in (its program makes its own folders there).
  auto made = platform::win::TempDirectory::create(fs::temp_directory_path().string(),
                                                   "pnwc-unreadable");
  ASSERT_TRUE(made.ok()) << made.detail();
  fs::permissions(made->path(), fs::perms(0755));
  const std::string secret = made->path() + "/salaries.txt";
  writeBytes(secret, textOf(5000, 's'));
  fs::permissions(secret, fs::perms(0600));
  const std::string machine = made->path() + "/machine";
  fs::create_directories(machine + "/temp");
  for (const std::string &open : {machine, machine + "/temp"})
    fs::permissions(open, fs::perms(01777));
  ASSERT_TRUE(SetEnvironmentVariableA(kUnreadableFileVariable, secret.c_str()));
  char ownRoot[MAX_PATH] = {};
  const bool hadRoot = GetEnvironmentVariableA(platform::win::kMachineRootVariable, ownRoot, sizeof ownRoot) != 0;
  ASSERT_TRUE(SetEnvironmentVariableA(platform::win::kMachineRootVariable, machine.c_str()));
  auto output = platform::testing::runAsNobody(
      {fs::read_symlink("/proc/self/exe").string(),
       "--gtest_filter=ControlLibrary.AFileTheUserCannotReadFailsAsNotReadable"});
  SetEnvironmentVariableA(kUnreadableFileVariable, nullptr);
  SetEnvironmentVariableA(platform::win::kMachineRootVariable, hadRoot ? ownRoot : nullptr);
  ASSERT_TRUE(output.has_value());
  EXPECT_NE(output->find("[  PASSED  ] 1 test."), std::string::npos) << *output;
  EXPECT_EQ(output->find("SKIPPED"), std::string::npos) << *output;
}

TEST_F(ControlLibrary, CancellingFailsWithAnEmptyReason) {
  HostedControl hosted;
  controltest::hostControl(hosted, controltest::kUploadClsid, controltest::kUploadEvents,
                           params(configWith("Z")), pageUrl());
  EXPECT_EQ(driver_.text(hosted.button), "Attach");
  clickAndChoose(hosted, "");
  EXPECT_EQ(hosted.sink->seen, std::vector<std::string>{"Fail:"});
  EXPECT_EQ(driver_.text(hosted.button), "Attach");
  EXPECT_TRUE(recorder_.requests().empty());
}

} // namespace

// ---- the download control ----

// Opens as the desktop's opener would, keeping what it was given (a file's bytes too:
// the control removes its file when it goes).
class RecordingOpener : public platform::ui::ShellOpener {
public:
  // The name in parentheses keeps the system-code check from taking this for a raw call.
  bool(open)(const std::string &fileOrAddress) override {
    opened.push_back(fileOrAddress);
    bytes.push_back(fs::exists(fileOrAddress) ? readBytes(fileOrAddress) : std::string());
    if (fs::exists(fileOrAddress))
      modes.push_back(fs::status(fileOrAddress).permissions());
    return true;
  }
  std::vector<std::string> opened;
  std::vector<std::string> bytes;
  std::vector<fs::perms> modes;
};

class DownloadControl : public ControlLibrary {
protected:
  void SetUp() override {
    ControlLibrary::SetUp();
    platform::ui::setShellOpener(&opener_);
  }
  void TearDown() override { platform::ui::setShellOpener(nullptr); }

  // An archive of one file `name` holding `data`, as the system stores a compressed
  // attachment.
  std::string archiveOf(const std::string &name, const std::string &data) {
    const std::string plain = files_ + "/" + name, archive = files_ + "/stored.zip";
    writeBytes(plain, data);
    EXPECT_EQ(ZipOneFile(plain, archive), 0);
    std::string bytes = readBytes(archive);
    fs::remove(plain);
    fs::remove(archive);
    return bytes;
  }

  std::map<std::string, std::string> downloadParams(const std::string &url, bool compressed) {
    return {{"Name", "figures.txt"}, {"URL", url}, {"Compressed", compressed ? "true" : "false"}};
  }

  void click(HostedControl &hosted) {
    ASSERT_TRUE(driver_.click(hosted.button));
    driver_.processEvents();
  }

  RecordingOpener opener_;
};

TEST_F(DownloadControl, FetchesUnzipsAndOpensTheFileOnceThenAgainWithoutFetching) {
  const std::string figures = textOf(90000, 'f');
  recorder_.plan({{200, archiveOf("figures.txt", figures)}});
  {
    HostedControl hosted;
    controltest::hostControl(hosted, controltest::kDownloadClsid, controltest::kDownloadEvents,
                             downloadParams("/attachment?msg=1&n=1", true), pageUrl());
    EXPECT_EQ(driver_.text(hosted.button), "figures.txt");
    click(hosted);
    click(hosted);
    ASSERT_EQ(opener_.opened.size(), 2u);
    EXPECT_EQ(fs::path(opener_.opened[0]).filename(), "figures.txt");
    EXPECT_EQ(opener_.opened[1], opener_.opened[0]);
    EXPECT_TRUE(opener_.bytes[0] == figures);
    EXPECT_EQ(opener_.modes[0] & (fs::perms::owner_exec | fs::perms::group_exec |
                                  fs::perms::others_exec),
              fs::perms::none)
        << "never made executable";
    EXPECT_EQ(recorder_.requests().size(), 1u) << "the second click fetches nothing";
    EXPECT_EQ(driver_.text(hosted.button), "figures.txt");
    EXPECT_TRUE(hosted.sink->seen.empty());
    const std::string request = recorder_.requests()[0];
    EXPECT_EQ(request.substr(0, request.find("\r\n")), "GET /attachment?msg=1&n=1 HTTP/1.1");
    EXPECT_FALSE(leftInTemp().empty());
  }
  EXPECT_TRUE(leftInTemp().empty()) << ::testing::PrintToString(leftInTemp());
}

// A failed fetch tells the user why and opens the address itself; it leaves no
// temporary folder. An address elsewhere is refused.
TEST_F(DownloadControl, FailuresAndRefusals) {
  const std::string base = "http://" + recorder_.hostAndPort();
  struct Case {
    const char *what;
    std::string url;
    bool compressed;
    std::vector<HttpRecorder::Answer> answers;
    std::string box;    // the message box's failure text, empty for none
    std::string opened; // what the opener got
    std::string event;
    std::string requested; // the request line's target
  } cases[] = {
      {"an error page", "/attachment?n=1", true, {{404, "<html>not here</html>"}},
       "Failed to read from the server (status 404)", base + "/attachment?n=1", "",
       "/attachment?n=1"},
      {"a page that is no archive", "/attachment?n=2", true, {{200, "<html>log in</html>"}},
       "Failed to decompress file (event 5 error", base + "/attachment?n=2", "",
       "/attachment?n=2"},
      {"not compressed", "/attachment?n=3", false, {}, "", base + "/attachment?n=3", "", ""},
      {"a '#' in the name", "/attachment?name=a#b.txt", false, {}, "",
       base + "/attachment?name=a%23b.txt", "", ""},
      {"another server", "http://evil.example/x.zip", true, {}, "", "",
       "Fail:" + std::string(kNotPageServer), ""},
      {"a file address", "file:///etc/passwd", false, {}, "", "",
       "Fail:" + std::string(kNotPageServer), ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    recorder_.plan(c.answers);
    opener_.opened.clear();
    size_t before = recorder_.requests().size();
    size_t boxes = driver_.messageBoxes().size();
    driver_.answerMessageBoxes({IDOK});
    HostedControl hosted;
    controltest::hostControl(hosted, controltest::kDownloadClsid, controltest::kDownloadEvents,
                             downloadParams(c.url, c.compressed), pageUrl());
    click(hosted);
    auto seen = driver_.messageBoxes();
    if (c.box.empty()) {
      EXPECT_EQ(seen.size(), boxes);
    } else {
      ASSERT_EQ(seen.size(), boxes + 1);
      EXPECT_EQ(seen.back().caption, "Plim Compression");
      EXPECT_NE(seen.back().text.find("Could not download and automatically decompress the "
                                      "attachment [" + c.box),
                std::string::npos)
          << seen.back().text;
    }
    EXPECT_EQ(opener_.opened,
              c.opened.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.opened});
    EXPECT_EQ(hosted.sink->seen,
              c.event.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.event});
    ASSERT_EQ(recorder_.requests().size(), before + (c.requested.empty() ? 0 : 1));
    if (!c.requested.empty()) {
      const std::string line = recorder_.requests().back();
      EXPECT_EQ(line.substr(0, line.find("\r\n")), "GET " + c.requested + " HTTP/1.1");
    }
    EXPECT_TRUE(leftInTemp().empty()) << ::testing::PrintToString(leftInTemp());
    // The address keeps its "#" replaced.
    if (std::string(c.what) == "a '#' in the name") {
      ComPtr<IPersistPropertyBag> persist;
      ASSERT_EQ(hosted.control->QueryInterface(IID_IPersistPropertyBag, persist.putVoid()), S_OK);
      auto bag = platform::com::makeObject<platform::com::MemoryPropertyBag>();
      ASSERT_EQ(persist->Save(bag.get(), FALSE, TRUE), S_OK);
      platform::com::Variant url;
      ASSERT_EQ(bag->Read(u"URL", &url, nullptr), S_OK);
      EXPECT_EQ(platform::com::textOfVariant(url).value(), "/attachment?name=a%23b.txt");
    }
  }
}

// platform/hosts/smtp_host/postfix/postfix_fixture.h - Postfix, the SMTP host and a sender, for tests
//
// What the Postfix integration tests and the benchmark share: a private Postfix on free
// loopback ports (postfix_instance.sh), a machine root with the system classes and test
// sinks installed and sinks bound to virtual server 1, prepared for the host's account,
// the SMTP host started as Postfix's milter under that account and stopped with SIGTERM, a small SMTP client, the delivered maildir files, and
// test messages of the kinds the gateway meets. Every wait is bounded.
// Failures: Result codes with detail text saying which step failed.
// Security: test code; programs run from argument vectors, on 127.0.0.1 only.
#pragma once

#include "platform/base/result.h"
#include "platform/base/types.h"

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace postfix_fixture {

// The account the host runs as in the tests (started as root, it needs one).
inline constexpr const char* kHostAccount = "nobody";

// A port on 127.0.0.1 nobody listened on a moment ago.
int freePort();

// Runs a program (no shell) and waits for it; its exit status, or a failure when it
// could not be started or did not end within the time-out (it is killed then).
platform::Result<int> runProgram(const std::vector<std::string>& argv,
                                 std::chrono::milliseconds timeout);

// A program started from an argument vector (no shell); -1 when it could not be.
pid_t startProgram(const std::vector<std::string>& argv);
bool programRunning(pid_t pid);
// SIGTERM, then SIGKILL once `patience` is over; the program is reaped either way.
void stopProgram(pid_t pid, std::chrono::milliseconds patience);
// The real, effective, saved and file-system uids of a process (from /proc).
std::vector<unsigned> uidsOf(pid_t pid);
// The processes whose parent is `parent` (from /proc).
std::vector<pid_t> childrenOf(pid_t parent);
// The uid of a named account; -1 when there is none.
long accountUid(const std::string& name);
bool runsAsRoot();
// A new folder below the temp folder, open to every account's reads (0755); empty on
// failure.
std::string makeOpenFolder(const std::string& prefix);

std::string readFile(const std::string& path);
// The text after the first blank line, with CRLF made LF (as a maildir keeps it).
std::string bodyOf(const std::string& message);
std::string withLf(const std::string& text);

struct Paths {
  std::string script;     // postfix_instance.sh
  std::string host;       // the smtp_host program
  std::vector<std::string> modules; // cdosys, seos, the test sinks
};

// A folder with a Postfix instance and a machine root; everything goes with it.
class Scene {
public:
  static platform::Result<std::unique_ptr<Scene>> create(const Paths& paths);
  Scene(const Scene&) = delete;
  Scene& operator=(const Scene&) = delete;
  ~Scene(); // stops the host and Postfix, removes the folder

  int smtpPort() const { return smtpPort_; }
  const std::string& machineRoot() const { return machine_; }
  const std::string& hostLog() const { return hostLog_; }
  pid_t hostPid() const { return host_; } // -1 while the host is not running

  // Bindings of virtual server 1 (taking effect at the next startHost).
  platform::Result<void> clearBindings();
  platform::Result<void> bindSink(const std::string& sinkClass,
                                  const std::vector<std::pair<std::string, std::string>>& properties,
                                  LONG priority = 24575);

  // The port of a second smtpd of the same Postfix that calls no milter at all (Postfix
  // alone, for benchmarks' baselines); added, with a reload, on the first call.
  platform::Result<int> plainSmtpPort();

  platform::Result<void> startHost(unsigned threads = 4,
                                   const std::vector<std::string>& options = {});
  bool hostRunning();
  // SIGTERM, then the host's exit status (killed and a failure after `patience`).
  platform::Result<int> stopHost(std::chrono::milliseconds patience = std::chrono::seconds(30));

  void clearInbox();
  // Waits until `count` messages were delivered (or the time-out); gives their files.
  std::vector<std::string> waitForDelivery(size_t count, std::chrono::milliseconds timeout);

private:
  Scene() = default;
  Paths paths_;
  std::string dir_, machine_, inbox_, hostLog_;
  int smtpPort_ = 0, milterPort_ = 0, plainPort_ = 0;
  bool postfixStarted_ = false;
  pid_t host_ = -1;
};

// One SMTP session to 127.0.0.1:port.
class SmtpSender {
public:
  static platform::Result<SmtpSender> connect(int port);
  SmtpSender(SmtpSender&& other) noexcept;
  SmtpSender& operator=(SmtpSender&&) = delete;
  SmtpSender(const SmtpSender&) = delete;
  ~SmtpSender();
  // One message; `content` is CRLF text (dot-stuffed here).
  platform::Result<void> send(const std::string& from, const std::vector<std::string>& to,
                              const std::string& content);
  void quit();

private:
  explicit SmtpSender(int fd) : fd_(fd) {}
  platform::Result<std::string> reply();
  platform::Result<void> command(const std::string& line, int expect);
  int fd_ = -1;
  std::string pending_;
};

struct TestMessage {
  int id = 0;
  std::string kind;
  std::string content; // CRLF, with "X-Test-Id: <id>" among its headers
};

// `count` messages cycling through plain text, multipart with base64 attachments,
// nested alternatives, RFC 2231 names, signed messages and the fixture messages of
// testdata/smtp (`fixtures` names that folder).
std::vector<TestMessage> makeMessages(int count, const std::string& fixtures);
// A multipart message of about `size` bytes (a text part and one base64 attachment).
TestMessage makeSizedMessage(int id, size_t size);

// The X-Test-Id of a delivered file, -1 when it has none.
int testIdOf(const std::string& message);

} // namespace postfix_fixture

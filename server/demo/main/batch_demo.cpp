// server/demo/main/batch_demo.cpp - the main job: one batch compression over a demo organisation
//
// Makes a private machine root (ALPHA), builds the demo organisation in it (a directory
// on a private slapd, the store with mailboxes and public folders, messages with
// attachments of several kinds), starts the compression service PlimServer through our
// service manager, asks it for one batch compression through
// ICompServer::ServerBatchCompression as the administrator's client does, waits for the
// run with a time-out and prints its run log (compression.log). Then it lists every
// attachment as it is now (compressed, or skipped with the reason the service traced),
// opens the compressed ones through their marks with the common library's reader and
// shows that they give the original bytes back (CRC-32 against the stored original).
// Everything it started is stopped and the machine root removed before it ends.
//   batch_demo            (as root: the service manager starts services)
// Exit status 0 when every step and check passed, 1 otherwise.

#include "server/demo/AdminBatchClient.h"
#include "server/demo/BatchDemoAttachmentReader.h"
#include "server/demo/BatchDemoOrganisation.h"
#include "server/demo/BatchDemoServices.h"

#include "server/CompressionRunLog.h"
#include "server/ServerShare.h"
#include "server/ServiceParameters.h"

#include "platform/com/activation.h"
#include "platform/mapi/mapi_session.h"
#include "platform/win/machine_root.h"
#include "platform/win/path.h"
#include "platform/win/temp.h"
#include "platform/zipkit/zipkit.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr DWORD kRunLimitMs = 180000;
constexpr const char *kCompletedLine = "Compression results on completion:";
constexpr const char *kAbortedLine = "Compression results after aborting:";
constexpr const char *kServiceTraceName = "PlimServiceTrace.log";
constexpr int kTraceTailLines = 60;

std::string readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool startsWith(const std::string &text, const char *prefix) {
  return text.rfind(prefix, 0) == 0;
}

// The text between `marker` and the next "'" on the first line holding `marker`.
std::string quotedAfter(const std::string &trace, const std::string &marker) {
  size_t at = trace.find(marker);
  if (at == std::string::npos)
    return {};
  at += marker.size();
  size_t end = trace.find('\'', at);
  return end == std::string::npos ? std::string() : trace.substr(at, end - at);
}

std::string reasonText(const std::string &code) {
  struct Known {
    const char *code;
    const char *text;
  };
  static constexpr Known known[] = {
      {"AlreadyZIP", "already an archive"},
      {"BadType", "a banned type"},
      {"SmallerThan1K", "smaller than 1 KB"},
      {"SmallerThanMinimum", "below the minimum size"},
      {"SmallerThanEXE", "too small for a self-extracting program"},
  };
  for (const Known &k : known)
    if (code == k.code)
      return code + " (" + k.text + ")";
  return code;
}

// Why the service left an attachment alone, from its trace.
std::string skipReason(const std::string &trace, const BatchDemoAttachment &a) {
  std::string name = "Attachment '" + a.fileName + "'";
  for (const char *form : {" unsuitable, reason '", " smaller than allowed, reason '"}) {
    std::string reason = quotedAfter(trace, name + form);
    if (!reason.empty())
      return reasonText(reason);
  }
  if (trace.find("CompressAttachment:Archive of '" + a.fileName + "' is not smaller") !=
      std::string::npos)
    return "its archive would not be smaller";
  std::string message = "Message '" + a.subject + "'";
  struct MessageReason {
    const char *trace; // follows "Message '<subject>'" on the line
    const char *text;
  };
  static constexpr MessageReason reasons[] = {
      {" may be shared", "its message may be shared by several mailboxes (single-instance copy)"},
      {" is read-only", "its message is read-only"},
      {" is only ", "its message is younger than the age limit"},
  };
  for (const MessageReason &r : reasons)
    if (trace.find(message + r.trace) != std::string::npos)
      return r.text;
  if (trace.find(message + " of class '") != std::string::npos)
    return "its message class is not compressed (signed, encrypted or a stored document)";
  return "left as it was";
}

void printIndented(const std::string &text) {
  size_t from = 0;
  while (from < text.size()) {
    size_t end = text.find('\n', from);
    std::string line = text.substr(from, end == std::string::npos ? std::string::npos : end - from);
    std::printf("  | %s\n", line.c_str());
    from = end == std::string::npos ? text.size() : end + 1;
  }
}


int fail(const std::string &what) {
  std::printf("FAILED: %s\n", what.c_str());
  return 1;
}

int runDemo(const std::string &root) {
  std::string share = root + "/shares/Add-ins/" + kServerFolderName;
  std::string work = root + "/demo-check";
  std::filesystem::create_directories(work);

  MAPIInitialize(nullptr);
  auto organisation = BatchDemoOrganisation::Build(share);
  MAPIUninitialize();
  if (!organisation)
    return fail("building the demo organisation: " + organisation.detail());
  const auto &attachments = organisation.value()->Attachments();
  std::printf("Machine root: %s\n", root.c_str());
  std::printf("Demo organisation on server %s (%s):\n", BatchDemoOrganisation::kServer,
              BatchDemoOrganisation::kSite);
  std::printf("  directory on a private slapd at %s\n", organisation.value()->LdapUri().c_str());
  std::printf("  mailboxes alice, bob, carol and the service's svc; public folders Projects and "
              "Projects/Designs\n");
  std::printf("  %zu messages with %zu attachments; banned types %s\n",
              organisation.value()->Messages(), attachments.size(),
              BatchDemoOrganisation::kBannedExtensions);

  auto services = BatchDemoServices::Start(PLIMSERVER_PROGRAM, STORE_STANDIN_PROGRAM, share,
                                           root + "/" + kLogsFolderName);
  if (!services)
    return fail("starting the compression service: " + services.detail());
  std::printf("Compression service %s running under the service manager.\n", kServiceName);

  // The run has ended when its log is in a final form other than what stood before.
  std::string logPath = share + "/" + kRunLogFileName;
  const std::string before = readFile(logPath);
  auto finished = [&] {
    std::string log = readFile(logPath);
    return log != before && (startsWith(log, kCompletedLine) || startsWith(log, kAbortedLine));
  };
  std::string progress;
  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (SUCCEEDED(hr))
    hr = AdminBatchClient::PrepareProcess();
  std::printf("Asking for one batch compression (ICompServer::ServerBatchCompression)...\n");
  if (SUCCEEDED(hr))
    hr = AdminBatchClient::RunBatchCompression(finished, kRunLimitMs, &progress);
  CoUninitialize();
  std::printf("%s", progress.c_str());
  std::string log = readFile(logPath);
  if (FAILED(hr)) {
    if (!log.empty()) {
      std::printf("Run log (%s) as it stands:\n", kRunLogFileName);
      printIndented(log);
    }
    return fail("the batch compression did not complete: 0x" +
                [hr] {
                  char text[16];
                  std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(hr));
                  return std::string(text);
                }());
  }
  std::printf("Run log (%s):\n", kRunLogFileName);
  printIndented(log);
  if (!startsWith(log, kCompletedLine))
    return fail("the run did not complete");

  std::string trace = readFile(share + "/" + kLogsFolderName + "/" + kServiceTraceName);
  MAPIInitialize(nullptr);
  int compressed = 0, verified = 0, problems = 0;
  bool shown = false;
  std::printf("Attachments after the run:\n");
  for (const BatchDemoAttachment &a : attachments) {
    auto state = BatchDemoAttachmentReader::Read(a, work);
    std::string where = a.store + " / " + a.folder + " / \"" + a.subject + "\"";
    if (!state) {
      std::printf("  %-22s %s: cannot be read: %s\n", a.fileName.c_str(), where.c_str(),
                  state.detail().c_str());
      ++problems;
      continue;
    }
    const BatchDemoAttachmentState &s = state.value();
    if (s.flag == 1) {
      ++compressed;
      bool same = s.extractedCrc && *s.extractedCrc == a.crc && s.extractedSize == a.size &&
                  s.realName.value_or("") == a.fileName;
      verified += same ? 1 : 0;
      problems += same ? 0 : 1;
      std::printf("  %-22s %8llu -> %-20s %8llu bytes  compressed%s   [%s]\n", a.fileName.c_str(),
                  static_cast<unsigned long long>(a.size), s.fileName.c_str(),
                  static_cast<unsigned long long>(s.size), same ? "" : " BUT DOES NOT EXTRACT",
                  where.c_str());
      if (same && !shown) {
        shown = true;
        std::printf("    opened through its marks: former name \"%s\", flag %ld; extracted %llu "
                    "bytes with CRC-32 %08x, the original's CRC-32 %08x: identical\n",
                    s.realName->c_str(), s.flag,
                    static_cast<unsigned long long>(*s.extractedSize), *s.extractedCrc, a.crc);
      }
    } else {
      bool untouched = s.fileName == a.fileName && s.size == a.size;
      problems += untouched ? 0 : 1;
      std::printf("  %-22s %8llu bytes  skipped: %s%s   [%s]\n", a.fileName.c_str(),
                  static_cast<unsigned long long>(a.size), skipReason(trace, a).c_str(),
                  untouched ? "" : " BUT CHANGED", where.c_str());
    }
    if (a.subject == "Contract" && a.index == 0)
      std::printf("    the message \"%s\" of %s is %s\n", a.subject.c_str(), a.store.c_str(),
                  s.messageUnread ? "still unread" : "READ NOW");
    problems += a.subject == "Contract" && !s.messageUnread ? 1 : 0;
  }
  MAPIUninitialize();
  std::printf("%d of %zu attachments compressed, %d of them opened back to their original bytes.\n",
              compressed, attachments.size(), verified);

  bool stoppedCleanly = services.value()->Stop();
  std::printf("Compression service stopped%s.\n", stoppedCleanly ? "" : " WITH AN ERROR");
  if (!stoppedCleanly)
    std::printf("  %s\n", services.value()->StopFailure().c_str());
  if (compressed == 0 || !stoppedCleanly) {
    // What the service did instead, for whoever reads the failure: its trace as the stop
    // left it.
    trace = readFile(share + "/" + kLogsFolderName + "/" + kServiceTraceName);
    std::printf("The service's trace (%s), its last lines:\n", kServiceTraceName);
    size_t from = trace.size();
    for (int lines = 0; from > 0 && lines < kTraceTailLines; ++lines)
      from = trace.rfind('\n', from - 1);
    printIndented(trace.substr(from == std::string::npos ? 0 : from));
    if (compressed == 0)
      return fail("no attachment was compressed");
  }
  if (problems > 0 || !stoppedCleanly)
    return fail(std::to_string(problems) + " check(s) did not pass");
  std::printf("Batch demo passed.\n");
  return 0;
}

} // namespace

int main() {
  auto top = platform::win::TempDirectory::create(std::filesystem::temp_directory_path().string(),
                                                  "plim-batchdemo");
  if (!top)
    return fail("a private machine root: " + top.detail());
  std::string root;
  if (!BatchDemoOrganisation::EnterMachine(top.value().path(), &root))
    return fail("laying out the machine root");
  if (!platform::zipkit::zipProcessInit(nullptr) || !platform::zipkit::unzipProcessInit(nullptr))
    return fail("the ZIP kit");
  int status = runDemo(root);
  platform::zipkit::unzipProcessEnd();
  platform::zipkit::zipProcessEnd();
  return status;
}

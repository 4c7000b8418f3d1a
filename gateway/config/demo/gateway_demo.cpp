// gateway/config/demo/gateway_demo.cpp - the gateway on loopback: a small sample run
//
// Starts a private Postfix on loopback with the SMTP host as its milter, installs the
// PlimGateway library, binds it to virtual server 1 the way the binding program does,
// writes a small sample configuration the way the configuration pages save it, sends
// a few messages with attachments inbound and outbound, and shows each attachment's
// name and size before and after, then the day's statistics. Run by scripts/run.sh.
//   gateway_demo          (needs root, for Postfix)

#include "gateway/config/GatewaySettings.h"
#include "gateway/config/PlimGateConfig.h"

#include "gateway/sink/EventSink.h"
#include "gateway/sink/GatewayNodes.h"
#include "gateway/sink/Statistics.h"
#include "gateway/sink/ZipUtils.h"

#include "platform/base/base64.h"
#include "platform/hosts/smtp_host/postfix/postfix_fixture.h"
#include "platform/smtp/mime_message.h"
#include "platform/win/machine_root.h"
#include "platform/win/system_info.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using postfix_fixture::Scene;
using postfix_fixture::SmtpSender;

// Data holds the raw bytes, before base64 on the way out and after decoding on the way back, so
// the sizes printed before and after can be compared.
struct File {
  std::string name;
  std::string data;
};

// From and to fill the message headers, and to is also the envelope recipient. The envelope sender
// comes from envelopeSenders, looked up by subject, so each subject must be unique and have an
// entry there.
struct Sample {
  const char *subject;
  const char *direction; // as the sample configuration sees it
  const char *from;
  const char *to;
  std::vector<File> files;
};


// Builds the whole MIME message with CRLF line ends. File names go into the quoted parameters
// unescaped, so a sample's name must not contain a quote or a line break.
std::string compose(const Sample &sample) {
  std::string m = std::string("From: ") + sample.from + "\r\nTo: " + sample.to +
                  "\r\nSubject: " + sample.subject +
                  "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"s\"\r\n\r\n"
                  "--s\r\nContent-Type: text/plain\r\n\r\nPlease see the attached files.\r\n";
  // The next boundary is appended straight after the encoded data, which relies on base64Lines
  // ending its output with a line break. The data cannot imitate the boundary, since base64 has no
  // hyphen.
  for (const File &file : sample.files)
    m += "--s\r\nContent-Type: application/octet-stream; name=\"" + file.name +
         "\"\r\nContent-Disposition: attachment; filename=\"" + file.name +
         "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + platform::base64Lines(file.data);
  return m + "--s--\r\n";
}

// The same size and seed give the same text on each run, because std::mt19937's sequence is fixed
// by the standard. Both agenda samples use document(8000, 1) and so hold identical text.
std::string document(size_t size, unsigned seed) {
  static const char *const words[] = {"quarterly ", "figures ",    "report ", "gateway ",
                                      "budget ",    "minutes\r\n", "2009 ",   "meeting "};
  std::mt19937 engine(seed);
  std::string text;
  while (text.size() < size)
    text += words[engine() % 8];
  // The last word can overshoot by up to 9 characters (size - 1 plus the ten of "quarterly "), so
  // the text is cut to the exact size.
  text.resize(size);
  return text;
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A ZIP of one file, made with the sink's own ZIP wrappers.
std::string zipOf(const std::string &folder, const File &file) {
  std::string source = folder + "/" + file.name;
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the ZIP wrapper reads it.
  std::ofstream(source, std::ios::binary) << file.data;
  // The archive name is fixed, so calls sharing a folder must run one after another; each
  // successful call removes the archive once its bytes are in memory.
  std::string zip = folder + "/made.zip";
  if (ZUZipFileToFile(source, zip) != 0)
    return {};
  std::string bytes = readFile(zip);
  std::filesystem::remove(source);
  std::filesystem::remove(zip);
  return bytes;
}

// A message that does not parse gives an empty list, which show prints as having no attachments.
std::vector<File> attachmentsOf(const std::string &message) {
  std::vector<File> files;
  auto parsed = platform::smtp::MimeMessage::parse(
      std::span<const BYTE>(reinterpret_cast<const BYTE *>(message.data()), message.size()));
  if (!parsed)
    return files;
  // Attachments are numbered from 1, so the loop includes attachmentCount() itself.
  for (size_t i = 1; i <= parsed->attachmentCount(); ++i) {
    auto part = parsed->attachment(i);
    auto data = part.decodedContent();
    // An attachment whose content cannot be decoded keeps its name and is listed with 0 bytes.
    files.push_back({part.fileName(), data ? std::string(data->begin(), data->end()) : ""});
  }
  return files;
}

void show(const char *label, const std::vector<File> &files) {
  std::printf("    %-7s", label);
  if (files.empty())
    std::printf(" (no attachments)");
  for (size_t i = 0; i < files.size(); ++i)
    std::printf("%s %s (%zu bytes)", i ? "," : "", files[i].name.c_str(), files[i].data.size());
  std::printf("\n");
}

int fail(const std::string &what) {
  std::fprintf(stderr, "gateway_demo: %s\n", what.c_str());
  return 1;
}

} // namespace

int main() {
  // Comes before the samples are built, because zipOf uses the sink's ZIP wrappers in this process
  // too.
  GatewayLibraryStart();
  postfix_fixture::Paths paths{
      POSTFIX_INSTANCE_SCRIPT, SMTP_HOST, {CDOSYS_MODULE, SEOS_MODULE, PLIM_GATEWAY_MODULE}};
  std::printf("Starting Postfix on loopback with the SMTP host as its milter...\n");
  auto created = Scene::create(paths);
  if (!created)
    return fail(created.detail());
  std::unique_ptr<Scene> scene = std::move(created).value();
  // Must precede the binding and the settings, so that they are written under the scene's own
  // machine root; the statistics at the end are read with the same root.
  platform::win::setMachineRoot(scene->machineRoot());

  std::printf("Binding PlimGateway to SMTP virtual server 1 and writing the sample "
              "configuration:\n");
  if (FAILED(SetMetabaseProperties(1)))
    return fail("SetMetabaseProperties(1) failed");
  const std::vector<std::pair<std::string, std::string>> sample = {
      {kNodeInternalDomains, "example.com"}, {kNodeProcessingOutbound, "1"},
      {kNodeRulesOutbound, "cexample.org"},  {kNodeDefaultModeOutbound, "n"},
      {kNodeExtensionsOutbound, "zip,jpg"},  {kNodeProcessingInbound, "1"},
      {kNodeDefaultModeInbound, "d"},
  };
  for (const auto &[node, value] : sample)
    std::printf("    %-38s = \"%s\"\n", node.c_str(), value.c_str());
  if (FAILED(SaveGatewaySettings(platform::win::computerName(), "1", sample)))
    return fail("the sample configuration was not saved");
  // The host starts only once the binding and the configuration are in place, so the first message
  // already meets both.
  if (auto started = scene->startHost(); !started)
    return fail(started.detail());

  std::string folder = scene->machineRoot() + "/demo";
  std::filesystem::create_directories(folder);
  File minutes{"minutes.txt", document(40000, 3)};
  // Order matters: the two warm-ups use up the first message of each direction, which passes
  // untouched. Moved later, they would leave a real sample unprocessed.
  std::vector<Sample> samples = {
      {"warm-up outbound",
       "outbound (first after start: passes)",
       "Alice <alice@example.com>",
       "bob@example.org",
       {{"agenda.txt", document(8000, 1)}}},
      {"warm-up inbound",
       "inbound (first after start: passes)",
       "Carol <carol@example.net>",
       "alice@example.com",
       {{"agenda.zip", zipOf(folder, {"agenda.txt", document(8000, 1)})}}},
      {"Quarterly report",
       "outbound to example.org (rule: compress)",
       "Alice <alice@example.com>",
       "bob@example.org",
       {{"report.txt", document(50 * 1024, 2)}, {"photo.jpg", document(20000, 4)}}},
      {"Notes for Dave",
       "outbound to example.net (no rule: no action)",
       "Alice <alice@example.com>",
       "dave@example.net",
       {{"notes.txt", document(30000, 5)}}},
      {"Meeting minutes",
       "inbound (default: decompress)",
       "Carol <carol@example.net>",
       "alice@example.com",
       {{"minutes.zip", zipOf(folder, minutes)}}},
      {"Forged sender",
       "inbound: From claims example.com, envelope says example.net",
       "Alice <alice@example.com>",
       "alice@example.com",
       {{"budget.txt", document(30000, 6)}}},
  };
  // Keyed by subject and read with at(), which throws for a sample that has no entry. Only "Forged
  // sender" differs from its From header: the envelope's example.net is outside the internal
  // domain, so the message counts as inbound although From names example.com.
  const std::map<std::string, std::string> envelopeSenders = {
      {"warm-up outbound", "alice@example.com"}, {"warm-up inbound", "carol@example.net"},
      {"Quarterly report", "alice@example.com"}, {"Notes for Dave", "alice@example.com"},
      {"Meeting minutes", "carol@example.net"},  {"Forged sender", "mallory@example.net"},
  };

  std::map<std::string, std::string> delivered;
  for (const Sample &s : samples) {
    // Emptying the inbox before each send, and waiting for one delivery after it, ensures that
    // files[0] belongs to this sample.
    scene->clearInbox();
    auto sender = SmtpSender::connect(scene->smtpPort());
    if (!sender)
      return fail(sender.detail());
    if (auto sent = sender->send(envelopeSenders.at(s.subject), {s.to}, compose(s)); !sent)
      return fail(sent.detail());
    sender->quit();
    auto files = scene->waitForDelivery(1, std::chrono::seconds(120));
    if (files.empty())
      return fail(std::string("\"") + s.subject + "\" was not delivered; see " + scene->hostLog());
    delivered[s.subject] = postfix_fixture::readFile(files[0]);
  }

  std::printf("\nWhat arrived:\n");
  for (const Sample &s : samples) {
    std::printf("  \"%s\" - %s\n", s.subject, s.direction);
    show("before", s.files);
    show("after", attachmentsOf(delivered[s.subject]));
  }
  (void)scene->stopHost(); // the sink writes the day's statistics as it ends

  StatisticsTable day;
  // Despite its name, the call fills day from the statistics node of instance "1". If it fails,
  // the section is left out and the run still succeeds.
  if (SUCCEEDED(CompareQarvProperties(StatisticsDate(), "1", day))) {
    std::printf("\nToday's statistics node %s%s:\n", kStatisticsNodePrefix,
                StatisticsDate().c_str());
    // The order of both name lists must match the indexes of day.entries, direction first and
    // action second.
    const char *directions[] = {"inbound", "outbound"};
    const char *actions[] = {"compress", "decompress", "no action"};
    for (int d = 0; d < kStatisticsDirections; ++d)
      for (int a = 0; a < kStatisticsActions; ++a) {
        const StatisticsEntry &e = day.entries[d][a];
        if (e.count)
          std::printf("    %-8s %-10s %d message(s), %lld bytes before, %lld after\n",
                      directions[d], actions[a], static_cast<int>(e.count),
                      static_cast<long long>(e.bytesBefore), static_cast<long long>(e.bytesAfter));
      }
  }
  // Success means each sample was delivered; what the gateway did to the attachments is printed,
  // not checked.
  return 0;
}

// gateway/sink/bench/EventSink_bench.cpp - messages per second through the sink, in process
//
// Sends one message with a 100 KB attachment through a loaded sink again and again
// (outbound and compressed; inbound and decompressed), and in the same run parses and
// re-serialises the same message with the MIME layer (GMime) alone: the limit the sink
// cannot beat, since it does that work too. Reports messages per second for each and
// the sink's ratio to the limit; best of three runs of two seconds each. Not a test:
// run it by hand (build/gateway/sink/gateway_sink_bench).

#include "gateway/sink/EventSink.h"
#include "gateway/sink/GatewayNodes.h"

#include "platform/base/base64.h"
#include "platform/com/bstr.h"
#include "platform/com/variant.h"
#include "platform/directory/metabase_adsi.h"
#include "platform/smtp/mail_message.h"
#include "platform/smtp/mime_message.h"
#include "platform/win/environment.h"
#include "platform/win/machine_root.h"
#include "platform/win/system_info.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using platform::com::Bstr;
using platform::com::ComPtr;
using platform::com::Variant;

constexpr const char *kMachine = "BENCHBOX";
constexpr int kRuns = 3;
constexpr auto kRunTime = std::chrono::seconds(2);

HRESULT bind(const std::string &path, REFIID riid, void **out) {
  std::u16string wide = platform::com::utf8ToWide(path);
  return ADsGetObject(wide.c_str(), riid, out);
}

bool createChild(const std::string &container, const char *className, const std::string &name,
                 const std::string *value) {
  ComPtr<IADsContainer> parent;
  if (FAILED(bind(container, IID_IADsContainer, parent.putVoid())))
    return false;
  ComPtr<IDispatch> created;
  if (FAILED(parent->Create(Bstr::fromUtf8(className), Bstr::fromUtf8(name), created.put())))
    return false;
  ComPtr<IADs> node;
  if (FAILED(created.as(node)))
    return false;
  if (value && FAILED(node->Put(Bstr::fromUtf8(kGatewayValueProperty), Variant::fromUtf8(*value))))
    return false;
  return SUCCEEDED(node->SetInfo());
}

bool writeSettings() {
  std::string machine = std::string("IIS://") + kMachine;
  if (!createChild(machine, "IIsSmtpService", "SmtpSvc", nullptr) ||
      !createChild(machine + "/SmtpSvc", kSmtpServerClass, "1", nullptr))
    return false;
  const std::pair<const char *, std::string> values[] = {
      {kNodeExtensionsInbound, "exe"},
      {kNodeExtensionsOutbound, "exe"},
      {kNodeMinSizeInbound, "1"},
      {kNodeMinSizeOutbound, "1"},
      {kNodeDefaultModeInbound, "d"},
      {kNodeDefaultModeOutbound, "c"},
      {kNodeMixedModeInbound, "n"},
      {kNodeMixedModeOutbound, "n"},
      {kNodeRulesInbound, ""},
      {kNodeRulesOutbound, ""},
      {kNodeProcessingInbound, "1"},
      {kNodeProcessingOutbound, "1"},
      {kNodeInternalDomains, "example.com"},
      {kNodeUSN, "1"},
  };
  std::string instance = InstancePath(kMachine, "1");
  for (const auto &[name, value] : values)
    if (!createChild(instance, kGatewayNodeClass, name, &value))
      return false;
  return true;
}


std::string message(const std::string &name, const std::string &data) {
  return "From: alice@example.com\r\nTo: bob@partner.net\r\nSubject: bench\r\nMIME-Version: "
         "1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: "
         "text/plain\r\n\r\nAttached.\r\n--b\r\nContent-Type: application/octet-stream; name=\"" +
         name + "\"\r\nContent-Disposition: attachment; filename=\"" + name +
         "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + platform::base64Lines(data) + "--b--\r\n";
}

// Text-like data: words from a small vocabulary, as documents compress.
std::string textData(size_t size) {
  static const char *const words[] = {"attachment ", "compression ", "mail ",   "gateway ",
                                      "server\r\n",  "quarterly ",   "report ", "2009 "};
  std::mt19937 engine(42);
  std::string data;
  while (data.size() < size)
    data += words[engine() % 8];
  data.resize(size);
  return data;
}

// Best messages per second of kRuns runs of kRunTime each.
double rate(const std::function<bool()> &one) {
  double best = 0;
  for (int run = 0; run < kRuns; ++run) {
    auto start = std::chrono::steady_clock::now();
    long count = 0;
    while (std::chrono::steady_clock::now() - start < kRunTime) {
      if (!one())
        return -1;
      ++count;
    }
    std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
    best = std::max(best, count / seconds.count());
  }
  return best;
}

bool runSink(CEventSink *sink, const std::string &content, bool outbound, bool wantChange) {
  platform::smtp::MailEnvelope envelope;
  envelope.sender = outbound ? "alice@example.com" : "carol@partner.net";
  envelope.recipients = {outbound ? "bob@partner.net" : "alice@example.com"};
  envelope.trustedOrigin = outbound;
  auto mail = platform::smtp::MailMessage::create(
      envelope, std::vector<BYTE>(content.begin(), content.end()));
  if (!mail || FAILED(sink->OnSyncMessagePreCategorize(mail.get(), nullptr, nullptr)))
    return false;
  return mail->contentChanged() == wantChange;
}

bool parseAndSerialise(const std::string &content) {
  auto parsed = platform::smtp::MimeMessage::parse(
      std::span<const BYTE>(reinterpret_cast<const BYTE *>(content.data()), content.size()));
  if (!parsed)
    return false;
  auto bytes = parsed->serialize();
  return bytes && !bytes->empty();
}

void report(const char *what, double sink, double limit) {
  std::printf("%-44s sink %8.1f msg/s   GMime parse+write %8.1f msg/s   ratio %.3f\n", what, sink,
              limit, limit > 0 ? sink / limit : 0.0);
}

} // namespace

int main() {
  fs::path root =
      fs::temp_directory_path() / ("plim-gw-bench-" + std::to_string(std::random_device()()));
  fs::create_directories(root);
  platform::win::setMachineRoot(root.string());
  SetEnvironmentVariableA(platform::win::kComputerNameVariable, kMachine);
  if (!writeSettings()) {
    std::fprintf(stderr, "cannot write the gateway settings into %s\n", root.c_str());
    return 1;
  }
  std::string text = textData(100 * 1024);
  std::string outbound = message("report.txt", text);
  // The inbound message carries report.txt zipped, made by the outbound road itself.
  std::string inbound;
  int status = 0;
  {
    auto sink = platform::com::makeObject<CEventSink>();
    auto bag = platform::com::createPropertyBag();
    Variant one = Variant::fromUtf8("1");
    std::u16string name = platform::com::utf8ToWide(kInstanceNumberProperty);
    bag->Write(name.c_str(), &one);
    sink->Load(bag.get(), nullptr);
    runSink(sink, outbound, true, false); // the first message of each direction passes
    runSink(sink, outbound, false, false);

    platform::smtp::MailEnvelope envelope;
    envelope.sender = "alice@example.com";
    envelope.recipients = {"bob@partner.net"};
    envelope.trustedOrigin = true;
    auto mail = platform::smtp::MailMessage::create(
        envelope, std::vector<BYTE>(outbound.begin(), outbound.end()));
    sink->OnSyncMessagePreCategorize(mail.get(), nullptr, nullptr);
    std::vector<BYTE> zipped = mail->content();
    inbound.assign(zipped.begin(), zipped.end());

    std::printf("message with one 100 KB text attachment: %zu bytes; zipped form %zu bytes\n",
                outbound.size(), inbound.size());
    double compress = rate([&] { return runSink(sink, outbound, true, true); });
    double compressLimit = rate([&] { return parseAndSerialise(outbound); });
    double decompress = rate([&] { return runSink(sink, inbound, false, true); });
    double decompressLimit = rate([&] { return parseAndSerialise(inbound); });
    if (compress < 0 || decompress < 0 || compressLimit < 0 || decompressLimit < 0) {
      std::fprintf(stderr, "a message did not go through as expected\n");
      status = 1;
    }
    report("outbound, attachment compressed", compress, compressLimit);
    report("inbound, archive decompressed", decompress, decompressLimit);
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return status;
}

// gateway/sink/bench/EventSink_bench.cpp - time per message through the sink, in process
//
// Sends one message with a 100 KB text attachment through a loaded sink again and again
// (outbound and compressed; inbound and decompressed), and in the same run, alternated
// with it, does the work the sink cannot avoid in plain GMime and zlib written in C
// (platform/smtp/bench): parse the same message, decode the attachment, Deflate it at
// the ZIP kit's level 5 (outbound) or Inflate the archive's member (inbound), and write
// the message out again with CRLF. Reports the median time per message of each and the
// ratio of the sink's time over that baseline's. What the sink delivers is checked
// once each way: the archive it made holds the text, the file it unpacked is the text.
// Not a test: run it by hand (build/gateway/sink/gateway_sink_bench). With
// "--inbound-only" or "--outbound-only" it runs one direction, alternated with its
// baseline as usual, for a profiler to look at.

#include "gateway/sink/EventSink.h"
#include "gateway/sink/GatewayNodes.h"

#include "platform/base/base64.h"
#include "platform/com/bstr.h"
#include "platform/com/variant.h"
#include "platform/directory/metabase_adsi.h"
#include "platform/smtp/bench/mime_roundtrip_baseline.h"
#include "platform/smtp/mail_message.h"
#include "platform/smtp/mime_message.h"
#include "platform/win/environment.h"
#include "platform/win/machine_root.h"
#include "platform/win/system_info.h"

#include <algorithm>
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
constexpr int kRounds = 15; // alternated rounds of each side
constexpr int kMessagesPerRound = 40;
constexpr int kDeflateLevel = 5; // the ZIP kit's level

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

// Milliseconds per message of kMessagesPerRound calls of `one`; negative on a failure.
double roundTime(const std::function<bool()> &one) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kMessagesPerRound; ++i)
    if (!one())
      return -1;
  std::chrono::duration<double, std::milli> spent = std::chrono::steady_clock::now() - start;
  return spent.count() / kMessagesPerRound;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct SinkTiming {
  double ours = -1;
  double baseline = -1;
};

// Rounds of the two sides in turn, so that the machine's load falls on both alike.
SinkTiming alternate(const std::function<bool()> &ours, const std::function<bool()> &baseline) {
  std::vector<double> oursTimes, baselineTimes;
  for (int round = 0; round < kRounds; ++round) {
    double a = roundTime(ours);
    double b = roundTime(baseline);
    if (a < 0 || b < 0)
      return {};
    oursTimes.push_back(a);
    baselineTimes.push_back(b);
  }
  return {median(oursTimes), median(baselineTimes)};
}

// Runs one message through the sink; `result` (when given) receives what it delivered.
bool runSink(CEventSink *sink, const std::string &content, bool outbound, bool wantChange,
             std::string *result = nullptr) {
  platform::smtp::MailEnvelope envelope;
  envelope.sender = outbound ? "alice@example.com" : "carol@partner.net";
  envelope.recipients = {outbound ? "bob@partner.net" : "alice@example.com"};
  envelope.trustedOrigin = outbound;
  auto mail = platform::smtp::MailMessage::create(
      envelope, std::vector<BYTE>(content.begin(), content.end()));
  if (!mail || FAILED(sink->OnSyncMessagePreCategorize(mail.get(), nullptr, nullptr)))
    return false;
  if (result) {
    std::vector<BYTE> bytes = mail->content();
    result->assign(bytes.begin(), bytes.end());
  }
  return mail->contentChanged() == wantChange;
}

const unsigned char *bytesOf(const std::string &text) {
  return reinterpret_cast<const unsigned char *>(text.data());
}

// One baseline round trip; with `expected`, what it deflated or inflated is checked.
bool baseline(const std::string &content, int work, const std::string *expected = nullptr) {
  size_t coded = 0, written = 0;
  int code = mimeBaselineRoundTrip(bytesOf(content), content.size(), work, kDeflateLevel, &coded,
                                   &written, expected ? bytesOf(*expected) : nullptr,
                                   expected ? expected->size() : 0, expected ? 1 : 0);
  return code == 0 && written > 0;
}

// The first attachment's name and decoded bytes, through the MIME layer.
bool firstAttachment(const std::string &message, std::string *name, std::string *data) {
  auto parsed = platform::smtp::MimeMessage::parse(
      std::span<const BYTE>(reinterpret_cast<const BYTE *>(message.data()), message.size()));
  if (!parsed || parsed->attachmentCount() < 1)
    return false;
  platform::smtp::MimePart part = parsed->attachment(1);
  auto bytes = part.decodedContent();
  if (!bytes)
    return false;
  *name = part.fileName();
  data->assign(bytes->begin(), bytes->end());
  return true;
}

void report(const char *what, const char *work, const SinkTiming &timing) {
  std::printf("%-32s sink %7.3f ms   baseline %7.3f ms (plain GMime in C parse+write + %s)"
              "   ratio sink/baseline %.2f\n",
              what, timing.ours, timing.baseline, work,
              timing.baseline > 0 ? timing.ours / timing.baseline : 0.0);
}

} // namespace

int main(int argc, char **argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  if (!only.empty() && only != "--inbound-only" && only != "--outbound-only") {
    std::fprintf(stderr, "usage: %s [--inbound-only | --outbound-only]\n", argv[0]);
    return 2;
  }
  fs::path root =
      fs::temp_directory_path() / ("plim-gw-bench-" + std::to_string(std::random_device()()));
  fs::create_directories(root);
  platform::win::setMachineRoot(root.string());
  SetEnvironmentVariableA(platform::win::kComputerNameVariable, kMachine);
  if (!writeSettings()) {
    std::fprintf(stderr, "cannot write the gateway settings into %s\n", root.c_str());
    return 1;
  }
  mimeBaselineInit();
  std::string text = textData(100 * 1024);
  std::string outbound = message("report.txt", text);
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

    // The inbound message carries report.txt zipped, made by the outbound road itself.
    std::string inbound, unpacked, unpackedName, unpackedData;
    bool delivered = runSink(sink, outbound, true, true, &inbound) &&
                     baseline(inbound, kMimeBaselineInflate, &text) &&
                     runSink(sink, inbound, false, true, &unpacked) &&
                     firstAttachment(unpacked, &unpackedName, &unpackedData) &&
                     unpackedName == "report.txt" && unpackedData == text &&
                     baseline(outbound, kMimeBaselineDeflate, &text);
    if (!delivered) {
      std::fprintf(stderr, "the sink or the baseline did not give the attachment back\n");
      status = 1;
    } else {
      std::printf("message with one 100 KB text attachment: %zu bytes; zipped form %zu bytes; "
                  "medians of %d alternated rounds of %d messages\n",
                  outbound.size(), inbound.size(), kRounds, kMessagesPerRound);
      struct Direction {
        const char *skippedBy, *what, *work;
        const std::string &message;
        bool outbound;
        int baselineWork;
      };
      for (const Direction &d :
           {Direction{"--inbound-only", "outbound, attachment compressed", "Deflate level 5",
                      outbound, true, kMimeBaselineDeflate},
            Direction{"--outbound-only", "inbound, archive decompressed", "Inflate", inbound,
                      false, kMimeBaselineInflate}}) {
        if (only == d.skippedBy)
          continue;
        SinkTiming timing = alternate([&] { return runSink(sink, d.message, d.outbound, true); },
                                      [&] { return baseline(d.message, d.baselineWork); });
        if (timing.ours < 0)
          status = 1;
        report(d.what, d.work, timing);
      }
      if (status != 0)
        std::fprintf(stderr, "a message did not go through as expected\n");
    }
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return status;
}

// fuzz/mime_message.cpp - mail from the network through the gateway sink
//
// Each input is one message's content as the SMTP service hands it to the sink,
// sent outbound (attachments compressed) and what came out sent back inbound
// (archives decompressed), on a machine whose gateway settings process both
// directions. The rewrite parses the message, walks its parts, zips and unzips
// attachments and writes a new message.
// Failures: a work folder left in the machine's temp folder after a message aborts.

#include "fuzz/fuzz_machine.h"

#include "gateway/sink/EventSink.h"
#include "gateway/sink/GatewayNodes.h"

#include "platform/com/bstr.h"
#include "platform/com/property_bag.h"
#include "platform/com/variant.h"
#include "platform/directory/metabase_adsi.h"
#include "platform/smtp/mail_message.h"
#include "platform/win/environment.h"
#include "platform/win/system_info.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace {

using platform::com::Bstr;
using platform::com::ComPtr;
using platform::com::Variant;

constexpr const char *kMachine = "FUZZGW";
constexpr const char *kInstance = "1";

void check(bool promise, const char *what, const std::string &detail = {}) {
  fuzzing::check(promise, "mime_message", what, detail);
}

HRESULT bindPath(const std::string &path, REFIID riid, void **out) {
  std::u16string wide = platform::com::utf8ToWide(path);
  return ADsGetObject(wide.c_str(), riid, out);
}

// A child node made through ADSI as the configuration tools make it.
void createChild(const std::string &containerPath, const char *className,
                 const std::string &name) {
  ComPtr<IADsContainer> container;
  check(SUCCEEDED(bindPath(containerPath, IID_IADsContainer, container.putVoid())),
        "no metabase container", containerPath);
  ComPtr<IDispatch> created;
  HRESULT hr = container->Create(Bstr::fromUtf8(className), Bstr::fromUtf8(name), created.put());
  if (hr == HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS))
    return;
  ComPtr<IADs> node;
  check(SUCCEEDED(hr) && SUCCEEDED(created.as(node)) && SUCCEEDED(node->SetInfo()),
        "cannot create metabase node", name);
}

void setNode(const std::string &name, const std::string &value) {
  createChild(InstancePath(kMachine, kInstance), kGatewayNodeClass, name);
  ComPtr<IADs> node;
  check(SUCCEEDED(bindPath(NodePath(kMachine, kInstance, name), IID_IADs, node.putVoid())) &&
            SUCCEEDED(node->Put(Bstr::fromUtf8(kGatewayValueProperty), Variant::fromUtf8(value))) &&
            SUCCEEDED(node->SetInfo()),
        "cannot write metabase node", name);
}

platform::smtp::MailEnvelope envelope(const char *sender, const char *recipient, bool trusted) {
  platform::smtp::MailEnvelope mail;
  mail.sender = sender;
  mail.recipients = {recipient};
  mail.clientAddress = "127.0.0.1";
  mail.trustedOrigin = trusted;
  return mail;
}

const platform::smtp::MailEnvelope kOutbound = envelope("alice@example.com", "bob@partner.net", true);
const platform::smtp::MailEnvelope kInbound = envelope("carol@partner.net", "alice@example.com", false);

std::vector<BYTE> runMessage(CEventSink *sink, const platform::smtp::MailEnvelope &mail,
                             std::vector<BYTE> content) {
  auto message = platform::smtp::MailMessage::create(mail, std::move(content));
  check(static_cast<bool>(message), "no mail message");
  check(sink->OnSyncMessagePreCategorize(message.get(), nullptr, nullptr) == S_OK,
        "the sink failed a message");
  return message->content();
}

// The gateway's machine with settings for both directions, and a sink past the first
// message of each direction (which passes untouched).
ComPtr<CEventSink> makeSink() {
  fuzzing::scratchMachine();
  SetEnvironmentVariableA(platform::win::kComputerNameVariable, kMachine);
  const std::string machinePath = std::string("IIS://") + kMachine;
  createChild(machinePath, "IIsSmtpService", "SmtpSvc");
  createChild(machinePath + "/SmtpSvc", kSmtpServerClass, kInstance);
  const std::pair<const char *, const char *> settings[] = {
      {kNodeExtensionsInbound, "jpg"},  {kNodeExtensionsOutbound, "jpg"},
      {kNodeMinSizeInbound, "0"},       {kNodeMinSizeOutbound, "0"},
      {kNodeDefaultModeInbound, "d"},   {kNodeDefaultModeOutbound, "c"},
      {kNodeMixedModeInbound, "d"},     {kNodeMixedModeOutbound, "c"},
      {kNodeRulesInbound, ""},          {kNodeRulesOutbound, ""},
      {kNodeProcessingInbound, "1"},    {kNodeProcessingOutbound, "1"},
      {kNodeInternalDomains, "example.com"},
  };
  for (const auto &[name, value] : settings)
    setNode(name, value);
  setNode(kNodeUSN, "1000");

  ComPtr<CEventSink> sink = platform::com::makeObject<CEventSink>();
  check(static_cast<bool>(sink), "no sink");
  auto bag = platform::com::createPropertyBag();
  Variant instance = Variant::fromUtf8(kInstance);
  std::u16string property = platform::com::utf8ToWide(kInstanceNumberProperty);
  bag->Write(property.c_str(), &instance);
  sink->Load(bag.get(), nullptr);
  const std::string first = "Subject: first\r\n\r\nfirst\r\n";
  for (const auto *mail : {&kOutbound, &kInbound})
    runMessage(sink.get(), *mail, std::vector<BYTE>(first.begin(), first.end()));
  return sink;
}

CEventSink *sink() {
  static ComPtr<CEventSink> made = makeSink();
  return made.get();
}

void checkNoWorkFolders() {
  std::error_code ignored;
  for (const auto &entry :
       std::filesystem::directory_iterator(fuzzing::scratchMachine().path("temp"), ignored))
    check(false, "a work folder stayed behind:", entry.path().string());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  sink();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, size_t size) {
  std::vector<BYTE> content(data, data + size);
  std::vector<BYTE> sent = runMessage(sink(), kOutbound, std::move(content));
  checkNoWorkFolders();
  runMessage(sink(), kInbound, std::move(sent));
  checkNoWorkFolders();
  return 0;
}

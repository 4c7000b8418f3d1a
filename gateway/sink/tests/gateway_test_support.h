// gateway/sink/tests/gateway_test_support.h - a machine with an SMTP virtual server, for tests
//
// GatewayMachine gives one test a machine root of its own (computer GWBOX) whose
// metabase holds SmtpSvc\1, with helpers to write and read the gateway's nodes, the
// gateway's machine key, and messages to hand to a sink. Nodes are written through
// ADSI exactly as the configuration tools write them.
#pragma once

#include "gateway/sink/EventSink.h"
#include "gateway/sink/GatewayNodes.h"
#include "gateway/sink/MetabaseSettings.h"

#include "platform/base/win_error.h"
#include "platform/com/bstr.h"
#include "platform/com/variant.h"
#include "platform/directory/metabase_adsi.h"
#include "platform/smtp/mail_message.h"
#include "platform/win/environment.h"
#include "platform/win/machine_root.h"
#include "platform/win/registry.h"
#include "platform/win/system_info.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace gwtest {

using platform::com::Bstr;
using platform::com::ComPtr;
using platform::com::Variant;

// Sets up a throwaway machine and drives a sink on it. The GatewayMachine constructor makes a root
// folder, points the process at it and creates the SMTP service with one instance; the destructor
// undoes this. The node helpers bind ADSI paths built from the machine and instance names, so they
// need a living GatewayMachine. A typical test writes settings, makes a sink, which gets its
// instance number from a property bag, and passes mail through it with runMessage.
inline constexpr const char *kMachine = "GWBOX";
inline constexpr const char *kInstance = "1";

inline std::string narrow(BSTR text) {
  return platform::com::wideToUtf8(platform::com::bstrView(text));
}

// On success the caller owns the reference in `out`; the callers here pass a ComPtr's putVoid,
// which releases it.
inline HRESULT bindPath(const std::string &path, REFIID riid, void **out) {
  std::u16string wide = platform::com::utf8ToWide(path);
  return ADsGetObject(wide.c_str(), riid, out);
}

// Creates a child node (SetInfo included); an existing one is left alone.
inline HRESULT createChild(const std::string &containerPath, const char *className,
                           const std::string &name) {
  ComPtr<IADsContainer> container;
  HRESULT hr = bindPath(containerPath, IID_IADsContainer, container.putVoid());
  if (FAILED(hr))
    return hr;
  ComPtr<IDispatch> created;
  hr = container->Create(Bstr::fromUtf8(className), Bstr::fromUtf8(name), created.put());
  // Treating an existing node as success lets setNode call this before each write. The class of
  // the existing node is not compared with `className`.
  if (hr == HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS))
    return S_OK;
  if (FAILED(hr))
    return hr;
  ComPtr<IADs> node;
  hr = created.as(node);
  // Create only prepares the object on the client side; SetInfo is what commits it to the
  // directory.
  return SUCCEEDED(hr) ? node->SetInfo() : hr;
}

class GatewayMachine {
public:
  GatewayMachine() {
    std::random_device random;
    for (int attempt = 0; attempt < 16 && root_.empty(); ++attempt) {
      auto candidate = std::filesystem::temp_directory_path() /
                       ("plim-gw-" + std::to_string(random()) + std::to_string(random()));
      std::error_code error;
      // True only if the folder was made by this call, so one that already exists is never
      // adopted; the loop then draws a new name, up to 16 times.
      if (std::filesystem::create_directory(candidate, error))
        root_ = candidate.string();
    }
    // Read before it is replaced, so the destructor can put it back.
    previousRoot_ = platform::win::machineRoot();
    platform::win::setMachineRoot(root_);
    // Set ahead of the ADSI calls below, whose paths name this computer.
    SetEnvironmentVariableA(platform::win::kComputerNameVariable, kMachine);
    std::string machinePath = std::string("IIS://") + kMachine;
    // The service node is the container of the instance node, so it has to exist first.
    EXPECT_EQ(createChild(machinePath, "IIsSmtpService", "SmtpSvc"), S_OK);
    EXPECT_EQ(createChild(machinePath + "/SmtpSvc", kSmtpServerClass, kInstance), S_OK);
  }
  ~GatewayMachine() {
    // Clears hooks that a test may have installed, so that they don't carry over into the next
    // test.
    SetGatewayADsGetObject(nullptr);
    SetCdoMessageCreator(nullptr);
    // Null deletes the variable, so another machine alive at this moment would lose its computer
    // name: keep one at a time.
    SetEnvironmentVariableA(platform::win::kComputerNameVariable, nullptr);
    platform::win::setMachineRoot(previousRoot_);
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  // A copy would remove the same root folder and reset the process state a second time.
  GatewayMachine(const GatewayMachine &) = delete;
  GatewayMachine &operator=(const GatewayMachine &) = delete;

  const std::string &root() const { return root_; }
  std::string tempFolder() const { return root_ + "/temp"; }

  // Writes the node's value, creating the node when missing.
  void setNode(const std::string &name, const std::string &value,
               const char *instance = kInstance) {
    // Creating first ensures that the bind below finds a node. A failed ASSERT leaves only this
    // helper: the test is marked failed but goes on after the call.
    ASSERT_EQ(createChild(InstancePath(kMachine, instance), kGatewayNodeClass, name), S_OK);
    ComPtr<IADs> node;
    ASSERT_EQ(bindPath(NodePath(kMachine, instance, name), IID_IADs, node.putVoid()), S_OK);
    ASSERT_EQ(node->Put(Bstr::fromUtf8(kGatewayValueProperty), Variant::fromUtf8(value)), S_OK);
    ASSERT_EQ(node->SetInfo(), S_OK);
  }
  void deleteNode(const std::string &name) {
    ComPtr<IADsContainer> container;
    ASSERT_EQ(bindPath(InstancePath(kMachine, kInstance), IID_IADsContainer, container.putVoid()),
              S_OK);
    ASSERT_EQ(container->Delete(Bstr::fromUtf8(kGatewayNodeClass), Bstr::fromUtf8(name)), S_OK);
  }
  // The node's value, or "<missing>".
  std::string node(const std::string &name, const char *instance = kInstance) {
    ComPtr<IADs> ads;
    if (FAILED(bindPath(NodePath(kMachine, instance, name), IID_IADs, ads.putVoid())))
      return "<missing>";
    Variant value;
    // A node that exists but has no readable string value gives a different marker from a missing
    // node, so a test can tell the two apart.
    if (FAILED(ads->Get(Bstr::fromUtf8(kGatewayValueProperty), &value)) || value.vt != VT_BSTR)
      return "<no value>";
    return narrow(value.bstrVal);
  }
  // Names of the instance's children in creation order.
  std::vector<std::string> children(const char *instance = kInstance) {
    std::vector<std::string> names;
    ComPtr<IADsContainer> container;
    if (FAILED(bindPath(InstancePath(kMachine, instance), IID_IADsContainer, container.putVoid())))
      return names;
    ComPtr<IEnumVARIANT> enumerator;
    if (FAILED(ADsBuildEnumerator(container, enumerator.put())))
      return names;
    // The guard bounds the loop should the enumerator never report its end. An error part way
    // returns the names gathered so far.
    for (int guard = 0; guard < 10000; ++guard) {
      Variant item;
      ULONG fetched = 0;
      if (ADsEnumerateNext(enumerator.get(), 1, &item, &fetched) != S_OK || fetched != 1)
        break;
      ComPtr<IADs> child;
      if (FAILED(item.pdispVal->QueryInterface(IID_IADs, child.putVoid())))
        break;
      Bstr name;
      child->get_Name(name.put());
      names.push_back(name.toUtf8());
    }
    return names;
  }

  // A complete, valid configuration with processing on in both directions; `changes`
  // replace single values. Writes a new stamp last.
  void writeSettings(const std::map<std::string, std::string> &changes = {},
                     const std::string &stamp = "1000") {
    std::map<std::string, std::string> values = {
        {kNodeExtensionsInbound, "zip"},
        {kNodeExtensionsOutbound, "zip"},
        {kNodeMinSizeInbound, "1"},
        {kNodeMinSizeOutbound, "1"},
        {kNodeDefaultModeInbound, "n"},
        {kNodeDefaultModeOutbound, "n"},
        {kNodeMixedModeInbound, "n"},
        {kNodeMixedModeOutbound, "n"},
        {kNodeRulesInbound, ""},
        {kNodeRulesOutbound, ""},
        {kNodeProcessingInbound, "1"},
        {kNodeProcessingOutbound, "1"},
        {kNodeInternalDomains, "example.com,example.org"},
    };
    // Replaces a default or adds a node that the table lacks: {kNodeProcessingInbound, "0"} turns
    // off inbound processing and leaves the other values.
    for (const auto &[name, value] : changes)
      values[name] = value;
    // The map is walked in order of node name, so new nodes are created in that order and not in
    // the order of the table.
    for (const auto &[name, value] : values)
      setNode(name, value);
    // A stamp given through `changes` is overwritten here; pass it as `stamp` instead.
    setNode(kNodeUSN, stamp);
  }

  // The gateway's machine key value (a DWORD).
  static void setGatewayValue(const char *name, DWORD value) {
    platform::win::UniqueKey key;
    // Opens the key if it exists, so several values can be set by repeated calls.
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kGatewayRegistryKey, 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, key.put(), nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(key.get(), name, 0, REG_DWORD, reinterpret_cast<const BYTE *>(&value),
                             sizeof value),
              ERROR_SUCCESS);
  }

private:
  std::string root_;
  std::string previousRoot_;
};

// A sink made the way the class factory makes it, loaded for instance `instance`.
inline ComPtr<CEventSink> makeSink(const char *instance = kInstance) {
  ComPtr<CEventSink> sink = platform::com::makeObject<CEventSink>();
  if (!sink)
    return sink;
  // A null instance skips Load and gives a sink that never received an instance number.
  if (instance) {
    auto bag = platform::com::createPropertyBag();
    Variant value = Variant::fromUtf8(instance);
    std::u16string name = platform::com::utf8ToWide(kInstanceNumberProperty);
    bag->Write(name.c_str(), &value);
    sink->Load(bag.get(), nullptr);
  }
  return sink;
}

inline std::vector<BYTE> bytesOf(const std::string &text) {
  return std::vector<BYTE>(text.begin(), text.end());
}
inline std::string textOf(const std::vector<BYTE> &bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// The defaults describe outbound mail under writeSettings: the sender's example.com is among the
// internal domains, the recipient's partner.net is not. Swap the two for inbound mail.
struct Envelope {
  std::string sender = "alice@example.com";
  std::vector<std::string> recipients = {"bob@partner.net"};
  bool trusted = true;
};

// Runs one message through the sink; returns the content afterwards.
inline std::string runMessage(CEventSink *sink, const std::string &content,
                              const Envelope &envelope = {}) {
  platform::smtp::MailEnvelope mail;
  mail.sender = envelope.sender;
  mail.recipients = envelope.recipients;
  mail.clientAddress = "127.0.0.1";
  mail.trustedOrigin = envelope.trusted;
  auto message = platform::smtp::MailMessage::create(mail, bytesOf(content));
  EXPECT_TRUE(message);
  if (!message)
    return {};
  // The sink works on the message object itself, so the result is read from the same object
  // afterwards. S_OK is expected whatever the sink did with the content, so tests judge by the
  // returned text.
  EXPECT_EQ(sink->OnSyncMessagePreCategorize(message.get(), nullptr, nullptr), S_OK);
  return textOf(message->content());
}

} // namespace gwtest

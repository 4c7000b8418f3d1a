// gateway/sink/MetabaseSettings.cpp - the settings reader: one node at a time, in a fixed order

#include "gateway/sink/MetabaseSettings.h"

#include "gateway/sink/GatewayNodes.h"

#include "common/ExecutionTrace.h"

#include "platform/base/win_error.h"
#include "platform/com/bstr.h"
#include "platform/com/variant.h"
#include "platform/directory/metabase_adsi.h"

#include <atomic>

using platform::com::Bstr;
using platform::com::ComPtr;
using platform::com::Variant;

namespace {

constexpr char kTraceOpenFailed[] = "GetADGatewayObject::ADsGetObject() for %s failed %x";
constexpr char kTraceGetFailed[] = "GetADGatewayObject::Get() for %s failed %x";
constexpr char kTraceUSN[] = "qarvUSN = %s";
constexpr char kTraceValue[] = "ReadADConfigurationData::%s = '%s'";
constexpr char kTraceBadDefault[] = "ReadADConfigurationData::Invalid Default mode %s";
constexpr char kTraceBadMixed[] = "ReadADConfigurationData::Invalid Mixed mode %s";
constexpr char kTraceBadDefaultInbound[] =
    "ReadADConfigurationData::Invalid Default mode inbound %s";
constexpr char kTraceBadMixedInbound[] = "ReadADConfigurationData::Invalid Mixed mode inbound %s";

std::atomic<ADsGetObjectFunction> g_adsGetObject{nullptr}; // null: ADsGetObject

// A node or value that is not there reads as its default and stays so until the tools
// write a new stamp; any other failure makes the next message read again.
bool isAbsent(HRESULT hr) {
  // The same two codes are tested after a failed open and after a failed Get, so either one, from
  // either step, keeps the stamp.
  return hr == HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND) || hr == E_ADS_PROPERTY_NOT_FOUND;
}

// The nodes of one direction, in reading order.
struct DirectionNodes {
  const char *extensions;
  const char *minimumSize;
  const char *defaultMode;
  const char *mixedMode;
  const char *rules;
  const char *processing;
  // Both trace fields are passed to Trace as the format with one string argument, so each must
  // hold a single %s.
  const char *badDefaultTrace;
  const char *badMixedTrace;
  bool outbound;
};

// The initialisers are positional and eight of the nine fields share one type, so two swapped
// nodes would still compile. Keep them in the order of the struct's fields.
constexpr DirectionNodes kOutboundNodes{
    kNodeExtensionsOutbound, kNodeMinSizeOutbound, kNodeDefaultModeOutbound,
    kNodeMixedModeOutbound,  kNodeRulesOutbound,   kNodeProcessingOutbound,
    kTraceBadDefault,        kTraceBadMixed,       true};
constexpr DirectionNodes kInboundNodes{
    kNodeExtensionsInbound,  kNodeMinSizeInbound,   kNodeDefaultModeInbound,
    kNodeMixedModeInbound,   kNodeRulesInbound,     kNodeProcessingInbound,
    kTraceBadDefaultInbound, kTraceBadMixedInbound, false};

// Holds references, not copies: the strings given to the constructor must outlive the reader. All
// reads share one stampReset, so a reset caused by any node reaches the caller.
class NodeReader {
public:
  NodeReader(const std::string &machine, const std::string &instance, std::string &stampReset)
      : machine_(machine), instance_(instance), stampReset_(stampReset) {}

  // The node's value; empty when it cannot be read (traced there).
  std::string read(const char *node, HRESULT *result = nullptr) {
    // A fresh string for each read: GetADGatewayObject leaves it alone on failure, so a failed
    // node gives an empty string and never the previous node's text.
    std::string value;
    HRESULT hr = GetADGatewayObject(machine_, instance_, node, value, stampReset_);
    if (result)
      *result = hr;
    // Runs after a failed read too, which then shows as '' following the failure trace.
    Trace(2, kTraceValue, node, value.c_str());
    return value;
  }

private:
  const std::string &machine_;
  const std::string &instance_;
  std::string &stampReset_;
};

// False when the direction's settings are invalid (the read stops).
bool readDirection(NodeReader &reader, const DirectionNodes &nodes, DirectionConfig &config) {
  // Fields are filled as the nodes are read, so a false return leaves the record partly written. A
  // bad default mode, for example, stops after three nodes, with the mixed mode, rules and
  // processing unread.
  config.excludedExtensions = reader.read(nodes.extensions);
  config.minimumSize = ParseMinimumSize(reader.read(nodes.minimumSize));
  std::string defaultMode = reader.read(nodes.defaultMode);
  config.defaultMode = DecodeModeLetter(defaultMode);
  if (config.defaultMode == kActionInvalid) {
    Trace(1, nodes.badDefaultTrace, defaultMode.c_str());
    return false;
  }
  std::string mixedMode = reader.read(nodes.mixedMode);
  config.mixedMode = DecodeModeLetter(mixedMode);
  if (config.mixedMode == kActionInvalid) {
    Trace(1, nodes.badMixedTrace, mixedMode.c_str());
    return false;
  }
  config.rules.clear();
  if (!ParseSmartRules(reader.read(nodes.rules), nodes.outbound, config))
    return false;
  config.processing = reader.read(nodes.processing);
  return true;
}

} // namespace

void SetGatewayADsGetObject(ADsGetObjectFunction function) { g_adsGetObject.store(function); }

HRESULT GatewayADsGetObject(const std::string &path, REFIID riid, void **object) {
  std::u16string wide = platform::com::utf8ToWide(path);
  // Loaded once, so the null test and the call use the same pointer even if it is replaced in
  // between.
  ADsGetObjectFunction function = g_adsGetObject.load();
  return function ? function(wide.c_str(), riid, object) : ADsGetObject(wide.c_str(), riid, object);
}

// Opens the node, gets the property, converts it to a string if needed and only then assigns
// `value`, so a failure at any step leaves the caller's text as it was. stampReset is never
// cleared here: if one node fails with 0x80070005 and the next reads well, the reset stays.
HRESULT GetADGatewayObject(const std::string &machine, const std::string &instance,
                           const char *node, std::string &value, std::string &stampReset) {
  ComPtr<IADs> ads;
  HRESULT hr = GatewayADsGetObject(NodePath(machine, instance, node), IID_IADs, ads.putVoid());
  if (FAILED(hr)) {
    Trace(1, kTraceOpenFailed, node, static_cast<unsigned>(hr));
    if (!isAbsent(hr))
      stampReset = kInitialUSN;
    return hr;
  }
  Variant data;
  Bstr property = Bstr::fromUtf8(kGatewayValueProperty);
  hr = ads->Get(property, &data);
  // A value stored as another type is converted: a VT_I4 of 10 becomes "10". A failed conversion
  // replaces hr and takes the same path as a failed Get.
  if (SUCCEEDED(hr) && V_VT(&data) != VT_BSTR)
    hr = data.changeType(VT_BSTR);
  if (FAILED(hr)) {
    Trace(1, kTraceGetFailed, node, static_cast<unsigned>(hr));
    if (!isAbsent(hr))
      stampReset = kInitialUSN;
    return hr;
  }
  value = platform::com::wideToUtf8(platform::com::bstrView(V_BSTR(&data)));
  return S_OK;
}

HRESULT ReadUSN(const std::string &machine, const std::string &instance, std::string &stamp) {
  // A reset asked for while reading the stamp itself is dropped; the caller learns of the failure
  // from the HRESULT alone, and `stamp` keeps its old text.
  std::string ignored;
  HRESULT hr = GetADGatewayObject(machine, instance, kNodeUSN, stamp, ignored);
  if (SUCCEEDED(hr))
    Trace(2, kTraceUSN, stamp.c_str());
  return hr;
}

HRESULT ReadADConfigurationData(const std::string &machine, const std::string &instance,
                                int &invalid, DirectionConfig &outbound, DirectionConfig &inbound,
                                std::string &internalDomains, std::string &stampReset) {
  invalid = 0;
  NodeReader reader(machine, instance, stampReset);
  // The || stops at the first bad direction: when outbound is invalid, no inbound node is opened.
  if (!readDirection(reader, kOutboundNodes, outbound) ||
      !readDirection(reader, kInboundNodes, inbound)) {
    // S_OK alone does not mean usable settings, so callers must test `invalid` as well.
    // internalDomains is not touched on this path, and stampReset may already have been set by an
    // earlier node.
    invalid = 1;
    return S_OK;
  }
  HRESULT hr = S_OK;
  // The only read whose HRESULT is kept, so even an absent node is returned as a failure here,
  // with internalDomains set to empty.
  internalDomains = reader.read(kNodeInternalDomains, &hr);
  return hr;
}

// gateway/config/GatewaySettings.cpp - settings nodes: the defaults table, node calls, saves

#include "gateway/config/GatewaySettings.h"

#include "gateway/sink/GatewayNodes.h"
#include "gateway/sink/MetabaseSettings.h"

#include "common/ExecutionTrace.h"

#include "platform/base/time.h"
#include "platform/base/win_error.h"
#include "platform/com/bstr.h"
#include "platform/com/variant.h"
#include "platform/directory/metabase_adsi.h"

#include <charconv>
#include <cstdint>
#include <ctime>

using platform::com::Bstr;
using platform::com::ComPtr;
using platform::com::Variant;

// Reads, writes, creates and deletes the settings of one virtual server, each kept as text in a
// single property of its own metabase node. The machine-and-instance calls build a path with
// NodePath and hand it to the path-based ones, which open the node and read or write it. A save
// runs from SaveGatewaySettings through WriteGatewayProperty for each change to WriteUSN, inside
// one transaction. The table gives the binding code its node names, defaults and order; the
// binding node is not a row, because that code creates and deletes it separately.
const GatewaySettingRow kGatewaySettingRows[kGatewaySettingCount] = {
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
    {kNodeUSN, ""},
    {kNodeProcessingInbound, "0"},
    {kNodeProcessingOutbound, "0"},
    {kNodeInternalDomains, ""},
};

namespace {

constexpr char kTraceCreateFailed[] = "CreateQarvProperty::Create() failed %x";
constexpr char kTraceQueryFailed[] = "CreateProperty::QueryInterface() failed %x";
constexpr char kTracePutFailed[] = "CreateProperty::Put() for %s returned hr = %x";
constexpr char kTraceSetInfoFailed[] = "CreateProperty::SetInfo() failed %x";
constexpr char kTraceDeleteFailed[] = "DeleteObject::Delete() failed %x";

// The HRESULT form of a Win32 code, since that is what the ADSI call in CreateQarvProperty
// returns.
constexpr HRESULT kAlreadyExists = HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);

HRESULT putValue(IADs *node, const std::string &value) {
  // Put changes only the object's property cache; nothing reaches the metabase until SetInfo
  // below.
  HRESULT hr = node->Put(Bstr::fromUtf8(kGatewayValueProperty), Variant::fromUtf8(value));
  if (FAILED(hr))
    return hr;
  return node->SetInfo();
}

} // namespace

HRESULT CreateQarvProperty(IADsContainer *container, const char *name, const std::string &value,
                           bool *created) {
  // Cleared before the first exit, so the caller can rely on it after a failure as well.
  if (created)
    *created = false;
  if (!container)
    return E_POINTER;
  ComPtr<IDispatch> object;
  HRESULT hr =
      container->Create(Bstr::fromUtf8(kGatewayNodeClass), Bstr::fromUtf8(name), object.put());
  // `created` stays false here, which is how a bind's roll-back tells kept nodes from its own.
  if (hr == kAlreadyExists)
    return S_OK; // an existing node keeps its value
  if (FAILED(hr)) {
    Trace(1, kTraceCreateFailed, static_cast<unsigned>(hr));
    return hr;
  }
  ComPtr<IADs> node;
  hr = object.as(node);
  if (FAILED(hr)) {
    Trace(1, kTraceQueryFailed, static_cast<unsigned>(hr));
    return hr;
  }
  hr = node->Put(Bstr::fromUtf8(kGatewayValueProperty), Variant::fromUtf8(value));
  if (FAILED(hr)) {
    Trace(1, kTracePutFailed, name, static_cast<unsigned>(hr));
    return hr;
  }
  hr = node->SetInfo(); // stores the new node
  if (FAILED(hr))
    Trace(1, kTraceSetInfoFailed, static_cast<unsigned>(hr));
  else if (created)
    *created = true;
  return hr;
}

HRESULT DeleteObject(IADsContainer *container, const char *name) {
  if (!container)
    return E_POINTER;
  HRESULT hr = container->Delete(Bstr::fromUtf8(kGatewayNodeClass), Bstr::fromUtf8(name));
  if (FAILED(hr))
    Trace(1, kTraceDeleteFailed, static_cast<unsigned>(hr));
  return hr;
}

HRESULT ReadNodeValue(const std::string &path, std::string &value) {
  // Emptied first, so that no failure leaves the caller with the text of an earlier read.
  value.clear();
  ComPtr<IADs> ads;
  HRESULT hr = GatewayADsGetObject(path, IID_IADs, ads.putVoid());
  if (FAILED(hr))
    return hr;
  Variant data;
  hr = ads->Get(Bstr::fromUtf8(kGatewayValueProperty), &data);
  // A value stored as another type is turned into text, a number 5 into "5"; one that cannot be
  // converted fails the read.
  if (SUCCEEDED(hr) && V_VT(&data) != VT_BSTR)
    hr = data.changeType(VT_BSTR);
  if (FAILED(hr))
    return hr;
  value = platform::com::wideToUtf8(platform::com::bstrView(V_BSTR(&data)));
  return S_OK;
}

HRESULT WriteNodeValue(const std::string &path, const std::string &value) {
  ComPtr<IADs> ads;
  // Opening the node is what makes a missing one fail; nothing on this path creates it.
  HRESULT hr = GatewayADsGetObject(path, IID_IADs, ads.putVoid());
  if (FAILED(hr))
    return hr;
  return putValue(ads, value);
}

HRESULT ReadGatewayProperty(const std::string &machine, const std::string &instance,
                            const char *node, std::string &value) {
  return ReadNodeValue(NodePath(machine, instance, node), value);
}

HRESULT WriteGatewayProperty(const std::string &machine, const std::string &instance,
                             const char *node, const std::string &value) {
  return WriteNodeValue(NodePath(machine, instance, node), value);
}

// Takes the clock unless the last stamp has already reached it. With the clock at 1700000000, a
// previous "1699999990" gives "1700000000", while "1700000000" gives "1700000001". If the clock
// was set back, the stamps go on counting up by one from the last.
std::string NextUSN(std::string_view previous) {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  // The low 32 bits are read as signed: 2147483648 seconds becomes -2147483648. The comparison
  // below then still moves forward from a positive last stamp.
  auto seconds = static_cast<std::int32_t>(
      static_cast<std::uint32_t>(platform::timeTFromFileTime(now) & 0xFFFFFFFF));
  std::int64_t next = seconds;
  std::int64_t last = 0;
  auto [end, error] = std::from_chars(previous.data(), previous.data() + previous.size(), last);
  // The whole text must be a number; an empty stamp or one like "12x" is ignored and the clock
  // used.
  if (error == std::errc() && end == previous.data() + previous.size() && last >= next)
    next = last + 1; // two saves within one second still differ
  return std::to_string(next);
}

HRESULT WriteUSN(const std::string &machine, const std::string &instance) {
  // A failed read leaves this empty, and the stamp then comes from the clock alone.
  std::string previous;
  (void)ReadGatewayProperty(machine, instance, kNodeUSN, previous);
  return WriteGatewayProperty(machine, instance, kNodeUSN, NextUSN(previous));
}

HRESULT SaveGatewaySettings(const std::string &machine, const std::string &instance,
                            const std::vector<std::pair<std::string, std::string>> &changes) {
  // Returns before a transaction or a stamp is made, so an empty save does not look like a change.
  if (changes.empty())
    return S_OK;
  auto transaction = platform::directory::MetabaseTransaction::begin(machine);
  if (!transaction)
    return transaction.code();
  for (const auto &[node, value] : changes)
    if (HRESULT hr = WriteGatewayProperty(machine, instance, node.c_str(), value); FAILED(hr))
      return hr; // rolled back
  // The stamp goes last and only after every value was written; its failure also leaves the
  // transaction uncommitted.
  if (HRESULT hr = WriteUSN(machine, instance); FAILED(hr))
    return hr;
  auto committed = transaction->commit();
  return committed ? S_OK : committed.code();
}

// gateway/config/PlimGateConfig.cpp - listing, binding and unbinding virtual servers

#include "gateway/config/PlimGateConfig.h"

#include "gateway/config/CPlimGateConfigDlg.h"
#include "gateway/config/GatewaySettings.h"
#include "gateway/config/PlimGateConfigIds.h"
#include "gateway/config/SinkBinding.h"

#include "gateway/sink/EventSink.h"
#include "gateway/sink/GatewayNodes.h"
#include "gateway/sink/MetabaseSettings.h"

#include "common/ExecutionTrace.h"

#include "platform/base/win_error.h"
#include "platform/com/activation.h"
#include "platform/com/bstr.h"
#include "platform/com/variant.h"
#include "platform/directory/metabase_adsi.h"
#include "platform/win/registry.h"
#include "platform/win/system_info.h"

#include <cstdlib>

using platform::com::Bstr;
using platform::com::ComPtr;
using platform::com::Variant;

namespace {

// Finds the SMTP virtual servers of this computer and binds the sink to them or unbinds it.
// InitInstance sets up COM and tracing, then either unbinds every bound server or runs the dialog.
// GetSMTPInstances builds the map both ways start from, and its GUIDs are what an unbinding later
// needs. Binding goes event binding, settings nodes, binding node; unbinding takes them away in
// that same order. The binding node is the mark of a bound server, so it is written last and
// deleted last.
constexpr char kTraceMachine[] = "GetSMTPInstances::Machine Name = %s";
constexpr char kTraceContainerFailed[] =
    "GetSMTPInstances::ADsGetObject(IID_IADsContainer) failed %x";
constexpr char kTraceEnumFailed[] = "GetSMTPInstances::get__NewEnum() failed %x";
constexpr char kTraceUnknownFailed[] = "GetSMTPInstance::pUnk->QueryInterface() failed %x";
constexpr char kTraceQueryFailed[] = "GetSMTPInstance::QueryInterface() failed %x";
constexpr char kTraceClassFailed[] = "GetSMTPInstance::GetClass() failed %x";
constexpr char kTraceNameFailed[] = "GetSMTPInstance::GetName() failed %x";
constexpr char kTraceCommentFailed[] = "GetSMTPInstance::Get() for ServerComment failed %x";
constexpr char kTraceCommentMissing[] = "GetSMTPInstance: instance %s has no ServerComment";
constexpr char kTraceChildContainerFailed[] =
    "GetSMTPInstance::pADs->QueryInterface(IID_IADsContainer) failed %x";
constexpr char kTraceNextFailed[] = "GetSMTPInstance::Next() failed %x";
constexpr char kTraceFoundBinding[] = "Populating the map: found qarvBindingGUID for instance %s";
constexpr char kTraceBindingValue[] = "RouteUserName value = %s for instance %s";
constexpr char kTraceUpdatedMap[] = "GetSMTPInstances::Updated the map. Instance number: %d, "
                                    "Registered: %d, BindingGUID: %s";

constexpr char kTraceRegistering[] =
    "SetMetabaseProperties:: Registering event sink for instance %d";
constexpr char kTraceRegisterFailed[] =
    "SetMetabaseProperties::RegisterSink returned hr = %x for instance %d";
constexpr char kTraceCreating[] = "SetMetabaseProperties::Creating Qarv properties for instance %d";
constexpr char kTraceOpenFailed[] =
    "SetMetabaseProperties::ADsGetObject() returned hr = %x for instance %d";
constexpr char kTraceCreateFailed[] =
    "SetMetabaseProperties::CreateQarvProperty(%s) returned hr = %x for instance %d";
constexpr char kTraceCreateRollBack[] = "SetMetabaseProperties::CreateQarvProperty() failed %x";

constexpr char kTraceUnregistering[] =
    "RemoveMetabaseProperties:: Unregistering event sink for instance %d with binding GUID: %s";
// Takes the instance before the result, unlike the registering texts above; the arguments of the
// Trace call must follow that order.
constexpr char kTraceUnregisterFailed[] =
    "RemoveMetabaseProperties::UnegisterSink()  for instance %d failed %x";
constexpr char kTraceDeleting[] =
    "RemoveMetabaseProperties:: Deleting Qarv properties for instance %d with binding GUID: %s";
constexpr char kTraceRemoveOpenFailed[] = "RemoveMetabaseProperties::ADsGetObject() failed %x";
constexpr char kTraceDeleteFailed[] = "RemoveMetabaseProperties::DeleteObject(%s) failed %x";
constexpr char kTraceDeleteBindingFailed[] =
    "RemoveMetabaseProperties::DeleteObject(qarvBindingGUID) failed %x";

constexpr char kTraceUnregisterAll[] = "Unregister PlimGateway on all SMTP Server instances";
constexpr char kTraceRegisterChosen[] = "Register PlimGateway on chosen SMTP Server instances";
// The kMessage texts are traced at level 0, the level shown to the user; the kTrace texts go out
// at level 1.
constexpr char kMessageUnregisterAllFailed[] =
    "Unregistration of PlimGateway for all SMTP instances has failed";
constexpr char kTraceInstancesFailed[] =
    "CPlimGateConfigApp::InitInstance() GetSMTPInstances() returned hr = %x";
constexpr char kMessageUnregisterFailed[] =
    "PlimGateway: Unregister for instance %d of SMTP Server has failed";
constexpr char kMessageRegisterFailed[] =
    "PlimGateway registration for instance %d of SMTP Server has failed";
constexpr char kTraceHr[] = "hr = %x";
constexpr char kTraceAlreadyRegistered[] = "SMTP Server instance %d has already been registered. "
                                           "Skip.";
constexpr char kTraceRegistrationDone[] = "Registration of instance %d has succeeded";
constexpr char kTraceUnregistrationDone[] = "Unregistration of instance %d has succeeded";

// The buffer size goes in and the name's length without its terminator comes out, so the string is
// built from exactly that many characters. If the call fails, the platform helper supplies the
// name.
std::string machineName() {
  char name[256] = {};
  DWORD size = sizeof name;
  if (!GetComputerNameA(name, &size))
    return platform::win::computerName();
  return std::string(name, size);
}

std::string instanceText(LONG instance) { return std::to_string(instance); }

// The check comes before the conversion because strtol alone would accept text such as "12abc" as
// 12. On false, `number` is left as it was.
bool decimalNumber(const std::string &text, LONG &number) {
  if (!IsValidInstanceNumber(text))
    return false;
  number = static_cast<LONG>(std::strtol(text.c_str(), nullptr, 10));
  return true;
}

// The binding node of one virtual server: found and its text.
bool readBindingNode(IADsContainer *server, const std::string &instance, std::string &guid) {
  // A missing node, an unreadable value and a value that is not a string all give false, and the
  // server then counts as unbound. `guid` is filled only on success.
  ComPtr<IDispatch> object;
  if (FAILED(server->GetObject(Bstr::fromUtf8(kGatewayNodeClass), Bstr::fromUtf8(kNodeBindingGUID),
                               object.put())))
    return false;
  Trace(1, kTraceFoundBinding, instance.c_str());
  ComPtr<IADs> node;
  Variant value;
  if (FAILED(object.as(node)) || FAILED(node->Get(Bstr::fromUtf8(kGatewayValueProperty), &value)) ||
      value.vt != VT_BSTR)
    return false;
  guid = platform::com::wideToUtf8(platform::com::bstrView(value.bstrVal));
  Trace(1, kTraceBindingValue, guid.c_str(), instance.c_str());
  return true;
}

// Every failure reads as 0, which InitInstance takes as tracing off: no key, no value, a type
// other than REG_DWORD, or data that does not fit the four bytes.
DWORD readTraceValue() {
  platform::win::UniqueKey key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kGatewayRegistryKey, 0, KEY_ALL_ACCESS, key.put()) !=
      ERROR_SUCCESS)
    return 0;
  DWORD value = 0, type = 0, size = sizeof value;
  if (RegQueryValueExA(key.get(), kTraceValue, nullptr, &type, reinterpret_cast<BYTE *>(&value),
                       &size) != ERROR_SUCCESS ||
      type != REG_DWORD)
    return 0;
  return value;
}

// Cuts the program's path at its last slash or backslash: "C:\Tools\Gate.exe" gives "C:\Tools". A
// path without either, including the empty one after a failed call, gives ".".
std::string programFolder() {
  char path[MAX_PATH + 1] = {};
  DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
  std::string file(path, length);
  size_t cut = file.find_last_of("/\\");
  return cut == std::string::npos ? std::string(".") : file.substr(0, cut);
}

} // namespace

// Adds to the map without clearing it, and puts each server in as soon as it is read. After a
// failure the map may therefore hold some of the servers, so callers must look at the result
// first.
HRESULT GetSMTPInstances(InstanceMap &instances) {
  std::string machine = machineName();
  Trace(1, kTraceMachine, machine.c_str());
  ComPtr<IADsContainer> service;
  HRESULT hr = GatewayADsGetObject(SmtpServicePath(machine), IID_IADsContainer, service.putVoid());
  if (FAILED(hr)) {
    Trace(1, kTraceContainerFailed, static_cast<unsigned>(hr));
    return hr;
  }
  ComPtr<IUnknown> unknown;
  hr = service->get__NewEnum(unknown.put());
  if (FAILED(hr)) {
    Trace(1, kTraceEnumFailed, static_cast<unsigned>(hr));
    return hr;
  }
  ComPtr<IEnumVARIANT> enumerator;
  hr = unknown.as(enumerator);
  if (FAILED(hr)) {
    Trace(1, kTraceUnknownFailed, static_cast<unsigned>(hr));
    return hr;
  }
  for (;;) {
    // Declared inside the loop so that each turn starts with an empty variant and releases the
    // object of the turn before.
    Variant item;
    ULONG fetched = 0;
    hr = enumerator->Next(1, &item, &fetched);
    if (FAILED(hr)) {
      Trace(1, kTraceNextFailed, static_cast<unsigned>(hr));
      return hr;
    }
    // The end of the list is no failure: Next then returns S_FALSE, which passes the FAILED test,
    // and a count of zero.
    if (fetched == 0)
      return S_OK;
    ComPtr<IADs> child;
    // An item that is not an object pointer, or is a null one, is turned into an error here, which
    // ends the listing like any failed query.
    hr = item.vt == VT_DISPATCH && item.pdispVal
             ? item.pdispVal->QueryInterface(IID_IADs, child.putVoid())
             : E_NOINTERFACE;
    if (FAILED(hr)) {
      Trace(1, kTraceQueryFailed, static_cast<unsigned>(hr));
      return hr;
    }
    Bstr className;
    hr = child->get_Class(className.put());
    if (FAILED(hr)) {
      Trace(1, kTraceClassFailed, static_cast<unsigned>(hr));
      return hr;
    }
    // The service's container also has children of other classes, and those are passed over.
    if (className.toUtf8() != kSmtpServerClass)
      continue;
    Bstr name;
    hr = child->get_Name(name.put());
    if (FAILED(hr)) {
      Trace(1, kTraceNameFailed, static_cast<unsigned>(hr));
      return hr;
    }
    std::string instance = name.toUtf8();
    LONG number = 0;
    if (!decimalNumber(instance, number))
      continue; // not a virtual server's number
    InstanceGUIDAssociation entry;
    Variant comment;
    hr = child->Get(Bstr::fromUtf8(kServerCommentProperty), &comment);
    // This one error is tolerated, leaving the description empty; any other failure to read it
    // ends the whole listing.
    if (hr == E_ADS_PROPERTY_NOT_FOUND) {
      Trace(1, kTraceCommentMissing, instance.c_str()); // a server without a description
    } else if (FAILED(hr)) {
      Trace(1, kTraceCommentFailed, static_cast<unsigned>(hr));
      return hr;
    } else if (comment.vt == VT_BSTR) {
      entry.serverComment = platform::com::wideToUtf8(platform::com::bstrView(comment.bstrVal));
    }
    ComPtr<IADsContainer> server;
    hr = child.as(server);
    if (FAILED(hr)) {
      Trace(1, kTraceChildContainerFailed, static_cast<unsigned>(hr));
      return hr;
    }
    // The readable binding node alone decides whether a server is bound; the event system is not
    // asked.
    entry.registered = readBindingNode(server, instance, entry.bindingGuid) ? 1 : 0;
    if (!entry.registered)
      entry.bindingGuid.clear();
    Trace(1, kTraceUpdatedMap, static_cast<int>(number), entry.registered,
          entry.bindingGuid.c_str());
    // The map is keyed by number, so later walks visit the servers in numeric order, 2 before 10,
    // whatever order the enumeration had.
    instances[number] = std::move(entry);
  }
}

namespace {

// Deleting a node that is absent gives this code, which removeBinding does not treat as a failure.
constexpr HRESULT kNodeMissing = HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);

// Removes the event binding, then the given settings nodes in order and, when asked,
// the binding node. A node that is not there counts as removed, so that an unbinding
// stopped half-way finishes at the next attempt.
HRESULT removeBinding(LONG instance, const std::string &bindingGuid,
                      const std::vector<const char *> &settingsNodes, bool bindingNode) {
  Trace(1, kTraceUnregistering, static_cast<int>(instance), bindingGuid.c_str());
  // Comes first, so that a failure here leaves all nodes in place: the server still shows as bound
  // and its GUID can still be read.
  HRESULT hr = UnregisterSink(instance, bindingGuid);
  if (FAILED(hr)) {
    Trace(1, kTraceUnregisterFailed, static_cast<int>(instance), static_cast<unsigned>(hr));
    return hr;
  }
  Trace(1, kTraceDeleting, static_cast<int>(instance), bindingGuid.c_str());
  ComPtr<IADsContainer> container;
  hr = GatewayADsGetObject(InstancePath(machineName(), instanceText(instance)), IID_IADsContainer,
                           container.putVoid());
  if (FAILED(hr)) {
    Trace(1, kTraceRemoveOpenFailed, static_cast<unsigned>(hr));
    return hr;
  }
  // An empty list is valid and deletes no settings; unbinding from the dialog works that way.
  for (const char *node : settingsNodes) {
    hr = DeleteObject(container, node);
    if (FAILED(hr) && hr != kNodeMissing) {
      Trace(1, kTraceDeleteFailed, node, static_cast<unsigned>(hr));
      return hr; // the binding node stays: the server still shows as bound
    }
  }
  // The roll-back of a bind stops here, because it runs only when the binding node was not
  // successfully written.
  if (!bindingNode)
    return S_OK;
  hr = DeleteObject(container, kNodeBindingGUID);
  if (hr == kNodeMissing)
    return S_OK;
  if (FAILED(hr))
    Trace(1, kTraceDeleteBindingFailed, static_cast<unsigned>(hr));
  return hr;
}

} // namespace

// The event binding has to come first because its GUID is what the binding node stores. The
// settings follow and the binding node ends the work, so a server does not show as bound before
// its settings exist.
HRESULT SetMetabaseProperties(LONG instance) {
  Trace(1, kTraceRegistering, static_cast<int>(instance));
  std::string guid;
  HRESULT hr = RegisterSink(instance, guid);
  if (FAILED(hr)) {
    Trace(1, kTraceRegisterFailed, static_cast<unsigned>(hr), static_cast<int>(instance));
    return hr;
  }
  Trace(1, kTraceCreating, static_cast<int>(instance));
  ComPtr<IADsContainer> container;
  hr = GatewayADsGetObject(InstancePath(machineName(), instanceText(instance)), IID_IADsContainer,
                           container.putVoid());
  // No node has been made yet, so the event binding is all there is to undo.
  if (FAILED(hr)) {
    Trace(1, kTraceOpenFailed, static_cast<unsigned>(hr), static_cast<int>(instance));
    (void)UnregisterSink(instance, guid);
    return hr;
  }
  // Nodes kept from an earlier binding are not this bind's: a roll-back leaves them.
  std::vector<const char *> createdHere;
  // Stops at the first failure. If the third row fails and the first was already there,
  // `createdHere` holds just the second, and that is the one node the roll-back deletes.
  for (const GatewaySettingRow &row : kGatewaySettingRows) {
    bool created = false;
    hr = CreateQarvProperty(container, row.node, row.defaultValue, &created);
    if (created)
      createdHere.push_back(row.node);
    if (FAILED(hr)) {
      Trace(1, kTraceCreateFailed, row.node, static_cast<unsigned>(hr), static_cast<int>(instance));
      break;
    }
  }
  // Reached with success only when every settings node exists, whether made now or kept from
  // before.
  if (SUCCEEDED(hr))
    hr = CreateQarvProperty(container, kNodeBindingGUID, guid);
  if (SUCCEEDED(hr))
    return S_OK;
  // The result of the roll-back is dropped on purpose: `hr` still holds the failure that stopped
  // the bind, and that is what the caller gets.
  Trace(1, kTraceCreateRollBack, static_cast<unsigned>(hr));
  // Lets go of this container first, since removeBinding opens the server again for itself.
  container.reset();
  (void)removeBinding(instance, guid, createdHere, false);
  return hr;
}

HRESULT RemoveMetabaseProperties(LONG instance, const std::string &bindingGuid,
                                 bool deleteSettings) {
  // Stays empty when the settings are to be kept; the event binding and the binding node are
  // removed either way.
  std::vector<const char *> settingsNodes;
  if (deleteSettings)
    for (const GatewaySettingRow &row : kGatewaySettingRows)
      settingsNodes.push_back(row.node);
  return removeBinding(instance, bindingGuid, settingsNodes, true);
}

HRESULT UnregisterAllInstances() {
  InstanceMap instances;
  HRESULT hr = GetSMTPInstances(instances);
  if (FAILED(hr)) {
    Trace(0, "%s", kMessageUnregisterAllFailed);
    Trace(1, kTraceInstancesFailed, static_cast<unsigned>(hr));
    return hr;
  }
  // Keeps the first failure while `hr` is overwritten for each server. If servers 1, 2 and 3 are
  // bound and only 2 fails, 1 and 3 are still unbound and the result is the error of 2.
  HRESULT first = S_OK;
  for (const auto &[number, entry] : instances) {
    if (entry.registered != 1)
      continue;
    hr = RemoveMetabaseProperties(number, entry.bindingGuid, true);
    if (FAILED(hr)) {
      Trace(0, kMessageUnregisterFailed, static_cast<int>(number));
      Trace(1, kTraceHr, static_cast<unsigned>(hr));
      if (SUCCEEDED(first))
        first = hr;
    }
  }
  return first;
}

// Compares each choice with the map as it was read and does not update the map on the way, so a
// server should be in the list once. With 1 bound and ticked, 2 unbound and ticked and 3 bound and
// cleared, it skips 1, binds 2, unbinds 3 and returns 2.
int ApplyRegistrationChoices(const InstanceMap &instances,
                             const std::vector<InstanceChoice> &choices,
                             const std::function<void(bool afterBinding)> &notice) {
  int notices = 0;
  for (const InstanceChoice &choice : choices) {
    // A server that is not in the map counts as unbound: ticking it tries a bind, clearing it does
    // nothing.
    auto found = instances.find(choice.instance);
    bool registered = found != instances.end() && found->second.registered == 1;
    if (choice.check == BST_CHECKED) {
      if (registered) {
        Trace(1, kTraceAlreadyRegistered, static_cast<int>(choice.instance));
        continue;
      }
      HRESULT hr = SetMetabaseProperties(choice.instance);
      // A failure is reported and the walk goes on with the next choice; it is neither counted nor
      // announced through `notice`.
      if (FAILED(hr)) {
        Trace(0, kMessageRegisterFailed, static_cast<int>(choice.instance));
        Trace(1, kTraceHr, static_cast<unsigned>(hr));
        continue;
      }
      Trace(1, kTraceRegistrationDone, static_cast<int>(choice.instance));
      ++notices;
      // The callback may be empty, as it is by default; the server is counted all the same.
      if (notice)
        notice(true);
      continue;
    }
    // Passes over a cleared server that was not bound, and any third state such as
    // BST_INDETERMINATE (2).
    if (choice.check != BST_UNCHECKED || !registered)
      continue;
    // Cleared in the dialog: the settings stay for a later binding.
    HRESULT hr = RemoveMetabaseProperties(choice.instance, found->second.bindingGuid, false);
    if (FAILED(hr)) {
      Trace(0, kMessageUnregisterFailed, static_cast<int>(choice.instance));
      Trace(1, kTraceHr, static_cast<unsigned>(hr));
      continue;
    }
    Trace(1, kTraceUnregistrationDone, static_cast<int>(choice.instance));
    ++notices;
    if (notice)
      notice(false);
  }
  return notices;
}

// Tracing is set up before either way of running starts, so that the first steps of both are
// recorded.
int CPlimGateConfigApp::InitInstance(const std::vector<std::string> &arguments) {
  HRESULT com = CoInitialize(nullptr);
  SetTraceBuild(TraceBuild::Older);
  DWORD value = readTraceValue();
  // Value 1 gives flushed tracing at level 3 and value 2 the same at level 9; any other value
  // turns it off with level 0.
  const char *mode = value == 1 || value == 2 ? "flushed" : "none";
  int level = value == 1 ? 3 : value == 2 ? 9 : 0;
  // Placed beside the program, so the file does not depend on the working directory the program
  // was started from.
  std::string traceFile = programFolder() + "/" + kGateConfigTraceFile;
  SetTraceMode(mode, level, traceFile.c_str());

  int exitCode = 0;
  // Both emptiness tests must stand before the look at the first character. Only that character
  // counts, so "*" and "*all" both start the unbinding run.
  if (!arguments.empty() && !arguments[0].empty() && arguments[0][0] == '*') {
    Trace(1, kTraceUnregisterAll);
    exitCode = FAILED(UnregisterAllInstances()) ? 1 : 0;
  } else {
    Trace(1, kTraceRegisterChosen);
    // Lives inside this block so that it is destroyed before CoUninitialize below.
    CPlimGateConfigDlg dialog(true);
    INT_PTR result = dialog.DoModal();
    // The dialog is closed by now, so the application object must not go on pointing at it.
    m_pMainWnd = nullptr;
    // Only these two results count as failure; closing the dialog with OK or Cancel exits with 0.
    exitCode = result == -1 || result == kGateConfigInitFailedResult ? 1 : 0;
  }
  // S_FALSE, given when COM was already initialised on this thread, is a success too and needs its
  // matching call; a failed CoInitialize must not get one.
  if (SUCCEEDED(com))
    CoUninitialize();
  return exitCode;
}

// platform/directory/tools/adsutil.cpp - reads and writes the IIS metabase of a machine
//
//   adsutil [--root DIR] create PATH CLASS       the node PATH, of class CLASS
//   adsutil [--root DIR] set PATH/PROPERTY VALUE  a text property of the node PATH
//   adsutil [--root DIR] get PATH/PROPERTY        a property's value
// As IIS's administration script, PATH is below this machine's metabase ("W3SVC/1/Root"
// is IIS://localhost/W3SVC/1/Root); the machine is DIR, else the current machine root
// (MACHINE_ROOT). `create` leaves a node that is there with that class as it is, so that
// a set-up can run twice; `set` needs the node.
// Failures: one line on stderr naming what failed, with the ADSI call's HRESULT; exit
//   status 2 for a wrong command line, 1 for anything else (a missing node or property,
//   a node of another class, refused rights).
// Security: the changes are made with the caller's rights (the metabase's file is
//   root's in a deployment); paths reach the store only through ADSI's parameterised
//   lookups.

#include "platform/base/win_error.h"
#include "platform/com/bstr.h"
#include "platform/com/unknown.h"
#include "platform/com/variant.h"
#include "platform/directory/metabase_adsi.h"
#include "platform/win/root_option.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

using platform::com::Bstr;
using platform::com::ComPtr;

constexpr const char *kUsage = "usage: adsutil [--root DIR] create PATH CLASS |\n"
                               "         set PATH/PROPERTY VALUE | get PATH/PROPERTY\n";

int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

int fail(const std::string &object, const std::string &what, HRESULT hr) {
  std::fprintf(stderr, "adsutil: %s: %s: 0x%08X\n", object.c_str(), what.c_str(),
               static_cast<unsigned>(hr));
  return 1;
}

std::string adsPath(const std::string &path) {
  std::string trimmed = path;
  while (!trimmed.empty() && (trimmed.front() == '/' || trimmed.front() == '\\'))
    trimmed.erase(trimmed.begin());
  return trimmed.empty() ? std::string("IIS://localhost") : "IIS://localhost/" + trimmed;
}

template <typename Interface> HRESULT bind(const std::string &path, ComPtr<Interface> &out) {
  const std::u16string wide = platform::com::utf8ToWide(adsPath(path));
  return ADsGetObject(reinterpret_cast<LPCWSTR>(wide.c_str()), Interface::interfaceId(),
                      out.putVoid());
}

// PATH/PROPERTY split at its last separator.
bool splitProperty(const std::string &word, std::string *node, std::string *property) {
  size_t at = word.find_last_of("/\\");
  if (at == std::string::npos || at == 0 || at + 1 == word.size())
    return false;
  *node = word.substr(0, at);
  *property = word.substr(at + 1);
  return true;
}

int create(const std::string &path, const std::string &className) {
  ComPtr<IADs> existing;
  if (SUCCEEDED(bind(path, existing))) {
    Bstr heldClass;
    HRESULT hr = existing->get_Class(heldClass.put());
    if (FAILED(hr))
      return fail(path, "class", hr);
    if (heldClass.toUtf8() != className)
      return fail(path, "a node of class " + heldClass.toUtf8() + " is there",
                  HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS));
    return 0;
  }
  std::string parent, child;
  if (!splitProperty(path, &parent, &child)) {
    parent.clear();
    child = path;
  }
  ComPtr<IADsContainer> container;
  HRESULT hr = bind(parent, container);
  if (FAILED(hr))
    return fail(parent.empty() ? "the machine" : parent, "cannot be opened", hr);
  ComPtr<IDispatch> made;
  hr = container->Create(Bstr::fromUtf8(className).get(), Bstr::fromUtf8(child).get(), made.put());
  if (FAILED(hr))
    return fail(path, "Create", hr);
  ComPtr<IADs> node;
  hr = made.as(node);
  if (SUCCEEDED(hr))
    hr = node->SetInfo();
  return FAILED(hr) ? fail(path, "SetInfo", hr) : 0;
}

// The node of PATH/PROPERTY and the property's name; 0, or the exit status of a failure.
int bindProperty(const std::string &word, ComPtr<IADs> &node, std::string *property) {
  std::string path;
  if (!splitProperty(word, &path, property))
    return usage();
  HRESULT hr = bind(path, node);
  return FAILED(hr) ? fail(path, "cannot be opened", hr) : 0;
}

int set(const std::string &word, const std::string &value) {
  ComPtr<IADs> node;
  std::string property;
  if (int failed = bindProperty(word, node, &property))
    return failed;
  platform::com::Variant text;
  text.vt = VT_BSTR;
  text.bstrVal = Bstr::fromUtf8(value).detach();
  HRESULT hr = node->Put(Bstr::fromUtf8(property).get(), text);
  if (SUCCEEDED(hr))
    hr = node->SetInfo();
  return FAILED(hr) ? fail(word, "cannot be written", hr) : 0;
}

int get(const std::string &word) {
  ComPtr<IADs> node;
  std::string property;
  if (int failed = bindProperty(word, node, &property))
    return failed;
  platform::com::Variant value;
  HRESULT hr = node->Get(Bstr::fromUtf8(property).get(), &value);
  if (FAILED(hr))
    return fail(word, "cannot be read", hr);
  switch (value.vt) {
  case VT_BSTR:
    std::printf("%s\n", platform::com::wideToUtf8(platform::com::bstrView(value.bstrVal)).c_str());
    return 0;
  case VT_I4: std::printf("%ld\n", static_cast<long>(value.lVal)); return 0;
  case VT_BOOL: std::printf("%s\n", value.boolVal ? "true" : "false"); return 0;
  default: return fail(word, "a value of another kind", E_ADS_CANT_CONVERT_DATATYPE);
  }
}

} // namespace

int main(int argc, char **argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  platform::win::takeRootOption(args);
  if (args.size() == 3 && args[0] == "create")
    return create(args[1], args[2]);
  if (args.size() == 3 && args[0] == "set")
    return set(args[1], args[2]);
  if (args.size() == 2 && args[0] == "get")
    return get(args[1]);
  return usage();
}

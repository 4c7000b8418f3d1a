// platform/hosts/automation_host/main.cpp - the automation host: create an object, call it
//
// Stands in for the outside scripts the product serves. It creates one object by
// ProgID or CLSID (in process, in a local server, or on a named machine) and runs the
// operations that follow, each after a "--", through the object's IDispatch:
//
//   automation_host [--inproc | --local | --machine NAME] <ProgID | {CLSID}>
//                   [-- call NAME ARG...] [-- get NAME ARG...] [-- put NAME VALUE]
//                   [-- save MAPI-OBJECT]
//   automation_host --create-rpc-key ACCOUNT...   (a deployment key for this machine
//                                                  root, for callers as those accounts)
//
// Arguments: str:TEXT, int:N, bool:true|false, file:PATH (the file's bytes as a byte
// array), out (an [out] argument, printed after the call), empty, save:PATH (write
// the result's bytes or text to PATH), a MAPI object (mapi-session:, mapi-message:,
// mapi-attachment:, see mapi_objects.h) as a VT_UNKNOWN; a word without a prefix is
// text. "save" keeps the changes of a MAPI object of an earlier operation, as a
// script calls SaveChanges.
// Each operation prints "NAME: hr=0x........ result=VALUE" and "NAME: out[i]=VALUE".
// Exit status: 0 when every call succeeded, 1 when one failed, 2 for a usage error,
// 3 when the object could not be created.
// Security: files named on the command line are read and written with the rights of
// whoever runs the host; nothing is passed to a shell.

#include "platform/hosts/automation_host/mapi_objects.h"

#include "platform/com/activation.h"
#include "platform/com/dispatch.h"
#include "platform/com/rpc.h"
#include "platform/com/safearray.h"
#include "platform/win/machine_root.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using platform::com::Variant;

constexpr int kExitOk = 0;
constexpr int kExitCallFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNotCreated = 3;

const char kUsage[] =
    "usage: automation_host [--inproc | --local | --machine NAME] <ProgID|{CLSID}>\n"
    "                       [-- call|get NAME ARG...] [-- put NAME VALUE]\n"
    "                       [-- save mapi-message:...|mapi-attachment:...] ...\n"
    "       automation_host --create-rpc-key ACCOUNT...\n"
    "ARG: str:TEXT int:N bool:true|false file:PATH out empty save:PATH (or TEXT)\n"
    "     mapi-session:PROFILE mapi-message:PROFILE:FOLDER:SUBJECT\n"
    "     mapi-attachment:PROFILE:N:FOLDER:SUBJECT\n";

// Not a dispatch kind: SaveChanges of a MAPI object.
constexpr WORD kSaveOperation = 0;

struct Operation {
  WORD kind = DISPATCH_METHOD;
  std::string name;
  std::vector<std::string> arguments;
};

std::string describe(const VARIANT &value) {
  const VARIANT *v = &value;
  if (v->vt == (VT_BYREF | VT_VARIANT))
    v = v->pvarVal;
  switch (v->vt) {
  case VT_EMPTY: return "empty";
  case VT_NULL: return "null";
  case VT_DISPATCH:
  case VT_UNKNOWN: return v->punkVal ? "object" : "nothing";
  case VT_ARRAY | VT_UI1:
    return "bytes(" + std::to_string(platform::com::safeArrayElementCount(v->parray)) + ")";
  default: break;
  }
  if (v->vt & VT_ARRAY)
    return "array(" + std::to_string(platform::com::safeArrayElementCount(v->parray)) + ")";
  auto text = platform::com::textOfVariant(*v);
  return text ? *text : "<vt " + std::to_string(v->vt) + ">";
}

bool readFile(const std::string &path, std::vector<BYTE> *bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return false;
  bytes->assign(std::istreambuf_iterator<char>(in), {});
  return true;
}

bool saveResult(const std::string &path, const VARIANT &value) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out)
    return false;
  auto bytes = platform::com::bytesOfVariant(value);
  if (bytes) {
    out.write(reinterpret_cast<const char *>(bytes->data()),
              static_cast<std::streamsize>(bytes->size()));
    return static_cast<bool>(out);
  }
  auto text = platform::com::textOfVariant(value);
  if (!text)
    return false;
  out << *text;
  return static_cast<bool>(out);
}

// Runs one operation; false when it failed.
bool run(IDispatch *object, automation_host::MapiObjects &mapi, const Operation &operation) {
  if (operation.kind == kSaveOperation) {
    HRESULT hr = mapi.save(operation.name);
    std::printf("save: hr=0x%08X\n", static_cast<unsigned>(hr));
    return SUCCEEDED(hr);
  }
  auto dispid = platform::com::dispidOfName(object, platform::com::utf8ToWide(operation.name));
  if (!dispid) {
    std::printf("%s: hr=0x%08X unknown name\n", operation.name.c_str(),
                static_cast<unsigned>(dispid.code()));
    return false;
  }
  std::vector<Variant> values;
  values.reserve(operation.arguments.size()); // referents must not move
  std::vector<VARIANT> arguments;
  std::vector<size_t> outs;
  std::string savePath;
  for (const auto &text : operation.arguments) {
    if (text.rfind("save:", 0) == 0) {
      savePath = text.substr(5);
      continue;
    }
    Variant value;
    if (text.rfind("str:", 0) == 0) {
      value = Variant::fromUtf8(text.substr(4));
    } else if (text.rfind("int:", 0) == 0) {
      char *end = nullptr;
      long number = std::strtol(text.c_str() + 4, &end, 10);
      if (*end != 0 || text.size() == 4) {
        std::fprintf(stderr, "automation_host: not a number: %s\n", text.c_str());
        return false;
      }
      value = Variant(static_cast<LONG>(number));
    } else if (text == "bool:true" || text == "bool:false") {
      value = Variant(text == "bool:true");
    } else if (text.rfind("file:", 0) == 0) {
      std::vector<BYTE> bytes;
      if (!readFile(text.substr(5), &bytes)) {
        std::fprintf(stderr, "automation_host: cannot read %s\n", text.c_str() + 5);
        return false;
      }
      value = Variant::fromBytes(bytes);
    } else if (automation_host::MapiObjects::isObjectWord(text)) {
      auto opened = mapi.object(text);
      if (!opened) {
        std::fprintf(stderr, "%s\n", opened.detail().c_str());
        return false;
      }
      value = Variant(opened->get());
    } else if (text == "out" || text == "empty") {
      // an empty value; "out" passes it by reference below
    } else {
      value = Variant::fromUtf8(text);
    }
    values.push_back(std::move(value));
    VARIANT argument;
    VariantInit(&argument);
    if (text == "out") {
      argument.vt = VT_BYREF | VT_VARIANT;
      argument.pvarVal = &values.back();
      outs.push_back(arguments.size());
    } else {
      argument = values.back(); // borrowed
    }
    arguments.push_back(argument);
  }
  Variant result;
  EXCEPINFO exception{};
  HRESULT hr = platform::com::invokeDispatch(
      object, *dispid, operation.kind, arguments,
      operation.kind == DISPATCH_PROPERTYPUT ? nullptr : static_cast<VARIANT *>(&result),
      &exception);
  std::printf("%s: hr=0x%08X result=%s\n", operation.name.c_str(), static_cast<unsigned>(hr),
              describe(result).c_str());
  if (hr == DISP_E_EXCEPTION && exception.bstrDescription)
    std::printf(
        "%s: exception=%s\n", operation.name.c_str(),
        platform::com::wideToUtf8(platform::com::bstrView(exception.bstrDescription)).c_str());
  platform::com::clearExcepInfo(&exception);
  for (size_t i = 0; i < outs.size(); ++i)
    std::printf("%s: out[%zu]=%s\n", operation.name.c_str(), outs[i] + 1,
                describe(arguments[outs[i]]).c_str());
  if (SUCCEEDED(hr) && !savePath.empty() && !saveResult(savePath, result)) {
    std::fprintf(stderr, "automation_host: cannot save the result to %s\n", savePath.c_str());
    return false;
  }
  return SUCCEEDED(hr);
}

} // namespace

int main(int argc, char **argv) {
  DWORD context = CLSCTX_ALL;
  std::string machine;
  std::string target;
  std::vector<Operation> operations;
  int i = 1;
  for (; i < argc && target.empty(); ++i) {
    std::string arg = argv[i];
    if (arg == "--inproc") {
      context = CLSCTX_INPROC_SERVER;
    } else if (arg == "--local") {
      context = CLSCTX_LOCAL_SERVER;
    } else if (arg == "--machine" && i + 1 < argc) {
      machine = argv[++i];
      context = CLSCTX_REMOTE_SERVER;
    } else if (arg == "--create-rpc-key") {
      std::vector<std::string> accounts(argv + i + 1, argv + argc);
      HRESULT hr = platform::com::createDeploymentKey(platform::win::machineRoot(), accounts);
      std::printf("create-rpc-key: hr=0x%08X\n", static_cast<unsigned>(hr));
      return SUCCEEDED(hr) ? kExitOk : kExitCallFailed;
    } else if (!arg.empty() && arg[0] != '-') {
      target = arg;
    } else {
      std::fputs(kUsage, stderr);
      return kExitUsage;
    }
  }
  for (; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") != 0 || i + 2 >= argc) {
      std::fputs(kUsage, stderr);
      return kExitUsage;
    }
    Operation operation;
    std::string verb = argv[++i];
    if (verb == "get")
      operation.kind = DISPATCH_PROPERTYGET;
    else if (verb == "put")
      operation.kind = DISPATCH_PROPERTYPUT;
    else if (verb == "save")
      operation.kind = kSaveOperation;
    else if (verb != "call") {
      std::fputs(kUsage, stderr);
      return kExitUsage;
    }
    operation.name = argv[++i];
    while (i + 1 < argc && std::strcmp(argv[i + 1], "--") != 0)
      operation.arguments.push_back(argv[++i]);
    operations.push_back(std::move(operation));
  }
  if (target.empty()) {
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }

  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)))
    return kExitNotCreated;
  int status = kExitOk;
  {
    automation_host::MapiObjects mapi; // outlives the object, which may hold its objects
    auto clsid = platform::com::classIdOf(target);
    if (!clsid) {
      std::printf("create %s: hr=0x%08X\n", target.c_str(), static_cast<unsigned>(clsid.code()));
      CoUninitialize();
      return kExitNotCreated;
    }
    std::u16string machineName = platform::com::utf8ToWide(machine);
    COSERVERINFO server{0, machineName.data(), nullptr, 0};
    MULTI_QI asked{&IID_IDispatch, nullptr, S_OK};
    HRESULT hr = CoCreateInstanceEx(*clsid, nullptr, context, machine.empty() ? nullptr : &server,
                                    1, &asked);
    if (SUCCEEDED(hr))
      hr = asked.hr;
    std::printf("create %s: hr=0x%08X\n", target.c_str(), static_cast<unsigned>(hr));
    if (FAILED(hr)) {
      CoUninitialize();
      return kExitNotCreated;
    }
    platform::com::ComPtr<IDispatch> object;
    object.attach(static_cast<IDispatch *>(asked.pItf));
    for (const auto &operation : operations)
      if (!run(object.get(), mapi, operation))
        status = kExitCallFailed;
  }
  CoUninitialize();
  return status;
}

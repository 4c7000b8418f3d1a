// webmail/service/bench/Msg_bench.cpp - listing a message's attachments, in process and by RPC
//
//   msg_bench [ROUNDS]
// Lays out a scratch machine with a public-folder message of 10 attachments, then lists
// them (the count and the ten names, as a page does) through CMsg in this process and
// through the RPC from a server process this program starts of itself, and makes bare
// RPC calls (Ping) to the same server as the baseline. Prints each figure in listings
// (or calls) per second, the baseline and the ratio.
//   msg_bench serve READY QUIT
// The server side: logs on as the service would, offers PnOWAService.Msg, writes READY
// and serves until QUIT appears (at most 120 s).

#include "webmail/service/Msg.h"
#include "webmail/service/PnOWAServiceModule.h"

#include "common/StoreLookup.h"

#include "platform/com/activation.h"
#include "platform/com/bstr.h"
#include "platform/com/module.h"
#include "platform/mapi/exchange_util.h"
#include "platform/mapi/mapi_session.h"
#include "platform/mapi/mapi_tags.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/store_builder.h"
#include "platform/win/file.h"
#include "platform/win/handle.h"
#include "platform/win/machine_root.h"
#include "platform/win/process.h"
#include "platform/win/sync.h"
#include "platform/win/temp.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

using platform::com::ComPtr;
using Clock = std::chrono::steady_clock;

constexpr int kAttachments = 10;
const char kProfile[] = "svc";

const platform::com::ObjectMapEntry kObjectMap[] = {
    {&CLSID_Msg, &platform::com::createWithoutAggregation<CMsg>, 0},
};

bool exists(const std::string& path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool waitFor(const std::string& path, std::chrono::seconds limit) {
  auto deadline = Clock::now() + limit;
  while (!exists(path)) {
    if (Clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The service's session and stores, as the start-up leaves them.
bool logOn() {
  ComPtr<IMAPISession> session;
  ComPtr<IMsgStore> own, publicStore;
  if (FAILED(MAPILogonEx(0, const_cast<LPSTR>(kProfile), nullptr,
                         MAPI_EXTENDED | MAPI_NEW_SESSION | MAPI_NO_MAIL, session.put())) ||
      FAILED(HrOpenExchangePrivateStore(session.get(), own.put())) ||
      FAILED(SecureOpenPublicStore(session.get(), publicStore.put())))
    return false;
  Module().SetSession(session, own, publicStore);
  return true;
}

// The hex tag of the first message in the public folder "Shared".
std::string sharedMessageTag() {
  ComPtr<IMsgStore> store = Module().PublicStore();
  ComPtr<IMAPIFolder> root, folder;
  ULONG size = 0, type = 0;
  LPENTRYID id = nullptr;
  if (FAILED(HrOpenExchangePublicFolders(store.get(), root.put())) ||
      FAILED(HrMAPIFindFolder(root.get(), "Shared", &size, &id)))
    return {};
  HRESULT hr = store->OpenEntry(size, id, nullptr, 0, &type,
                                reinterpret_cast<LPUNKNOWN*>(folder.put()));
  MAPIFreeBuffer(id);
  ComPtr<IMAPITable> contents;
  if (FAILED(hr) || FAILED(folder->GetContentsTable(0, contents.put())))
    return {};
  SizedSPropTagArray(1, columns) = {1, {PR_ENTRYID}};
  LPSRowSet rows = nullptr;
  if (FAILED(HrQueryAllRows(contents.get(), reinterpret_cast<LPSPropTagArray>(&columns), nullptr,
                            nullptr, 0, &rows)) ||
      rows->cRows == 0)
    return {};
  static const char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  const SBinary& bin = rows->aRow[0].lpProps[0].Value.bin;
  for (ULONG i = 0; i < bin.cb; ++i) {
    hex += kDigits[bin.lpb[i] >> 4];
    hex += kDigits[bin.lpb[i] & 0xF];
  }
  FreeProws(rows);
  return hex;
}

bool layOut() {
  auto opened = platform::mapi::StoreBuilder::open();
  if (!opened)
    return false;
  platform::mapi::StoreBuilder builder = std::move(opened.value());
  platform::mapi::UserLayout user;
  user.alias = kProfile;
  user.displayName = "Service";
  user.admin = true;
  if (FAILED(builder.addServer("SRV1")) || FAILED(builder.addUser(user)) ||
      FAILED(builder.addProfile(kProfile, kProfile)) || FAILED(builder.addPublicStore()))
    return false;
  auto shared = builder.folder("public", "IPM_SUBTREE/Shared");
  if (!shared)
    return false;
  platform::mapi::MessageLayout message;
  message.subject = "ten attachments";
  for (int i = 0; i < kAttachments; ++i) {
    platform::mapi::AttachmentLayout attachment;
    attachment.fileName = "file" + std::to_string(i) + ".doc";
    attachment.generatedSize = 20000;
    message.attachments.push_back(attachment);
  }
  return builder.addMessage(shared.value(), message).ok();
}

// One listing as a page makes it: the count and every name.
bool listAttachments(IMsg* msg) {
  LONG count = 0;
  if (FAILED(msg->get_GetAttachmentCount(0, &count)) || count != kAttachments)
    return false;
  for (LONG index = 1; index <= count; ++index) {
    BSTR name = nullptr;
    if (FAILED(msg->get_GetAttachmentName(0, index, &name)))
      return false;
    SysFreeString(name);
  }
  return true;
}

// Operations per second of `rounds` runs of `operation`; 0 when one failed.
template <typename Operation> double perSecond(int rounds, Operation operation) {
  auto started = Clock::now();
  for (int i = 0; i < rounds; ++i)
    if (!operation())
      return 0;
  double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  return seconds > 0 ? rounds / seconds : 0;
}

bool select(IMsg* msg, const std::string& tag) {
  return SUCCEEDED(msg->Mailbox(0, platform::com::Bstr::fromUtf8("/public/Shared"))) &&
         SUCCEEDED(msg->Message(0, platform::com::Bstr::fromUtf8(tag)));
}

int serve(const std::string& ready, const std::string& quit) {
  if (FAILED(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT,
                                  RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr)))
    return 1;
  static CComModule module;
  if (FAILED(module.Init(kObjectMap, nullptr, &LIBID_PnOWAServiceLib)) ||
      FAILED(module.RegisterClassObjects(CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE)))
    return 1;
  HANDLE file = CreateFileA(ready.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE)
    CloseHandle(file);
  waitFor(quit, std::chrono::seconds(120));
  module.RevokeClassObjects();
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  if (CoInitializeEx(nullptr, COINIT_MULTITHREADED) != S_OK)
    return 2;
  const bool server = argc == 4 && std::string(argv[1]) == "serve";
  std::string top;
  platform::win::TempDirectory scratch;
  if (!server) {
    auto made = platform::win::TempDirectory::create({}, "owa-bench");
    if (!made)
      return 2;
    scratch = std::move(made.value());
    top = scratch.path();
    ::setenv("MACHINE_ROOT", top.c_str(), 1);
    platform::win::setMachineRoot(top);
  }
  MAPIInitialize(nullptr);
  Module().cacheFolder = (server ? std::string(argv[2]) + ".cache" : top + "/AttachmentCache");
  if ((!server && !layOut()) || !logOn()) {
    std::fprintf(stderr, "msg_bench: cannot lay out or log on\n");
    return 2;
  }
  if (server) {
    int result = serve(argv[2], argv[3]);
    Module().ClearSession();
    MAPIUninitialize();
    CoUninitialize();
    return result;
  }
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;
  const std::string tag = sharedMessageTag();

  ComPtr<CMsg> local(new CMsg());
  if (!select(local.get(), tag))
    return 2;
  double inProcess = perSecond(rounds, [&] { return listAttachments(local.get()); });

  const std::string ready = top + "/ready", quit = top + "/quit";
  platform::win::ProcessStart start;
  start.arguments = {argv[0], "serve", ready, quit};
  auto process = platform::win::startProcess(start);
  if (!process || !waitFor(ready, std::chrono::seconds(30)))
    return 2;
  platform::win::UniqueHandle child(*process);
  platform::com::registerInterfaceProxy<IMsg2, MsgProxy>();
  double remote = 0, bare = 0;
  {
    ComPtr<IMsg2> proxy;
    if (SUCCEEDED(CoCreateInstance(CLSID_Msg, nullptr, CLSCTX_LOCAL_SERVER, IID_IMsg2,
                                   proxy.putVoid())) &&
        select(proxy.get(), tag)) {
      remote = perSecond(rounds, [&] { return listAttachments(proxy.get()); });
      bare = perSecond(rounds * (kAttachments + 1), [&] { return SUCCEEDED(proxy->Ping()); });
    }
  }
  HANDLE done = CreateFileA(quit.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (done != INVALID_HANDLE_VALUE)
    CloseHandle(done);
  WaitForSingleObject(child.get(), 30000);

  const double callsPerListing = kAttachments + 1;
  std::printf("listing %d attachments (count + names), %d rounds\n", kAttachments, rounds);
  std::printf("in process:   %10.1f listings/s\n", inProcess);
  std::printf("through RPC:  %10.1f listings/s  (%.1f calls/s)\n", remote,
              remote * callsPerListing);
  std::printf("baseline, bare RPC Ping: %10.1f calls/s\n", bare);
  std::printf("ratio RPC listing calls / bare calls: %.3f\n",
              bare > 0 ? remote * callsPerListing / bare : 0.0);
  std::printf("ratio in process / RPC listings: %.1f\n", remote > 0 ? inProcess / remote : 0.0);
  Module().ClearSession();
  MAPIUninitialize();
  CoUninitialize();
  return remote > 0 && bare > 0 ? 0 : 1;
}

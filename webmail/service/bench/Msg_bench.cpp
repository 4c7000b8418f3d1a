// webmail/service/bench/Msg_bench.cpp - listing a message's attachments, in process and by RPC
//
//   msg_bench [ROUNDS]
// Lays out a scratch machine with a public-folder message of 10 attachments, then lists
// them (the count and the ten names, as a page does) through CMsg in this process and
// through the RPC from a server process this program starts of itself, and makes bare
// RPC calls (Ping) to the same server as the baseline. Prints each figure in listings
// (or calls) per second, the baseline and the ratio.
//   msg_bench uploads [MB] [PAGES]
// PAGES parallel pages (16) each upload MB megabytes (20) through the RPC and attach
// them: once in one WriteBinaryToFile call each, once in pieces of 1 MiB
// (WriteBinaryToFileAt), each against a fresh server process; prints each server's peak
// resident memory beside the baseline of a server that took 1 KB uploads, and the
// ratios.
//   msg_bench serve READY QUIT
// The server side: logs on as the service would, offers PnOWAService.Msg, writes READY
// and serves until QUIT appears (at most 300 s); then writes its peak resident memory
// (kB) into READY.peak.

#include "webmail/service/Msg.h"
#include "webmail/service/PnOWAServiceModule.h"

#include "common/StoreLookup.h"

#include "platform/com/activation.h"
#include "platform/com/bstr.h"
#include "platform/com/variant.h"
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

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace {

using platform::com::ComPtr;
using Clock = std::chrono::steady_clock;

// The layout, the count check in listAttachments and the calls-per-listing figure all rest on this
// number, so a change here carries through to each of them.
constexpr int kAttachments = 10;
// Serves as user alias and as profile name: layOut creates both under it, and logOn then opens the
// profile by the same name.
const char kProfile[] = "svc";

// The last field is 0 where the service program's own map names a registry script; serve registers
// class objects for its own lifetime and never calls RegisterServer.
const platform::com::ObjectMapEntry kObjectMap[] = {
    {&CLSID_Msg, &platform::com::createWithoutAggregation<CMsg>, 0},
};

// A lookup that fails for whatever reason counts as absent, so waitFor simply goes on polling.
bool exists(const std::string& path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Looks for the file before it looks at the clock, so a file that is already there gives true even
// with a zero limit. Otherwise it polls every 10 ms; the steady clock keeps the limit unaffected
// by changes to the system time.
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
  // The || chain stops at the first failure, so the stores are opened only on a valid session and
  // SetSession is reached only with all three objects. Client and server processes each do this
  // for themselves, since Module() is per process.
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
  // Takes the store that logOn put into Module(), so logOn must have succeeded first. A failure on
  // the way, or an empty folder, gives an empty string.
  ComPtr<IMsgStore> store = Module().PublicStore();
  ComPtr<IMAPIFolder> root, folder;
  ULONG size = 0, type = 0;
  LPENTRYID id = nullptr;
  if (FAILED(HrOpenExchangePublicFolders(store.get(), root.put())) ||
      FAILED(HrMAPIFindFolder(root.get(), "Shared", &size, &id)))
    return {};
  HRESULT hr = store->OpenEntry(size, id, nullptr, 0, &type,
                                reinterpret_cast<LPUNKNOWN*>(folder.put()));
  // Freed before hr is tested, so the entry id is released whether or not the folder opened.
  MAPIFreeBuffer(id);
  ComPtr<IMAPITable> contents;
  if (FAILED(hr) || FAILED(folder->GetContentsTable(0, contents.put())))
    return {};
  // Only the entry id is requested, which is why lpProps[0] below can be read as that binary
  // value.
  SizedSPropTagArray(1, columns) = {1, {PR_ENTRYID}};
  LPSRowSet rows = nullptr;
  if (FAILED(HrQueryAllRows(contents.get(), reinterpret_cast<LPSPropTagArray>(&columns), nullptr,
                            nullptr, 0, &rows)) ||
      rows->cRows == 0)
    return {};
  static const char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  const SBinary& bin = rows->aRow[0].lpProps[0].Value.bin;
  // High half of the byte first, two digits for each: the byte 0x3F becomes "3F", so an id of n
  // bytes gives 2n digits. The bytes belong to the row set, so FreeProws has to wait until the
  // loop is done.
  for (ULONG i = 0; i < bin.cb; ++i) {
    hex += kDigits[bin.lpb[i] >> 4];
    hex += kDigits[bin.lpb[i] & 0xF];
  }
  FreeProws(rows);
  return hex;
}

// Builds the store under the machine root that main has set, and has to run before logOn, which
// needs the profile made here. The user is added before the profile that refers to it by alias.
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
  // Names run from file0.doc to file9.doc, all with the same generated size, so each round lists
  // the same names.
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
  // A count other than the one laid out fails the listing; otherwise a shorter list would pass as
  // a faster one.
  if (FAILED(msg->get_GetAttachmentCount(0, &count)) || count != kAttachments)
    return false;
  // Attachment indexes start at 1, so the loop runs 1 to 10 and a full listing costs 11 calls: one
  // count and ten names.
  for (LONG index = 1; index <= count; ++index) {
    BSTR name = nullptr;
    if (FAILED(msg->get_GetAttachmentName(0, index, &name)))
      return false;
    // The caller owns the returned string; freeing it inside the loop keeps memory level over
    // hundreds of rounds.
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
  // The time covers the whole run, not single operations: 300 rounds in 0.5 s give 600 per second.
  // A zero reading of the clock gives 0 instead of a division by zero.
  double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  return seconds > 0 ? rounds / seconds : 0;
}

// The mailbox is set before the message, and a failed Mailbox call keeps Message from running. The
// choice stays with the object, so the listings and uploads that follow do not name the message
// again.
bool select(IMsg* msg, const std::string& tag) {
  return SUCCEEDED(msg->Mailbox(0, platform::com::Bstr::fromUtf8("/public/Shared"))) &&
         SUCCEEDED(msg->Message(0, platform::com::Bstr::fromUtf8(tag)));
}

int serve(const std::string& ready, const std::string& quit) {
  // Process-wide call security has to be settled before the first object is marshalled, so this
  // precedes the class registration.
  if (FAILED(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT,
                                  RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr)))
    return 1;
  static CComModule module;
  if (FAILED(module.Init(kObjectMap, nullptr, &LIBID_PnOWAServiceLib)) ||
      FAILED(module.RegisterClassObjects(CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE)))
    return 1;
  // Written only after the class objects are registered: the client takes this file as leave to
  // call CoCreateInstance. CREATE_NEW fails on an existing file, so each server needs a path of
  // its own.
  HANDLE file = CreateFileA(ready.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE)
    CloseHandle(file);
  // Both outcomes lead on to the shutdown: the time limit ends a server whose client went away
  // without writing the quit file.
  waitFor(quit, std::chrono::seconds(300));
  module.RevokeClassObjects();
  // Read after serving, so the high-water mark covers all the uploads. The number follows the six
  // characters of "VmHWM:", and atol skips the blanks before it and stops at the unit after it.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0)
      std::ofstream(ready + ".peak") << std::atol(line.c_str() + 6) << "\n";
  return 0;
}

// A server process of this program, for the client side's calls.
class BenchServer {
public:
  // The name keeps the ready and quit files of successive servers apart in one scratch folder; a
  // leftover ready file would make waitFor return before the new server listens.
  explicit BenchServer(const std::string& program, const std::string& top, const std::string& name)
      : ready_(top + "/" + name + ".ready"), quit_(top + "/" + name + ".quit") {
    platform::win::ProcessStart start;
    start.arguments = {program, "serve", ready_, quit_};
    auto process = platform::win::startProcess(start);
    // The handle is kept only once the ready file has appeared, so started() means ready for calls
    // and not merely launched.
    if (process && waitFor(ready_, std::chrono::seconds(30)))
      child_.reset(*process);
  }
  bool started() const { return static_cast<bool>(child_); }
  // Ends the server; its peak resident memory in MB, 0 when unknown.
  double stop() {
    if (!child_)
      return 0;
    HANDLE done = CreateFileA(quit_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (done != INVALID_HANDLE_VALUE)
      CloseHandle(done);
    // The server writes its peak file after it sees the quit file, so the file is read only after
    // this wait for the process to end.
    WaitForSingleObject(child_.get(), 60000);
    child_.reset();
    std::ifstream peak(ready_ + ".peak");
    // Stays 0 when the file is absent or unreadable. Otherwise kB become MB: 20480 gives 20.0.
    long kilobytes = 0;
    peak >> kilobytes;
    return kilobytes / 1024.0;
  }

private:
  std::string ready_, quit_;
  platform::win::UniqueHandle child_;
};

// `pages` parallel pages each upload `bytes` to the server in pieces of `piece` bytes
// (0: one WriteBinaryToFile call) and attach them; false when a call failed.
bool parallelUploads(const std::string& tag, int pages, size_t bytes, size_t piece) {
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int page = 0; page < pages; ++page)
    threads.emplace_back([&, page] {
      ComPtr<IMsg3> msg;
      if (FAILED(CoCreateInstance(CLSID_Msg, nullptr, CLSCTX_LOCAL_SERVER, IID_IMsg3,
                                  msg.putVoid())) ||
          !select(msg.get(), tag)) {
        // A page counts its first failure and stops, so the counter holds failed pages, not failed
        // calls.
        ++failed;
        return;
      }
      const std::string name = "upload" + std::to_string(page) + ".bin";
      const platform::com::Bstr file = platform::com::Bstr::fromUtf8(name);
      // With piece 0 the step is the whole upload and the loop below runs once. With 20 MB and 1
      // MiB pieces it runs 20 times.
      const size_t step = piece ? piece : bytes;
      std::vector<BYTE> chunk(step, static_cast<BYTE>('a' + page));
      for (size_t offset = 0; offset < bytes; offset += step) {
        // Shortens the last piece when the size is no multiple of the step: 2500 bytes in steps of
        // 1000 go as 1000, 1000 and 500.
        const size_t count = std::min(step, bytes - offset);
        platform::com::Variant inner =
            platform::com::Variant::fromBytes(std::span<const BYTE>(chunk.data(), count));
        VARIANT data;
        VariantInit(&data);
        // data only points at inner and owns nothing, so it needs no VariantClear, and inner must
        // live until the call has returned.
        data.vt = VT_BYREF | VT_VARIANT;
        data.pvarVal = &inner;
        HRESULT hr = piece ? msg->WriteBinaryToFileAt(0, file, data, 1, static_cast<LONG>(count),
                                                      static_cast<LONG>(offset))
                           : msg->WriteBinaryToFile(0, file, data, 1, static_cast<LONG>(count));
        if (FAILED(hr)) {
          ++failed;
          return;
        }
      }
      const platform::com::Bstr none = platform::com::Bstr::fromUtf8("N");
      // Reached only when all pieces were written; the full size is passed here, not the size of
      // the last piece.
      if (FAILED(msg->AttachWithCompressionMode(0, file, file, static_cast<LONG>(bytes), none,
                                                none)))
        ++failed;
    });
  for (std::thread& thread : threads)
    thread.join();
  return failed == 0;
}

int uploads(const std::string& program, const std::string& top, const std::string& tag,
            int megabytes, int pages) {
  // Registered once, before parallelUploads starts threads that ask for IMsg3.
  platform::com::registerInterfaceProxy<IMsg3, Msg3Proxy>();
  const size_t bytes = size_t(megabytes) << 20;
  struct Mode {
    const char* name;
    size_t bytes, piece;
    double peak = 0;
    // Order matters here: the code below takes modes[0] as the divisor, and modes[1] and modes[2]
    // as the two upload styles under comparison.
    bool ok = false;
  } modes[] = {{"baseline", 1024, 0}, {"whole", bytes, 0}, {"pieces", bytes, 1 << 20}};
  for (Mode& mode : modes) {
    // A new process for each mode, because a peak never falls again: in a shared server the whole
    // uploads would hide what the pieces need.
    BenchServer server(program, top, mode.name);
    if (!server.started())
      return 2;
    mode.ok = parallelUploads(tag, pages, mode.bytes, mode.piece);
    // Taken after parallelUploads has joined its threads, so no page is still calling when the
    // server is told to quit.
    mode.peak = server.stop();
  }
  std::printf("%d parallel pages, %d MB each, attached unchanged\n", pages, megabytes);
  std::printf("baseline (1 KB uploads): server peak %8.1f MB%s\n", modes[0].peak,
              modes[0].ok ? "" : "  (calls failed)");
  for (const Mode& mode : {modes[1], modes[2]})
    std::printf("%-7s upload:           server peak %8.1f MB  ratio to baseline %.2f%s\n",
                mode.name, mode.peak, modes[0].peak > 0 ? mode.peak / modes[0].peak : 0.0,
                mode.ok ? "" : "  (calls failed)");
  // Subtracting the baseline leaves the cost of the uploads: with 16 pages, a peak of 350 MB over
  // a baseline of 30 MB is 20 MB a page.
  std::printf("above baseline per page: whole %.1f MB, pieces %.1f MB\n",
              (modes[1].peak - modes[0].peak) / pages, (modes[2].peak - modes[0].peak) / pages);
  return modes[0].ok && modes[1].ok && modes[2].ok ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
  if (CoInitializeEx(nullptr, COINIT_MULTITHREADED) != S_OK)
    return 2;
  // Decides the role before anything is set up: a server lays out no stores and makes no scratch
  // folder, but logs on to those of the client that started it.
  const bool server = argc == 4 && std::string(argv[1]) == "serve";
  std::string top;
  // Declared at function level so that the scratch folder lasts until main returns; a server
  // leaves it empty.
  platform::win::TempDirectory scratch;
  if (!server) {
    auto made = platform::win::TempDirectory::create({}, "owa-bench");
    if (!made)
      return 2;
    scratch = std::move(made.value());
    top = scratch.path();
    ::setenv("MACHINE_ROOT", top.c_str(), 1);
    // The environment variable set just above is for the server processes, which set no root
    // themselves; this call sets it for the running process. Both precede MAPIInitialize and the
    // layout.
    platform::win::setMachineRoot(top);
  }
  MAPIInitialize(nullptr);
  // Each server derives its cache folder from its own ready path, so servers share neither with
  // one another nor with the client.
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
  const std::string tag = sharedMessageTag();
  if (argc > 1 && std::string(argv[1]) == "uploads") {
    // Values below 1, and text that atoi reads as 0, become 1, so there is at least one page and
    // one megabyte.
    int result = uploads(argv[0], top, tag, argc > 2 ? std::max(1, std::atoi(argv[2])) : 20,
                         argc > 3 ? std::max(1, std::atoi(argv[3])) : 16);
    Module().ClearSession();
    MAPIUninitialize();
    CoUninitialize();
    return result;
  }
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;

  ComPtr<CMsg> local(new CMsg());
  // Selected outside the timed part, so the figure holds the listing calls alone.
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
  // The client needs the proxy class for IMsg2 before CoCreateInstance can hand out a remote
  // object.
  platform::com::registerInterfaceProxy<IMsg2, MsgProxy>();
  double remote = 0, bare = 0;
  {
    // The inner block releases the proxy before the quit file is written, while the server can
    // still answer the release.
    ComPtr<IMsg2> proxy;
    if (SUCCEEDED(CoCreateInstance(CLSID_Msg, nullptr, CLSCTX_LOCAL_SERVER, IID_IMsg2,
                                   proxy.putVoid())) &&
        select(proxy.get(), tag)) {
      remote = perSecond(rounds, [&] { return listAttachments(proxy.get()); });
      // 300 rounds make 3300 pings, as many calls as 300 listings make, so both figures rest on
      // the same number of round trips.
      bare = perSecond(rounds * (kAttachments + 1), [&] { return SUCCEEDED(proxy->Ping()); });
    }
  }
  HANDLE done = CreateFileA(quit.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (done != INVALID_HANDLE_VALUE)
    CloseHandle(done);
  // Waits for the server to finish before main returns and the scratch folder it works in goes
  // away.
  WaitForSingleObject(child.get(), 30000);

  const double callsPerListing = kAttachments + 1;
  std::printf("listing %d attachments (count + names), %d rounds\n", kAttachments, rounds);
  std::printf("in process:   %10.1f listings/s\n", inProcess);
  std::printf("through RPC:  %10.1f listings/s  (%.1f calls/s)\n", remote,
              remote * callsPerListing);
  std::printf("baseline, bare RPC Ping: %10.1f calls/s\n", bare);
  // Listings are turned into calls first: 100 listings/s are 1100 calls/s, and against 2200 bare
  // calls/s the ratio is 0.5. The nearer to 1, the less a listing call costs beyond the RPC
  // itself.
  std::printf("ratio RPC listing calls / bare calls: %.3f\n",
              bare > 0 ? remote * callsPerListing / bare : 0.0);
  std::printf("ratio in process / RPC listings: %.1f\n", remote > 0 ? inProcess / remote : 0.0);
  Module().ClearSession();
  MAPIUninitialize();
  CoUninitialize();
  return remote > 0 && bare > 0 ? 0 : 1;
}

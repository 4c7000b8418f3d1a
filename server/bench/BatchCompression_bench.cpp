// server/bench/BatchCompression_bench.cpp - the batch compression engine over a large mailbox
//
// Builds a mailbox of N messages, each with one 100 KB attachment of realistic text
// (Zipf-weighted words, a pool of 64 different texts), and times Vosk_CompressFolder
// over its top folder, the store-side engine a batch run drives: every attachment read,
// zipped into the store and marked. The limit it is measured against is raw Deflate
// (zlib, the same level 5 the ZIP kit uses) of the same bytes in the same run: no
// store, no archive framing. Reports attachments and bytes per second for both at
// 10,000 messages with our time over the limit's, and the time per message for each N
// of the series (it must stay flat: the ratio to the smallest N is shown). Every run is
// checked: each attachment compressed and the sums shrunk, else the figures are marked
// failed.
// Not a test: run it by hand (build/server/batch_compression_bench [largest N]); the
// series is 1,000, 3,000, 10,000, 30,000 and 100,000 messages up to the largest N
// (100,000 by default; each message's store and its compressed copy take about 130 KB
// of disk, 13 GB at 100,000, removed after each step). Each step runs once.

#include "server/demo/BatchDemoFiles.h"

#include "server/CompressionContext.h"

#include "common/ExecutionTrace.h"

#include "platform/mapi/exchange_util.h"
#include "platform/mapi/mapi_alloc.h"
#include "platform/mapi/mapi_session.h"
#include "platform/mapi/mapi_tags.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/store_builder.h"
#include "platform/win/machine_root.h"
#include "platform/win/path.h"
#include "platform/win/temp.h"
#include "platform/zipkit/zipkit.h"

#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using platform::com::ComPtr;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kAttachmentSize = 100 * 1024;
constexpr int kTextPool = 64;
constexpr int kDeflateLevel = 5;
constexpr std::size_t kBuildChunk = 500;
constexpr std::size_t kHeadlineCount = 10000;
constexpr std::size_t kDefaultLargest = 100000;
constexpr const char *kServer = "SRV1";
constexpr const char *kOwner = "alice";

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct RunFigures {
  std::size_t messages = 0;
  double buildSeconds = 0;
  double engineSeconds = 0;
  double engineCpuSeconds = 0;
  double deflateSeconds = 0;
  long long bytesBefore = 0, bytesAfter = 0, deflated = 0;
  bool checked = false;
};

// Raw Deflate of the bytes the engine compressed, one stream per attachment.
double rawDeflate(const std::vector<std::string> &pool, std::size_t messages, long long *out) {
  std::vector<unsigned char> buffer(deflateBound(nullptr, kAttachmentSize) + 64);
  *out = 0;
  auto start = Clock::now();
  for (std::size_t i = 0; i < messages; ++i) {
    const std::string &data = pool[i % pool.size()];
    z_stream z{};
    if (deflateInit2(&z, kDeflateLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      return -1;
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = buffer.data();
    z.avail_out = static_cast<uInt>(buffer.size());
    int code = deflate(&z, Z_FINISH);
    *out += static_cast<long long>(z.total_out);
    deflateEnd(&z);
    if (code != Z_STREAM_END)
      return -1;
  }
  return seconds(Clock::now() - start);
}

bool buildMailbox(const std::string &root, const std::vector<std::string> &pool,
                  std::size_t messages) {
  std::ofstream(root + "/network.map") << kServer << "=" << root << "\n";
  ::setenv(platform::win::kNetworkMapVariable, (root + "/network.map").c_str(), 1);
  platform::win::reloadNetworkMap();
  // No directory server: the engine's scope needs none for one mailbox.
  std::ofstream(root + "/directory.ini")
      << "[Servers]\n" << kServer << "=ldap://127.0.0.1:1/\n[Directory]\nConnectTimeout=1\n";
  std::filesystem::create_directories(root + "/shares/Add-ins/PlimServer");
  auto opened = platform::mapi::StoreBuilder::open();
  if (!opened)
    return false;
  platform::mapi::StoreBuilder &builder = opened.value();
  platform::mapi::UserLayout user;
  user.alias = kOwner;
  user.displayName = "Alice Able";
  if (FAILED(builder.addServer(kServer)) || FAILED(builder.addUser(user)) ||
      FAILED(builder.addProfile(kOwner, kOwner)) || FAILED(builder.addPublicStore()))
    return false;
  auto inbox = builder.folder(kOwner, "Top of Information Store/Inbox");
  if (!inbox)
    return false;
  std::vector<platform::mapi::MessageLayout> chunk;
  for (std::size_t i = 0; i < messages; ++i) {
    platform::mapi::MessageLayout m;
    m.subject = "Report " + std::to_string(i);
    platform::mapi::AttachmentLayout a;
    a.fileName = "report" + std::to_string(i) + ".txt";
    a.data = pool[i % pool.size()];
    m.attachments.push_back(std::move(a));
    chunk.push_back(std::move(m));
    if (chunk.size() == kBuildChunk || i + 1 == messages) {
      if (!builder.addMessages(inbox.value(), chunk))
        return false;
      chunk.clear();
    }
  }
  return true;
}

bool compressMailbox(RunFigures *figures) {
  ComPtr<IMAPISession> session;
  if (FAILED(MAPILogonEx(0, const_cast<LPSTR>(kOwner), nullptr, MAPI_EXTENDED | MAPI_NEW_SESSION,
                         session.put())))
    return false;
  ComPtr<IMsgStore> store;
  if (FAILED(HrOpenExchangePrivateStore(session.get(), store.put())))
    return false;
  platform::mapi::MapiBuffer<SPropValue> top;
  if (FAILED(HrGetOneProp(store.get(), PR_IPM_SUBTREE_ENTRYID, top.put())))
    return false;
  ComPtr<IMAPIFolder> folder;
  ULONG type = 0;
  if (FAILED(store->OpenEntry(top->Value.bin.cb, reinterpret_cast<LPENTRYID>(top->Value.bin.lpb),
                              nullptr, MAPI_BEST_ACCESS, &type,
                              reinterpret_cast<LPUNKNOWN *>(folder.put()))))
    return false;
  CompressionContext *context = nullptr;
  if (Vosk_CreateContext(kServer, nullptr, &context) != 1)
    return false;
  Vosk_ConfigureScope(context, 0, kServer);
  Vosk_AttachStore(context, session.get(), store.get());
  auto start = Clock::now();
  std::clock_t cpuStart = std::clock();
  int result = Vosk_CompressFolder(context, folder.get(), 0, 1);
  figures->engineCpuSeconds = static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC;
  figures->engineSeconds = seconds(Clock::now() - start);
  const auto &stats = context->statistics;
  figures->bytesBefore = stats.bytesBefore;
  figures->bytesAfter = stats.bytesAfter;
  figures->checked = result == 1 &&
                     stats.attachmentsCompressed == static_cast<LONG>(figures->messages) &&
                     stats.bytesAfter > 0 && stats.bytesAfter < stats.bytesBefore;
  Vosk_DestroyContext(&context);
  return true;
}

RunFigures runOnce(const std::vector<std::string> &pool, std::size_t messages) {
  RunFigures figures;
  figures.messages = messages;
  auto folder = platform::win::TempDirectory::create({}, "plim-batchbench");
  if (!folder)
    return figures;
  std::string previous = platform::win::machineRoot();
  platform::win::setMachineRoot(folder.value().path());
  MAPIInitialize(nullptr);
  auto start = Clock::now();
  bool built = buildMailbox(folder.value().path(), pool, messages);
  figures.buildSeconds = seconds(Clock::now() - start);
  if (built)
    compressMailbox(&figures);
  MAPIUninitialize();
  platform::win::setMachineRoot(previous);
  figures.deflateSeconds = rawDeflate(pool, messages, &figures.deflated);
  return figures;
}

} // namespace

int main(int argc, char **argv) {
  std::size_t largest = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : kDefaultLargest;
  // A second argument names a trace file for the engine (level 4), to see why a check failed.
  if (argc > 2)
    SetTraceMode("flushed", 4, argv[2]);
  else
    SetTraceMode("none", 0, "");
  if (!platform::zipkit::zipProcessInit(nullptr) || !platform::zipkit::unzipProcessInit(nullptr)) {
    std::printf("the ZIP kit cannot be set up\n");
    return 1;
  }
  std::vector<std::string> pool;
  for (int i = 0; i < kTextPool; ++i)
    pool.push_back(BatchDemoFiles::ZipfText(kAttachmentSize, 1000 + static_cast<std::uint32_t>(i)));

  std::printf("Batch compression engine (Vosk_CompressFolder over one mailbox), one %zu KB text\n"
              "attachment per message; baseline raw Deflate level %d (zlib) of the same bytes.\n\n",
              kAttachmentSize / 1024, kDeflateLevel);
  std::printf("%9s %9s %10s %12s %12s %11s %10s %7s %8s %11s\n", "messages", "build s",
              "engine s", "engine att/s", "engine MB/s", "zlib MB/s", "ratio", "ms/msg",
              "vs 1,000", "cpu ms/msg");
  double firstPerMessage = 0;
  bool allChecked = true;
  for (std::size_t n : {std::size_t{1000}, std::size_t{3000}, std::size_t{10000},
                        std::size_t{30000}, std::size_t{100000}}) {
    if (n > largest)
      break;
    RunFigures f = runOnce(pool, n);
    double mb = static_cast<double>(n) * kAttachmentSize / (1024.0 * 1024.0);
    double perMessage = f.engineSeconds * 1000.0 / static_cast<double>(n);
    if (firstPerMessage == 0)
      firstPerMessage = perMessage;
    allChecked = allChecked && f.checked && f.deflateSeconds > 0;
    std::printf("%9zu %9.1f %10.2f %12.0f %12.1f %11.1f %9.2fx %7.3f %7.2fx %11.3f%s\n", n,
                f.buildSeconds, f.engineSeconds, n / f.engineSeconds, mb / f.engineSeconds,
                mb / f.deflateSeconds, f.engineSeconds / f.deflateSeconds, perMessage,
                perMessage / firstPerMessage,
                f.engineCpuSeconds * 1000.0 / static_cast<double>(n),
                f.checked ? "" : "  FAILED CHECK");
    if (n == kHeadlineCount)
      std::printf("          at %zu messages: %lld bytes -> %lld in the store (%.1f%%), raw "
                  "Deflate %lld (%.1f%%)\n",
                  n, f.bytesBefore, f.bytesAfter, 100.0 * f.bytesAfter / f.bytesBefore,
                  f.deflated, 100.0 * f.deflated / (static_cast<double>(n) * kAttachmentSize));
    std::fflush(stdout);
  }
  std::printf("\nratio: engine time over raw Deflate time (the limit); ms/msg must stay flat "
              "(vs 1,000 near 1.00x).\n");
  platform::zipkit::unzipProcessEnd();
  platform::zipkit::zipProcessEnd();
  return allChecked ? 0 : 1;
}

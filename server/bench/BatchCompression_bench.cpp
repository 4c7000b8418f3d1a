// server/bench/BatchCompression_bench.cpp - the batch compression engine against raw Deflate
//
// Builds a mailbox of N messages, each with one 100 KB attachment of realistic text
// (Zipf-weighted words, a pool of 64 different texts), and times Vosk_CompressFolder
// over its top folder as a batch run drives it: the run log rewritten by the service's
// CompressionRunLog, the trace as a deployment has it (off), every attachment read,
// zipped into the store, marked and saved. It runs at 1, 2, 4 and 8 compression
// threads, each on a fresh copy of the same mailbox. The limit it is measured against
// is raw level-5 Deflate of the same bytes with the library the engine uses for them
// (libdeflate, the ZIP kit's codec up to its in-memory bound), on one thread and on as
// many threads as the run; zlib's level-5 Deflate is shown beside it, the codec a user
// may know. Ratios are our time over the limit's (1.00 is the limit). Peak memory is the
// resident peak of the run's own process (each run is a child process, with the heap's
// settings the service's unit gives the service, so nothing the bench built stays in its
// memory; VmHWM, reset before the walk): it must stay flat from
// 1,000 to 10,000 messages. The walk's own processor time per message is the part no
// compression thread shares, and bounds what more threads can give. Every run is
// checked: each attachment compressed, the sums shrunk, the log final; otherwise its line
// is marked FAILED CHECK. Every machine root lives below one folder of the system's temp
// folder, removed at the end.
// Not a test: run it by hand (build/server/batch_compression_bench [largest N]), on a
// quiet machine; N is 1,000 and 10,000 (the largest N stops the series earlier). The
// 1,000-message series runs three times ("--rounds R" before N: R times), and its ratios
// and speed-ups are also given as the medians of the rounds: the machine's pace moves
// by a fifth from one minute to the next. For a
// profiler: "--threads N" first runs that thread count alone without the baselines, and
// BENCH_CHILD_PREFIX names a program to run each run's process under ("heaptrack").
// Each mailbox takes about 1 GB of temporary disk at 10,000, twice while a run copies it.

#include "server/demo/BatchDemoFiles.h"

#include "server/CompressionContext.h"
#include "server/CompressionRunLog.h"

#include "common/ExecutionTrace.h"

#include "platform/mapi/exchange_util.h"
#include "platform/mapi/mapi_alloc.h"
#include "platform/mapi/mapi_session.h"
#include "platform/mapi/mapi_tags.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/store_builder.h"
#include "platform/win/machine_root.h"
#include "platform/win/path.h"
#include "platform/win/process.h"
#include "platform/win/temp.h"
#include "platform/win/thread.h"
#include "platform/zipkit/zipkit.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using platform::com::ComPtr;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kAttachmentSize = 100 * 1024;
constexpr int kTextPool = 64;
constexpr int kDeflateLevel = 5;
constexpr std::size_t kBuildChunk = 500;
constexpr std::size_t kDefaultLargest = 10000;
constexpr int kDefaultRounds = 3;
constexpr int kThreadCounts[] = {1, 2, 4, 8};
constexpr const char *kServer = "SRV1";
constexpr const char *kOwner = "alice";
constexpr DWORD kChildLimitMs = 30 * 60 * 1000;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

double threadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The text after "<key>:" on its line of /proc/self/status, or "" without that line.
std::string processStatus(const std::string &key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 &&
        line[key.size()] == ':')
      return line.substr(key.size() + 1);
  return "";
}

double peakRssMegabytes() { return std::strtod(processStatus("VmHWM").c_str(), nullptr) / 1024.0; }
void resetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The processors this process may run on, from /proc/self/status ("0-7,9").
std::vector<int> allowedProcessors() {
  std::vector<int> cpus;
  std::istringstream ranges(processStatus("Cpus_allowed_list"));
  for (std::string range; std::getline(ranges, range, ',');) {
    int first = 0, last = 0;
    const int n = std::sscanf(range.c_str(), "%d-%d", &first, &last);
    for (int cpu = first; n >= 1 && cpu <= (n == 2 ? last : first); ++cpu)
      cpus.push_back(cpu);
  }
  return cpus;
}

// Ticks of the allowed processors so far from /proc/stat: all, and those a virtual
// machine's host took ("steal"), which the guest's load average does not show and which
// moves the figures most on a shared host.
struct ProcessorTicks {
  long long all = 0, stolen = 0;
};
ProcessorTicks processorTicks(const std::vector<int> &allowed) {
  std::ifstream stat("/proc/stat");
  ProcessorTicks ticks;
  for (std::string line; std::getline(stat, line);) {
    int cpu = -1;
    long long f[8] = {};
    // "cpuN ..." only: the machine's sum line "cpu  ..." would read its first field as N.
    if (line.size() < 4 || line.compare(0, 3, "cpu") != 0 || !std::isdigit(line[3]) ||
        std::sscanf(line.c_str(), "cpu%d %lld %lld %lld %lld %lld %lld %lld %lld", &cpu, &f[0],
                    &f[1], &f[2], &f[3], &f[4], &f[5], &f[6], &f[7]) != 9 ||
        std::find(allowed.begin(), allowed.end(), cpu) == allowed.end())
      continue;
    for (long long field : f)
      ticks.all += field;
    ticks.stolen += f[7];
  }
  return ticks;
}

struct RunFigures {
  double engineSeconds = 0;
  double cpuSeconds = 0;
  double runThreadCpuSeconds = 0; // the walk's own thread: what no compression thread shares
  double peakMb = 0;
  long long bytesBefore = 0, bytesAfter = 0;
  bool checked = false;
};

// Raw Deflate of `messages` attachments of the pool on `threads` threads: the wall time.
// `zlib` picks zlib, else libdeflate; `out` gets the deflated bytes in all.
double rawDeflate(const std::vector<std::string> &pool, std::size_t messages, int threads,
                  bool zlib, long long *out) {
  std::vector<long long> sums(static_cast<size_t>(threads), 0);
  std::vector<bool> good(static_cast<size_t>(threads), true);
  auto work = [&](int slot) {
    std::vector<unsigned char> buffer(deflateBound(nullptr, kAttachmentSize) + 64);
    libdeflate_compressor *compressor = zlib ? nullptr : libdeflate_alloc_compressor(kDeflateLevel);
    for (std::size_t i = static_cast<size_t>(slot); i < messages;
         i += static_cast<size_t>(threads)) {
      const std::string &data = pool[i % pool.size()];
      if (!zlib) {
        size_t n = libdeflate_deflate_compress(compressor, data.data(), data.size(), buffer.data(),
                                               buffer.size());
        good[static_cast<size_t>(slot)] = good[static_cast<size_t>(slot)] && n > 0;
        sums[static_cast<size_t>(slot)] += static_cast<long long>(n);
        continue;
      }
      z_stream z{};
      if (deflateInit2(&z, kDeflateLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        good[static_cast<size_t>(slot)] = false;
        return;
      }
      z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
      z.avail_in = static_cast<uInt>(data.size());
      z.next_out = buffer.data();
      z.avail_out = static_cast<uInt>(buffer.size());
      good[static_cast<size_t>(slot)] =
          good[static_cast<size_t>(slot)] && deflate(&z, Z_FINISH) == Z_STREAM_END;
      sums[static_cast<size_t>(slot)] += static_cast<long long>(z.total_out);
      deflateEnd(&z);
    }
    if (compressor)
      libdeflate_free_compressor(compressor);
  };
  auto start = Clock::now();
  std::vector<std::thread> running;
  for (int t = 1; t < threads; ++t)
    running.emplace_back(work, t);
  work(0);
  for (std::thread &thread : running)
    thread.join();
  double elapsed = seconds(Clock::now() - start);
  *out = 0;
  for (int t = 0; t < threads; ++t) {
    *out += sums[static_cast<size_t>(t)];
    if (!good[static_cast<size_t>(t)])
      return -1;
  }
  return elapsed;
}

void useMachine(const std::string &root) {
  platform::win::setMachineRoot(root);
  ::setenv(platform::win::kNetworkMapVariable, (root + "/network.map").c_str(), 1);
  platform::win::reloadNetworkMap();
}

// The mailbox, built once into `root` and closed, so its store file can be copied.
bool buildMailbox(const std::string &root, const std::vector<std::string> &pool,
                  std::size_t messages) {
  std::ofstream(root + "/network.map") << kServer << "=" << root << "\n";
  useMachine(root);
  // No directory server: the engine's scope needs none for one mailbox.
  std::ofstream(root + "/directory.ini")
      << "[Servers]\n"
      << kServer << "=ldap://127.0.0.1:1/\n[Directory]\nConnectTimeout=1\n";
  std::filesystem::create_directories(root + "/shares/Add-ins/PlimServer");
  MAPIInitialize(nullptr);
  bool built = false;
  {
    auto opened = platform::mapi::StoreBuilder::open();
    if (opened) {
      platform::mapi::StoreBuilder &builder = opened.value();
      platform::mapi::UserLayout user;
      user.alias = kOwner;
      user.displayName = "Alice Able";
      auto inbox =
          SUCCEEDED(builder.addServer(kServer)) && SUCCEEDED(builder.addUser(user)) &&
                  SUCCEEDED(builder.addProfile(kOwner, kOwner)) &&
                  SUCCEEDED(builder.addPublicStore())
              ? builder.folder(kOwner, "Top of Information Store/Inbox")
              : platform::Result<platform::mapi::ObjectId>(platform::fail(E_FAIL, "layout"));
      built = inbox.ok();
      std::vector<platform::mapi::MessageLayout> chunk;
      for (std::size_t i = 0; built && i < messages; ++i) {
        platform::mapi::MessageLayout m;
        m.subject = "Report " + std::to_string(i);
        platform::mapi::AttachmentLayout a;
        a.fileName = "report" + std::to_string(i) + ".txt";
        a.data = pool[i % pool.size()];
        m.attachments.push_back(std::move(a));
        chunk.push_back(std::move(m));
        if (chunk.size() == kBuildChunk || i + 1 == messages) {
          built = static_cast<bool>(builder.addMessages(inbox.value(), chunk));
          chunk.clear();
        }
      }
    }
  }
  MAPIUninitialize();
  return built;
}

// A copy of the built machine root (its store closed) in `to`.
bool copyMachine(const std::string &from, const std::string &to) {
  std::error_code error;
  std::filesystem::copy(from, to, std::filesystem::copy_options::recursive, error);
  if (error)
    return false;
  std::ofstream(to + "/network.map", std::ios::trunc) << kServer << "=" << to << "\n";
  return true;
}

bool compressMailbox(std::size_t messages, int threads, const std::string &root,
                     RunFigures *figures) {
  useMachine(root);
  MAPIInitialize(nullptr);
  bool ran = false;
  {
    ComPtr<IMAPISession> session;
    ComPtr<IMsgStore> store;
    platform::mapi::MapiBuffer<SPropValue> top;
    ComPtr<IMAPIFolder> folder;
    ULONG type = 0;
    if (SUCCEEDED(MAPILogonEx(0, const_cast<LPSTR>(kOwner), nullptr,
                              MAPI_EXTENDED | MAPI_NEW_SESSION, session.put())) &&
        SUCCEEDED(HrOpenExchangePrivateStore(session.get(), store.put())) &&
        SUCCEEDED(HrGetOneProp(store.get(), PR_IPM_SUBTREE_ENTRYID, top.put())) &&
        SUCCEEDED(store->OpenEntry(
            top->Value.bin.cb, reinterpret_cast<LPENTRYID>(top->Value.bin.lpb), nullptr,
            MAPI_BEST_ACCESS, &type, reinterpret_cast<LPUNKNOWN *>(folder.put())))) {
      const std::string logPath = root + "/shares/Add-ins/PlimServer/" + kRunLogFileName;
      CompressionRunLog runLog(logPath);
      CompressionContext *context = nullptr;
      Vosk_CreateContext(kServer, logPath.c_str(), &context);
      context->runLog = &runLog;
      Vosk_ConfigureScope(context, 0, kServer);
      Vosk_ConfigureCompressionThreads(context, threads);
      Vosk_AttachStore(context, session.get(), store.get());
      // The service's run thread walks at this priority, and its compression threads below.
      SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_LOWEST);
      resetPeakRss();
      auto start = Clock::now();
      std::clock_t cpuStart = std::clock();
      const double threadStart = threadCpuSeconds();
      int result = Vosk_CompressFolder(context, folder.get(), 0, 1);
      figures->runThreadCpuSeconds = threadCpuSeconds() - threadStart;
      figures->cpuSeconds = static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC;
      figures->engineSeconds = seconds(Clock::now() - start);
      figures->peakMb = peakRssMegabytes();
      const auto &stats = context->statistics;
      figures->bytesBefore = stats.bytesBefore;
      figures->bytesAfter = stats.bytesAfter;
      std::ifstream log(logPath);
      std::string first;
      std::getline(log, first);
      figures->checked = result == 1 &&
                         stats.attachmentsCompressed == static_cast<LONG>(messages) &&
                         stats.bytesAfter > 0 && stats.bytesAfter < stats.bytesBefore &&
                         first == "Compression results on completion:";
      if (!figures->checked)
        std::fprintf(stderr,
                     "check: run result %d, %ld of %zu attachments compressed, %lld bytes to "
                     "%lld, the log's first line '%s'\n",
                     result, static_cast<long>(stats.attachmentsCompressed), messages,
                     static_cast<long long>(stats.bytesBefore),
                     static_cast<long long>(stats.bytesAfter), first.c_str());
      Vosk_DestroyContext(&context);
      ran = true;
    }
  }
  MAPIUninitialize();
  return ran;
}

// The heap's settings the service's unit gives the service ("GLIBC_TUNABLES=...", from its
// drop-in), or nothing.
std::vector<std::string> serviceHeapSettings() {
  std::ifstream unit(PLIM_SERVICE_HEAP);
  const std::string key = "Environment=GLIBC_TUNABLES=";
  for (std::string line; std::getline(unit, line);) {
    if (line.compare(0, key.size(), key) == 0)
      return {line.substr(std::string("Environment=").size())};
  }
  return {};
}

// One run in a process of its own, as the service runs it: nothing the parent built or
// freed stays in its memory. The child writes its figures into `figuresFile`.
// `heap` is the service's heap settings (serviceHeapSettings).
bool runInChild(const std::string &self, std::size_t messages, int threads, const std::string &root,
                const std::vector<std::string> &heap, RunFigures *figures) {
  const std::string figuresFile = root + "/figures.txt";
  platform::win::ProcessStart start;
  // A profiler to run the child under ("heaptrack", "perf record -g"): BENCH_CHILD_PREFIX.
  if (const char *prefix = std::getenv("BENCH_CHILD_PREFIX"))
    start.arguments = platform::win::splitCommandLine(prefix);
  for (const std::string &argument : {self, std::string("--run"), root, std::to_string(messages),
                                      std::to_string(threads), figuresFile})
    start.arguments.push_back(argument);
  std::vector<std::string> settings = heap;
  settings.push_back(std::string(platform::win::kMachineRootVariable) + "=" + root);
  start.environment = platform::win::environmentWith(settings);
  auto ended = platform::win::runProcess(start, kChildLimitMs);
  if (!ended || ended.value().timedOut || ended.value().exitCode != 0)
    return false;
  std::ifstream in(figuresFile);
  int checked = 0;
  in >> figures->engineSeconds >> figures->cpuSeconds >> figures->runThreadCpuSeconds >>
      figures->peakMb >> figures->bytesBefore >> figures->bytesAfter >> checked;
  figures->checked = checked != 0;
  return static_cast<bool>(in);
}

// The child's side: "--run <root> <messages> <threads> <figures file>".
int runChild(char **argv) {
  const std::string root = argv[2];
  const std::size_t messages = std::strtoul(argv[3], nullptr, 10);
  const int threads = std::atoi(argv[4]);
  if (!platform::zipkit::zipProcessInit(nullptr) || !platform::zipkit::unzipProcessInit(nullptr))
    return 1;
  RunFigures f;
  const bool ran = compressMailbox(messages, threads, root, &f);
  platform::zipkit::unzipProcessEnd();
  platform::zipkit::zipProcessEnd();
  if (!ran)
    return 1;
  std::ofstream(argv[5]) << f.engineSeconds << " " << f.cpuSeconds << " " << f.runThreadCpuSeconds
                         << " " << f.peakMb << " " << f.bytesBefore << " " << f.bytesAfter << " "
                         << (f.checked ? 1 : 0) << "\n";
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  if (argc == 6 && std::string(argv[1]) == "--run") {
    SetTraceMode("none", 0, "");
    return runChild(argv);
  }
  const std::string self = std::filesystem::canonical("/proc/self/exe").string();
  // "--threads N" first: runs at N threads only, without the baselines (for a profiler).
  int onlyThreads = 0;
  if (argc > 2 && std::string(argv[1]) == "--threads") {
    onlyThreads = std::atoi(argv[2]);
    argc -= 2;
    argv += 2;
  }
  // "--rounds R" next: the 1,000-message series R times (3), each ratio and speed-up also
  // as the median over the rounds, which the machine's changing pace moves less.
  int rounds = kDefaultRounds;
  if (argc > 2 && std::string(argv[1]) == "--rounds") {
    rounds = std::max(1, std::atoi(argv[2]));
    argc -= 2;
    argv += 2;
  }
  std::size_t largest = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : kDefaultLargest;
  // A second argument names a trace file for the engine (level 4), to see why a check failed.
  if (argc > 2)
    SetTraceMode("flushed", 4, argv[2]);
  else
    SetTraceMode("none", 0, "");
  // Every machine root of the bench below one folder of the system's temp folder, removed
  // at the end: nothing goes to the machine root the process was started with (the
  // default one is a deployment's), and no root's temp folder holds the copies of it.
  const char *systemTemp = std::getenv("TMPDIR");
  auto base = platform::win::TempDirectory::create(
      systemTemp && *systemTemp == '/' ? systemTemp : "/tmp", "plim-batchbench");
  if (!base) {
    std::printf("no temporary folder\n");
    return 1;
  }
  // Between runs the process stands on a root of its own.
  const std::string previous = base.value().path() + "/idle";
  std::filesystem::create_directories(previous);
  std::ofstream(previous + "/network.map") << "";
  useMachine(previous);
  if (!platform::zipkit::zipProcessInit(nullptr) || !platform::zipkit::unzipProcessInit(nullptr)) {
    std::printf("the ZIP kit cannot be set up\n");
    return 1;
  }
  std::vector<std::string> pool;
  for (int i = 0; i < kTextPool; ++i)
    pool.push_back(BatchDemoFiles::ZipfText(kAttachmentSize, 1000 + static_cast<std::uint32_t>(i)));

  const std::vector<std::string> heap = serviceHeapSettings();
  const std::vector<int> processors = allowedProcessors();
  std::printf("Batch compression engine (Vosk_CompressFolder over one mailbox, run log on, trace "
              "off), one %zu KB text attachment per message.\n"
              "Limit: raw level-%d Deflate of the same bytes with libdeflate on one thread and on "
              "as many threads as the run; zlib beside.\n"
              "ratio: engine time over the limit's time at the same threads; speed-up: over the "
              "engine at 1 thread.\n"
              "cpu ms/msg: processor time of the run's process per message; walk ms/msg: of the "
              "walk's thread alone, which no compression thread shares (reading, writing back, "
              "saving, the log); bound: cpu over walk, the most threads can give.\n"
              "stolen %%: the share of the time of this process's processors that the virtual "
              "machine's host took during the run (steal in /proc/stat); above a percent or "
              "so, the host's load, not the run, sets the figures.\n"
              "Each run is a process of its own on a fresh copy of the mailbox, with the service "
              "unit's heap settings (%s). %u processors.\n\n",
              kAttachmentSize / 1024, kDeflateLevel,
              heap.empty() ? "none found" : heap.front().c_str(),
              std::thread::hardware_concurrency());
  std::printf("%9s %7s %9s %10s %10s %10s %9s %8s %9s %8s %9s %9s %6s %8s %9s\n", "messages",
              "threads", "engine s", "att/s", "limit att/s", "limit 1t/s", "ratio", "vs 1t lim",
              "speed-up", "zlib /s", "cpu ms/msg", "walk ms/msg", "bound", "peak MB", "stolen %");
  bool allChecked = true;
  for (std::size_t n : {std::size_t{1000}, std::size_t{10000}}) {
    if (n > largest)
      break;
    const std::string pristine = base.value().path() + "/mailbox-" + std::to_string(n);
    std::filesystem::create_directories(pristine);
    if (!buildMailbox(pristine, pool, n)) {
      std::printf("%9zu the mailbox could not be built\n", n);
      allChecked = false;
      continue;
    }
    const int nRounds = onlyThreads || n > 1000 ? 1 : rounds;
    // Per thread count, each round's ratio to the limit just after and speed-up.
    std::vector<std::vector<double>> ratios(std::size(kThreadCounts)), speedUps(ratios.size());
    for (int round = 1; round <= nRounds; ++round) {
      if (nRounds > 1)
        std::printf("          round %d of %d\n", round, nRounds);
      long long deflated = 0;
      long long zlibBytes = 0;
      const double limitOne = onlyThreads ? 1 : rawDeflate(pool, n, 1, false, &deflated);
      const double zlibOne = onlyThreads ? 1 : rawDeflate(pool, n, 1, true, &zlibBytes);
      double engineOne = 0;
      for (std::size_t t = 0; t < std::size(kThreadCounts); ++t) {
        const int threads = kThreadCounts[t];
        if (onlyThreads && threads != onlyThreads)
          continue;
        const std::string copy = base.value().path() + "/run-" + std::to_string(threads);
        RunFigures f;
        bool ran = copyMachine(pristine, copy);
        const ProcessorTicks before = processorTicks(processors);
        ran = ran && runInChild(self, n, threads, copy, heap, &f);
        const ProcessorTicks after = processorTicks(processors);
        const double stolen = after.all > before.all
                                  ? 100.0 * static_cast<double>(after.stolen - before.stolen) /
                                        static_cast<double>(after.all - before.all)
                                  : 0;
        useMachine(previous);
        std::error_code kept;
        std::filesystem::remove_all(copy, kept);
        if (!ran) {
          std::printf("%9zu %7d the run could not be made\n", n, threads);
          allChecked = false;
          continue;
        }
        long long ignored = 0;
        const double limit = onlyThreads ? 1 : rawDeflate(pool, n, threads, false, &ignored);
        const double zlib = onlyThreads ? 1 : rawDeflate(pool, n, threads, true, &ignored);
        if (threads == 1)
          engineOne = f.engineSeconds;
        allChecked = allChecked && f.checked && limit > 0 && limitOne > 0;
        const double cpuMs = f.cpuSeconds * 1000.0 / static_cast<double>(n);
        const double walkMs = f.runThreadCpuSeconds * 1000.0 / static_cast<double>(n);
        const double bound = f.runThreadCpuSeconds > 0 ? f.cpuSeconds / f.runThreadCpuSeconds : 0;
        if (onlyThreads) {
          std::printf("%9zu %7d %9.2f %10.0f %10s %10s %9s %8s %9s %8s %9.3f %9.3f %5.2fx %8.0f "
                      "%8.1f%%%s\n",
                      n, threads, f.engineSeconds, n / f.engineSeconds, "-", "-", "-", "-", "-",
                      "-", cpuMs, walkMs, bound, f.peakMb, stolen,
                      f.checked ? "" : "  FAILED CHECK");
          std::fflush(stdout);
          continue;
        }
        if (engineOne > 0) {
          ratios[t].push_back(f.engineSeconds / limit);
          speedUps[t].push_back(engineOne / f.engineSeconds);
        }
        std::printf("%9zu %7d %9.2f %10.0f %10.0f %10.0f %8.2fx %7.2fx %8.2fx %8.0f %9.3f %9.3f "
                    "%5.2fx %8.0f %8.1f%%%s\n",
                    n, threads, f.engineSeconds, n / f.engineSeconds, n / limit, n / limitOne,
                    f.engineSeconds / limit, f.engineSeconds / limitOne,
                    engineOne / f.engineSeconds, n / zlib, cpuMs, walkMs, bound, f.peakMb, stolen,
                    f.checked ? "" : "  FAILED CHECK");
        std::fflush(stdout);
      }
      if (onlyThreads)
        continue;
      std::printf(
          "          %zu messages: %lld bytes; libdeflate %lld (%.1f%%), zlib %lld (%.1f%%) "
          "on one thread in %.2f s and %.2f s\n",
          n, static_cast<long long>(n * kAttachmentSize), deflated,
          100.0 * deflated / (static_cast<double>(n) * kAttachmentSize), zlibBytes,
          100.0 * zlibBytes / (static_cast<double>(n) * kAttachmentSize), limitOne, zlibOne);
    }
    if (nRounds > 1 && !ratios[0].empty()) {
      std::printf("          %zu messages, median of %d rounds:", n, nRounds);
      for (std::size_t t = 0; t < ratios.size(); ++t)
        if (!ratios[t].empty())
          std::printf(" %d thread%s ratio %.2fx speed-up %.2fx;", kThreadCounts[t],
                      kThreadCounts[t] == 1 ? "" : "s", median(ratios[t]), median(speedUps[t]));
      std::printf("\n");
    }
    std::error_code ignored;
    std::filesystem::remove_all(pristine, ignored);
  }
  std::printf("\nGoals: at 1 thread a ratio within 1.30x; at 8 threads a speed-up of 5x or more; "
              "peak MB flat from 1,000 to 10,000.\n");
  platform::zipkit::unzipProcessEnd();
  platform::zipkit::zipProcessEnd();
  return allChecked ? 0 : 1;
}

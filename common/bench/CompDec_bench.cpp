// common/bench/CompDec_bench.cpp - timing of attachment compression against Info-ZIP
//
// Compresses a 50 MB file into a file-backed attachment stream and decompresses it back
// (CompressionDecompression, the product's road), and times Info-ZIP's zip -5 and unzip on
// the same file in the same run; best of three each. Then runs itself as a child on a
// 5 MB and a 500 MB file and reports each child's peak resident memory, which must not
// grow with the input. Not a test: run it by hand (build/common/compdec_bench [folder]).

#include "common/CompDec.h"

#include "common/ExecutionTrace.h"
#include "platform/com/stream.h"
#include "platform/win/system_info.h"
#include "platform/win/temp.h"
#include "platform/zipkit/testing/run_tool.h"
#include "platform/zipkit/zipkit.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using platform::zipkit::testing::runTool;

constexpr int kRuns = 3;

// Text-like data (words from a small vocabulary) or random bytes, written in pieces.
void makeFile(const std::string &path, std::size_t size, bool text) {
  static const char *const words[] = {"attachment ", "compression ", "mail ",   "store ",
                                      "server\n",    "quarterly ",   "report ", "2009 "};
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::mt19937_64 engine(42);
  std::string piece;
  std::size_t left = size;
  while (left > 0) {
    piece.clear();
    while (piece.size() < (1u << 20)) {
      if (text) {
        piece += words[engine() % 8];
      } else {
        auto v = engine();
        piece.append(reinterpret_cast<const char *>(&v), sizeof v);
      }
    }
    std::size_t n = std::min(left, piece.size());
    out.write(piece.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
}

double seconds(const std::function<bool()> &work, bool *ok) {
  double best = 1e30;
  for (int i = 0; i < kRuns; ++i) {
    auto start = std::chrono::steady_clock::now();
    bool done = work();
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    *ok = *ok && done;
    best = std::min(best, took);
  }
  return best;
}

bool compress(const std::string &source, const std::string &attachment) {
  auto stream = platform::com::createFileStream(attachment, STGM_CREATE | STGM_READWRITE);
  if (!stream) {
    return false;
  }
  CompressionDecompression cd;
  return cd.CompressFileToStream(source.c_str(), stream.value(), false, 0, nullptr, false);
}

bool decompress(const std::string &attachment, const std::string &target) {
  auto stream = platform::com::createFileStream(attachment, STGM_READ);
  if (!stream) {
    return false;
  }
  CompressionDecompression cd;
  return cd.DecompressStreamToFile(stream.value(), target.c_str(), true);
}

// The child's own peak resident set (VmHWM) in kB.
long peakKilobytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) {
      return std::stol(line.substr(6));
    }
  }
  return -1;
}

int child(const std::string &source, const std::string &folder) {
  std::string attachment = folder + "/child.att";
  std::string back = folder + "/child.back";
  bool ok = compress(source, attachment) && decompress(attachment, back);
  std::printf("%s %ld\n", ok ? "ok" : "failed", peakKilobytes());
  return ok ? 0 : 1;
}

void compareWithInfoZip(const std::string &folder, const char *label, bool text) {
  std::string source = folder + "/input.bin";
  makeFile(source, 50u << 20, text);
  std::string attachment = folder + "/input.att";
  std::string back = folder + "/back.bin";
  std::string infoZip = folder + "/infozip.zip";
  bool ok = true;
  double ourCompress = seconds([&] { return compress(source, attachment); }, &ok);
  double ourDecompress = seconds([&] { return decompress(attachment, back); }, &ok);
  double zipCompress = seconds(
      [&] {
        fs::remove(infoZip);
        return runTool({"zip", "-q", "-j", "-5", infoZip, source}).exitCode == 0;
      },
      &ok);
  double zipDecompress = seconds(
      [&] {
        return runTool({"unzip", "-o", "-q", infoZip, "-d", folder + "/unzipped"}).exitCode == 0;
      },
      &ok);
  auto size = [](const std::string &p) { return static_cast<double>(fs::file_size(p)) / 1e6; };
  std::printf("50 MB %s%s\n", label, ok ? "" : "  (SOME RUNS FAILED)");
  std::printf("  compress    ours %6.3f s  zip -5 %6.3f s  ratio %.2f   sizes %.2f / %.2f MB\n",
              ourCompress, zipCompress, ourCompress / zipCompress, size(attachment), size(infoZip));
  std::printf("  decompress  ours %6.3f s  unzip  %6.3f s  ratio %.2f\n", ourDecompress,
              zipDecompress, ourDecompress / zipDecompress);
}

void peakMemory(const std::string &folder, const std::string &self) {
  for (std::size_t megabytes : {5u, 500u}) {
    std::string source = folder + "/peak.bin";
    makeFile(source, megabytes << 20, true);
    auto result = runTool({self, "--child", source, folder});
    std::printf("peak resident memory, %3zu MB input: %s", megabytes, result.output.c_str());
    fs::remove(source);
  }
}

} // namespace

int main(int argc, char **argv) {
  platform::zipkit::zipProcessInit(nullptr);
  platform::zipkit::unzipProcessInit(nullptr);
  SetTraceMode("none", 0, "");
  if (argc == 4 && std::string(argv[1]) == "--child") {
    return child(argv[2], argv[3]);
  }
  auto work = platform::win::TempDirectory::create(
      argc > 1 ? argv[1] : fs::temp_directory_path().string(), "compdec-bench");
  if (!work) {
    std::fprintf(stderr, "cannot make a work folder: %s\n", work.detail().c_str());
    return 1;
  }
  char self[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, self, sizeof self);
  compareWithInfoZip(work->path(), "text", true);
  compareWithInfoZip(work->path(), "random", false);
  peakMemory(work->path(), self);
  return 0;
}

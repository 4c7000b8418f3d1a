// common/bench/CompDec_bench.cpp - timing of attachment compression against Info-ZIP
//
// Compresses a 50 MB file into a file-backed attachment stream and decompresses it back
// (CompressionDecompression, the product's road), and times Info-ZIP's zip -5 and unzip on
// the same file in the same run, product and baseline runs alternated, median of five
// each. The text is real: the installed headers of /usr/include (sources and their
// comments) in path order, repeated to the size; random bytes are the second input.
// Every run's output is checked: what we decompressed and what unzip extracted must equal
// the input byte for byte, else the figures are marked failed. Ratios are our time over
// the baseline's time. Then runs itself as a child on a 5, 50 and 500 MB text and reports
// each child's peak resident memory, which must not grow with the input, beside zip's
// and unzip's on the same file.
// Not a test: run it by hand (build/common/compdec_bench [folder]).

#include "common/CompDec.h"

#include "common/ExecutionTrace.h"
#include "platform/com/stream.h"
#include "platform/win/system_info.h"
#include "platform/win/temp.h"
#include "platform/zipkit/testing/run_tool.h"
#include "platform/zipkit/zipkit.h"

#include <algorithm>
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

constexpr int kRuns = 5;
constexpr const char *kTextCorpus = "/usr/include";

// The installed headers below kTextCorpus, in path order (the same text every run).
std::vector<fs::path> corpusFiles() {
  std::vector<fs::path> files;
  std::error_code error;
  for (fs::recursive_directory_iterator it(kTextCorpus, error), end; !error && it != end;
       it.increment(error)) {
    if (it->is_regular_file(error) && it->path().extension() == ".h")
      files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Real text (the corpus, repeated as often as needed) or random bytes, written in pieces.
// False when there is no corpus to read.
bool makeFile(const std::string &path, std::size_t size, bool text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::size_t left = size;
  if (text) {
    std::vector<fs::path> files = corpusFiles();
    std::vector<char> piece(1u << 16);
    for (std::size_t round = 0; left > 0 && !files.empty() && round < 1000; ++round) {
      for (const fs::path &file : files) {
        std::ifstream in(file, std::ios::binary);
        while (left > 0) {
          in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
          if (in.gcount() <= 0)
            break;
          std::size_t n = std::min(left, static_cast<std::size_t>(in.gcount()));
          out.write(piece.data(), static_cast<std::streamsize>(n));
          left -= n;
        }
        if (left == 0)
          break;
      }
    }
    return left == 0 && out.good();
  }
  std::mt19937_64 engine(42);
  std::string piece;
  while (left > 0) {
    piece.clear();
    while (piece.size() < (1u << 20)) {
      auto v = engine();
      piece.append(reinterpret_cast<const char *>(&v), sizeof v);
    }
    std::size_t n = std::min(left, piece.size());
    out.write(piece.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
  return out.good();
}

// Whether two files hold the same bytes.
bool sameBytes(const std::string &a, const std::string &b) {
  std::ifstream left(a, std::ios::binary);
  std::ifstream right(b, std::ios::binary);
  std::vector<char> x(1u << 16), y(1u << 16);
  while (left && right) {
    left.read(x.data(), static_cast<std::streamsize>(x.size()));
    right.read(y.data(), static_cast<std::streamsize>(y.size()));
    if (left.gcount() != right.gcount() ||
        !std::equal(x.begin(), x.begin() + left.gcount(), y.begin()))
      return false;
  }
  return !left && !right;
}

double elapsed(const std::function<bool()> &work, bool *ok) {
  auto start = std::chrono::steady_clock::now();
  bool done = work();
  *ok = *ok && done;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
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

int child(const std::string &source, const std::string &folder) {
  std::string attachment = folder + "/child.att";
  std::string back = folder + "/child.back";
  bool ok = compress(source, attachment) && decompress(attachment, back) && sameBytes(source, back);
  return ok ? 0 : 1;
}

void compareWithInfoZip(const std::string &folder, const char *label, bool text) {
  std::string source = folder + "/input.bin";
  if (!makeFile(source, 50u << 20, text)) {
    std::printf("50 MB %s: no input (%s unreadable)\n", label, kTextCorpus);
    return;
  }
  std::string attachment = folder + "/input.att";
  std::string back = folder + "/back.bin";
  std::string infoZip = folder + "/infozip.zip";
  std::string unzipped = folder + "/unzipped";
  bool ok = true;
  std::vector<double> ours[2], theirs[2]; // [0] compress, [1] decompress
  // Alternated, so that a slower spell of the machine falls on both sides alike.
  for (int i = 0; i < kRuns; ++i) {
    fs::remove(back);
    ours[0].push_back(elapsed([&] { return compress(source, attachment); }, &ok));
    theirs[0].push_back(elapsed(
        [&] {
          fs::remove(infoZip);
          return runTool({"zip", "-q", "-j", "-5", infoZip, source}).exitCode == 0;
        },
        &ok));
    ours[1].push_back(elapsed([&] { return decompress(attachment, back); }, &ok));
    theirs[1].push_back(elapsed(
        [&] { return runTool({"unzip", "-o", "-q", infoZip, "-d", unzipped}).exitCode == 0; },
        &ok));
    ok = ok && sameBytes(source, back) && sameBytes(source, unzipped + "/input.bin");
  }
  double ourCompress = median(ours[0]), zipCompress = median(theirs[0]);
  double ourDecompress = median(ours[1]), zipDecompress = median(theirs[1]);
  auto size = [](const std::string &p) { return static_cast<double>(fs::file_size(p)) / 1e6; };
  std::printf("50 MB %s, median of %d alternated runs%s\n", label, kRuns,
              ok ? ", every output equal to the input" : "  (SOME RUNS FAILED OR DIFFERED)");
  std::printf("  compress    ours %6.3f s  baseline zip -5 %6.3f s  ratio %.2f (ours/zip)   "
              "sizes %.2f / %.2f MB\n",
              ourCompress, zipCompress, ourCompress / zipCompress, size(attachment), size(infoZip));
  std::printf("  decompress  ours %6.3f s  baseline unzip  %6.3f s  ratio %.2f (ours/unzip)\n",
              ourDecompress, zipDecompress, ourDecompress / zipDecompress);
}

// Peak resident sets as GNU time reports them (its fork is small, so its own pages do not
// count): our child compresses and decompresses in one process; the baseline is the
// larger of zip -5's and unzip's on the same file, each a process of its own.
long peakKilobytes(const std::vector<std::string> &argv, bool *ok) {
  std::vector<std::string> timed = {"/usr/bin/time", "-f", "peak-kB %M"};
  timed.insert(timed.end(), argv.begin(), argv.end());
  auto result = runTool(timed);
  std::size_t at = result.output.rfind("peak-kB ");
  *ok = *ok && result.exitCode == 0 && at != std::string::npos;
  return at == std::string::npos ? -1 : std::stol(result.output.substr(at + 8));
}

void peakMemory(const std::string &folder, const std::string &self) {
  std::printf("peak resident memory, compress + decompress (baseline the larger of zip -5 and "
              "unzip, GNU time's figures)\n");
  for (std::size_t megabytes : {5u, 50u, 500u}) {
    std::string source = folder + "/peak.bin";
    std::string infoZip = folder + "/peak.zip";
    std::string unzipped = folder + "/peak-unzipped";
    if (!makeFile(source, megabytes << 20, true))
      continue;
    bool ok = true;
    long ours = peakKilobytes({self, "--child", source, folder}, &ok);
    fs::remove(infoZip);
    long zip = peakKilobytes({"zip", "-q", "-j", "-5", infoZip, source}, &ok);
    long unzip = peakKilobytes({"unzip", "-o", "-q", infoZip, "-d", unzipped}, &ok);
    ok = ok && sameBytes(source, unzipped + "/peak.bin");
    long baseline = std::max(zip, unzip);
    std::printf("  %3zu MB text  ours %7ld kB  baseline %7ld kB  ratio %.2f (ours/baseline)%s\n",
                megabytes, ours, baseline,
                static_cast<double>(ours) / static_cast<double>(baseline),
                ok ? "" : "  (A RUN FAILED OR DIFFERED)");
    fs::remove(source);
    fs::remove(infoZip);
    fs::remove_all(unzipped);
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

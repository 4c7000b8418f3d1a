// server/demo/tests/BatchDemoFiles_test.cpp - the demo's generated attachment contents

#include "server/demo/BatchDemoFiles.h"

#include "platform/win/temp.h"
#include "platform/zipkit/zipkit.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

namespace {

// Deflated size over original size, at the ZIP kit's level.
double deflateRatio(const std::string &data) {
  // compressBound gives the worst-case output size, so compress2 always has room. compress2 then
  // overwrites size with the length it really wrote, and the ratio is taken from that. The data
  // must not be empty, because its size is the divisor.
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string out(size, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef *>(out.data()), &size,
                      reinterpret_cast<const Bytef *>(data.data()),
                      static_cast<uLong>(data.size()), 5),
            Z_OK);
  return static_cast<double>(size) / static_cast<double>(data.size());
}

// Builds the number from its highest byte down, so the byte at `at` ends up lowest: bytes 4E 01
// with width 2 give 0x01, then 0x014E, which is 334. The cast to unsigned char keeps bytes of 0x80
// and above from being sign-extended over the rest. The caller checks that at + width lies within
// the string, and width is at most 4.
std::uint32_t little(const std::string &bytes, size_t at, int width) {
  std::uint32_t value = 0;
  for (int i = width - 1; i >= 0; --i)
    value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

TEST(BatchDemoFiles, GeneratorsGiveExactSizesAndRepeatForTheirSeed) {
  struct Case {
    const char *name;
    std::string (*make)(std::size_t, std::uint32_t);
    std::size_t smallest; // below it every seed gives the same header
  };
  const Case cases[] = {{"text", BatchDemoFiles::ZipfText, 300},
                        {"office", BatchDemoFiles::OfficeDocument, 1024},
                        {"photo", BatchDemoFiles::Photo, 300},
                        {"audio", BatchDemoFiles::Audio, 300}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The size must be exact and the seed must repeat byte for byte at each length. Seeds 11 and
    // 12 must already differ at c.smallest, where little more than the header fits.
    for (std::size_t size : {c.smallest, std::size_t{4096}, std::size_t{100 * 1024}}) {
      std::string first = c.make(size, 11);
      EXPECT_EQ(first.size(), size);
      EXPECT_EQ(first, c.make(size, 11));
      EXPECT_NE(first, c.make(size, 12));
    }
  }
}

TEST(BatchDemoFiles, TextIsRealisticNotRandomNorRepeated) {
  std::string text = BatchDemoFiles::ZipfText(200 * 1024, 3);
  // Compresses as prose does: far from random bytes, far from a repeated line.
  double ratio = deflateRatio(text);
  EXPECT_GT(ratio, 0.2);
  EXPECT_LT(ratio, 0.5);
  // Word frequencies fall with rank: the commonest word is far ahead of the tenth.
  std::map<std::string, int> counts;
  std::istringstream words(text);
  for (std::string word; words >> word;)
    ++counts[word];
  std::vector<int> ranked;
  for (const auto &[word, count] : counts)
    ranked.push_back(count);
  // An ascending sort through reverse iterators leaves the vector in descending order, so
  // ranked[0] is the count of the commonest word.
  std::sort(ranked.rbegin(), ranked.rend());
  // Must stop the test on failure, because ranks 9 and 500 are indexed without a check below.
  ASSERT_GT(ranked.size(), 1000u);
  EXPECT_GT(ranked[0], 4 * ranked[9]);
  EXPECT_GT(ranked[9], 4 * ranked[500]);
}

TEST(BatchDemoFiles, KindsCompressAsTheirRealCounterpartsDo) {
  EXPECT_LT(deflateRatio(BatchDemoFiles::OfficeDocument(120 * 1024, 1)), 0.6);
  EXPECT_LT(deflateRatio(BatchDemoFiles::Bitmap(320, 240)), 0.6);
  // Photo and audio bytes must leave deflate under one percent to gain. The ratio may pass 1,
  // since deflate adds a few bytes of framing to data it cannot shrink.
  EXPECT_GT(deflateRatio(BatchDemoFiles::Photo(80 * 1024, 1)), 0.99);
  EXPECT_GT(deflateRatio(BatchDemoFiles::Audio(50 * 1024, 1)), 0.99);
  EXPECT_EQ(BatchDemoFiles::OfficeDocument(1024, 1).substr(0, 8),
            std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8));
  EXPECT_EQ(BatchDemoFiles::Photo(1024, 1).substr(0, 3), "\xFF\xD8\xFF");
  EXPECT_EQ(BatchDemoFiles::Audio(1024, 1).substr(0, 3), "ID3");
}

TEST(BatchDemoFiles, BitmapHeaderDescribesItsPixels) {
  // 13 pixels of 3 bytes pad each row to 40 bytes.
  std::string bmp = BatchDemoFiles::Bitmap(13, 7);
  // The fields read below reach up to byte 29, so a shorter string has to end the test here.
  ASSERT_GE(bmp.size(), 54u);
  EXPECT_EQ(bmp.substr(0, 2), "BM");
  EXPECT_EQ(little(bmp, 2, 4), bmp.size());
  // The pixels start after the 14-byte file header and the 40-byte info header, 54 bytes in all.
  EXPECT_EQ(little(bmp, 10, 4), 54u);
  EXPECT_EQ(little(bmp, 18, 4), 13u);
  EXPECT_EQ(little(bmp, 22, 4), 7u);
  EXPECT_EQ(little(bmp, 28, 2), 24u);
  // 13 * 3 = 39 bytes round up to a multiple of four, 40, so seven rows take 280 bytes and the
  // whole file 334.
  EXPECT_EQ(bmp.size(), 54u + 40u * 7u);
}

TEST(BatchDemoFiles, ArchiveHoldsOneMemberWithTheContent) {
  ASSERT_TRUE(platform::zipkit::zipProcessInit(nullptr));
  ASSERT_TRUE(platform::zipkit::unzipProcessInit(nullptr));
  auto work = platform::win::TempDirectory::create({}, "demofiles");
  ASSERT_TRUE(work) << work.detail();
  std::string content = BatchDemoFiles::ZipfText(5000, 2);
  std::string archive = BatchDemoFiles::Archive(work.value().path(), "Minutes.txt", content);
  ASSERT_FALSE(archive.empty());
  EXPECT_EQ(archive.substr(0, 2), "PK");
  std::string path = work.value().path() + "/check.zip";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before unzipCount opens it.
  std::ofstream(path, std::ios::binary) << archive;
  int count = 0;
  ASSERT_EQ(platform::zipkit::unzipCount(path, &count), platform::zipkit::kKitOk);
  EXPECT_EQ(count, 1);
  platform::zipkit::MemberInfo info;
  ASSERT_EQ(platform::zipkit::unzipMemberInfo(path, 0, &info), platform::zipkit::kKitOk);
  EXPECT_EQ(info.name, "Minutes.txt");
  std::string out = work.value().path() + "/out.txt";
  ASSERT_EQ(platform::zipkit::unzipToPath(path, 0, out), platform::zipkit::kKitOk);
  std::ifstream in(out, std::ios::binary);
  // Both streams are binary, so the comparison covers the exact bytes, line ends included.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);
  // A work folder that cannot be made gives no archive.
  EXPECT_TRUE(BatchDemoFiles::Archive(work.value().path() + "/missing/deeper", "a.txt", "x").empty());
}

TEST(BatchDemoFiles, ChecksumIsTheZipCrc32) {
  EXPECT_EQ(BatchDemoFiles::Checksum("123456789"), 0xCBF43926u);
  EXPECT_EQ(BatchDemoFiles::Checksum(""), 0u);
  std::string data = BatchDemoFiles::ZipfText(1000, 1);
  std::string changed = data;
  // One flipped bit always changes a CRC-32, so the inequality cannot fail by a chance collision.
  changed[500] ^= 1;
  EXPECT_NE(BatchDemoFiles::Checksum(data), BatchDemoFiles::Checksum(changed));
}

} // namespace

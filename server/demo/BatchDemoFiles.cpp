// server/demo/BatchDemoFiles.cpp - attachment contents for the demo organisation and the bench

#include "server/demo/BatchDemoFiles.h"

#include "platform/win/temp.h"
#include "platform/zipkit/zipkit.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

namespace {

// Builds test contents in memory that range from very compressible to hardly compressible: text,
// office-like records and a bitmap on one side, noise behind media headers on the other. The text
// generator draws words from a shared vocabulary by frequency, and the office document takes its
// cells from that text. Sizes are exact for the generators that take one, because the result is
// cut or filled at the end. Contents depend on the arguments alone, so a seed gives the same bytes
// again in the same build. Archive is the one generator that goes through the disk.
constexpr std::size_t kVocabularySize = 4000;

// Pronounceable words of 1 to 4 syllables; the first ones the commonest, as in a language
// whose short words are its frequent ones.
const std::vector<std::string> &vocabulary() {
  // Built once, on first use, and shared afterwards; the fixed seed keeps the words the same
  // whatever seed the callers use.
  static const std::vector<std::string> words = [] {
    static constexpr std::array<const char *, 12> common = {
        "the", "of", "and", "to", "in", "a", "is", "that", "for", "it", "with", "as"};
    static constexpr std::array<const char *, 16> onsets = {
        "b", "c", "d", "f", "g", "h", "l", "m", "n", "p", "r", "s", "t", "v", "st", "pr"};
    static constexpr std::array<const char *, 8> nuclei = {"a", "e", "i", "o", "u", "ea",
                                                           "ou", "ai"};
    static constexpr std::array<const char *, 8> codas = {"", "n", "r", "s", "t", "l", "nd", "ck"};
    std::vector<std::string> out(common.begin(), common.end());
    std::mt19937 random(7);
    while (out.size() < kVocabularySize) {
      // The count grows with the position in the list: at 12 words 12 * 4 / 4000 is 0, giving 1
      // syllable; at 1000 it gives 2, and at 3999 it gives 4. Repeated words are kept.
      int syllables = 1 + static_cast<int>(out.size() * 4 / kVocabularySize);
      std::string word;
      for (int s = 0; s < syllables; ++s)
        word += std::string(onsets[random() % onsets.size()]) + nuclei[random() % nuclei.size()] +
                codas[random() % codas.size()];
      out.push_back(word);
    }
    return out;
  }();
  return words;
}

// Weights fall as 1 / (rank + 1): the first word weighs 1, the second 0.5, the tenth 0.1. The
// drawn number is used directly as an index into vocabulary(), so both must have kVocabularySize
// entries.
std::discrete_distribution<std::size_t> &zipfWeights() {
  static std::discrete_distribution<std::size_t> weights = [] {
    std::vector<double> w(kVocabularySize);
    for (std::size_t rank = 0; rank < w.size(); ++rank)
      w[rank] = 1.0 / static_cast<double>(rank + 1);
    return std::discrete_distribution<std::size_t>(w.begin(), w.end());
  }();
  return weights;
}

std::string noise(std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char &b : bytes)
    b = static_cast<char>(random() & 0xFF);
  return bytes;
}

// Appends the lowest byte first and drops what doesn't fit: 0x0204 in 2 bytes becomes 04 02. At
// most 4 bytes may be asked for, since a shift by 32 or more is undefined for this type.
void putLittle(std::string &out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i)
    out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

} // namespace

std::string BatchDemoFiles::ZipfText(std::size_t size, std::uint32_t seed) {
  const auto &words = vocabulary();
  // This is a copy, not a reference: drawing needs a non-const distribution, and calls shouldn't
  // share one that they modify.
  auto weights = zipfWeights();
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> sentenceLength(5, 24);
  std::uniform_int_distribution<int> paragraphLength(2, 7);
  std::string text;
  text.reserve(size + 256);
  while (text.size() < size) {
    int sentences = paragraphLength(random);
    for (int s = 0; s < sentences && text.size() < size; ++s) {
      int length = sentenceLength(random);
      for (int w = 0; w < length; ++w) {
        std::string word = words[weights(random)];
        // Works because each word in the vocabulary starts with a lower-case ASCII letter: 't'
        // becomes 'T'.
        if (w == 0)
          word[0] = static_cast<char>(word[0] - 'a' + 'A');
        text += word;
        text += w + 1 == length ? ". " : " ";
      }
    }
    text += "\r\n\r\n";
  }
  // The size is tested between sentences only, so the text usually overshoots; the cut may fall
  // inside a word.
  text.resize(size);
  return text;
}

std::string BatchDemoFiles::OfficeDocument(std::size_t size, std::uint32_t seed) {
  // The compound-file signature and a sector-sized header, then records.
  std::string doc("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
  doc.resize(512, '\0');
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> figure(0, 99999);
  int row = 0;
  while (doc.size() < size) {
    // Each cell has 40 to 119 characters, and adding the row to the seed gives each row its own
    // text.
    std::string cell = ZipfText(40 + random() % 80, seed + static_cast<std::uint32_t>(row));
    putLittle(doc, 0x0204, 2); // a label record
    // The length covers what follows it: three 2-byte fields and the text, so a 40-character cell
    // gives 46.
    putLittle(doc, static_cast<std::uint32_t>(cell.size() + 6), 2);
    putLittle(doc, static_cast<std::uint32_t>(row), 2);
    putLittle(doc, 0, 2);
    putLittle(doc, static_cast<std::uint32_t>(cell.size()), 2);
    doc += cell;
    for (int column = 1; column < 6; ++column) {
      putLittle(doc, 0x0203, 2); // a number record
      // Three 2-byte fields and two 4-byte ones make 14; a field added below must be counted here
      // too.
      putLittle(doc, 14, 2);
      putLittle(doc, static_cast<std::uint32_t>(row), 2);
      putLittle(doc, static_cast<std::uint32_t>(column), 2);
      putLittle(doc, 0, 2);
      putLittle(doc, static_cast<std::uint32_t>(figure(random)), 4);
      putLittle(doc, 0x40000000u, 4);
    }
    ++row;
  }
  // Cuts the last row wherever the size falls; below 512 bytes only a part of the header remains.
  doc.resize(size);
  return doc;
}

std::string BatchDemoFiles::Bitmap(int width, int height) {
  // Bitmap rows are padded to a multiple of 4 bytes: a width of 10 needs 30 bytes and gets (30 +
  // 3) & ~3 = 32.
  std::uint32_t stride = static_cast<std::uint32_t>((width * 3 + 3) & ~3);
  std::uint32_t pixels = stride * static_cast<std::uint32_t>(height);
  std::string bmp = "BM";
  // The pixels start after 54 bytes, the 14-byte file header and the 40-byte info header. The
  // fields have no names in the output, so their order and widths must stay as they are.
  putLittle(bmp, 54 + pixels, 4);
  putLittle(bmp, 0, 4);
  putLittle(bmp, 54, 4);
  putLittle(bmp, 40, 4);
  putLittle(bmp, static_cast<std::uint32_t>(width), 4);
  putLittle(bmp, static_cast<std::uint32_t>(height), 4);
  putLittle(bmp, 1, 2);
  putLittle(bmp, 24, 2);
  putLittle(bmp, 0, 4);
  putLittle(bmp, pixels, 4);
  putLittle(bmp, 2835, 4);
  putLittle(bmp, 2835, 4);
  putLittle(bmp, 0, 4);
  putLittle(bmp, 0, 4);
  for (int y = 0; y < height; ++y) {
    std::string line;
    for (int x = 0; x < width; ++x) {
      bool inBox = x > width / 4 && x < width / 2 && y > height / 3 && y < height * 2 / 3;
      int dx = x - width * 3 / 4, dy = y - height / 2;
      // The radius is a fifth of the height: for 300 the limit is 90000 / 25 = 3600, which is 60
      // squared.
      bool inDisc = dx * dx + dy * dy < height * height / 25;
      unsigned char b = static_cast<unsigned char>(inBox ? 30 : x * 255 / width);
      unsigned char g = static_cast<unsigned char>(inDisc ? 200 : y * 255 / height);
      unsigned char r = static_cast<unsigned char>(inBox || inDisc ? 240 : 128);
      line += static_cast<char>(b);
      line += static_cast<char>(g);
      line += static_cast<char>(r);
    }
    line.resize(stride, '\0');
    bmp += line;
  }
  return bmp;
}

std::string BatchDemoFiles::Photo(std::size_t size, std::uint32_t seed) {
  // The explicit length is needed because the header contains zero bytes, at which a plain C
  // string would end.
  std::string jpeg("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 20);
  std::string tail("\xFF\xD9", 2);
  // Guards the unsigned subtraction, which would wrap to a huge size for small requests. For 1000
  // bytes, 978 are noise; for 22 or fewer there is none, and the resize below cuts header and tail
  // to fit.
  if (size > jpeg.size() + tail.size())
    jpeg += noise(size - jpeg.size() - tail.size(), seed);
  jpeg += tail;
  jpeg.resize(size);
  return jpeg;
}

std::string BatchDemoFiles::Audio(std::size_t size, std::uint32_t seed) {
  std::string mp3("ID3\x03\x00\x00\x00\x00\x00\x00\xFF\xFB\x90\x64", 14);
  if (size > mp3.size())
    mp3 += noise(size - mp3.size(), seed);
  mp3.resize(size);
  return mp3;
}

// Returns an empty string when a step fails, so callers can tell failure from an archive by its
// being empty.
std::string BatchDemoFiles::Archive(const std::string &workFolder, const std::string &memberName,
                                    const std::string &content) {
  auto folder = platform::win::TempDirectory::create(workFolder, "arc");
  if (!folder)
    return {};
  std::string source = folder.value().path() + "/member";
  std::string archive = folder.value().path() + "/archive.zip";
  {
    // Leaving the block closes the stream and writes out its buffer before zipFile reads the file.
    std::ofstream out(source, std::ios::binary);
    out << content;
    if (!out)
      return {};
  }
  if (platform::zipkit::zipFile(archive, source, memberName) != platform::zipkit::kKitOk)
    return {};
  std::ifstream in(archive, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// zlib takes the length as a uInt, so the data is fed in pieces of at most 1 GiB, each continuing
// from the previous value; 3 GiB takes three rounds. Empty data gives 0.
std::uint32_t BatchDemoFiles::Checksum(const std::string &data) {
  uLong crc = crc32(0L, Z_NULL, 0);
  const auto *bytes = reinterpret_cast<const Bytef *>(data.data());
  std::size_t left = data.size();
  while (left > 0) {
    uInt piece = static_cast<uInt>(std::min<std::size_t>(left, 1u << 30));
    crc = crc32(crc, bytes, piece);
    bytes += piece;
    left -= piece;
  }
  return static_cast<std::uint32_t>(crc);
}

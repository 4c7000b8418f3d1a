// server/demo/BatchDemoFiles.h - attachment contents for the demo organisation and the bench
//
// Makes the bytes of the kinds of file an organisation's mail carries, without
// downloading anything: realistic text (words drawn by a Zipf law from a fixed
// vocabulary, in sentences and paragraphs), office documents (compound-file header and
// records holding text and figures), an uncompressed bitmap, a photograph's worth of
// incompressible JPEG data, a ZIP archive made by the ZIP kit, and an audio file.
// Every generator is deterministic for its seed, so a run can be repeated byte for byte.
// Failures: Archive answers an empty string when the ZIP kit or the work folder fails.
#pragma once

#include <cstdint>
#include <string>

class BatchDemoFiles {
public:
  // Running text of exactly `size` bytes: words weighted 1/rank over a vocabulary of a
  // few thousand, sentences of 5 to 24 words, paragraphs of 2 to 7 sentences.
  static std::string ZipfText(std::size_t size, std::uint32_t seed);
  // An old-style office document (compound-file signature, then records of text and
  // numbers), `size` bytes.
  static std::string OfficeDocument(std::size_t size, std::uint32_t seed);
  // A 24-bit BMP of `width` x `height` pixels: a gradient with a few shapes.
  static std::string Bitmap(int width, int height);
  // JPEG markers around `size` bytes of data that does not compress.
  static std::string Photo(std::size_t size, std::uint32_t seed);
  // An MP3 frame header followed by incompressible frames, `size` bytes.
  static std::string Audio(std::size_t size, std::uint32_t seed);
  // A ZIP archive with one member `memberName` holding `content`, made in a private
  // folder below `workFolder`.
  static std::string Archive(const std::string &workFolder, const std::string &memberName,
                             const std::string &content);
  // CRC-32 (the ZIP and zlib checksum) of `data`.
  static std::uint32_t Checksum(const std::string &data);
};

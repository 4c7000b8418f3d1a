// platform/smtp/bench/mime_roundtrip_baseline.h - plain GMime and zlib, as a benchmark's limit
//
// What any MIME rewriter of one attachment must at least do, written directly against
// GMime and zlib in C with nothing of ours between: parse a message from memory, decode
// the first part that has a file name, Deflate it at a level (raw, with its CRC-32, as a
// ZIP member holds it) or Inflate the first member of the ZIP it holds, and write the
// whole message out again with CRLF line ends into memory. Benchmarks time it beside
// the code they measure.
// Beneath: GMime 3 (memory streams, parser, format options), zlib.
// Failures: each call returns 0, or a negative number naming the step that failed.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

enum MimeBaselineWork { kMimeBaselineDeflate = 0, kMimeBaselineInflate = 1 };

// Initialises GMime once for the process.
void mimeBaselineInit(void);

// One round trip of `message` (`size` bytes). `work` says what happens to the attached
// file's decoded bytes; `level` is the Deflate level. *coded receives the size of the
// Deflate output (deflate) or of the inflated member (inflate), *written the size of
// the message as written again. With `check` set the inflated member (or the deflated
// data, inflated back) is compared with `expected` (`expectedSize` bytes): -100 when
// they differ.
int mimeBaselineRoundTrip(const unsigned char* message, size_t size, int work, int level,
                          size_t* coded, size_t* written, const unsigned char* expected,
                          size_t expectedSize, int check);

#ifdef __cplusplus
}
#endif

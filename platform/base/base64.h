// platform/base/base64.h - base64 text of bytes (RFC 4648), whole or in MIME lines, and back
//
// One encoder for what the platform writes itself (LDIF values, RFC 2047 words, MIME
// bodies of queued mail and of rewritten attachments) and for the mail that tests and
// samples compose; one forgiving decoder for the base64 bodies of mail as it comes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// The base64 text of `bytes`, padded with "=", without line breaks.
std::string base64Encode(std::string_view bytes);

// The same text cut into MIME body lines of 76 characters, each ending in CRLF
// (RFC 2045); nothing for no bytes.
std::string base64Lines(std::string_view bytes);

// The lines of base64Lines with `newline` (CRLF or LF) after each: its length first,
// then the text written into `out`, which holds at least that many characters.
std::size_t base64LinesLength(std::size_t bytes, std::size_t newlineLength);
void base64LinesInto(std::string_view bytes, std::string_view newline, char *out);

// The bytes of a MIME body's base64 `text`, read as GMime reads it, so that both give
// the same bytes for any text: bytes outside the alphabet (line breaks, blanks, junk)
// are skipped; the first "=" ends the data, an unfinished group before it giving the
// whole bytes it holds (two digits one byte, three digits two); without any "=", digits
// after the last whole group of four give nothing. Writes into `out`, which holds at
// least base64DecodedMax(text.size()) bytes, and returns how many it wrote. Allocates
// nothing.
std::size_t base64DecodedMax(std::size_t textLength);
std::size_t base64DecodeMime(std::string_view text, unsigned char *out);

} // namespace platform

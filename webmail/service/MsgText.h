// webmail/service/MsgText.h - the texts the message object hands to and takes from pages
//
// Names go to pages HTML-encoded: every character outside ASCII becomes "&#<decimal>;"
// with its Unicode code point (so that names of any script come back whole; for the
// characters of code page 1252 above 0x9F that is the byte the page always gave), and
// & < > " ' become their entities, so that a name is shown as text and never read as
// markup. A byte of text that is not UTF-8 is given as its own value. Tags and record keys come from pages
// as Base64 (standard alphabet; other characters are skipped) or hex text.
// Failures: none; undecodable text gives fewer bytes.
#pragma once

#include <string>
#include <string_view>

// `utf8` encoded as above.
std::string EncodeNonAsciiForHtml(std::string_view utf8);

// The bytes of Base64 text; characters outside the alphabet (and "=") are skipped.
std::string DecodeBase64Text(std::string_view text);

// Two upper-case hex digits per byte.
std::string HexOfBytes(std::string_view bytes);

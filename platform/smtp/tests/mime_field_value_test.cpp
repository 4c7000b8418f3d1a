// platform/smtp/tests/mime_field_value_test.cpp - reading typed header values
//
// The texts callers paste together: quotes inside quoted names, blanks,
// backslashes, repeated and broken parameters, and control characters that must not survive.

#include "platform/smtp/mime_field_value.h"

#include <gtest/gtest.h>

namespace {

using platform::smtp::FieldValue;
using platform::smtp::parseFieldValue;

std::string describe(const FieldValue& v) {
  std::string out = "[" + v.token + "]";
  for (const auto& p : v.parameters)
    out += " " + p.name + "=<" + p.value + ">";
  return out;
}

TEST(MimeFieldValue, ReadsPastedTexts) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"application/octet-stream;name=\"a.txt\"", "[application/octet-stream] name=<a.txt>"},
      {"attachment;filename=\"a.txt\"", "[attachment] filename=<a.txt>"},
      {"  text/plain ;  charset = utf-8 ", "[text/plain] charset=<utf-8>"},
      // A quote inside the name closes nothing: only a quote before ';' or the end does.
      {"application/octet-stream;name=\"say \"hi\".txt\"",
       "[application/octet-stream] name=<say \"hi\".txt>"},
      {"x/y;name=\"a;b\";charset=c", "[x/y] name=<a;b> charset=<c>"},
      {"x/y;name=\"dir\\a.txt\"", "[x/y] name=<dir\\a.txt>"}, // backslashes stay
      {"x/y;name=\"unterminated", "[x/y] name=<unterminated>"},
      {"x/y;noequals;name=v", "[x/y] name=<v>"},
      {"x/y;=v;name=w", "[x/y] name=<w>"},
      {"x/y;name=first;NAME=second", "[x/y] name=<first>"},
      {"x/y;name=\"\"", "[x/y] name=<>"},
      {"", "[]"},
      {"attachment", "[attachment]"},
      // Control characters become blanks: no line break reaches a header.
      {"x/y;name=\"a\r\nX-Injected: 1.txt\"", "[x/y] name=<a  X-Injected: 1.txt>"},
      {"x/y\r\nBcc: someone;name=v", "[x/y  Bcc: someone] name=<v>"},
      {"x/y;name=\"caf\xC3\xA9.txt\"", "[x/y] name=<caf\xC3\xA9.txt>"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(describe(parseFieldValue(c.text)), c.want) << "text: " << c.text;
}

TEST(MimeFieldValue, ControlsBecomeBlanks) {
  EXPECT_EQ(platform::smtp::withoutControls(std::string("a\0b\x1f\x7f\tc", 7)), "a b  \tc");
}

} // namespace

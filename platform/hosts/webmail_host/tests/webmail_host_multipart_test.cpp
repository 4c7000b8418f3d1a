// platform/hosts/webmail_host/tests/webmail_host_multipart_test.cpp - multipart bodies in pieces

#include "platform/hosts/webmail_host/webmail_host_multipart.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using webmail_host::MultipartHead;
using webmail_host::MultipartReader;

// What the sink saw of one part: the head as given to beginPart, the data joined from however many
// partData calls followed, and whether endPart closed it. A part cut off before its boundary keeps
// ended false.
struct Part {
  MultipartHead head;
  std::string data;
  bool ended = false;
};

// A sink that accepts everything, so a refusal in these tests comes from the reader. Data and end
// go to parts.back(), which relies on beginPart coming first.
class Recorder final : public webmail_host::MultipartSink {
public:
  bool beginPart(const MultipartHead& head) override {
    parts.push_back(Part{head, {}, false});
    return true;
  }
  bool partData(std::string_view bytes) override {
    // Appending joins the pieces and copies them, so the record does not depend on the buffer the
    // view points into.
    parts.back().data.append(bytes);
    return true;
  }
  bool endPart() override {
    parts.back().ended = true;
    return true;
  }
  std::vector<Part> parts;
};

// The body the upload control posts, byte for byte.
std::string controlBody(const std::string& b, const std::string& path, const std::string& data) {
  // The CR LF before each later boundary line belongs to the boundary and not to the data in front
  // of it; the first boundary opens the body and has none.
  std::string body = "--" + b + "\r\nContent-Disposition: form-data; name=\"FileData\"; filename=\"" +
                     path + "\"\r\nContent-Type: text/html\r\n\r\n" + data;
  // Five fields after the file make six parts: MessageID is parts[1] and UserRequestedMode
  // parts[5].
  for (const char* field : {"MessageID", "OriginalName", "FileSize", "FileCurrentMode",
                            "UserRequestedMode"})
    body += "\r\n--" + b + "\r\nContent-Disposition: form-data; name=\"" + field +
            "\"\r\n\r\n" + std::string(field) + "-value";
  return body + "\r\n--" + b + "--\r\n";
}

TEST(Multipart, BoundaryOfEitherFormOfTheRequestType) {
  struct Case {
    const char* type;
    const char* boundary; // nullptr: none
  } cases[] = {
      {"multipart/form-data; boundary=----WebKitFormBoundaryAbC", "----WebKitFormBoundaryAbC"},
      {"multipart/form-data, boundary=0f3c6a1e-1111-4222-8333-944445555666",
       "0f3c6a1e-1111-4222-8333-944445555666"},
      {"Multipart/Form-Data; charset=utf-8; boundary=\"quoted b\"", "quoted b"},
      {"multipart/mixed; boundary=x", nullptr},
      {"multipart/form-data", nullptr},
      {"multipart/form-data; boundary=", nullptr},
      {"application/x-www-form-urlencoded", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    auto found = MultipartReader::boundaryOf(c.type);
    if (c.boundary)
      EXPECT_EQ(found.value_or("(none)"), c.boundary);
    else
      EXPECT_FALSE(found);
  }
  // RFC 2046 allows a boundary at most 70 characters, so 71 is the shortest one that is too long.
  EXPECT_FALSE(MultipartReader::boundaryOf("multipart/form-data; boundary=" + std::string(71, 'b')));
}

TEST(Multipart, PartsComeWholeWhateverThePiecesTheBodyArrivesIn) {
  const std::string b = "0f3c6a1e-1111-4222-8333-944445555666";
  // Data that holds near-boundaries, CR LF pairs and zero bytes.
  std::string data = std::string("line\r\n--") + b.substr(0, 20) + "\r\n\r\n--" +
                     std::string("\0\x01\xff", 3) + "\r\n-";
  // The narrowing wraps past 255, so the run also holds control bytes: i = 75 gives 525, which is
  // stored as 13, a lone CR.
  for (int i = 0; i < 200; ++i)
    data += static_cast<char>(i * 7);
  const std::string body = controlBody(b, "C:\\Documents and Settings\\u\\report.doc", data);
  // One byte at a time cuts every boundary at every place. The full delimiter, CR LF, two dashes
  // and the 36 characters of b, is 40 bytes, so 41 is just longer than it; the last size feeds the
  // body in one call.
  for (size_t piece : {size_t{1}, size_t{3}, size_t{41}, body.size()}) {
    SCOPED_TRACE(piece);
    Recorder recorder;
    MultipartReader reader(b, recorder);
    for (size_t at = 0; at < body.size(); at += piece)
      ASSERT_TRUE(reader.feed(std::string_view(body).substr(at, piece)));
    ASSERT_TRUE(reader.finish());
    ASSERT_EQ(recorder.parts.size(), 6u);
    EXPECT_EQ(recorder.parts[0].head.name, "FileData");
    EXPECT_EQ(recorder.parts[0].head.fileName, "C:\\Documents and Settings\\u\\report.doc");
    EXPECT_TRUE(recorder.parts[0].head.hasFileName);
    EXPECT_EQ(recorder.parts[0].head.contentType, "text/html");
    // Compared inside EXPECT_TRUE so that a mismatch does not print the binary data.
    EXPECT_TRUE(recorder.parts[0].data == data);
    EXPECT_EQ(recorder.parts[4].head.name, "FileCurrentMode");
    EXPECT_EQ(recorder.parts[5].data, "UserRequestedMode-value");
    EXPECT_FALSE(recorder.parts[5].head.hasFileName);
    for (const Part& part : recorder.parts)
      EXPECT_TRUE(part.ended);
  }
}

TEST(Multipart, ABrowsersFormWithAnEmptyFileAndAPreamble) {
  const std::string b = "----WebKitFormBoundary7MA4YWxkTrZu0gW";
  // The empty file's head ends with a blank line and the next CR LF already starts the closing
  // boundary, so its data is empty. Text before the first boundary and after the closing one must
  // reach no part.
  const std::string body = "ignored preamble\r\n--" + b +
                           "\r\nContent-Disposition: form-data; name=\"token\"\r\n\r\nabc\r\n--" + b +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"\"\r\n"
                           "Content-Type: application/octet-stream\r\n\r\n\r\n--" + b + "--\r\nepilogue";
  Recorder recorder;
  MultipartReader reader(b, recorder);
  ASSERT_TRUE(reader.feed(body));
  ASSERT_TRUE(reader.finish());
  ASSERT_EQ(recorder.parts.size(), 2u);
  EXPECT_EQ(recorder.parts[0].data, "abc");
  // An empty filename still marks a file field, which hasFileName tells apart from a field that
  // gave no filename.
  EXPECT_TRUE(recorder.parts[1].head.hasFileName);
  EXPECT_EQ(recorder.parts[1].head.fileName, "");
  EXPECT_EQ(recorder.parts[1].data, "");
}

// Bodies cut short look valid until finish, since more could still come; broken heads must already
// fail in feed. The overlong head never reaches its blank line, so only its length can refuse it.
TEST(Multipart, MalformedBodiesAreRefused) {
  const std::string b = "bnd";
  struct Case {
    const char* what;
    std::string body;
    bool feedFails; // else only finish fails
  } cases[] = {
      {"no closing boundary", "--bnd\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx", false},
      {"no boundary at all", "just text", false},
      {"a part without a name", "--bnd\r\nContent-Disposition: form-data\r\n\r\nx\r\n--bnd--", true},
      {"a part without a head", "--bnd\r\n\r\nx\r\n--bnd--", true},
      {"not form data", "--bnd\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\nx\r\n--bnd--",
       true},
      {"a head too long",
       "--bnd\r\nContent-Disposition: form-data; name=\"a\"\r\nX: " + std::string(9000, 'h'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Recorder recorder;
    MultipartReader reader(b, recorder);
    bool fed = reader.feed(c.body);
    EXPECT_EQ(fed, !c.feedFails);
    EXPECT_FALSE(reader.finish());
    // Binds only the cases whose feed failed; for the others the result of this late feed is left
    // open.
    EXPECT_FALSE(reader.feed("\r\n--bnd--\r\n") && c.feedFails) << "nothing more after a failure";
  }
}

} // namespace

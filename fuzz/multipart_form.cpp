// fuzz/multipart_form.cpp - a multipart/form-data body as the web-mail host reads it
//
// Each input is a request body for the boundary "bnd"; its first byte chooses the size
// of the pieces it arrives in (1 to 256 bytes). The body is read once whole and once in
// pieces: both readings must give the same parts (heads and bytes) and the same
// verdict, every part that began must have ended when the body was read to its end, and
// no part may hold more bytes than the body.
// Failures: a difference between the two readings, or a broken promise, aborts.

#include "fuzz/fuzz_machine.h"

#include "platform/hosts/webmail_host/webmail_host_multipart.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

void check(bool promise, const char *what, const std::string &detail = {}) {
  fuzzing::check(promise, "multipart_form", what, detail);
}

struct Part {
  std::string name, fileName, type, data;
  bool hasFileName = false, ended = false;
  bool operator==(const Part &) const = default;
};

class Recorder final : public webmail_host::MultipartSink {
public:
  bool beginPart(const webmail_host::MultipartHead &head) override {
    check(parts.empty() || parts.back().ended, "a part began before the last ended");
    parts.push_back(Part{head.name, head.fileName, head.contentType, {}, head.hasFileName, false});
    return true;
  }
  bool partData(std::string_view bytes) override {
    check(!parts.empty() && !parts.back().ended, "data outside a part");
    parts.back().data.append(bytes);
    return true;
  }
  bool endPart() override {
    check(!parts.empty() && !parts.back().ended, "a part ended twice");
    parts.back().ended = true;
    return true;
  }
  std::vector<Part> parts;
};

struct Reading {
  std::vector<Part> parts;
  bool fed = true;
  bool finished = false;
};

Reading read(std::string_view body, size_t piece) {
  Recorder recorder;
  webmail_host::MultipartReader reader("bnd", recorder);
  Reading reading;
  for (size_t at = 0; at < body.size() && reading.fed; at += piece)
    reading.fed = reader.feed(body.substr(at, piece));
  reading.finished = reading.fed && reader.finish();
  reading.parts = std::move(recorder.parts);
  return reading;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, size_t size) {
  if (size == 0)
    return 0;
  const size_t piece = static_cast<size_t>(data[0]) + 1;
  std::string_view body(reinterpret_cast<const char *>(data) + 1, size - 1);
  Reading whole = read(body, body.size() + 1);
  Reading pieces = read(body, piece);
  check(whole.fed == pieces.fed && whole.finished == pieces.finished,
        "the verdict depends on the pieces");
  if (whole.fed) {
    check(whole.parts == pieces.parts, "the parts depend on the pieces");
    for (const Part &part : whole.parts)
      check(part.data.size() <= body.size(), "a part larger than the body");
    if (whole.finished)
      for (const Part &part : whole.parts)
        check(part.ended, "a read body left a part open");
  }
  return 0;
}

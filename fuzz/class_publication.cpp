// fuzz/class_publication.cpp - a class's publication file, as a client reads it
//
// Each input is the text of a publication file below com/classes/<account>, read as a
// client reads it before it connects. A text that reads must name a pid and an
// absolute socket path, with a TCP port in range when it has a host; written again as
// a server writes it, it must read back the same.
// Failures: a publication outside those forms, or one that does not read back, aborts.

#include "fuzz/fuzz_machine.h"

#include "platform/com/publication_impl.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace {

using platform::com::detail::Publication;

void check(bool promise, const char *what, const std::string &detail = {}) {
  fuzzing::check(promise, "class_publication", what, detail);
}

bool same(const Publication &a, const Publication &b) {
  return a.pid == b.pid && a.unixPath == b.unixPath && a.tcpHost == b.tcpHost &&
         a.tcpPort == b.tcpPort;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, size_t size) {
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  auto publication = platform::com::detail::parsePublication(text);
  if (!publication)
    return 0;
  check(publication->pid > 0, "a publication without a pid");
  check(!publication->unixPath.empty() && publication->unixPath.front() == '/',
        "a socket path that is not absolute:", publication->unixPath);
  check(publication->unixPath.find('\n') == std::string::npos, "a socket path with a line end");
  check(publication->tcpPort >= 0 && publication->tcpPort <= 65535, "a port out of range:",
        std::to_string(publication->tcpPort));
  check(publication->tcpPort == 0 || !publication->tcpHost.empty(), "a port without a host");
  const std::string written = platform::com::detail::publicationText(*publication);
  auto back = platform::com::detail::parsePublication(written);
  check(back.ok() && same(*back, *publication), "a publication does not read back:", written);
  return 0;
}

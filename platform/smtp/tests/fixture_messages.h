// platform/smtp/tests/fixture_messages.h - the fixture messages and their attachment lists
//
// testdata/smtp holds messages of the kinds the gateway meets; this table says which
// attachments each one has, by decoded name in 1-based order, for the MIME model's and
// the CDO objects' tests alike.
#pragma once

#include "platform/base/types.h"

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace platform::smtp::testing {

inline const std::string& fixtureFolder() {
  static const std::string folder = std::string(PLIM_SOURCE_DIR) + "/testdata/smtp/";
  return folder;
}

inline std::vector<BYTE> readFixture(const std::string& name) {
  std::ifstream in(fixtureFolder() + name, std::ios::binary);
  return std::vector<BYTE>(std::istreambuf_iterator<char>(in), {});
}

struct FixtureAttachments {
  const char* file;
  std::vector<std::string> names;
};

inline const std::vector<FixtureAttachments>& fixtureAttachmentLists() {
  static const std::vector<FixtureAttachments> lists = {
      {"plain.eml", {}},
      {"mixed_base64.eml", {"report.pdf", "data.bin"}},
      {"nested_alternative.eml", {"notes.txt", "tools.exe"}},
      {"related_inline.eml", {"doc.pdf"}},
      {"rfc2231.eml",
       {"r\xC3\xA9sum\xC3\xA9.pdf", "\xC3\xBCn\xC3\xAF" "code long name.txt", "caf\xC3\xA9.doc"}},
      {"rfc2047.eml", {"\xC3\xA9l\xC3\xA9.bin", "Bj\xC3\xB6rk report.doc"}},
      {"signed.eml", {}},       // nothing inside a signature counts
      {"smime_opaque.eml", {}}, // nor an S/MIME payload
      {"forwarded.eml", {""}},  // an embedded message without a name
      {"attachment_only.eml", {"only.pdf"}},
      {"path_names.eml", {"evil.exe", "passwd", "pic.jpg", ""}},
  };
  return lists;
}

inline std::string joinedNames(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names)
    out += (out.empty() ? "" : " | ") + n;
  return out;
}

} // namespace platform::smtp::testing

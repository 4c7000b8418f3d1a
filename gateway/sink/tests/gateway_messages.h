// gateway/sink/tests/gateway_messages.h - mail for the sink's tests: builders and readers
//
// Builds MIME messages with base64 attachments, reads the attachments of what arrived
// (through the MIME layer), and reads the members of ZIP data (through the ZIP kit).
#pragma once

#include "platform/base/base64.h"
#include "platform/smtp/mime_field_value.h"
#include "platform/smtp/mime_message.h"
#include "platform/zipkit/testing/run_tool.h"
#include "platform/zipkit/zipkit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace gwtest {

struct Attachment {
  Attachment(std::string name, std::string data, std::string type = "application/octet-stream",
             std::string rawNameParameters = {})
      : name(std::move(name)), data(std::move(data)), type(std::move(type)),
        rawNameParameters(std::move(rawNameParameters)) {}
  std::string name; // written as filename="..." and name="..."
  std::string data;
  std::string type;
  std::string rawNameParameters; // replaces the name parameters when set
};

// A multipart/mixed message: a text body, then the attachments.
inline std::string mimeMessage(const std::vector<Attachment> &attachments,
                               const std::string &from = "Alice <alice@example.com>",
                               const std::string &subject = "Files") {
  std::string m = "From: " + from + "\r\nTo: bob@partner.net\r\nSubject: " + subject +
                  "\r\nMessage-ID: <m1@example.com>\r\nMIME-Version: 1.0\r\n"
                  "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
                  "--b1\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\nSee the files.\r\n";
  for (const Attachment &a : attachments) {
    std::string typeParams = a.rawNameParameters.empty() ? "; name=\"" + a.name + "\"" : "";
    std::string dispositionParams =
        a.rawNameParameters.empty() ? "; filename=\"" + a.name + "\"" : a.rawNameParameters;
    m += "--b1\r\nContent-Type: " + a.type + typeParams + "\r\nContent-Disposition: attachment" +
         dispositionParams + "\r\nContent-Transfer-Encoding: base64\r\n\r\n" + platform::base64Lines(a.data);
  }
  m += "--b1--\r\n";
  return m;
}

inline std::string randomText(size_t size, unsigned seed) {
  std::mt19937 engine(seed);
  static const char letters[] = "abcdefghijklmnopqrstuvwxyz     \r\n";
  std::string text(size, ' ');
  for (char &c : text)
    c = letters[engine() % (sizeof letters - 1)];
  return text;
}

struct Arrived {
  std::string name;
  std::string mediaType;
  std::string contentType;        // the header as written
  std::string contentDisposition; // the header as written
  std::string data;               // decoded
};

inline std::vector<Arrived> attachmentsOf(const std::string &message) {
  std::vector<Arrived> out;
  auto parsed = platform::smtp::MimeMessage::parse(
      std::span<const BYTE>(reinterpret_cast<const BYTE *>(message.data()), message.size()));
  EXPECT_TRUE(parsed) << parsed.detail();
  if (!parsed)
    return out;
  for (size_t i = 1; i <= parsed->attachmentCount(); ++i) {
    platform::smtp::MimePart part = parsed->attachment(i);
    auto data = part.decodedContent();
    out.push_back(Arrived{part.fileName(), part.mediaType(), part.header("Content-Type"),
                          part.header("Content-Disposition"),
                          data ? std::string(data->begin(), data->end()) : std::string()});
  }
  return out;
}

struct Member {
  std::string name;
  std::string data;
};

// The members of ZIP data, read through the kit.
inline std::vector<Member> zipMembers(const std::string &zip, const std::string &folder) {
  std::string path = folder + "/read.zip";
  std::ofstream(path, std::ios::binary) << zip;
  std::vector<Member> members;
  platform::zipkit::unzipThreadInit();
  int count = 0;
  EXPECT_EQ(platform::zipkit::unzipCount(path, &count), 0);
  for (int i = 0; i < count; ++i) {
    platform::zipkit::MemberInfo info;
    EXPECT_EQ(platform::zipkit::unzipMemberInfo(path, i, &info), 0);
    std::string data;
    auto collect = [](void *user, const BYTE *bytes, DWORD size) {
      static_cast<std::string *>(user)->append(reinterpret_cast<const char *>(bytes), size);
      return platform::zipkit::kStreamMore;
    };
    EXPECT_EQ(platform::zipkit::unzipToCallback(path, i, collect, &data), 0);
    members.push_back(Member{info.name, data});
  }
  platform::zipkit::unzipThreadEnd();
  std::filesystem::remove(path);
  return members;
}

// ZIP data with the given members, made by Python's zipfile (names as given).
inline std::string pythonZip(const std::vector<Member> &members, const std::string &folder,
                             bool deflate = true) {
  std::string script = "import pathlib, sys, zipfile\nz = zipfile.ZipFile(sys.argv[1], 'w', " +
                       std::string(deflate ? "zipfile.ZIP_DEFLATED" : "zipfile.ZIP_STORED") + ")\n";
  std::string path = folder + "/made.zip";
  std::vector<std::string> argv = {platform::zipkit::testing::pythonProgram(), "-c", "", path};
  for (size_t i = 0; i < members.size(); ++i) {
    std::string dataFile = folder + "/member" + std::to_string(i);
    std::ofstream(dataFile, std::ios::binary) << members[i].data;
    script += "z.writestr(sys.argv[" + std::to_string(2 + 2 * i) + "], pathlib.Path(sys.argv[" +
              std::to_string(3 + 2 * i) + "]).read_bytes())\n";
    argv.push_back(members[i].name);
    argv.push_back(dataFile);
  }
  script += "z.close()\n";
  argv[2] = script;
  auto result = platform::zipkit::testing::runTool(argv);
  EXPECT_EQ(result.exitCode, 0) << result.output;
  std::ifstream in(path, std::ios::binary);
  std::string zip{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  for (size_t i = 0; i < members.size(); ++i)
    std::filesystem::remove(folder + "/member" + std::to_string(i));
  std::filesystem::remove(path);
  return zip;
}

// Six archives against a decompression limit of 1 MB for the whole message: four of a
// quarter each fill it exactly; the fifth does not fit, and the tiny sixth stays packed
// too, since decompression stops at the limit. `want` is what arrives, by part name.
struct ManyArchives {
  std::string message;
  std::map<std::string, std::string> want;
};

inline ManyArchives manyArchivesOverOneMegabyte(const std::string &folder) {
  constexpr size_t kQuarter = 256 * 1024;
  ManyArchives out;
  std::vector<Attachment> sent;
  for (int i = 0; i < 6; ++i) {
    std::string data = i == 5 ? std::string("tail") : randomText(kQuarter, 20 + i);
    std::string name = "f" + std::to_string(i);
    sent.push_back({name + ".zip", pythonZip({{name + ".txt", data}}, folder), "application/zip"});
    if (i < 4)
      out.want[name + ".txt"] = data;
    else
      out.want[name + ".zip"] = sent.back().data;
  }
  out.message = mimeMessage(sent);
  return out;
}

// Checks that `arrived` holds exactly the parts `want` names, each with its bytes, and
// the text body.
inline void expectParts(const std::string &arrived, const std::map<std::string, std::string> &want) {
  std::map<std::string, std::string> parts;
  for (const Arrived &part : attachmentsOf(arrived))
    parts[part.name] = part.data;
  ASSERT_EQ(parts.size(), want.size()) << arrived.substr(0, 2000);
  for (const auto &[name, content] : want) {
    auto found = parts.find(name);
    ASSERT_NE(found, parts.end()) << name << " missing";
    EXPECT_TRUE(found->second == content) << name << " differs";
  }
  EXPECT_NE(arrived.find("See the files."), std::string::npos) << "the body stays";
}

} // namespace gwtest

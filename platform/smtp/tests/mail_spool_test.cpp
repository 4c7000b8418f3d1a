// platform/smtp/tests/mail_spool_test.cpp - a message's bytes in a private temp file
//
// Reads and writes at offsets (gaps read as zeros, reads stop at the end), resizing,
// copies that stay apart from their source, the byte comparison, and the file and its
// folder going with the holder, also after a move.

#include "platform/smtp/mail_spool.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using platform::smtp::SpoolFile;

// Exercises SpoolFile alone, without a message around it. Each test makes its spools below
// parent_, a fresh temporary folder, and compares whole contents through readAll. The spools are
// locals of the test bodies, so they are gone before the fixture removes that folder.
std::span<const BYTE> bytesOf(std::string_view text) {
  return {reinterpret_cast<const BYTE*>(text.data()), text.size()};
}

std::string readAll(const SpoolFile& spool) {
  // The buffer is 8 bytes larger than the file, so readAt has to stop at the end by itself, and an
  // overlong read would show up in the returned text.
  std::vector<BYTE> bytes(static_cast<size_t>(spool.size()) + 8);
  auto got = spool.readAt(0, bytes);
  EXPECT_TRUE(got.ok()) << got.detail();
  return std::string(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(got ? *got : 0));
}

class SpoolFileTest : public ::testing::Test {
protected:
  void SetUp() override {
    auto made = platform::win::TempDirectory::create(
        std::filesystem::temp_directory_path().string(), "spooltest.");
    ASSERT_TRUE(made.ok()) << made.detail();
    parent_ = std::move(made).value();
  }
  SpoolFile spool() {
    auto made = SpoolFile::create(parent_.path());
    EXPECT_TRUE(made.ok()) << made.detail();
    return made ? std::move(made).value() : SpoolFile();
  }
  platform::win::TempDirectory parent_;
};

TEST_F(SpoolFileTest, WritesAndReadsAtOffsets) {
  SpoolFile file = spool();
  ASSERT_TRUE(file.append(bytesOf("hello")).ok());
  ASSERT_TRUE(file.writeAt(1, bytesOf("EL")).ok());
  EXPECT_EQ(readAll(file), "hELlo");
  // The file is 5 bytes long, so writing at 7 leaves offsets 5 and 6 as a gap and makes the size
  // 8. The expected string needs its explicit length because it contains NULs.
  ASSERT_TRUE(file.writeAt(7, bytesOf("!")).ok());
  EXPECT_EQ(file.size(), 8u);
  EXPECT_EQ(readAll(file), std::string("hELlo\0\0!", 8)) << "a gap reads as zeros";
  BYTE tail[4] = {};
  auto got = file.readAt(6, tail);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, 2u) << "a read near the end stops at the end";
  // An offset beyond the end reads 0 bytes and is no error here, whereas MailMessage::ReadContent
  // refuses it.
  got = file.readAt(20, tail);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, 0u);
  ASSERT_TRUE(file.resize(2).ok());
  EXPECT_EQ(readAll(file), "hE");
}

TEST_F(SpoolFileTest, CopiesStayApartAndCompareByTheirBytes) {
  SpoolFile source = spool();
  std::string big(3 * SpoolFile::kBlock + 17, 'x'); // more than one block, not a whole one
  ASSERT_TRUE(source.append(bytesOf(big)).ok());
  auto copy = source.copy();
  ASSERT_TRUE(copy.ok()) << copy.detail();
  EXPECT_NE(copy->descriptor(), source.descriptor());
  EXPECT_EQ(copy->size(), source.size());
  EXPECT_TRUE(*copy->sameBytes(source));
  // This offset falls in the third block, so the comparison must go past the first block to see
  // the difference. Writing the "x" back makes the two equal again, since the bytes are compared
  // and not whether a write took place.
  ASSERT_TRUE(copy->writeAt(2 * SpoolFile::kBlock + 5, bytesOf("y")).ok());
  EXPECT_FALSE(*copy->sameBytes(source)) << "a byte in a later block differs";
  EXPECT_EQ(readAll(source), big) << "the source is untouched by writes to its copy";
  ASSERT_TRUE(copy->writeAt(2 * SpoolFile::kBlock + 5, bytesOf("x")).ok());
  EXPECT_TRUE(*copy->sameBytes(source));
  // The remaining bytes still agree with the source, so it is the size that makes the two differ.
  ASSERT_TRUE(copy->resize(copy->size() - 1).ok());
  EXPECT_FALSE(*copy->sameBytes(source)) << "a shorter copy differs";
}

TEST_F(SpoolFileTest, TheFileHasNoNameOthersCouldOpenAndGoesWithTheHolder) {
  {
    SpoolFile file = spool();
    ASSERT_TRUE(file.append(bytesOf("data")).ok());
    SpoolFile moved = std::move(file);
    // The file has no path of its own, so its permissions are read through the process's
    // descriptor link, which status follows to the open file.
    std::string open = "/proc/self/fd/" + std::to_string(moved.descriptor());
    EXPECT_EQ(std::filesystem::status(open).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // This is checked while the spool is still open, so the folder is empty because the file has
    // no name there, not because the file is already gone.
    EXPECT_TRUE(std::filesystem::is_empty(parent_.path())) << "no name below the parent";
    EXPECT_EQ(readAll(moved), "data");
  }
  EXPECT_TRUE(std::filesystem::is_empty(parent_.path()));
}

} // namespace

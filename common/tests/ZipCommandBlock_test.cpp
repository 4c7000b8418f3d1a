// common/tests/ZipCommandBlock_test.cpp - reused zip and extract records start afresh

#include "common/ZipCommandBlock.h"

#include "platform/win/temp.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

namespace zk = platform::zipkit;

// Checks that InitZipCommand and InitUnzipCommandBlock wipe what an earlier call left in an
// options record. Each record is first given settings that would spoil the result, then reset and
// used for a real zip or extract. This callback counts its calls through the user pointer, so a
// leftover callback shows as a nonzero count.
int countingMessage(void *user, int, const char *) {
  ++*static_cast<int *>(user);
  return 1;
}

TEST(ZipCommandBlock, RecordsOfAnEarlierCallAreResetToTheDefaults) {
  ASSERT_TRUE(zk::zipProcessInit(nullptr));
  ASSERT_TRUE(zk::unzipProcessInit(nullptr));
  auto dir = platform::win::TempDirectory::create(std::filesystem::temp_directory_path().string(),
                                                  "zipblock");
  ASSERT_TRUE(dir.ok()) << dir.detail();
  const std::string source = dir.value().path() + "/data.txt";
  const std::string archive = dir.value().path() + "/data.zip";
  std::string content;
  for (int i = 0; i < 2000; ++i)
    content += "line " + std::to_string(i % 10) + "\n";
  // The temporary stream closes at the end of this statement, so the whole file is on disk before
  // zipFile reads it.
  std::ofstream(source, std::ios::binary) << content;

  // A record left storing, with a callback of its earlier call.
  int messages = 0;
  zk::ZipOptions zip;
  zip.level = 0;
  zip.message = &countingMessage;
  zip.messageUser = &messages;
  InitZipCommand(zip);
  ASSERT_EQ(zk::zipFile(archive, source, "data.txt", zip), zk::kKitOk);
  zk::MemberInfo info;
  ASSERT_EQ(zk::unzipMemberInfo(archive, 0, &info), zk::kKitOk);
  EXPECT_EQ(info.size, content.size());
  // The content is 2000 lines of 7 bytes, 14000 in all, so the limit is 3500; stored at level 0 it
  // would stay at 14000.
  EXPECT_LT(info.compressedSize, info.size / 4) << "deflated, not stored";
  EXPECT_EQ(messages, 0) << "the earlier call's callback is not called";

  // A record left with a tiny size cap.
  zk::ExtractOptions extract;
  // A cap of 1 byte left in force would conflict with the 14000-byte member.
  extract.maxSize = 1;
  InitUnzipCommandBlock(extract);
  const std::string target = dir.value().path() + "/back.txt";
  ASSERT_EQ(zk::unzipToPath(archive, 0, target, extract), zk::kKitOk);
  std::ifstream in(target, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);
}

} // namespace

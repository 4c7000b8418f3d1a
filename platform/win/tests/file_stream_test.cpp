// platform/win/tests/file_stream_test.cpp - buffered stream: modes, lines, links, modes bits

#include "platform/win/file_stream.h"

#include "platform/base/last_error.h"
#include "platform/base/win_error.h"
#include "platform/win/tests/scratch_machines.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using platform::win::FileStream;
using Mode = platform::win::FileStream::Mode;

// Adds nothing to its base; it gives these tests their own suite name over the inherited folders
// and file helpers.
class FileStreamTest : public platform::win::test::ScratchMachines {};

TEST_F(FileStreamTest, TruncateAppendAndReadBack) {
  std::string path = top_ + "/log.txt";
  {
    // The inner block ends the stream's life before the file is read back, so the bytes must have
    // arrived without an explicit flush or close.
    FileStream out;
    ASSERT_TRUE(out.open(path, Mode::Truncate)) << GetLastError();
    EXPECT_TRUE(out.write("first\n"));
  }
  EXPECT_EQ(readFile(path), "first\n") << "the destructor flushes";
  {
    // This stream is still open when the file is checked, so here the destructor can't be what
    // wrote the data.
    FileStream out;
    ASSERT_TRUE(out.open(path, Mode::Append));
    EXPECT_TRUE(out.write("second\n"));
    EXPECT_TRUE(out.flush());
    EXPECT_EQ(readFile(path), "first\nsecond\n") << "flush hands the buffer to the kernel";
  }
  {
    // Reopening with Truncate must drop the 13 bytes already there; otherwise the tail of the
    // older, longer text would follow "third".
    FileStream out;
    ASSERT_TRUE(out.open(path, Mode::Truncate));
    EXPECT_TRUE(out.write("third\n"));
  }
  EXPECT_EQ(readFile(path), "third\n");
}

TEST_F(FileStreamTest, LargeWritesAndReadsCrossTheBuffer) {
  // The host's name for C:\big.bin. The test writes through the drive path and checks through this
  // one, which also proves where the drive leads.
  std::string path = alpha_ + "/drives/c/big.bin";
  std::string data;
  for (int i = 0; i < 30000; ++i)
    data += static_cast<char>('a' + i % 26);
  {
    FileStream out;
    ASSERT_TRUE(out.open("C:\\big.bin", Mode::Truncate)) << "drive paths resolve";
    // The pieces are 100, 20000 and 9900 bytes, 30000 in all: a small one that can wait in a
    // buffer, then larger ones that must stay in order behind it.
    EXPECT_TRUE(out.write(data.substr(0, 100)));
    EXPECT_TRUE(out.write(data.substr(100, 20000)));
    EXPECT_TRUE(out.write(data.substr(20100)));
  }
  EXPECT_TRUE(readFile(path) == data)
      << "got " << readFile(path).size() << " bytes, want " << data.size();

  FileStream in;
  ASSERT_TRUE(in.open("c:\\BIG.BIN", Mode::Read)) << "names below a drive match without case";
  // Ten spare bytes make the second read ask for more than is left: it requests 30003 bytes and
  // must return 29993, a short count rather than a failure.
  std::string back(data.size() + 10, '\0');
  size_t first = in.read(back.data(), 7);
  size_t rest = in.read(back.data() + first, back.size() - first);
  EXPECT_EQ(first, 7u);
  EXPECT_EQ(first + rest, data.size());
  back.resize(first + rest);
  EXPECT_TRUE(back == data);
  char extra;
  EXPECT_EQ(in.read(&extra, 1), 0u) << "0 at the end";
}

TEST_F(FileStreamTest, ReadLineKeepsNewlineAndSplitsLongLines) {
  std::string path = top_ + "/lines.txt";
  writeFile(path, "ab\ncdefg\n\nlast");
  FileStream in;
  ASSERT_TRUE(in.open(path, Mode::Read));
  // The limit of 3 counts the newline. "ab\n" just fits, "cdefg\n" comes as "cde" and "fg\n", an
  // empty line is a lone "\n", and the unterminated "last" gives "las" and "t".
  const char *want[] = {"ab\n", "cde", "fg\n", "\n", "las", "t"};
  std::string line;
  for (const char *w : want) {
    ASSERT_TRUE(in.readLine(line, 3)) << "want " << w;
    EXPECT_EQ(line, w);
  }
  EXPECT_FALSE(in.readLine(line, 3));
  // The previous call left "t" in the string, so a failed read at the end must also clear it.
  EXPECT_EQ(line, "");
}

TEST_F(FileStreamTest, RefusesSymlinkAndHardLinkAndWrongDirection) {
  std::string target = top_ + "/target.txt";
  std::string link = top_ + "/link.txt";
  std::string hard = top_ + "/hard.txt";
  writeFile(target, "keep");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  ASSERT_EQ(::link(target.c_str(), hard.c_str()), 0);

  struct Case {
    const std::string *path;
    Mode mode;
  };
  // A symbolic link is refused in all three modes, a hard link in the two that write. Reading
  // through the hard link is missing here because it must succeed, as checked further down.
  const Case refused[] = {{&link, Mode::Truncate},
                          {&link, Mode::Append},
                          {&link, Mode::Read},
                          {&hard, Mode::Truncate},
                          {&hard, Mode::Append}};
  for (const Case &c : refused) {
    FileStream s;
    // Clearing the error first ensures that a nonzero value below comes from this open and not
    // from the previous row.
    SetLastError(0);
    EXPECT_FALSE(s.open(*c.path, c.mode)) << *c.path << " mode " << static_cast<int>(c.mode);
    EXPECT_NE(GetLastError(), 0u);
    EXPECT_FALSE(s.isOpen());
  }
  EXPECT_EQ(readFile(target), "keep") << "the link target is untouched";

  FileStream in;
  ASSERT_TRUE(in.open(hard, Mode::Read)) << "reading through a hard link is harmless";
  // A stream opened for reading refuses to write with access denied; one that isn't open at all
  // reports an invalid handle, as the next test shows.
  EXPECT_FALSE(in.write("x"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

  FileStream dir;
  EXPECT_FALSE(dir.open(top_, Mode::Read));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIRECTORY));
}

TEST_F(FileStreamTest, CreatesMode0600AndReportsMissingFile) {
  // With the umask at 0 the file gets exactly the mode the stream asks for; a strict umask could
  // hide a mode that is too wide. The mask belongs to the whole process, so it is restored right
  // after the open.
  mode_t old = ::umask(0);
  std::string path = top_ + "/new.txt";
  {
    FileStream out;
    // Append creates a missing file, while Read, below, reports it as not found.
    EXPECT_TRUE(out.open(path, Mode::Append));
  }
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  FileStream in;
  EXPECT_FALSE(in.open(top_ + "/absent.txt", Mode::Read));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(in.open("\\\\nosuch\\share\\x", Mode::Read));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_NETPATH));
  // Both opens above failed, so the stream must still count as closed.
  EXPECT_FALSE(in.write("x"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(FileStreamTest, MovedStreamKeepsItsBufferedData) {
  std::string path = top_ + "/moved.txt";
  FileStream a;
  ASSERT_TRUE(a.open(path, Mode::Truncate));
  EXPECT_TRUE(a.write("one "));
  // The text written so far may still be in the buffer, so the move has to carry it along with the
  // file. "one two" at the end shows that it was neither lost nor written twice.
  FileStream b(std::move(a));
  EXPECT_FALSE(a.isOpen());
  EXPECT_TRUE(b.write("two"));
  FileStream c;
  c = std::move(b);
  // c is still in scope when the file is read, so it must be closed by hand to bring the data out.
  c.close();
  EXPECT_EQ(readFile(path), "one two");
}

} // namespace

// platform/com/tests/stream_test.cpp - one behaviour table run over memory and file streams

#include "platform/com/stream.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <unistd.h>

namespace {

using platform::com::ComPtr;

// Gives each test a directory of its own. mkdtemp replaces the X characters in place, which is why
// the pattern is a writable array and not a pointer to a literal. The destructor deletes the
// directory with everything the test left in it.
struct ScratchDir {
  std::filesystem::path path;
  ScratchDir() {
    char pattern[] = "/tmp/com_stream_XXXXXX";
    path = ::mkdtemp(pattern);
  }
  ~ScratchDir() { std::filesystem::remove_all(path); }
};

// Makes a read/write stream holding "0123456789", seek pointer at 0.
using StreamMaker = std::function<ComPtr<IStream>(const ScratchDir &)>;

ComPtr<IStream> memoryStream(const ScratchDir &) {
  const char *digits = "0123456789";
  return platform::com::createMemoryStream(std::span(reinterpret_cast<const BYTE *>(digits), 10));
}

// Writes the ten digits with a temporary ofstream, which is closed at the end of that statement,
// so the data is in the file before the stream opens it. A failed open becomes an empty ComPtr,
// which the tests catch with ASSERT_TRUE(stream).
ComPtr<IStream> fileStream(const ScratchDir &dir) {
  std::string path = (dir.path / "data.bin").string();
  std::ofstream(path, std::ios::binary) << "0123456789";
  auto stream = platform::com::createFileStream(path, STGM_READWRITE);
  return stream ? *stream : ComPtr<IStream>();
}

class StreamTable : public ::testing::TestWithParam<std::pair<const char *, StreamMaker>> {
protected:
  // Must stay declared before stream: the stream's initializer uses dir, and since members are
  // destroyed in reverse order, the stream is released before its directory is deleted.
  ScratchDir dir;
  ComPtr<IStream> stream = GetParam().second(dir);

  // Reads up to count bytes at the seek pointer and returns just the bytes reported as read. The
  // odd starting value of got exposes a Read that leaves the count unset, because the string would
  // then be resized to 12345 characters.
  std::string readString(ULONG count, HRESULT want = S_OK) {
    std::string out(count, '\0');
    ULONG got = 12345;
    EXPECT_EQ(stream->Read(out.data(), count, &got), want);
    out.resize(got);
    return out;
  }
  // Returns the new absolute position. A failed seek is recorded as a test failure and gives the
  // largest 64-bit value, which matches none of the expected positions.
  ULONGLONG seek(LONGLONG move, DWORD origin) {
    auto position = platform::com::seekStream(stream.get(), move, origin);
    EXPECT_TRUE(position.ok());
    return position ? *position : ~0ull;
  }
};

TEST_P(StreamTable, SeekFromEachOrigin) {
  ASSERT_TRUE(stream);
  // The rows depend on their order, because each two-byte read moves the pointer on. Row one seeks
  // to 3 and reads to 5, so -1 from there is 4; that read ends at 6, so +2 is 8. From the end, 10
  // - 4 is 6.
  struct Case {
    LONGLONG move;
    DWORD origin;
    ULONGLONG want;
    const char *next; // the two bytes read there
  } cases[] = {
      {3, STREAM_SEEK_SET, 3, "34"},  {-1, STREAM_SEEK_CUR, 4, "45"}, {2, STREAM_SEEK_CUR, 8, "89"},
      {-4, STREAM_SEEK_END, 6, "67"}, {0, STREAM_SEEK_SET, 0, "01"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(seek(c.move, c.origin), c.want) << c.move << "/" << c.origin;
    EXPECT_EQ(readString(2), c.next) << c.move << "/" << c.origin;
  }
  // A position before the start and an unknown origin are both refused. The last row read two
  // bytes from 0, so the pointer must still be at 2 afterwards.
  LARGE_INTEGER before;
  before.QuadPart = -1;
  ULARGE_INTEGER position;
  EXPECT_EQ(stream->Seek(before, STREAM_SEEK_SET, &position), STG_E_INVALIDFUNCTION);
  EXPECT_EQ(stream->Seek(before, 7, &position), STG_E_INVALIDFUNCTION);
  EXPECT_EQ(seek(0, STREAM_SEEK_CUR), 2u) << "a refused seek leaves the pointer";
}

TEST_P(StreamTable, ShortReadsAtTheEnd) {
  ASSERT_TRUE(stream);
  seek(7, STREAM_SEEK_SET);
  EXPECT_EQ(readString(10), "789") << "fewer bytes, still S_OK";
  EXPECT_EQ(readString(10), "") << "at the end a read gives nothing";
  // Seeking past the end succeeds by itself; it is the read there that finds nothing.
  seek(100, STREAM_SEEK_SET);
  EXPECT_EQ(readString(4), "") << "beyond the end too";
}

TEST_P(StreamTable, WritePastEndFillsWithZeros) {
  ASSERT_TRUE(stream);
  // Leaves a gap of two bytes, at positions 10 and 11, so the stream ends up 14 bytes long.
  seek(12, STREAM_SEEK_SET);
  ULONG written = 0;
  ASSERT_EQ(stream->Write("AB", 2, &written), S_OK);
  EXPECT_EQ(written, 2u);
  seek(0, STREAM_SEEK_SET);
  auto all = platform::com::readToEnd(stream.get());
  ASSERT_TRUE(all.ok());
  // The length 14 has to be given, since a string built from the bare literal would stop at the
  // first NUL.
  EXPECT_EQ(std::string(all->begin(), all->end()), std::string("0123456789\0\0AB", 14));
}

TEST_P(StreamTable, SetSizeCutsAndGrowsWithoutMovingThePointer) {
  ASSERT_TRUE(stream);
  seek(5, STREAM_SEEK_SET);
  ULARGE_INTEGER size;
  size.QuadPart = 3;
  ASSERT_EQ(stream->SetSize(size), S_OK);
  // The pointer stays at 5 although the stream now ends at 3, so the read that follows returns
  // nothing.
  EXPECT_EQ(seek(0, STREAM_SEEK_CUR), 5u);
  EXPECT_EQ(readString(4), "");
  size.QuadPart = 6;
  ASSERT_EQ(stream->SetSize(size), S_OK);
  seek(0, STREAM_SEEK_SET);
  // Growing from 3 to 6 must give zeros at positions 3 to 5, not the old digits "345" that were
  // cut off.
  EXPECT_EQ(readString(10), std::string("012\0\0\0", 6));
}

TEST_P(StreamTable, CopyToMovesBothPointers) {
  ASSERT_TRUE(stream);
  auto target = platform::com::createMemoryStream();
  // Copying starts at the source's pointer: five bytes from 2 leave it at 7, and the next request
  // finds just the three bytes "789". The target receives both pieces one after the other.
  seek(2, STREAM_SEEK_SET);
  ULARGE_INTEGER count, read, written;
  count.QuadPart = 5;
  ASSERT_EQ(stream->CopyTo(target.get(), count, &read, &written), S_OK);
  EXPECT_EQ(read.QuadPart, 5u);
  EXPECT_EQ(written.QuadPart, 5u);
  EXPECT_EQ(seek(0, STREAM_SEEK_CUR), 7u);
  count.QuadPart = 1000; // more than is left
  ASSERT_EQ(stream->CopyTo(target.get(), count, &read, &written), S_OK);
  EXPECT_EQ(read.QuadPart, 3u);
  // The writes left the target's pointer at its end, so it has to be rewound before the content
  // can be read back.
  platform::com::seekStream(target.get(), 0, STREAM_SEEK_SET).value();
  auto copied = platform::com::readToEnd(target.get());
  EXPECT_EQ(std::string(copied->begin(), copied->end()), "23456789");

  // Copying into a clone of itself must not deadlock.
  ComPtr<IStream> clone;
  // The source stands at 10 here and the clone starts there too, so the four bytes copied from
  // position 0 are added after the digits in the data both share.
  ASSERT_EQ(stream->Clone(clone.put()), S_OK);
  seek(0, STREAM_SEEK_SET);
  count.QuadPart = 4;
  ASSERT_EQ(stream->CopyTo(clone.get(), count, &read, &written), S_OK);
  EXPECT_EQ(written.QuadPart, 4u);
  EXPECT_EQ(stream->CopyTo(nullptr, count, &read, &written), STG_E_INVALIDPOINTER);
}

TEST_P(StreamTable, StatAndClone) {
  ASSERT_TRUE(stream);
  STATSTG stat;
  // With STATFLAG_NONAME no name is allocated, so there is nothing to free.
  ASSERT_EQ(stream->Stat(&stat, STATFLAG_NONAME), S_OK);
  EXPECT_EQ(stat.type, static_cast<DWORD>(STGTY_STREAM));
  EXPECT_EQ(stat.cbSize.QuadPart, 10u);
  EXPECT_EQ(stat.pwcsName, nullptr);
  // The low two bits of grfMode hold the access mode; the mask drops the sharing and creation
  // flags.
  EXPECT_EQ(stat.grfMode & 0x3, static_cast<DWORD>(STGM_READWRITE));

  seek(4, STREAM_SEEK_SET);
  ComPtr<IStream> clone;
  ASSERT_EQ(stream->Clone(clone.put()), S_OK);
  EXPECT_EQ(*platform::com::seekStream(clone.get(), 0, STREAM_SEEK_CUR), 4u)
      << "a clone starts at the same place";
  // The clone writes at position 4 and moves itself on. The original stays at 4 and so reads back
  // the "x" in place of the digit "4".
  ULONG written = 0;
  ASSERT_EQ(clone->Write("x", 1, &written), S_OK);
  EXPECT_EQ(seek(0, STREAM_SEEK_CUR), 4u) << "each clone has its own pointer";
  EXPECT_EQ(readString(1), "x") << "clones share the data";
  ComPtr<ISequentialStream> sequential;
  EXPECT_EQ(stream.queryInterface(sequential.put()), S_OK);
}

// Runs each StreamTable test once per maker. The last argument names the instances "memory" and
// "file" instead of numbering them.
INSTANTIATE_TEST_SUITE_P(Both, StreamTable,
                         ::testing::Values(std::make_pair("memory", StreamMaker(memoryStream)),
                                           std::make_pair("file", StreamMaker(fileStream))),
                         [](const auto &info) { return std::string(info.param.first); });

TEST(FileStream, ModesAndNames) {
  ScratchDir dir;
  std::string path = (dir.path / "made.txt").string();
  IStream *raw = nullptr;
  // The two failures differ in what is missing: here the directory exists but the file does not,
  // while in the next call the parent directory is absent as well.
  EXPECT_EQ(SHCreateStreamOnFileA(path.c_str(), STGM_READ, &raw), STG_E_FILENOTFOUND);
  EXPECT_EQ(SHCreateStreamOnFileA((dir.path / "no/such").string().c_str(), STGM_READ, &raw),
            STG_E_PATHNOTFOUND);
  {
    // The inner scope releases the writer before the file is opened again for reading.
    auto made = platform::com::createFileStream(path, STGM_CREATE | STGM_WRITE);
    ASSERT_TRUE(made.ok());
    ASSERT_EQ(platform::com::writeAll(made->get(), std::vector<BYTE>{'h', 'i'}), S_OK);
    char buffer[2];
    ULONG got = 0;
    EXPECT_EQ((*made)->Read(buffer, 2, &got), STG_E_ACCESSDENIED) << "opened for writing only";
    STATSTG stat;
    ASSERT_EQ((*made)->Stat(&stat, STATFLAG_DEFAULT), S_OK);
    // Stat gives the file name without its directory. The string comes from the task allocator, so
    // the caller frees it.
    EXPECT_EQ(std::u16string(stat.pwcsName), u"made.txt");
    CoTaskMemFree(stat.pwcsName);
  }
  auto reader = platform::com::createFileStream(path, STGM_READ);
  ASSERT_TRUE(reader.ok());
  ULONG written = 0;
  EXPECT_EQ((*reader)->Write("x", 1, &written), STG_E_ACCESSDENIED);
  auto content = platform::com::readToEnd(reader->get());
  EXPECT_EQ(std::string(content->begin(), content->end()), "hi");

  // Creating through a symbolic link is refused.
  std::filesystem::create_symlink(path, dir.path / "link");
  EXPECT_EQ(
      SHCreateStreamOnFileA((dir.path / "link").string().c_str(), STGM_CREATE | STGM_WRITE, &raw),
      STG_E_ACCESSDENIED);
  // Two bytes are the "hi" written earlier; opening the target with STGM_CREATE would have emptied
  // it.
  EXPECT_EQ(std::filesystem::file_size(path), 2u) << "the link's target is untouched";

  std::string temp = (dir.path / "temp.bin").string();
  {
    // The file exists while the stream is held, and leaving this scope drops the only reference.
    auto doomed =
        platform::com::createFileStream(temp, STGM_CREATE | STGM_READWRITE | STGM_DELETEONRELEASE);
    ASSERT_TRUE(doomed.ok());
    EXPECT_TRUE(std::filesystem::exists(temp));
  }
  EXPECT_FALSE(std::filesystem::exists(temp)) << "removed when the last reference goes";
}

TEST(MemoryStream, HGlobalFormTakesNoMemoryHandle) {
  IStream *stream = nullptr;
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &stream), S_OK);
  ULONG written = 0;
  EXPECT_EQ(stream->Write("abc", 3, &written), S_OK);
  // The stream is held by a raw pointer, so the reference has to be released by hand.
  stream->Release();
  // Its address serves merely as a non-null handle.
  int fake = 0;
  EXPECT_EQ(CreateStreamOnHGlobal(&fake, TRUE, &stream), E_INVALIDARG);
}

} // namespace

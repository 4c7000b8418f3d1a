// webmail/serverobjects/tests/Server_test.cpp - IServer's members on a front end's share

#include "webmail/serverobjects/tests/server_fixture.h"

#include "platform/com/object.h"
#include "platform/com/safearray.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

using namespace server_test;
using platform::com::ComPtr;

// Checks the members of IServer on an object made directly, without registration. The fixture
// starts it in service mode, so its settings and uploads lie on the test's share, and the tests
// change the settings file between calls to see the object follow it. A file has two names here:
// pagePath gives the share path a page would pass in, realPath the place on disk where the test
// looks. Through textOf a null answer comes back as nullopt and an empty text as "", and several
// tests rest on that difference.
class ServerObject : public ServerFixture {
protected:
  void SetUp() override {
    ServerFixture::SetUp();
    if (HasFatalFailure())
      return;
    server_ = platform::com::makeObject<CServer, IServer>();
    ASSERT_TRUE(server_);
    // Initialise also restarts the since-initialise counter that one of the tests reads.
    ASSERT_EQ(server_->Initialise(VARIANT_FALSE, VARIANT_TRUE), S_OK);
    writeSettings("MinSizeToCompress=1\r\nBannedExtensions=ZIP,MP3\r\n");
  }

  std::optional<std::string> apply(const std::string &path, const std::string &original, LONG size,
                                   const std::string &current, const std::string &required) {
    return textOf([&](BSTR *out) {
      return server_->get_ApplyCompressionMode(bstr(path), bstr(original), size, bstr(current),
                                               bstr(required), out);
    });
  }

  // The names in the upload folder.
  std::vector<std::string> folderNames() const {
    // Directory order is unspecified, so the names are sorted before they are compared.
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(share_ + "/PnOwa/Uploads"))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  LONG inStrB(LONG start, VARIANT data, VARIANT toFind, HRESULT *hr = nullptr) {
    // No valid answer is negative, so a -1 that comes back shows that the member did not write a
    // position.
    LONG position = -1;
    HRESULT result = server_->get_InStrB(start, data, toFind, &position);
    if (hr)
      *hr = result;
    return position;
  }

  ComPtr<IServer> server_;
};

// ---------------------------------------------------------------------------------
// ApplyCompressionMode

TEST_F(ServerObject, ApplyCompressionModeBringsTheUploadIntoTheRequiredForm) {
  // The content is always 5000 bytes, while the size given to the member varies: the 1023 case
  // shows that the size passed in decides, not the file's length.
  const std::string content(5000, 'q');
  enum class Stored { Plain, Zipped };
  struct Case {
    const char *original;
    LONG size;
    const char *current;
    const char *required;
    Stored arrives;
    std::optional<std::string> answer;
    Stored after;
  } cases[] = {
      {"photo.jpg", 5000, "N", "Z", Stored::Plain, "photo.ZIP", Stored::Zipped},
      {"report.doc", 5000, "N", "E", Stored::Plain, "report.ZIP", Stored::Zipped},
      {"notes", 5000, "N", "Z", Stored::Plain, "notes.ZIP", Stored::Zipped},
      {"photo.jpg", 1023, "N", "Z", Stored::Plain, "photo.jpg", Stored::Plain},
      {"song.mp3", 5000, "N", "Z", Stored::Plain, "song.mp3", Stored::Plain},
      {"photo.jpg", 5000, "N", "N", Stored::Plain, "photo.jpg", Stored::Plain},
      {"photo.jpg", 5000, "Z", "Z", Stored::Zipped, "photo.ZIP", Stored::Zipped},
      {"photo.jpg", 5000, "E", "Z", Stored::Zipped, "photo.ZIP", Stored::Zipped},
      // Too small to stay zipped: unzipped in place.
      {"photo.jpg", 500, "Z", "Z", Stored::Zipped, "photo.jpg", Stored::Plain},
      {"archive.zip", 5000, "Z", "Z", Stored::Zipped, "archive.zip", Stored::Plain},
      {"photo.jpg", 5000, "Z", "N", Stored::Zipped, "photo.jpg", Stored::Plain},
      // Modes not understood: a null answer, the file as it came.
      {"photo.jpg", 5000, "N", "S", Stored::Plain, std::nullopt, Stored::Plain},
      {"photo.jpg", 5000, "N", "z", Stored::Plain, std::nullopt, Stored::Plain},
      {"photo.jpg", 5000, "Z", "S", Stored::Zipped, std::nullopt, Stored::Zipped},
      {"photo.jpg", 5000, "Q", "N", Stored::Plain, std::nullopt, Stored::Plain},
  };
  int n = 0;
  // With a minimum of 1, a size of 5000 is zipped while 1023 and 500 are not. The banned
  // extensions match in any case, so song.mp3 stays plain and archive.zip is unzipped although "Z"
  // was asked for.
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.original) + " " + c.current + "->" + c.required);
    // A new name for each case keeps a leftover of one from passing as the result of another.
    const std::string name = "upload" + std::to_string(n++) + ".bin";
    writeBytes(realPath(name), content);
    if (c.arrives == Stored::Zipped) {
      // The source lies outside the upload folder, so it does not show up in folderNames, and it
      // carries the original name, so the archive's member does too.
      const std::string source = dir_.path() + "/" + c.original;
      writeBytes(source, content);
      ASSERT_EQ(ZipOneFile(source, realPath(name)), 0);
    }
    EXPECT_EQ(apply(pagePath(name), c.original, c.size, c.current, c.required), c.answer);
    if (c.after == Stored::Plain) {
      EXPECT_EQ(readBytes(realPath(name)), content);
    } else {
      // The archive replaces the upload under the same path. Only the answer gets the new
      // extension: for photo.jpg it is photo.ZIP, while the member inside is still photo.jpg.
      auto member = zipMember(realPath(name), dir_.path() + "/check");
      ASSERT_TRUE(member);
      EXPECT_EQ(member->first, c.original);
      EXPECT_EQ(member->second, content);
    }
    // No work folder stays behind.
    EXPECT_EQ(folderNames(), std::vector<std::string>{name});
    fs::remove(realPath(name));
  }
}

TEST_F(ServerObject, ApplyCompressionModeKeepsToTheUserMinimumSize) {
  // The new minimum counts from the next call, without another Initialise. 9000 bytes fall below a
  // minimum of 10 and 11000 lie above it.
  writeSettings("MinSizeToCompress=10\r\n");
  writeBytes(realPath("up.bin"), std::string(9000, 'x'));
  EXPECT_EQ(apply(pagePath("up.bin"), "big.txt", 9000, "N", "Z"), "big.txt");
  writeBytes(realPath("up.bin"), std::string(11000, 'x'));
  EXPECT_EQ(apply(pagePath("up.bin"), "big.txt", 11000, "N", "Z"), "big.ZIP");
}

TEST_F(ServerObject, ApplyCompressionModeRefusesNamesAndPathsFromOutsideTheTempFolder) {
  const std::string outside = share_ + "/Tessaly/CompDB.qarv";
  // Kept to show afterwards that the settings file, the target of several of the paths, was not
  // touched.
  const std::string settings = readBytes(outside);
  writeBytes(realPath("up.bin"), std::string(5000, 'u'));
  struct Case {
    std::string path;
    std::string original;
  } cases[] = {
      {pagePath("up.bin"), "../evil.txt"},
      {pagePath("up.bin"), "a/b.txt"},
      {pagePath("up.bin"), "a\\b.txt"},
      {pagePath("up.bin"), ".."},
      {pagePath("up.bin"), "c:x.txt"},
      {pagePath("..\\Tessaly\\CompDB.qarv"), "x.txt"},
      {"\\\\FE1\\Add-ins\\Tessaly\\CompDB.qarv", "x.txt"},
      {outside, "x.txt"},
      {pagePath("sub\\up.bin"), "x.txt"},
  };
  // The first five cases have a bad original name with a good path, the last four a bad path with
  // a good name. A subfolder of the temp folder is refused as well. A refusal is a null answer.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path + " as " + c.original);
    EXPECT_EQ(apply(c.path, c.original, 5000, "N", "Z"), std::nullopt);
  }
  EXPECT_EQ(readBytes(outside), settings);
  EXPECT_EQ(readBytes(realPath("up.bin")), std::string(5000, 'u'));
  EXPECT_EQ(folderNames(), std::vector<std::string>{"up.bin"});
}

TEST_F(ServerObject, AFailedZipGivesTheUploadBackUnderItsOwnPath) {
  // What the page stored cannot be zipped (a folder where a file should be).
  fs::create_directories(realPath("up.bin"));
  // The file inside shows whether the folder itself came back, and not just something of the same
  // name.
  writeBytes(realPath("up.bin") + "/kept.txt", "kept");
  // A failed zip answers an empty text, unlike the null of a refused name or mode.
  EXPECT_EQ(apply(pagePath("up.bin"), "photo.jpg", 5000, "N", "Z"), "");
  EXPECT_EQ(readBytes(realPath("up.bin") + "/kept.txt"), "kept");
  EXPECT_EQ(folderNames(), std::vector<std::string>{"up.bin"});
}

TEST_F(ServerObject, AFailedUnzipLeavesTheUploadAsItCame) {
  writeBytes(realPath("up.bin"), "not an archive at all");
  // Mode "Z" claims that the upload is an archive, so the member tries to unzip it and fails.
  EXPECT_EQ(apply(pagePath("up.bin"), "photo.jpg", 5000, "Z", "N"), "");
  EXPECT_EQ(readBytes(realPath("up.bin")), "not an archive at all");
  EXPECT_EQ(folderNames(), std::vector<std::string>{"up.bin"});
}

// Eight threads zip different uploads that share one original name, so work files named after it
// would collide if they shared a folder. Meanwhile another thread rewrites the settings.
TEST_F(ServerObject, UploadsOfOneNameAtOnceKeepTheirOwnData) {
  constexpr int kUploads = 8;
  constexpr int kRounds = 10;
  // The threads only count what went wrong; the one assertion is made after they are joined.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kUploads; ++t) {
    threads.emplace_back([&, t] {
      ComPtr<IServer> own = platform::com::makeObject<CServer, IServer>();
      for (int round = 0; round < kRounds; ++round) {
        const std::string name = "up" + std::to_string(t) + ".bin";
        // Length and letter both depend on the thread: thread 2 writes 4098 times "c". Data taken
        // from another thread would show at once.
        const std::string content(4096 + t, static_cast<char>('a' + t));
        writeBytes(realPath(name), content);
        auto answer = textOf([&](BSTR *out) {
          return own->get_ApplyCompressionMode(bstr(pagePath(name)), bstr("same.txt"), 4096 + t,
                                               bstr("N"), bstr("Z"), out);
        });
        // Each thread unpacks into its own folder, so the check itself cannot mix up the data.
        auto member = zipMember(realPath(name), dir_.path() + "/check" + std::to_string(t));
        if (answer != "same.ZIP" || !member || member->second != content)
          ++wrong;
        // The settings are read again meanwhile by another object's call.
        BSTR config = nullptr;
        own->get_PnConfig(&config);
        SysFreeString(config);
      }
    });
  }
  std::thread changer([&] {
    for (int i = 0; i < kRounds; ++i)
      writeSettings(i % 2 ? "CompressOption=2\r\n" : "CompressOption=1\r\n");
  });
  // The threads use locals of this test by reference, so they must all be joined before it
  // returns.
  for (auto &thread : threads)
    thread.join();
  changer.join();
  EXPECT_EQ(wrong.load(), 0);
}

// ---------------------------------------------------------------------------------
// The multipart post's pieces

TEST_F(ServerObject, InStrBFindsBytesFromAPosition) {
  // The length is given because the text holds a zero byte. Counted from 1, "--b1" takes bytes
  // 1-4, the line end 5-6, "xy" 7-8, the zero byte 9, "z" 10 and the closing "--b1--" 11-16.
  const std::string body = std::string("--b1\r\nxy\0z--b1--", 16);
  ByRef data = ByRef::bytes(body);
  struct Case {
    LONG start;
    std::string find;
    LONG want;
  } cases[] = {
      {1, "--b1", 1},
      {2, "--b1", 11},
      {1, "--", 1},
      {12, "--", 15},
      {1, "b1--", 13}, // the last bytes of the data
      {1, std::string("y\0z", 3), 8},
      {1, body + "x", 0}, // longer than the data
      {0, "--b1", 0},
      {-5, "--b1", 0},
      {14, "--b1", 0},
      {1, "", 1},
      {17, "", 17},
      {18, "", 0},
  };
  // Positions count from 1, also in the answer, and 0 means not found. A start below 1 finds
  // nothing. An empty text is found at the start itself up to 17, one past the last byte, but not
  // at 18.
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + " " + c.find);
    // The text to find as a page's byte string, by reference.
    ByRef find{platform::com::Variant()};
    find.value.vt = VT_BSTR;
    // Stores raw bytes in a BSTR, with a length in bytes and not in UTF-16 units, so odd lengths
    // and zero bytes survive.
    find.value.bstrVal = SysAllocStringByteLen(c.find.data(), static_cast<UINT>(c.find.size()));
    HRESULT hr = E_FAIL;
    EXPECT_EQ(inStrB(c.start, data.ref, find.ref, &hr), c.want);
    // Not finding the text is no error: the result is S_OK with position 0.
    EXPECT_EQ(hr, S_OK);
  }
  // A plain text to find, and data that is a byte string holding a zero byte.
  platform::com::Variant plain(std::u16string_view(u"z--b1"));
  EXPECT_EQ(inStrB(1, data.ref, plain), 10);
  ByRef text{platform::com::Variant()};
  text.value.vt = VT_BSTR;
  text.value.bstrVal = SysAllocStringByteLen(body.data(), static_cast<UINT>(body.size()));
  EXPECT_EQ(inStrB(1, text.ref, plain), 10);
}

TEST_F(ServerObject, InStrBAndAppendFormDataRefuseDataInAnotherForm) {
  ByRef bytes = ByRef::bytes("abc");
  ByRef number(platform::com::Variant(LONG(7)));
  // An array held directly. The data has to come by reference, so even an array of the right kind
  // is refused in this form.
  platform::com::Variant direct = platform::com::Variant::fromBytes({});
  platform::com::Variant text(std::u16string_view(u"abc"));
  // Starts as success, so E_FAIL can only come from the calls.
  HRESULT hr = S_OK;
  inStrB(1, direct, text, &hr);
  EXPECT_EQ(hr, E_FAIL);
  inStrB(1, number.ref, text, &hr);
  EXPECT_EQ(hr, E_FAIL);
  // The text to find is checked as well: a number is refused both directly and by reference.
  inStrB(1, bytes.ref, platform::com::Variant(LONG(1)), &hr);
  EXPECT_EQ(hr, E_FAIL);
  inStrB(1, bytes.ref, number.ref, &hr);
  EXPECT_EQ(hr, E_FAIL);

  // Either argument in a wrong form is enough for a refusal, and the first array then keeps its
  // old bytes.
  EXPECT_EQ(server_->AppendFormData(direct, bytes.ref), E_FAIL);
  EXPECT_EQ(server_->AppendFormData(number.ref, bytes.ref), E_FAIL);
  EXPECT_EQ(server_->AppendFormData(bytes.ref, direct), E_FAIL);
  EXPECT_EQ(server_->AppendFormData(bytes.ref, number.ref), E_FAIL);
  EXPECT_EQ(bytes.arrayBytes(), "abc");
}

TEST_F(ServerObject, AppendFormDataGrowsTheFirstArray) {
  // The zero byte at the end shows that the append goes by the array's length and does not stop at
  // a terminator.
  ByRef data = ByRef::bytes(std::string("ab\0", 3));
  ByRef more = ByRef::bytes("cd");
  ASSERT_EQ(server_->AppendFormData(data.ref, more.ref), S_OK);
  EXPECT_EQ(data.arrayBytes(), std::string("ab\0cd", 5));
  EXPECT_EQ(more.arrayBytes(), "cd");
  // An array appended to itself.
  ASSERT_EQ(server_->AppendFormData(more.ref, more.ref), S_OK);
  // Source and target are one array here, so the bytes to add must still be the old two after it
  // has grown to four.
  EXPECT_EQ(more.arrayBytes(), "cdcd");
}

TEST_F(ServerObject, WriteBinaryToFileWritesARangeInsideTheArrayIntoTheTempFolder) {
  ByRef data = ByRef::bytes("0123456789");
  struct Case {
    LONG start;
    LONG length;
    HRESULT want;
    const char *written;
  } cases[] = {
      {1, 10, S_OK, "0123456789"}, {4, 3, S_OK, "345"},         {10, 1, S_OK, "9"},
      {11, 0, S_OK, ""},           {0, 3, E_INVALIDARG, nullptr}, {9, 3, E_INVALIDARG, nullptr},
      {1, -1, E_INVALIDARG, nullptr}, {12, 0, E_INVALIDARG, nullptr},
  };
  // For the 10 bytes, a range is good if start is at least 1, length is not negative and start - 1
  // + length is at most 10. So 11 with 0 writes an empty file, while 9 with 3 gives 11 and is
  // refused.
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + "+" + std::to_string(c.length));
    // Without this a file from the case before would hide that a refused call wrote nothing.
    fs::remove(realPath("part.bin"));
    EXPECT_EQ(server_->WriteBinaryToFile(bstr(pagePath("part.bin")), data.ref, c.start, c.length),
              c.want);
    if (c.written)
      EXPECT_EQ(readBytes(realPath("part.bin")), c.written);
    else
      EXPECT_FALSE(fs::exists(realPath("part.bin")));
  }
  // Outside the temp folder, or data in another form.
  EXPECT_EQ(server_->WriteBinaryToFile(bstr(pagePath("..\\Tessaly\\x.bin")), data.ref, 1, 3),
            E_INVALIDARG);
  EXPECT_FALSE(fs::exists(share_ + "/Tessaly/x.bin"));
  EXPECT_EQ(server_->WriteBinaryToFile(bstr(dir_.path() + "/x.bin"), data.ref, 1, 3),
            E_INVALIDARG);
  EXPECT_FALSE(fs::exists(dir_.path() + "/x.bin"));
  // The path is good here, so the result comes from the form of the data: E_FAIL, against
  // E_INVALIDARG for a bad path or range.
  EXPECT_EQ(server_->WriteBinaryToFile(bstr(pagePath("x.bin")), data.value, 1, 3), E_FAIL);
}

TEST_F(ServerObject, OriginalNameIsTheNameInsideAnUploadedArchive) {
  writeBytes(dir_.path() + "/Report 2024.doc", "report");
  ASSERT_EQ(ZipOneFile(dir_.path() + "/Report 2024.doc", realPath("up.zip")), 0);
  writeBytes(realPath("plain.bin"), "plain");
  EXPECT_EQ(textOf([&](BSTR *out) { return server_->get_OriginalName(bstr(pagePath("up.zip")), out); }),
            "Report 2024.doc");
  // A file that is no archive gives an empty name, not a null one.
  EXPECT_EQ(
      textOf([&](BSTR *out) { return server_->get_OriginalName(bstr(pagePath("plain.bin")), out); }),
      "");
  // A sound archive, so the empty answer below can only come from where it lies.
  ASSERT_EQ(ZipOneFile(dir_.path() + "/Report 2024.doc", dir_.path() + "/outside.zip"), 0);
  EXPECT_EQ(textOf([&](BSTR *out) {
              return server_->get_OriginalName(bstr(dir_.path() + "/outside.zip"), out);
            }),
            "");
}

// ---------------------------------------------------------------------------------
// Settings, texts and the rest

TEST_F(ServerObject, ConfigurationFollowsTheSettingsFile) {
  writeSettings("CompressOption=2\r\nShowButtonsWhenSmart=1\r\n");
  LONG valid = 0;
  ASSERT_EQ(server_->get_IsConfigValid(&valid), S_OK);
  // True is given as -1, the value of VARIANT_TRUE, and not as 1.
  EXPECT_EQ(valid, -1);
  auto config = textOf([&](BSTR *out) { return server_->get_PnConfig(out); });
  ASSERT_TRUE(config);
  EXPECT_EQ(config->substr(0, 12), "001078001000");
  // The object must notice that the file has gone; there is no new Initialise before the calls
  // below.
  fs::remove(share_ + "/Tessaly/CompDB.qarv");
  ASSERT_EQ(server_->get_IsConfigValid(&valid), S_OK);
  EXPECT_EQ(valid, 0);
  config = textOf([&](BSTR *out) { return server_->get_PnConfig(out); });
  ASSERT_TRUE(config);
  EXPECT_EQ(config->substr(0, 3), "000");
}

TEST_F(ServerObject, EncodersEscapeMarkupAndBytesAboveAscii) {
  struct Case {
    std::u16string text;
    const char *display;
    const char *url;
  } cases[] = {
      {u"caf\u00e9", "caf&#233;", "caf%e9"},
      {u"<b onclick=\"x\">&'", "&lt;b onclick=&quot;x&quot;&gt;&amp;&#39;",
       "%3cb%20onclick%3d%22x%22%3e%26%27"},
      {u"a b/c?d#e", "a b/c?d#e", "a%20b%2fc%3fd%23e"},
      {u"line\n", "line\n", "line%0a"},
      {u"Plain-text_1.2~", "Plain-text_1.2~", "Plain-text_1.2~"},
  };
  // The accented letter becomes one escape, %e9, where UTF-8 would give two. The display form
  // leaves line ends, slashes and question marks alone, while the URL form escapes them and keeps
  // letters, digits and - _ . ~ as they are.
  for (const Case &c : cases) {
    Bstr text(c.text);
    EXPECT_EQ(textOf([&](BSTR *out) { return server_->get_EncodeStringForDisplay(text, out); }),
              c.display);
    EXPECT_EQ(textOf([&](BSTR *out) { return server_->get_EncodeStringForURL(text, out); }), c.url);
  }
}

TEST_F(ServerObject, SmartFromOneAddressAndTheLastReason) {
  HRESULT hr = S_OK;
  // The first argument is the mode reached so far, so a caller can go through the recipients one
  // by one and pass in the last answer.
  auto smart = [&](const char *sofar, const char *type, const char *address) {
    return textOf(
        [&](BSTR *out) {
          return server_->get_GetSmartFromAddr(bstr(sofar), bstr(type), bstr(address), out);
        },
        &hr);
  };
  // Settings without rules: no decision, and rules added later are still read.
  EXPECT_EQ(smart("", "SMTP", "ann@zip.example"), std::nullopt);
  EXPECT_EQ(hr, S_FALSE);
  writeSettings("Smart1=SMTP:*@zip.example:z\r\nSmartDefault=n\r\nSmartMixedMode=z\r\n");
  auto reason = [&] { return textOf([&](BSTR *out) { return server_->get_Debug(7, out); }); };
  // Without an address the rules are not used: the answer is "N", with NoData as the reason.
  EXPECT_EQ(smart("", "", ""), "N");
  EXPECT_EQ(reason(), "NoData");
  EXPECT_EQ(smart("", "SMTP", "ann@zip.example"), "Z");
  EXPECT_EQ(reason(), "Smart1");
  EXPECT_EQ(smart("", "SMTP", "bob@plain.example"), "N");
  EXPECT_EQ(reason(), "SmartDefault");
  // So far "N", while this address alone gives "Z": the two differ, so the mixed mode decides.
  EXPECT_EQ(smart("N", "SMTP", "ann@zip.example"), "Z");
  EXPECT_EQ(reason(), "SmartMixedMode");
}

TEST_F(ServerObject, DebugCountsSinceInitialiseAndEver) {
  // Reading the counters counts too, so two reads in a row differ by one.
  auto count = [&] { return textOf([&](BSTR *out) { return server_->get_Debug(3, out); }); };
  auto first = count();
  ASSERT_TRUE(first);
  int ever = 0;
  int since = 0;
  // The total depends on what ran earlier in this process, so only its growth from here on is
  // checked.
  ASSERT_EQ(std::sscanf(first->c_str(), "count_ever %d count_sinceinit %d", &ever, &since), 2);
  EXPECT_EQ(since, 1);
  EXPECT_EQ(count(), "count_ever " + std::to_string(ever + 1) + " count_sinceinit 2");
  // Initialise restarts the second counter and leaves the first one running, without adding to it.
  ASSERT_EQ(server_->Initialise(VARIANT_FALSE, VARIANT_TRUE), S_OK);
  EXPECT_EQ(count(), "count_ever " + std::to_string(ever + 2) + " count_sinceinit 1");
  EXPECT_EQ(textOf([&](BSTR *out) { return server_->get_Debug(5, out); }), "");
}

TEST_F(ServerObject, TheBackEndServerComesFromTheFrontEndSettingsFile) {
  const std::string file = share_ + "/PnOwa/BxSettings.qarv";
  struct Case {
    const char *content;
    const char *want;
    HRESULT hr;
  } cases[] = {
      {nullptr, "", S_FALSE},
      {"[Settings]\r\nVoskServer=EXCH1\r\n", "EXCH1", S_OK},
      {"[Settings]\r\nVoskServer=..\\other\r\n", "", S_FALSE},
      {"[Settings]\r\nVersion=3\r\n", "", S_FALSE},
  };
  // A missing file, a missing entry and a value that is no plain server name end alike: empty text
  // and S_FALSE.
  for (const Case &c : cases) {
    // The case with no content needs the file to be absent, and the others must not see the text
    // of the case before.
    fs::remove(file);
    if (c.content)
      writeBytes(file, c.content);
    HRESULT hr = E_FAIL;
    EXPECT_EQ(textOf([&](BSTR *out) { return server_->get_GetPnOWAServer(out); }, &hr), c.want);
    EXPECT_EQ(hr, c.hr);
  }
}

TEST_F(ServerObject, NamesAndFoldersOfThisFrontEnd) {
  EXPECT_EQ(textOf([&](BSTR *out) { return server_->get_TempDirectory(out); }),
            "\\\\FE1\\Add-ins\\PnOwa\\Uploads\\");
  EXPECT_EQ(textOf([&](BSTR *out) { return server_->get_GetConfigServer(out); }), "FE1");
  EXPECT_EQ(textOf([&](BSTR *out) { return server_->get_GetDetails(1, out); }), "FE1");
  EXPECT_EQ(textOf([&](BSTR *out) { return server_->get_GetDetails(7, out); }), "Unknown arg");
  auto version = textOf([&](BSTR *out) { return server_->get_Version(out); });
  ASSERT_TRUE(version);
  // Three dots make a version of four parts; the numbers themselves are left open.
  EXPECT_EQ(std::count(version->begin(), version->end(), '.'), 3) << *version;
  EXPECT_EQ(version->find(' '), std::string::npos) << *version;
}

TEST_F(ServerObject, StringWidthIsMeasuredWithoutADisplay) {
  auto width = [&](const char16_t *text) {
    LONG pixels = -1;
    // EXPECT and not ASSERT, because a fatal assertion cannot stand in a lambda that returns a
    // value.
    EXPECT_EQ(server_->get_GetStringWidth(Bstr(std::u16string_view(text)), &pixels), S_OK);
    return pixels;
  };
  EXPECT_EQ(width(u""), 0);
  LONG narrow = width(u"iiii");
  LONG wide = width(u"WWWW");
  // Widths depend on the font, so they are only compared with one another: four narrow letters,
  // four wide ones, then eight wide ones.
  EXPECT_GT(narrow, 0);
  EXPECT_GT(wide, narrow);
  EXPECT_GT(width(u"WWWWWWWW"), wide);
}

} // namespace

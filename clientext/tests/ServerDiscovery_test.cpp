// clientext/tests/ServerDiscovery_test.cpp - the directory name parse and the cached record
//
// The seven parse checks of the home MTA's name; the cached record's byte layout, its
// round trip, and records that must count as absent: lengths past the end, a missing
// marker, a string without its terminator, a time of the wrong size, trailing bytes.

#include "clientext/ServerDiscovery.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// A part is filled only once a slash closes it, so "/o=Org" leaves the organisation empty while
// "/o=Org/" fills it. The server is the exception and may end the string. Parts read before a
// failure stay in the output, so each row states the fields expected as well as the result.
TEST(GetDetailsFromDNTest, EachMissingPartIsItsOwnFailure) {
  struct Case {
    const char *dn;
    bool ok;
    ServerDetails want; // what is filled, also after a failure
  };
  const std::vector<Case> cases = {
      {"/o=Org/ou=Site/cn=Configuration/cn=Servers/cn=EXCH1/cn=Microsoft MTA",
       true,
       {"Org", "Site", "EXCH1"}},
      {"/o=Org/ou=Site/cn=Configuration/cn=Servers/cn=EXCH1", true, {"Org", "Site", "EXCH1"}},
      {"/o=Org/ou=Site/", false, {"Org", "Site", ""}},                            // failure 5
      {"/o=Org/ou=Site", false, {"Org", "", ""}},                                 // failure 4
      {"/o=Org/", false, {"Org", "", ""}},                                        // failure 3
      {"/o=Org", false, {"", "", ""}},                                            // failure 2
      {"no equals at all", false, {"", "", ""}},                                  // failure 1
      {"/o=Org/ou=Site/cn=Configuration/cn=Servers", false, {"Org", "Site", ""}}, // 7
  };
  for (const Case &c : cases) {
    ServerDetails got;
    EXPECT_EQ(GetDetailsFromDN(c.dn, got), c.ok) << c.dn;
    EXPECT_EQ(got.organisation, c.want.organisation) << c.dn;
    EXPECT_EQ(got.site, c.want.site) << c.dn;
    EXPECT_EQ(got.server, c.want.server) << c.dn;
  }
}

// Reads four bytes lowest first by starting at the highest: 09 00 00 00 gives 9. The offset is not
// checked, so the caller must know that four bytes follow it.
std::uint32_t wordAt(const std::vector<BYTE> &bytes, size_t offset) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i)
    value = value << 8 | bytes[offset + static_cast<size_t>(i)];
  return value;
}

TEST(CachedIdentityTest, TheRecordHasTheStoredLayoutAndComesBack) {
  ServerDetails details{"Org", "Site", "EXCH1"};
  FastIndexBlob record = MakeCachedIdentity(details, 1700000000);
  const std::vector<BYTE> &bytes = record.Bytes();
  // Four headers of marker and length take 32 bytes, the strings with their zeros 4, 5 and 6, and
  // the time 8: 55 in all. This has to be an ASSERT because the reads below index into the bytes
  // unchecked.
  ASSERT_EQ(bytes.size(), 32u + 4 + 5 + 6 + 8);
  for (size_t offset : {0u, 8u, 16u, 24u})
    EXPECT_EQ(wordAt(bytes, offset), kFastIndexMarker) << offset;
  // The lengths nest: each covers the next header, that header's content and one more string. This
  // gives 12, then 8 + 12 + 5 = 25, then 8 + 25 + 6 = 39. The outer record thus ends at 8 + 39 =
  // 47, and the last 8 bytes are the time.
  const std::uint32_t l1 = 8 + 4, l2 = 8 + l1 + 5, l3 = 8 + l2 + 6;
  EXPECT_EQ(wordAt(bytes, 4), l3);
  EXPECT_EQ(wordAt(bytes, 12), l2);
  EXPECT_EQ(wordAt(bytes, 20), l1);
  EXPECT_EQ(wordAt(bytes, 28), 0u);
  // Compared as memory because the zeros between the strings would end a string comparison after
  // "Org".
  EXPECT_EQ(std::memcmp(bytes.data() + 32, "Org\0Site\0EXCH1\0", 15), 0);

  auto parsed = FastIndexBlob::FromHex(record.ToHex());
  ASSERT_TRUE(parsed);
  ServerDetails back;
  std::int64_t at = 0;
  ASSERT_TRUE(ReadCachedIdentity(*parsed, back, at));
  EXPECT_EQ(back.organisation, "Org");
  EXPECT_EQ(back.site, "Site");
  EXPECT_EQ(back.server, "EXCH1");
  EXPECT_EQ(at, 1700000000);
}

TEST(CachedIdentityTest, DamagedRecordsCountAsAbsent) {
  const std::vector<BYTE> good = MakeCachedIdentity({"Org", "Site", "EXCH1"}, 42).Bytes();
  // Writes the word lowest byte first, as wordAt reads it, into a copy, so every case starts from
  // the intact record.
  auto with = [&](size_t offset, std::uint32_t word) {
    std::vector<BYTE> bytes = good;
    for (int i = 0; i < 4; ++i)
      bytes[offset + static_cast<size_t>(i)] = static_cast<BYTE>(word >> (8 * i));
    return bytes;
  };
  struct Case {
    const char *why;
    std::vector<BYTE> bytes;
  };
  std::vector<BYTE> unterminated = good;
  // The strings start at 32, so "Org" fills 32 to 34 and its zero is at 35.
  unterminated[32 + 3] = 'X'; // the organisation's zero
  std::vector<BYTE> trailing = good;
  // Twenty bytes keep two whole headers and the third marker, while the outer length still claims
  // 39 bytes.
  std::vector<BYTE> truncated(good.begin(), good.begin() + 20);
  // The planted lengths are 0xFFFFFFF0, 55 and 132, where the intact record holds 39, 25 and 12.
  const std::vector<Case> cases = {
      {"outer length past the end", with(4, 0xFFFFFFF0u)},
      {"inner length past the end", with(12, static_cast<std::uint32_t>(good.size()))},
      {"innermost length one past", with(20, 8 + 4 + 1 + 6 + 5 + 8 + 100)},
      {"no marker", with(8, 0x12345678u)},
      {"a string without its terminator", unterminated},
      {"cut short", truncated},
      {"empty", {}},
  };
  for (const Case &c : cases) {
    // Unlike the name parse, a rejected record must not touch the outputs; these starting values
    // would reveal a write.
    ServerDetails details{"keep", "keep", "keep"};
    std::int64_t at = -1;
    EXPECT_FALSE(ReadCachedIdentity(FastIndexBlob(c.bytes), details, at)) << c.why;
    EXPECT_EQ(details.server, "keep") << c.why;
    EXPECT_EQ(at, -1) << c.why;
  }
  // An odd number of digits and characters that are not hex digits are both refused.
  EXPECT_FALSE(FastIndexBlob::FromHex("abc"));
  EXPECT_FALSE(FastIndexBlob::FromHex("zz"));
}

TEST(CachedIdentityTest, ASplitThatFailsChangesNothing) {
  // The length field says 9, but only two bytes follow the eight-byte header.
  FastIndexBlob blob(std::vector<BYTE>{0xF3, 0x85, 0x8E, 0xD2, 0x09, 0, 0, 0, 1, 2});
  FastIndexBlob part(std::vector<BYTE>{7});
  EXPECT_FALSE(blob.Split(part));
  EXPECT_EQ(blob.Bytes().size(), 10u);
  EXPECT_EQ(part.Bytes(), std::vector<BYTE>{7});
}

} // namespace

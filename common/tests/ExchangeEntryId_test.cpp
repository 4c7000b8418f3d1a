// common/tests/ExchangeEntryId_test.cpp - entry ids: hex text, equality, same object, Compare

#include "common/ExchangeEntryId.h"

#include "common/ExchangeUserId.h"
#include "mapi_fixture.h"

#include <vector>

namespace {

// Exercises entry ids as hex text and as raw bytes. Byte vectors are turned into ids by one helper
// and filled by another, so the tables of cases can state sizes and contents directly. The first
// two tests work on ids alone; the last logs on through the MAPI fixture and lets an address book
// decide whether two ids name the same user. Failures that an id reports only in the trace are
// checked by reading the trace text.
ExchangeEntryId fromBytes(const std::vector<BYTE>& bytes) {
  return ExchangeEntryId(static_cast<ULONG>(bytes.size()), bytes.data());
}

// Counts up from first and wraps modulo 256; the calls below stay under that, with 0 to 45 and 100
// to 139, so each byte value tells its position.
std::vector<BYTE> sequence(size_t size, BYTE first) {
  std::vector<BYTE> out(size);
  for (size_t i = 0; i < size; ++i)
    out[i] = static_cast<BYTE>(first + i);
  return out;
}

class ExchangeEntryIdTest : public MapiFixture {};

TEST_F(ExchangeEntryIdTest, HexTextRoundTripsAndBadTextIsRefused) {
  struct Case {
    const char* text;
    std::vector<BYTE> bytes;
    bool refused;
  } cases[] = {
      {"0a1B", {0x0A, 0x1B}, false},
      {"0a1", {0x0A}, false}, // an odd last digit is ignored
      {"1", {}, false},
      {"", {}, false},
      {"0g12", {}, true},
      {"0x12", {}, true},
      {"0a 1", {}, true},
      {"0a1z", {}, true},
  };
  for (const Case& c : cases) {
    newTrace();
    ExchangeEntryId id(c.text);
    ASSERT_EQ(id.GetSize(), c.bytes.size()) << c.text;
    for (size_t i = 0; i < c.bytes.size(); ++i)
      EXPECT_EQ(id.GetBytes()[i], c.bytes[i]) << c.text << " byte " << i;
    bool traced = newTrace().find("ExchangeEntryId refused hex text") != std::string::npos;
    EXPECT_EQ(traced, c.refused) << c.text;
  }
  EXPECT_EQ(ExchangeEntryId("0a1B").ToHexString(), "0a1b");
  EXPECT_EQ(ExchangeEntryId().ToHexString(), "");
  EXPECT_EQ(ExchangeEntryId().GetBytes(), nullptr);
  ExchangeEntryId("0a1B").TraceHex();
  EXPECT_NE(newTrace().find("EEI: 0a1b"), std::string::npos);
}

TEST_F(ExchangeEntryIdTest, EqualityAndTheSameObject) {
  EXPECT_FALSE(ExchangeEntryId().IsEqual(ExchangeEntryId())) << "two empty ids are not equal";
  EXPECT_TRUE(ExchangeEntryId("0102").IsEqual(ExchangeEntryId("0102")));
  EXPECT_FALSE(ExchangeEntryId("0102").IsEqual(ExchangeEntryId("010203")));

  std::vector<BYTE> long46 = sequence(46, 0);
  std::vector<BYTE> short20(20, 0xEE);
  // Bytes 2 to 9 of the short id repeat the last eight bytes of the long one, values 38 to 45; the
  // 0xEE filler elsewhere must not matter.
  for (int i = 0; i < 8; ++i)
    short20[2 + i] = long46[38 + i];
  std::vector<BYTE> mid40 = sequence(40, 100);
  std::vector<BYTE> other20(20, 0);
  // The first 16 bytes equal the last 16 of the 40, values 124 to 139.
  for (int i = 0; i < 16; ++i)
    other20[i] = mid40[24 + i];
  std::vector<BYTE> mid32(32, 0);
  // Here the last six bytes, 26 to 31, match bytes 38 to 43 of the long id, not its very end.
  for (int i = 0; i < 6; ++i)
    mid32[26 + i] = long46[38 + i];
  struct Case {
    const char* name;
    std::vector<BYTE> a, b;
    bool same;
  } cases[] = {
      {"46 and 20", long46, short20, true},
      {"40 and 20", mid40, other20, true},
      {"46 and 32", long46, mid32, true},
      {"equal sizes", long46, long46, true},
      {"20 and 46 (not a pair of the table)", short20, long46, false},
      {"46 and 20 differing", long46, std::vector<BYTE>(20, 0x55), false},
      {"an empty one", long46, {}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(fromBytes(c.a).IsSameObject(fromBytes(c.b)), c.same) << c.name;
}

TEST_F(ExchangeEntryIdTest, CompareGoesThroughTheAddressBook) {
  auto session = logon("alice");
  platform::com::ComPtr<IAddrBook> book;
  ASSERT_EQ(session->OpenAddressBook(0, nullptr, AB_NO_DIALOG, book.put()), S_OK);
  ULONG cb = 0;
  LPENTRYID id = nullptr;
  std::string dn = builder_->userDn("bob");
  ASSERT_EQ(HrCreateDirEntryIdEx(book.get(), dn.data(), &cb, &id), S_OK);
  // The id is compared after MAPIFreeBuffer has run, so it must hold its own bytes.
  ExchangeEntryId bob(cb, reinterpret_cast<BYTE*>(id));
  MAPIFreeBuffer(id);
  std::string upper = dn;
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_EQ(HrCreateDirEntryIdEx(book.get(), upper.data(), &cb, &id), S_OK);
  ExchangeEntryId sameBob(cb, reinterpret_cast<BYTE*>(id));
  MAPIFreeBuffer(id);
  EXPECT_TRUE(bob.Compare(book.get(), sameBob));
  newTrace();
  // 0x80040201 is MAPI_E_UNKNOWN_ENTRYID: a comparison that fails comes back as false and leaves
  // its code in the trace.
  EXPECT_FALSE(bob.Compare(book.get(), ExchangeEntryId("00112233")));
  EXPECT_NE(newTrace().find("ExchangeEntryId::Compare CompareEntryIDs failed 0x80040201"),
            std::string::npos);
  // A user id carries a name and its entry id.
  ExchangeUserId user("Bob Baker", bob);
  ExchangeUserId copy;
  copy.Assign(user);
  EXPECT_EQ(copy.GetName(), "Bob Baker");
  EXPECT_TRUE(copy.GetEntryId().IsEqual(bob));
}

} // namespace

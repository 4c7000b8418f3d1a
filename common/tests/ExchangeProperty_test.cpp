// common/tests/ExchangeProperty_test.cpp - typed properties read and written in one call

#include "common/ExchangeProperty.h"

#include "mapi_fixture.h"

#include <cstring>

namespace {

using platform::com::ComPtr;

// Checks typed properties that are bound to a variable and registered with an array, which then
// reads or writes all of them on a message in one call. Each test gets a new message in alice's
// inbox. Data goes from variable to message with Set and back with Get, while defaults, failures
// and problems show in the return value, the failure count and the trace.
class ExchangePropertyTest : public MapiFixture {
protected:
  void SetUp() override {
    MapiFixture::SetUp();
    session_ = logon("alice");
    store_ = privateStore(session_.get());
    ULONG cb = 0;
    LPENTRYID id = nullptr;
    ASSERT_EQ(HrMAPIFindInbox(store_.get(), &cb, &id), S_OK);
    ULONG type = 0;
    ComPtr<IMAPIFolder> inbox;
    ASSERT_EQ(store_->OpenEntry(cb, id, nullptr, MAPI_BEST_ACCESS, &type,
                                reinterpret_cast<LPUNKNOWN*>(inbox.put())),
              S_OK);
    MAPIFreeBuffer(id);
    ASSERT_EQ(inbox->CreateMessage(nullptr, 0, message_.put()), S_OK);
    // Drops what logon and opening wrote, so a test reads only its own trace.
    newTrace();
  }
  // Lets go of the message before its store and the store before its session, and all three before
  // the fixture is torn down.
  void TearDown() override {
    message_.reset();
    store_.reset();
    session_.reset();
    MapiFixture::TearDown();
  }

  ComPtr<IMAPISession> session_;
  ComPtr<IMsgStore> store_;
  ComPtr<IMessage> message_;
};

// PT_LONG is 3, which makes the tag 68010003; a read that finds nothing returns the same id with
// type PT_ERROR, 6801000a, as the trace lines below show.
constexpr ULONG kMissingLong = PROP_TAG(PT_LONG, 0x6801);
constexpr ULONG kTimeTag = PROP_TAG(PT_SYSTIME, 0x6802);
constexpr ULONG kFlagTag = PROP_TAG(PT_BOOLEAN, 0x6803);

TEST_F(ExchangePropertyTest, MissingPropertiesTakeTheirDefaultOrFail) {
  struct Case {
    const char* name;
    bool withDefault;
    bool wantResult;
    LONG wantValue;
    const char* wantLine;
  } cases[] = {
      {"with default 0", true, true, 0, nullptr},
      {"without default", false, false, 77, "ELP: Get property failed 68010003 gives tag 6801000a"},
  };
  for (const Case& c : cases) {
    // 77 is neither the default nor zero, so an untouched variable can be told from one that was
    // set.
    LONG value = 77;
    ExchangePropertyArray array;
    std::unique_ptr<ExchangeLongProperty> property =
        c.withDefault ? std::make_unique<ExchangeLongProperty>(array, kMissingLong, value, 0)
                      : std::make_unique<ExchangeLongProperty>(array, kMissingLong, value);
    EXPECT_EQ(array.Get(message_.get()), c.wantResult) << c.name;
    EXPECT_EQ(value, c.wantValue) << c.name;
    EXPECT_EQ(property->IsFound(), c.withDefault) << c.name;
    EXPECT_EQ(array.GetFailureCount(), c.withDefault ? 0 : 1) << c.name;
    std::string trace = newTrace();
    if (c.wantLine)
      EXPECT_NE(trace.find(c.wantLine), std::string::npos) << c.name << ": " << trace;
    else
      EXPECT_EQ(trace.find("Get property failed"), std::string::npos) << c.name << ": " << trace;
  }
}

TEST_F(ExchangePropertyTest, ValuesOfEveryKindGoAndComeBack) {
  SString subject = "Quarterly";
  std::u16string wide = u"wide \u00E9";
  LONG flag = 1, size = 0;
  // In units of 100 ns since 1601 this is a moment in December 2012, late enough not to be moved
  // up to 1970 on reading.
  FILETIME time = platform::toFileTime(130000000000000000ULL);
  ExchangeEntryId id(4, reinterpret_cast<const BYTE*>("\x01\x02\x03\x04"));
  {
    ExchangePropertyArray array;
    ExchangeStringProperty p1(array, PR_SUBJECT, subject);
    ExchangeStringWProperty p2(array, PR_BODY_W, wide);
    ExchangeBoolProperty p3(array, kFlagTag, flag);
    ExchangeTimeProperty p4(array, kTimeTag, time);
    ExchangeEntryIdProperty p5(array, PROP_TAG(PT_BINARY, 0x6804), id);
    ASSERT_TRUE(array.Set(message_.get()));
  }
  SString subjectBack;
  std::u16string wideBack;
  LONG flagBack = 0;
  FILETIME timeBack{};
  ExchangeEntryId idBack;
  // New variables and a second array make sure that the values come from the message and not from
  // what was set.
  ExchangePropertyArray array;
  ExchangeStringProperty p1(array, PR_SUBJECT, subjectBack);
  ExchangeStringWProperty p2(array, PR_BODY_W, wideBack);
  ExchangeBoolProperty p3(array, kFlagTag, flagBack);
  ExchangeTimeProperty p4(array, kTimeTag, timeBack);
  ExchangeEntryIdProperty p5(array, PROP_TAG(PT_BINARY, 0x6804), idBack);
  // The message size is only read: the store computes it, and size starts at 0 so that a positive
  // value proves the read.
  ExchangeLongProperty p6(array, PR_MESSAGE_SIZE, size);
  ASSERT_TRUE(array.Get(message_.get()));
  EXPECT_EQ(subjectBack, "Quarterly");
  EXPECT_EQ(wideBack, wide);
  EXPECT_EQ(flagBack, 1);
  EXPECT_EQ(platform::fileTimeValue(timeBack), 130000000000000000ULL);
  EXPECT_TRUE(idBack.IsEqual(id));
  EXPECT_GT(size, 0);
}

TEST_F(ExchangePropertyTest, TimesBefore1970ReadAs1970) {
  SPropValue early{kTimeTag, 0, {}};
  early.Value.ft = platform::toFileTime(0); // 1 January 1601
  ASSERT_EQ(HrSetOneProp(message_.get(), &early), S_OK);
  FILETIME value{};
  ExchangePropertyArray array;
  ExchangeTimeProperty time(array, kTimeTag, value);
  ASSERT_TRUE(array.Get(message_.get()));
  // 134774 days lie between 1601 and 1970; times 86400 seconds and 10000000 units a second that
  // gives this number.
  EXPECT_EQ(platform::fileTimeValue(value), 116444736000000000ULL) << "1 January 1970 00:00:00";
  EXPECT_NE(newTrace().find("ExchangeTimeProperty::Get setting time date to 1970"), std::string::npos);
}

TEST_F(ExchangePropertyTest, EmptyArraysAndSetProblems) {
  ExchangePropertyArray empty;
  EXPECT_FALSE(empty.Get(message_.get()));
  EXPECT_FALSE(empty.Set(message_.get()));
  std::string trace = newTrace();
  EXPECT_NE(trace.find("EPA: No properties to Get !"), std::string::npos);
  EXPECT_NE(trace.find("EPA: No properties to Set !"), std::string::npos);
  // A computed property cannot be set: a problem, and still success.
  SString subject = "Set";
  ExchangeEntryId id(3, reinterpret_cast<const BYTE*>("abc"));
  ExchangePropertyArray array;
  ExchangeStringProperty p1(array, PR_SUBJECT, subject);
  ExchangeEntryIdProperty p2(array, PR_ENTRYID, id);
  EXPECT_TRUE(array.Set(message_.get()));
  // The problem is at index 1, the second property; 0xfff0102 is PR_ENTRYID printed without its
  // leading zero, and 0x8004011a is MAPI_E_COMPUTED.
  EXPECT_NE(newTrace().find("EPA: Set Problem 1 0xfff0102 0x8004011a"), std::string::npos);
}

TEST_F(ExchangePropertyTest, AfterASetLaterFailuresAreWrittenAtLevel1) {
  // At trace level 1 the failure lines of a fresh array, written at level 4, are left out.
  SetTraceMode("flushed", 1, traceFile_.c_str());
  newTrace();
  LONG value = 0;
  SString subject = "x";
  ExchangePropertyArray array;
  ExchangeStringProperty p1(array, PR_SUBJECT, subject);
  ExchangeLongProperty p2(array, kMissingLong, value);
  EXPECT_FALSE(array.Get(message_.get()));
  EXPECT_EQ(newTrace().find("ELP: Get property failed"), std::string::npos) << "level 4 is not shown";
  EXPECT_EQ(array.GetLevel(), 4);
  ExchangePropertyArray setter;
  ExchangeStringProperty only(setter, PR_SUBJECT, subject);
  EXPECT_TRUE(setter.Set(message_.get()));
  EXPECT_EQ(setter.GetLevel(), 1);
  LONG missing = 0;
  // Registered after the Set, this property still takes the array's level, now 1, so its failure
  // reaches the trace.
  ExchangeLongProperty late(setter, kMissingLong, missing);
  EXPECT_FALSE(setter.Get(message_.get()));
  EXPECT_NE(newTrace().find("ELP: Get property failed 68010003 gives tag 6801000a"),
            std::string::npos);
}

} // namespace

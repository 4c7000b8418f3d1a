// clientext/tests/PropertyDiagnostics_test.cpp - property names, value texts and the tracing batch

#include "clientext/ExchangePropertyArrayDiag.h"
#include "clientext/PropertyNames.h"

#include "clientext/tests/fixed_props_object.h"

#include "common/ExecutionTrace.h"

#include "platform/mapi/mapi_tags.h"
#include "platform/win/temp.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace {

using platform::com::ComPtr;

TEST(PropertyNames, TagsGiveTheirPublishedNamesWithABlankEachSide) {
  struct Case {
    // The high 16 bits are the property identifier and the low 16 bits its type: 0x0037001E is
    // identifier 0x0037 with type 0x001E, an 8-bit string, and 0x0037001F is its Unicode form.
    ULONG tag;
    const char *name;
  } cases[] = {
      {0x0037001E, " PR_SUBJECT "},
      {0x0037001F, " PR_SUBJECT_W "},
      {0x8006001E, " PR_EMS_AB_HOME_MDB "},
      {0x8006001F, " PR_EMS_AB_HOME_MDB_W "},
      {0x3001001E, " PR_DISPLAY_NAME "}, // not its _A alias
      {0x0FFF0102, " PR_ENTRYID "},
      {0x0C1A001F, " PR_SENDER_NAME_W "}, // the wide twin of an 8-bit entry
      {0x00000001, " PR_NULL "},
      {0x0E080003, " PR_MESSAGE_SIZE "},
      {0x12345678, "Unknown 0x12345678"},
      {0x0001ABCD, "Unknown 0x1abcd"},   // lower case, no padding
      {0x0037000A, "Unknown 0x37000a"},  // the error form of a known property
      {0x01930102, "Unknown 0x1930102"}, // the product's own marks are not published names
  };
  for (const Case &c : cases)
    EXPECT_EQ(PropertyTagName(c.tag), c.name) << std::hex << c.tag;
}

TEST(PropertyNames, EachNameStandsForOneTagAndEachStringHasBothForms) {
  // Keyed by name, so a second tag with the same name is noticed when it is inserted.
  std::map<std::string, ULONG> tagOfName;
  size_t strings = 0;
  // All 65536 identifiers are tried with sixteen types, about a million lookups, so the check
  // depends on no list of known tags.
  for (ULONG id = 0; id < 0x10000; ++id)
    for (ULONG type : {PT_I2, PT_LONG, PT_BOOLEAN, PT_SYSTIME, PT_STRING8, PT_UNICODE, PT_BINARY,
                       PT_OBJECT, PT_NULL, PT_I8, PT_DOUBLE, PT_CLSID, PT_MV_LONG, PT_MV_STRING8,
                       PT_MV_UNICODE, PT_MV_BINARY}) {
      ULONG tag = PROP_TAG(type, id);
      std::string name = PropertyTagName(tag);
      // rfind with position 0 tests for a prefix. Published names begin with a blank, so none of
      // them can be taken for an unknown one.
      if (name.rfind("Unknown", 0) == 0)
        continue;
      // emplace keeps the earlier entry when the name is already there, which lets the message
      // give both tags.
      auto [it, fresh] = tagOfName.emplace(name, tag);
      EXPECT_TRUE(fresh) << name << " names " << std::hex << it->second << " and " << tag;
      if (type == PT_STRING8) {
        ++strings;
        // The closing blank is cut off before the suffix goes on: " PR_SUBJECT " becomes "
        // PR_SUBJECT_W ".
        EXPECT_EQ(PropertyTagName(CHANGE_PROP_TYPE(tag, PT_UNICODE)),
                  name.substr(0, name.size() - 1) + "_W ");
      }
    }
  // Equality shows that the sweep reached every name that is counted; an entry of a type missing
  // from the list above would make the count larger than the map.
  EXPECT_EQ(tagOfName.size(), PropertyNameCount());
  // Keeps the check of both string forms from passing merely because hardly any strings were met.
  EXPECT_GT(strings, 50u);
}

TEST(PropertyNames, TypeNames) {
  // An array type is its base type with MV_FLAG added, but the flag alone does not give a name:
  // Boolean has one and its array form does not.
  struct Case {
    ULONG type;
    const char *name;
  } cases[] = {
      {PT_UNSPECIFIED, "Unspecified"},
      {PT_NULL, "NULL"},
      {PT_I2, "Short"},
      {PT_LONG, "Long"},
      {PT_R4, "Real"},
      {PT_DOUBLE, "Double"},
      {PT_CURRENCY, "Currency"},
      {PT_APPTIME, "AppTime"},
      {PT_ERROR, "Error"},
      {PT_BOOLEAN, "Bool"},
      {PT_OBJECT, "Object"},
      {PT_I8, "64 Bit Int"},
      {PT_STRING8, "String"},
      {PT_UNICODE, "Unicode"},
      {PT_SYSTIME, "SysTime"},
      {PT_CLSID, "Class Id"},
      {PT_BINARY, "Binary"},
      {PT_MV_I2, "Short array"},
      {PT_MV_LONG, "Long array"},
      {PT_MV_R4, "Real array"},
      {PT_MV_DOUBLE, "Double array"},
      {PT_MV_CURRENCY, "Currency array"},
      {PT_MV_APPTIME, "AppTime array"},
      {PT_MV_I8, "64 bit int array"},
      {PT_MV_STRING8, "String array"},
      {PT_MV_UNICODE, "Unicode array"},
      {PT_MV_SYSTIME, "SysTime array"},
      {PT_MV_BINARY, "Binary array"},
      {0x0099, "*Unknown*"},
      {MV_FLAG | PT_BOOLEAN, "*Unknown*"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(PropertyTypeName(c.type), c.name) << std::hex << c.type;
}

// Gives a zeroed value of the wanted type under one fixed identifier, since the value texts depend
// on the type.
SPropValue valueOf(ULONG type) {
  SPropValue v{};
  v.ulPropTag = PROP_TAG(type, 0x6700);
  return v;
}

TEST(PropertyNames, ValueTextsByTypeAndHexSwitch) {
  BYTE bytes[100];
  // The cast wraps at 256, so bytes 1 to 3 are 07, 0e and 15, and byte 37 (259) becomes 03.
  for (int i = 0; i < 100; ++i)
    bytes[i] = static_cast<BYTE>(i * 7);
  // The expected digits for a long binary value: the first 40 of its 100 bytes, two digits each.
  std::string first40;
  for (int i = 0; i < 40; ++i) {
    char two[3];
    // Two digits and the terminating zero fill the three characters exactly.
    std::snprintf(two, sizeof two, "%02x", bytes[i]);
    first40 += two;
  }
  struct Case {
    SPropValue value;
    const char *plain;
    std::string hex;
  };
  std::vector<Case> cases;
  // One variable serves all rows; push_back copies it, so changing it afterwards leaves the
  // earlier rows alone.
  SPropValue v = valueOf(PT_I2);
  // The hexadecimal form keeps the width of the type: four digits for a short, where -2 is 0xfffe,
  // and eight for a long, where 255 is 0x000000ff.
  v.Value.i = -2;
  cases.push_back({v, "-2", "0xfffe"});
  v = valueOf(PT_LONG);
  v.Value.l = 255;
  cases.push_back({v, "255", "0x000000ff"});
  v.Value.l = -1;
  cases.push_back({v, "-1", "0xffffffff"});
  v = valueOf(PT_R4);
  v.Value.flt = 1.5f;
  cases.push_back({v, "1.500000", "1.500000"});
  v = valueOf(PT_DOUBLE);
  v.Value.dbl = 2.25;
  cases.push_back({v, "2.250000", "2.250000"});
  v = valueOf(PT_SYSTIME);
  // The low half is printed first. It lies above 2147483647, so it would come out negative if the
  // halves were printed as signed numbers.
  v.Value.ft.dwLowDateTime = 3000000000u;
  v.Value.ft.dwHighDateTime = 30000000u;
  cases.push_back({v, "3000000000 30000000", "3000000000 30000000"});
  v = valueOf(PT_APPTIME);
  // An application time is a double, but its bits are shown as two 32-bit halves, low half first;
  // 0x3FF00000 is 1072693248 in decimal.
  v.Value.at = 1.0; // 0x3FF00000 00000000
  cases.push_back({v, "0 1072693248", "0 1072693248"});
  v = valueOf(PT_BOOLEAN);
  v.Value.b = 1;
  cases.push_back({v, "TRUE", "TRUE"});
  v.Value.b = 0;
  cases.push_back({v, "FALSE", "FALSE"});
  v = valueOf(PT_STRING8);
  // The percent signs must come back unchanged, which fails if the value is ever used as a format
  // string.
  v.Value.lpszA = const_cast<LPSTR>("100% %s");
  cases.push_back({v, "100% %s", "100% %s"});
  v = valueOf(PT_BINARY);
  v.Value.bin = {3, bytes + 1};
  cases.push_back({v, "3 : 070e15", "3 : 070e15"});
  // The number in front is the full length, 100, although the digits stop after 40 bytes.
  v.Value.bin = {100, bytes};
  cases.push_back({v, "", "100 : " + first40}); // plain given below
  // An empty value has a null pointer, which must not be read; the length and the separator still
  // appear.
  v.Value.bin = {0, nullptr};
  cases.push_back({v, "0 : ", "0 : "});
  // Unicode strings and error codes have no text in either form, so both expectations are empty.
  v = valueOf(PT_UNICODE);
  cases.push_back({v, "", ""});
  v = valueOf(PT_ERROR);
  v.Value.err = MAPI_E_NOT_FOUND;
  cases.push_back({v, "", ""});
  for (const Case &c : cases) {
    std::string plain = PropertyValueText(c.value, false);
    EXPECT_EQ(PropertyValueText(c.value, true), c.hex) << std::hex << c.value.ulPropTag;
    // Picks out the 100-byte row, whose plain column is only a placeholder because the expected
    // text is built at run time.
    if (PROP_TYPE(c.value.ulPropTag) == PT_BINARY && c.value.Value.bin.cb == 100) {
      EXPECT_EQ(plain, c.hex) << "hex makes no difference to binary";
      EXPECT_EQ(plain.size(), 6u + 80u) << "the length and 80 hexadecimal digits";
      continue;
    }
    EXPECT_EQ(plain, c.plain) << std::hex << c.value.ulPropTag;
  }
}

class PropertyTraceTest : public ::testing::Test {
protected:
  void SetUp() override {
    auto dir = platform::win::TempDirectory::create({}, "propdiag");
    ASSERT_TRUE(dir.ok()) << dir.detail();
    dir_ = std::move(dir.value());
    traceFile_ = dir_.path() + "/trace.log";
    // The tests read the file back while tracing is still on, so the lines must have reached it by
    // then.
    SetTraceMode("flushed", 4, traceFile_.c_str());
    object_ = ComPtr<FixedPropsObject>(new FixedPropsObject);
  }
  // The trace mode is not part of the fixture, so tracing is switched off before the members
  // holding the directory and the path are destroyed.
  void TearDown() override { SetTraceMode("none", 3, ""); }
  // Reads the whole file anew on each call, so the result covers everything traced since SetUp and
  // not just the latest action.
  std::string trace() {
    std::ifstream in(traceFile_, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
  // The trace's lines that contain `text`, in order, without their prefixes.
  std::vector<std::string> linesWith(const std::string &text) {
    // Each match is cut at the place where the text begins, which drops whatever the trace puts in
    // front and lets tests compare complete lines.
    std::vector<std::string> out;
    std::istringstream in(trace());
    for (std::string line; std::getline(in, line);) {
      auto at = line.find(text);
      if (at != std::string::npos)
        out.push_back(line.substr(at));
    }
    return out;
  }

  platform::win::TempDirectory dir_;
  std::string traceFile_;
  ComPtr<FixedPropsObject> object_;
};

TEST_F(PropertyTraceTest, GetAndSetDumpEveryPropertyByName) {
  LONG size = 42;
  SString name = "report.doc";
  BYTE keyBytes[] = {0x01, 0xab, 0xff};
  ExchangeEntryId key(3, keyBytes);
  LONG flag = 1;
  {
    ExchangePropertyArrayDiag props;
    // Each property ties a tag to a variable and joins the array it is given. The order of these
    // lines sets the numbers 0 to 3 in the trace, and the inner scope destroys the properties
    // before their array.
    ExchangeLongProperty p1(props, PR_ATTACH_SIZE, size);
    ExchangeStringProperty p2(props, PR_ATTACH_LONG_FILENAME, name);
    ExchangeEntryIdProperty p3(props, PR_RECORD_KEY, key);
    ExchangeBoolProperty p4(props, PR_RTF_IN_SYNC, flag);
    EXPECT_TRUE(props.Set(object_.get()));
  }
  // at(0) throws when no line matches, so a missing trace line fails the test instead of reading
  // past an empty vector.
  std::string address = linesWith("MAPI:Object 0").at(0);
  EXPECT_NE(address.find(", SETTING 4 properties"), std::string::npos) << address;
  // Two equal lines are expected because Set dumps the values it writes and then dumps them again
  // after reading them back.
  EXPECT_EQ(linesWith("MAPI:Prop 0 "),
            (std::vector<std::string>{"MAPI:Prop 0 tag ' PR_ATTACH_SIZE ' type LONG value 42",
                                      "MAPI:Prop 0 tag ' PR_ATTACH_SIZE ' type LONG value 42"}));
  EXPECT_EQ(linesWith("MAPI:Prop 1 ").at(0),
            "MAPI:Prop 1 tag ' PR_ATTACH_LONG_FILENAME ' type STRING value 'report.doc'");
  EXPECT_EQ(linesWith("MAPI:Prop 2 ").at(0),
            "MAPI:Prop 2 tag ' PR_RECORD_KEY ' type BIN value '01abff'");
  // The dump of an array gives no type or value for a Boolean, unlike PropertyValueText, which
  // yields TRUE or FALSE.
  EXPECT_EQ(linesWith("MAPI:Prop 3 ").at(0), "MAPI:Prop 3 tag ' PR_RTF_IN_SYNC ' Value Unknown");
  EXPECT_EQ(linesWith("MAPI:Set ").at(0), "MAPI:Set was successful");
  EXPECT_EQ(linesWith("MAPI:Get to retrieve").at(0),
            "MAPI:Get to retrieve values just set was successful");

  // The targets start at zero and empty, so 42 and the file name can only have come from the
  // object.
  LONG readSize = 0;
  SString readName;
  ExchangePropertyArrayDiag reader;
  ExchangeLongProperty r1(reader, PR_ATTACH_SIZE, readSize);
  ExchangeStringProperty r2(reader, PR_ATTACH_LONG_FILENAME, readName);
  EXPECT_TRUE(reader.Get(object_.get()));
  EXPECT_EQ(readSize, 42);
  EXPECT_EQ(readName, "report.doc");
  EXPECT_NE(linesWith("GETTING 2 properties").size(), 0u);
  // This text does not match the read-back line of Set, which begins with "MAPI:Get to retrieve",
  // so it is the reader's own result.
  EXPECT_EQ(linesWith("MAPI:Get was").at(0), "MAPI:Get was successful");
  // One line in the whole trace: the read-back inside Set does not write this heading.
  EXPECT_EQ(linesWith("MAPI:Properties that have been got:").size(), 1u);
}

TEST_F(PropertyTraceTest, ASetWhoseRereadFailsStillReportsTheSet) {
  LONG size = 7;
  ExchangePropertyArrayDiag props;
  ExchangeLongProperty p1(props, PR_ATTACH_SIZE, size);
  // Set up before the call, so that the failure meets the read-back while the writing itself
  // succeeds. The result of Set reports the writing alone.
  object_->getFailures = {MAPI_E_NO_ACCESS};
  EXPECT_TRUE(props.Set(object_.get()));
  EXPECT_EQ(linesWith("MAPI:Set ").at(0), "MAPI:Set was successful");
  EXPECT_EQ(linesWith("MAPI:Get to retrieve").at(0), "MAPI:Get to retrieve values just set FAILED");
  LONG missing = 0;
  ExchangePropertyArrayDiag reader;
  // Nothing has put this property on the object, so the read fails because the value is absent.
  ExchangeLongProperty r1(reader, PR_ATTACH_NUM, missing);
  EXPECT_FALSE(reader.Get(object_.get()));
  // The failed read-back is worded differently and is not counted here, so the one line belongs to
  // the reader.
  EXPECT_EQ(linesWith("MAPI:Get FAILED").size(), 1u);
}

TEST_F(PropertyTraceTest, DeleteSaveAndMessageDetailsAreTraced) {
  // The macro declares a tag array with room for two entries and the layout of SPropTagArray,
  // which is why the cast below works. The second tag has no published name and tests the fallback
  // text.
  SizedSPropTagArray(2, tags) = {2, {PR_SUBJECT, 0x12340003}};
  EXPECT_EQ(TraceDeleteProps(object_.get(), reinterpret_cast<LPSPropTagArray>(&tags), nullptr),
            S_OK);
  // The tracing function must still pass the call on, and do so once.
  EXPECT_EQ(object_->deletes, 1);
  EXPECT_NE(linesWith("DELETING 2 properties").size(), 0u);
  EXPECT_EQ(linesWith("MAPI:Deleting property"),
            (std::vector<std::string>{"MAPI:Deleting property ' PR_SUBJECT '",
                                      "MAPI:Deleting property 'Unknown 0x12340003'"}));
  EXPECT_EQ(linesWith("MAPI:DeleteProps returned").at(0), "MAPI:DeleteProps returned 0x00000000");
  EXPECT_EQ(TraceSaveChanges(object_.get(), 0x4), S_OK);
  EXPECT_EQ(object_->saves, 1);
  EXPECT_NE(linesWith(", SAVECHANGES flags 0x4").size(), 0u);
  EXPECT_EQ(linesWith("MAPI:SaveChanges returned").at(0), "MAPI:SaveChanges returned 0x00000000");

  // The object lacks the subject and both identifiers at this point, so this call reports a
  // failure; the same call succeeds once they have been put.
  TraceMessageDetails(object_.get());
  EXPECT_EQ(linesWith("MAPI:Get for msg props FAILED").size(), 1u) << "no subject or ids yet";
  BYTE id[] = {0xde, 0xad};
  BYTE record[] = {0x00, 0x10};
  SPropValue v[3] = {};
  v[0].ulPropTag = PR_SUBJECT;
  v[0].Value.lpszA = const_cast<LPSTR>("Quarterly figures");
  v[1].ulPropTag = PR_ENTRYID;
  v[1].Value.bin = {2, id};
  v[2].ulPropTag = PR_RECORD_KEY;
  v[2].Value.bin = {2, record};
  for (const SPropValue &value : v)
    object_->put(value);
  TraceMessageDetails(object_.get());
  // Two calls give two headings, so the heading is written even when the properties cannot be
  // read.
  EXPECT_EQ(linesWith(" is message with details:").size(), 2u);
  // The first match already shows the new value, so the failed call wrote no detail lines.
  EXPECT_EQ(linesWith("MAPI:EntryID").at(0), "MAPI:EntryID    'dead'");
  EXPECT_EQ(linesWith("MAPI:Record key").at(0), "MAPI:Record key '0010'");
  EXPECT_EQ(linesWith("MAPI:Subject").at(0), "MAPI:Subject    'Quarterly figures'");
}

TEST_F(PropertyTraceTest, TheUnsupportedArrayTypeIsTracedWhenNamed) {
  // Asking for the name is itself what writes the trace line, so this call must come before the
  // trace is read.
  EXPECT_EQ(PropertyTypeName(PT_MV_CLSID), "ClassId array");
  EXPECT_EQ(linesWith("PT_MV_CLSID, Currently NOT SUPPORTED").size(), 1u);
}

} // namespace

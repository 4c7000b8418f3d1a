// server/tests/VoskReportFolderIterator_test.cpp - the day's Audit reports of an
// organisation, their column texts, and the walks that leave no report

#include "server/VoskReportFolderIterator.h"

#include "server/DataCollection.h"
#include "server/ReportFiles.h"
#include "server/ServerShare.h"

#include "common/tests/mapi_fixture.h"

#include "policy/tests/policy_test_support.h"

#include "platform/base/clock.h"
#include "platform/mapi/mapi_util.h"
#include "platform/win/path.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using platform::com::ComPtr;
using platform::mapi::MapiBuffer;
using platform::mapi::ObjectId;

// 2026-12-05 14:03:07 UTC, the day of the fixture's collection.
constexpr std::int64_t kCollectionTime = 1796479387;
// File times count in units of 100 nanoseconds.
constexpr ULONGLONG kTicksPerSecond = 10000000ULL;
constexpr const char* kTop = "Top of Information Store";

ULONGLONG ticksOf(std::int64_t unixSeconds) {
  // Moves a Unix time onto the file time scale by adding the epoch offset. The cast to unsigned
  // needs a time that is not before 1970.
  return platform::kFileTimeUnixEpoch + static_cast<ULONGLONG>(unixSeconds) * kTicksPerSecond;
}

// Reads in binary so that the \r\n line ends of the reports are compared as written. A file that
// cannot be opened gives an empty string, not an error.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// Escaping only doubles the quotes and leaves commas alone; it is the outer pair added by
// CsvTextColumn that protects a comma. A lone quote therefore becomes four characters as a column,
// and a pair that is already doubled is doubled again.
TEST(ReportText, TextColumnsAreQuotedWithTheirQuotesDoubled) {
  struct Case {
    const char* text;
    const char* escaped;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"Doe, Jane", "Doe, Jane"},
      {"say \"hi\"", "say \"\"hi\"\""},
      {"\"", "\"\""},
      {"a\"\"b", "a\"\"\"\"b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EscapeCsvText(c.text), c.escaped) << c.text;
    EXPECT_EQ(CsvTextColumn(c.text), std::string("\"") + c.escaped + "\"") << c.text;
  }
}

// SYSTEMTIME lists the weekday before the day of the month: {2000, 9, 0, 10, ...} is the 10th of
// September, with 0 for Sunday. The suffix decides whether the time is written, and an empty one
// leaves the date alone.
TEST(ReportText, DatesHaveTwoDigitDayAndYearAndTheEnglishMonth) {
  struct Case {
    SYSTEMTIME local;
    const char* suffix;
    const char* want;
  } cases[] = {
      {{2008, 12, 5, 5, 14, 3, 7, 0}, kReportTimeSuffix, "05-DEC-08 14:03:07"},
      {{2008, 12, 5, 5, 14, 3, 7, 0}, "", "05-DEC-08"},
      {{2026, 1, 4, 31, 0, 0, 0, 0}, kReportTimeSuffix, "31-JAN-26 00:00:00"},
      {{2000, 9, 0, 10, 23, 59, 59, 0}, kReportTimeSuffix, "10-SEP-00 23:59:59"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FormatReportDate(c.local, c.suffix), c.want);
}

// A data scope of 1 or 2 wins and gives 2 or 3, whatever the compression scope says. Any other
// value, including 3 and -1, falls back to the compression scope, where zero gives 0 and the other
// values tried here give 1.
TEST(ReportText, TheCollectionScopeComesFromItsOwnKeyBeforeTheCompressionScope) {
  struct Case {
    int dataScope, processingScope, want;
  } cases[] = {{1, 0, 2}, {1, 1, 2}, {2, 0, 3}, {2, 2, 3}, {0, 0, 0},
               {0, 1, 1}, {0, 2, 1}, {3, 0, 0}, {-1, 5, 1}};
  for (const Case& c : cases)
    EXPECT_EQ(DataCollectionScope(c.dataScope, c.processingScope), c.want)
        << c.dataScope << "," << c.processingScope;
}

// Sets up an organisation on a fixed day, with \\SRV1 mapped into the scratch folder, so that the
// walk writes its reports through the share path and the tests read them from the local one. Both
// the clock and the network map are global to the process and have to be put back.
class ReportWalkTest : public MapiFixture {
protected:
  void SetUp() override {
    clock_.setUnixTime(kCollectionTime - 86400); // the organisation is a day older
    platform::setClock(&clock_);
    MapiFixture::SetUp();
    mapFile_ = dir_.path() + "/network.map";
    std::ofstream(mapFile_) << "SRV1=" << dir_.path() << "\n";
    // The map file is complete by now, as the temporary stream closed it at the end of its
    // statement. The reload has to follow both the file and the variable, or the walk would not
    // find SRV1 in the scratch folder.
    setenv(platform::win::kNetworkMapVariable, mapFile_.c_str(), 1);
    platform::win::reloadNetworkMap();
    // No directory answers: the walk finds mailboxes only in the lists it is given.
    std::ofstream(dir_.path() + "/directory.ini")
        << "[Servers]\nSRV1=ldap://127.0.0.1:1/\n[Directory]\nConnectTimeout=1\n";
    share_ = dir_.path() + "/shares/Add-ins/PlimServer";
    audit_ = share_ + "/Audit";
    // The walk does not make this folder itself; without it no report is written, as a later test
    // shows.
    std::filesystem::create_directories(audit_);
    // From here on it is the day of the collection, which gives the reports their names:
    // daily261205.csv and users261205.csv.
    clock_.setUnixTime(kCollectionTime);
  }
  void TearDown() override {
    // The variable goes before the reload, so that the map is read without it and later tests do
    // not reach into this scratch folder. The clock is taken back last, mirroring SetUp, where it
    // was installed before the base fixture was set up.
    unsetenv(platform::win::kNetworkMapVariable);
    platform::win::reloadNetworkMap();
    MapiFixture::TearDown();
    platform::setClock(nullptr);
  }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. A failure is
  // recorded and 0 is returned as the id.
  ObjectId folder(const std::string& store, const std::string& path) {
    auto made = builder_->folder(store, path);
    EXPECT_TRUE(made.ok()) << made.detail();
    return made.ok() ? made.value() : 0;
  }
  // Takes Unix seconds and stores file times. The body is a run of one letter, so the caller alone
  // sets its length.
  void message(ObjectId where, const std::string& subject, bool read, std::int64_t created,
               std::int64_t modified, size_t bodySize) {
    platform::mapi::MessageLayout m;
    m.subject = subject;
    m.body = std::string(bodySize, 'b');
    m.read = read;
    m.created = ticksOf(created);
    m.modified = ticksOf(modified);
    auto added = builder_->addMessage(where, m);
    EXPECT_TRUE(added.ok()) << added.detail();
  }

  // Jane, whose name holds a comma and a quote, with an inbox of three messages and a
  // subfolder; a public folder Sales homed on SRV1 with replicas on SRV1, SRV2 and
  // SRV3 and one replica entry that cannot be parsed.
  void buildOrganisation() {
    // Her texts hold commas and quotes on purpose, as does the name of her subfolder, so the
    // reference files also show the escaping at work in whole lines.
    platform::mapi::UserLayout jane;
    jane.alias = "jane";
    jane.displayName = "Doe, Jane \"JD\"";
    jane.props = {platform::mapi::makeString(PR_GIVEN_NAME, "Jane"),
                  platform::mapi::makeString(PR_COMPANY_NAME, "Acme, Inc."),
                  platform::mapi::makeString(PR_OFFICE_LOCATION, "Room \"7\""),
                  platform::mapi::makeString(PR_COUNTRY, "NL")};
    ASSERT_EQ(builder_->addUser(jane), S_OK);
    ASSERT_EQ(builder_->addProfile("jane", "jane"), S_OK);
    ObjectId inbox = folder("jane", std::string(kTop) + "/Inbox");
    // Three messages with different ages and body sizes, one read and two unread. The reference
    // reports are built from this organisation, so a change here may call for new references.
    message(inbox, "first", true, kCollectionTime - 3 * 86400, kCollectionTime - 2 * 86400, 100);
    message(inbox, "second", false, kCollectionTime - 5 * 86400, kCollectionTime - 4 * 86400, 10);
    message(inbox, "third", false, kCollectionTime - 1 * 86400, kCollectionTime - 3600, 1);
    folder("jane", std::string(kTop) + "/Inbox/Pro\"jects");

    // The directory entry of the public folder: it has no mailbox, and its home MTA names SRV1 as
    // the home server.
    platform::mapi::UserLayout forum;
    forum.alias = "pf-sales";
    forum.displayName = "Sales";
    forum.displayType = DT_FORUM;
    forum.mailbox = false;
    forum.props = {platform::mapi::makeString(
        PR_EMS_AB_HOME_MTA, "/o=Org/ou=SiteA/cn=Configuration/cn=Servers/cn=SRV1/cn=Microsoft MTA")};
    ASSERT_EQ(builder_->addUser(forum), S_OK);
    auto session = logon("svc");
    ComPtr<IAddrBook> book;
    ASSERT_EQ(session->OpenAddressBook(0, nullptr, AB_NO_DIALOG, book.put()), S_OK);
    ULONG cb = 0;
    MapiBuffer<ENTRYID> id;
    // The entry id of that directory entry is needed below, where it is stored on the folder to
    // tie the two together.
    ASSERT_EQ(HrCreateDirEntryIdEx(book.get(), const_cast<LPSTR>(builder_->userDn("pf-sales").c_str()),
                                   &cb, id.put()),
              S_OK);
    // A list of strings, each ended by a null. It is joined piece by piece because a single
    // literal would be cut at its first null when turned into a std::string; the stored length
    // covers all four entries.
    const std::string replicas =
        std::string("/o=Org/ou=SiteA/cn=Configuration/cn=Servers/cn=SRV1/cn=Microsoft Public MDB") +
        '\0' + "/o=Org/ou=SiteA/cn=Configuration/cn=Servers/cn=SRV2/cn=Microsoft Public MDB" +
        // A server's own DN names it last; an entry that cannot be parsed still counts.
        '\0' + "/o=Org/ou=SiteA/cn=Configuration/cn=Servers/cn=SRV3" + '\0' + "/o=Org" + '\0';
    ObjectId sales = folder("public", "IPM_SUBTREE/Sales");
    ASSERT_EQ(builder_->setFolderProps(
                  sales, {platform::mapi::makeBinary(
                              PR_ADDRESS_BOOK_ENTRYID,
                              std::string(reinterpret_cast<const char*>(id.get()), cb)),
                          platform::mapi::makeBinary(PR_REPLICA_LIST, replicas)}),
              S_OK);
    message(sales, "offer", false, kCollectionTime - 7 * 86400, kCollectionTime - 6 * 86400, 40);
  }

  // The reports of the public folders and the mailboxes of `aliases`, all scope.
  int collect(VoskReportFolderIterator& walk, std::vector<std::string> aliases) {
    // The session stays open until GenerateReport has returned, as the walk works through it.
    auto session = logon("svc");
    ComPtr<IAddrBook> book;
    EXPECT_EQ(session->OpenAddressBook(0, nullptr, AB_NO_DIALOG, book.put()), S_OK);
    // The walk is handed the address of this list, so it is a member of the fixture and outlives
    // the call. Clearing it first keeps a second call from adding to the mailboxes of the first.
    mailboxes_.clear();
    for (const auto& alias : aliases)
      mailboxes_.push_back(entryOf(book.get(), alias));
    walk.SetProcessRange(true, false, ExchangeEntryId(), "", &mailboxes_);
    return walk.GenerateReport(session.get());
  }

  // The record key of a mailbox, as the reports write it.
  std::string storeKeyOf(const char* profile) {
    // Logs on with the mailbox's own profile, so that profile must exist already; for jane,
    // buildOrganisation adds it.
    auto session = logon(profile);
    ComPtr<IMsgStore> store = privateStore(session.get());
    MapiBuffer<SPropValue> key;
    EXPECT_EQ(HrGetOneProp(store.get(), PR_STORE_RECORD_KEY, key.put()), S_OK);
    return ExchangeEntryId(key->Value.bin.cb, key->Value.bin.lpb).ToHexString();
  }

  // `text` with each store key replaced by a name for it.
  std::string withNamedKeys(std::string text) {
    // Swaps the store keys for fixed names, which lets the reports be compared with stored
    // references. The inner loop searches from the start again after each replacement and ends
    // because the name does not contain the key; it relies on the key not being empty.
    for (auto [profile, name] : {std::pair{"jane", "<jane-key>"}, {"alice", "<alice-key>"}}) {
      std::string key = storeKeyOf(profile);
      for (size_t at; (at = text.find(key)) != std::string::npos;)
        text.replace(at, key.size(), name);
    }
    return text;
  }

  // References are read from the source tree, the same place the update branch below writes them
  // to.
  static std::string golden(const char* name) {
    return readFile(std::string(PLIM_SOURCE_DIR) + "/testdata/server/" + name);
  }

  // With the zone at UTC the local times in the reports equal the collection time as it is given
  // above.
  policy_test::ZoneScope zone_{"UTC"};
  platform::ManualClock clock_;
  std::string mapFile_;
  std::string share_;
  std::string audit_;
  std::vector<std::unique_ptr<ExtendedUserId>> mailboxes_;
};

// Compares whole files, so any change to a column, its order or its quoting shows up here.
TEST_F(ReportWalkTest, TheDaysReportsOfAnOrganisationMatchTheirReferences) {
  buildOrganisation();
  VoskReportFolderIterator walk(3, "SRV1", "/o=Org/ou=Site", 0, nullptr);
  ASSERT_EQ(collect(walk, {"jane", "alice"}), 1) << newTrace();
  const std::string daily = withNamedKeys(readFile(audit_ + "/daily261205.csv"));
  const std::string users = withNamedKeys(readFile(audit_ + "/users261205.csv"));
  // Setting PLIM_UPDATE_GOLDEN to any text that is not empty rewrites the references from this
  // run. The comparisons below then read back what was just written, so the new files have to be
  // looked over by hand. The ASSERT above keeps a failed collection from overwriting them.
  if (const char* update = std::getenv("PLIM_UPDATE_GOLDEN"); update && *update) {
    std::ofstream(std::string(PLIM_SOURCE_DIR) + "/testdata/server/report_daily.ref",
                  std::ios::binary)
        << daily;
    std::ofstream(std::string(PLIM_SOURCE_DIR) + "/testdata/server/report_users.ref",
                  std::ios::binary)
        << users;
  }
  EXPECT_EQ(daily, golden("report_daily.ref"));
  // The directory keeps no named properties: the custom columns stay empty, quoted.
  EXPECT_NE(newTrace().find("VoskReportFolderIterator::GetCustomProps failed"), std::string::npos);
  EXPECT_EQ(users, golden("report_users.ref"));
  // Each report has its own section, the daily one first, with the date format that matches texts
  // such as 05-DEC-26 14:03:07.
  EXPECT_EQ(readFile(audit_ + "/schema.ini"),
            "[daily261205.csv]\r\nDateTimeFormat=\"dd-mmm-yy hh:nn:ss\"\r\nFormat=CSVDelimited\r\n"
            "DecimalSymbol=\".\"\r\n[users261205.csv]\r\nDateTimeFormat=\"dd-mmm-yy hh:nn:ss\"\r\n"
            "Format=CSVDelimited\r\nDecimalSymbol=\".\"\r\n");
  // No temporary file may stay beside the finished reports.
  for (const auto& entry : std::filesystem::directory_iterator(audit_))
    EXPECT_NE(entry.path().extension(), ".tmp") << "left aside: " << entry.path();
}

// Each home MTA breaks the parsing at a different point, and the trace carries the number of that
// point. Such a mailbox loses its folder lines, but the collection still succeeds and its line in
// the users report keeps every column.
TEST_F(ReportWalkTest, AMailboxWhoseHomeServerCannotBeParsedKeepsAWholeLineButNoFolders) {
  struct Case {
    const char* alias;
    const char* homeMta;
    int failure;
  } cases[] = {
      {"kim", "SRV1", 1},                 // no '/'
      {"lee", "/o", 2},                   // no '=' before the last '/'
      {"max", "/o=Org/cn=Microsoft MTA", 4}, // no second '=' for the site
  };
  std::vector<std::string> aliases;
  for (const Case& c : cases) {
    platform::mapi::UserLayout user;
    user.alias = c.alias;
    user.displayName = std::string("User ") + c.alias;
    user.props = {platform::mapi::makeString(PR_EMS_AB_HOME_MTA, c.homeMta)};
    ASSERT_EQ(builder_->addUser(user), S_OK);
    // Gives the mailbox a folder that would show up in the daily report if it were walked after
    // all.
    folder(c.alias, std::string(kTop) + "/Inbox/Kept");
    aliases.push_back(c.alias);
  }
  // Comes after the three broken ones, to show that the walk goes on past them.
  aliases.push_back("alice");
  VoskReportFolderIterator walk(3, "SRV1", "", 0, nullptr);
  ASSERT_EQ(collect(walk, aliases), 1);
  const std::string trace = newTrace();
  const std::string daily = readFile(audit_ + "/daily261205.csv");
  const std::string users = readFile(audit_ + "/users261205.csv");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alias);
    EXPECT_NE(trace.find("VoskReportFolderIterator::FoundStore parse failed " +
                         std::to_string(c.failure)),
              std::string::npos);
    const std::string name = std::string("\"User ") + c.alias + "\"";
    EXPECT_EQ(daily.find(name), std::string::npos) << "its folders are not walked";
    // The match starts at the comma behind the date, so the row cut out below lacks only the first
    // column. It stops before the \n and still ends in \r.
    size_t line = users.find(",\"MB\"," + name);
    ASSERT_NE(line, std::string::npos);
    std::string row = users.substr(line, users.find('\n', line) - line);
    // 26 commas separate 27 columns, with the date as the first. Counting them works only because
    // no text in these rows holds a comma of its own.
    EXPECT_EQ(std::count(row.begin(), row.end(), ','), 26) << row; // from the comma after the date
    // The end of the line: two empty quoted columns, the mailbox DN and a zero, so the columns
    // stay in place even when the parse failed.
    EXPECT_NE(row.find(",\"\",\"\",\"/o=Org/ou=Site/cn=Recipients/cn=" + std::string(c.alias) +
                       "\",0\r"),
              std::string::npos)
        << row;
  }
  EXPECT_NE(daily.find("\"Alice Able\\Inbox\""), std::string::npos) << "the next mailbox is walked";
}

// A stop of the service noticed after the first folder of the walk.
class StoppedWalk : public VoskReportFolderIterator {
public:
  // The base class gets the address of the same flag that stop_ refers to, so setting it below is
  // what the walk sees as the service shutting down.
  StoppedWalk(std::atomic<bool>& stop) : VoskReportFolderIterator(3, "SRV1", "", 0, &stop), stop_(stop) {}
  // The folder is handled in full before the flag is set, and the answer of the base class is
  // passed on unchanged. The walk has to notice the stop from the flag and not from this return
  // value.
  bool FoundFolder(LPMAPIFOLDER folder, const SString& name, const SString& parentPath) override {
    bool more = VoskReportFolderIterator::FoundFolder(folder, name, parentPath);
    stop_.store(true);
    return more;
  }
  std::atomic<bool>& stop_;
};

TEST_F(ReportWalkTest, AStopDuringTheCollectionRemovesBothReportsOfTheDay) {
  buildOrganisation();
  // What an earlier collection of the same day left.
  std::ofstream(audit_ + "/daily261205.csv") << "earlier\r\n";
  // With both files in place beforehand, the checks below show that a stopped collection takes
  // away the earlier reports of the day too, and does not leave them to pass for its own.
  std::ofstream(audit_ + "/users261205.csv") << "earlier\r\n";
  std::atomic<bool> stop{false};
  StoppedWalk walk(stop);
  EXPECT_EQ(collect(walk, {"jane"}), 0);
  EXPECT_TRUE(walk.StoppedByShutdown());
  EXPECT_NE(newTrace().find("Report Generation found service shutting down"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(audit_ + "/daily261205.csv"));
  EXPECT_FALSE(std::filesystem::exists(audit_ + "/users261205.csv"));
  for (const auto& entry : std::filesystem::directory_iterator(audit_))
    EXPECT_NE(entry.path().extension(), ".tmp") << "left aside: " << entry.path();
}

TEST_F(ReportWalkTest, WithoutTheAuditFolderNoReportIsWritten) {
  // Takes away the folder SetUp made; the last check shows that the walk does not make it again.
  std::filesystem::remove_all(audit_);
  VoskReportFolderIterator walk(3, "SRV1", "", 0, nullptr);
  EXPECT_EQ(collect(walk, {"alice"}), 0);
  // The trace names the share path, not the local folder it is mapped to.
  EXPECT_NE(newTrace().find("Failed to open report_file, file name = \\\\SRV1\\Add-ins\\PlimServer"
                            "\\Audit\\daily261205.csv"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(audit_));
}

TEST_F(ReportWalkTest, ACollectionThatFailsWithoutAStopIsNotTakenForOne) {
  // Every mailbox of the scope: the directory does not answer, so the walk fails.
  std::ofstream(share_ + "/BxSettings.qarv") << "[Settings]\nDataCollectionProcessingScope=2\n";
  // The history starts empty, so the lines looked for at the end come from this collection.
  std::ofstream(share_ + "/TaskHistory.log");
  ServerShare share(dir_.path() + "/shares/Add-ins", "SRV1");
  auto session = logon("svc");
  // Starts as true so that the check below proves the call itself wrote false; a value left
  // untouched would fail the test.
  bool stopped = true;
  std::atomic<bool> stop{false};
  // The result is 0 just as for a stopped collection, so the caller can tell the two apart only by
  // the stopped output.
  EXPECT_EQ(DoDataCollection(share, "SRV1", session.get(), &stop, &stopped), 0);
  EXPECT_FALSE(stopped);
  EXPECT_FALSE(std::filesystem::exists(audit_ + "/daily261205.csv"));
  EXPECT_FALSE(std::filesystem::exists(audit_ + "/users261205.csv"));
  // The history gets its completed line even though the collection failed, so that line marks the
  // end of an attempt and not its success.
  const std::string history = readFile(share_ + "/TaskHistory.log");
  EXPECT_NE(history.find(" Data Collection started\n"), std::string::npos) << history;
  EXPECT_NE(history.find(" Data Collection completed\n"), std::string::npos) << history;
}

} // namespace

// zipobject/tests/ZIP_test.cpp - the ZIP object over real stores: result codes, the home
// server, compression with its skips, names and marks, the smart-mode choice, the
// rename tables, decompression and its refusals, and failed writes and saves

#include "zipobject/AttIterator.h"
#include "zipobject/ZIP.h"
#include "zipobject/tests/zip_fixture.h"

#include "common/SmartMode.h"

#include "platform/mapi/mapi_fault.h"
#include "platform/win/app.h"
#include "platform/win/atom.h"
#include "platform/win/registry.h"

#include <gtest/gtest.h>

namespace {

using namespace zip_test;
using platform::com::Bstr;
using platform::com::Variant;
using platform::mapi::FaultRule;
using platform::mapi::FaultScope;
using platform::mapi::MessageLayout;

// This size is compressed under the default settings and with MinSizeToCompress=50, but left alone
// with MinSizeToCompress=200. A new value must keep to that range or the settings cases below
// change their meaning.
constexpr uint64_t kLarge = 100000;

// Unzips `archive` with Python's zipfile: the names and bytes of its members, one per
// line as "name=<size>:<sha1>"; empty when it is no ZIP.
std::string membersOf(const std::string &archive, const std::string &folder) {
  // The archive is read by an independent ZIP reader rather than the project's own code, so a
  // fault shared by packing and unpacking cannot hide. The file is overwritten on each call, so
  // one folder serves one call at a time.
  std::string path = folder + "/archive.zip";
  writeFileBytes(path, archive);
  auto run = platform::zipkit::testing::runTool(
      {platform::zipkit::testing::pythonProgram(), "-c",
       "import hashlib,sys,zipfile\n"
       "for i in zipfile.ZipFile(sys.argv[1]).infolist():\n"
       "  d=zipfile.ZipFile(sys.argv[1]).read(i)\n"
       "  print('%s=%d:%s'%(i.filename,len(d),hashlib.sha1(d).hexdigest()))\n",
       path});
  // Python exits with a non-zero status when zipfile raises an exception, and that is what turns a
  // bad archive into the empty string.
  return run.exitCode == 0 ? run.output : std::string();
}

// Builds the line membersOf prints for one member with this name and these bytes, final newline
// included. Equality of the two strings therefore proves that the archive holds exactly one member
// with the right name, size and hash.
std::string describe(const std::string &name, const std::string &data) {
  auto run = platform::zipkit::testing::runTool(
      {platform::zipkit::testing::pythonProgram(), "-c",
       "import hashlib,sys;d=sys.stdin.buffer.read();print('%s=%d:%s'%(sys.argv[1],len(d),"
       "hashlib.sha1(d).hexdigest()))",
       name},
      data);
  return run.output;
}

// Calls CZIP directly in the test's process, with one session open for the length of the test.
class ZipObject : public ZipFixture {
protected:
  void SetUp() override {
    ZipFixture::SetUp();
    // Logging on needs what the base SetUp prepares, so a fatal failure there must end this SetUp
    // as well.
    if (HasFatalFailure())
      return;
    session_ = logon();
  }
  void TearDown() override {
    // The session is released before the base class takes down what it stands on, and the faults
    // are cleared in between so that no rule reaches the next test.
    session_.reset();
    platform::mapi::clearFaults();
    ZipFixture::TearDown();
  }
  // CompressMessage on a fresh copy of message `subject`; its result and out value.
  HRESULT compress(CZIP *zip, const std::string &subject, VARIANT_BOOL *processed) {
    // A fresh copy sees the last saved state, not the changes of an earlier open message.
    // CompressMessage saves its own work, so callers can check the outcome with stored() without
    // saving anything.
    auto message = openMessage(session_.get(), subject);
    EXPECT_TRUE(message) << subject;
    return zip->CompressMessage(unknownOf(message.get()), processed);
  }

  ComPtr<IMAPISession> session_;
};

// ---------------------------------------------------------------------------------------
// Result codes and Initialise

TEST_F(ZipObject, MethodsBeforeInitialiseSayNotInitialisedAndAboutAnswers) {
  addMessage(messageOf("m", {attachmentOf("a.pdf", kLarge)}));
  // The object is made directly instead of through initialisedZip, which leaves it without a
  // session.
  auto zip = platform::com::makeObject<CZIP>();
  Bstr about;
  EXPECT_EQ(zip->get_About(about.put()), S_OK);
  EXPECT_EQ(about.toUtf8(), "Qarv Systems ZIP helper class version 2 diag 3");

  auto message = openMessage(session_.get(), "m");
  ComPtr<IAttach> attachment;
  ASSERT_EQ(message->OpenAttach(0, nullptr, MAPI_BEST_ACCESS, attachment.put()), S_OK);
  // Both arguments are valid objects, so the missing session is the only reason left for the
  // refusals below.
  Variant msg = unknownOf(message.get()), att = unknownOf(attachment.get());
  VARIANT_BOOL flag = VARIANT_FALSE;
  Bstr name;
  EXPECT_EQ(zip->CompressMessage(msg, &flag), kZipNotInitialised);
  EXPECT_EQ(zip->ChangeAttsNamesToComp(msg, &flag), kZipNotInitialised);
  EXPECT_EQ(zip->ChangeAttsNamesToReal(msg, &flag), kZipNotInitialised);
  EXPECT_EQ(zip->DecompressAttachment(att, name.put()), kZipNotInitialised);
  EXPECT_EQ(zip->GetCompName(att, name.put()), kZipNotInitialised);
}

TEST_F(ZipObject, InitialiseFindsTheHomeServerAndTracesIntoThePrivateLogFile) {
  auto zip = initialisedZip(session_.get());
  // The server part of this path comes from the home server that Initialise found, which makes the
  // path proof that the name was parsed and put to use.
  EXPECT_EQ(GetCompDBPath(), "\\\\SRV1\\Add-ins\\Tessaly\\CompDB.qarv");
  std::string trace = traced();
  EXPECT_NE(trace.find("Initialise called - Qarv Systems ZIP helper class version 2 diag 3"),
            std::string::npos)
      << trace;
  EXPECT_NE(trace.find("DetermineServerDetails:Determined server=SRV1 in org=Org, site=Site"),
            std::string::npos)
      << trace;
  auto mode = std::filesystem::status(root_ + "/logs/" + kZipTraceFile).permissions();
  // Masking with the group and other bits and expecting none means that only the file's owner may
  // have access to the trace.
  EXPECT_EQ(mode & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
            std::filesystem::perms::none);

  // Any value but -1 switches the trace off; the file is not written again.
  std::filesystem::remove(root_ + "/logs/" + kZipTraceFile);
  VARIANT_BOOL initialised = VARIANT_FALSE;
  // Initialise may be called again on an object that already holds a session; it succeeds and
  // applies the new trace choice.
  EXPECT_EQ(zip->Initialise(unknownOf(session_.get()), 1, &initialised), S_OK);
  EXPECT_EQ(initialised, VARIANT_TRUE);
  EXPECT_FALSE(std::filesystem::exists(root_ + "/logs/" + kZipTraceFile));
}

TEST_F(ZipObject, AStringInPlaceOfASessionReleasesTheEarlierOne) {
  addMessage(messageOf("m", {attachmentOf("a.pdf", kLarge)}));
  auto zip = initialisedZip(session_.get());
  VARIANT_BOOL initialised = VARIANT_TRUE;
  // A refused Initialise does not keep the earlier session. The object falls back to its
  // uninitialised state, as the CompressMessage below shows.
  EXPECT_EQ(zip->Initialise(Variant::fromUtf8("session"), VARIANT_TRUE, &initialised),
            kZipBadArgument);
  // Type 8 is VT_BSTR, the type of the string passed as a session.
  EXPECT_NE(traced().find("GetSessionObj: QueryInterface got wrong type 8"), std::string::npos);
  VARIANT_BOOL processed = VARIANT_FALSE;
  EXPECT_EQ(compress(zip.get(), "m", &processed), kZipNotInitialised);
  EXPECT_NE(traced().find("CompressMessage not initialised"), std::string::npos);
}

TEST_F(ZipObject, AHomeServerThatCannotBeReadFailsInitialiseWithFalse) {
  // This home server name stops after one part beyond the site. The server is looked for after the
  // third equals sign there, so none is found and Initialise cannot build the settings path.
  addUser("carol", "Carol Cole",
          {platform::mapi::makeString(PR_EMS_AB_HOME_MTA, "/o=Org/ou=Site/cn=Configuration")});
  addMessage(messageOf("m", {attachmentOf("a.pdf", kLarge)}));
  auto carol = logon("carol");
  auto zip = platform::com::makeObject<CZIP>();
  // Starts as true, so the false checked below must have been written by the call.
  VARIANT_BOOL initialised = VARIANT_TRUE;
  // The argument is a real session, so the call itself succeeds and the failure is told through
  // the out value. A script has to look at both; only an argument of the wrong kind gives
  // kZipBadArgument.
  EXPECT_EQ(zip->Initialise(unknownOf(carol.get()), VARIANT_TRUE, &initialised), S_OK);
  EXPECT_EQ(initialised, VARIANT_FALSE);
  EXPECT_NE(traced().find("Initialise failed"), std::string::npos);
  VARIANT_BOOL processed = VARIANT_FALSE;
  // A session whose home server was not found is not held, so the other methods still refuse.
  EXPECT_EQ(compress(zip.get(), "m", &processed), kZipNotInitialised);
}

TEST_F(ZipObject, ObjectsOfTheWrongKindAreRefused) {
  addMessage(messageOf("m", {attachmentOf("a.pdf", kLarge)}));
  auto zip = initialisedZip(session_.get());
  auto message = openMessage(session_.get(), "m");
  ComPtr<IAttach> attachment;
  ASSERT_EQ(message->OpenAttach(0, nullptr, MAPI_BEST_ACCESS, attachment.put()), S_OK);
  VARIANT_BOOL flag = VARIANT_FALSE;
  Bstr name;
  // An argument can be refused in two ways, each with its own trace line. A VARIANT that holds no
  // object is refused by its type, here 8 for a string and 3 for a LONG. An object of another kind
  // is refused when QueryInterface answers 80004002, which is E_NOINTERFACE. Both give the script
  // the same kZipBadArgument.
  EXPECT_EQ(zip->CompressMessage(Variant::fromUtf8("m"), &flag), kZipBadArgument);
  EXPECT_EQ(zip->CompressMessage(unknownOf(attachment.get()), &flag), kZipBadArgument);
  EXPECT_EQ(zip->GetCompName(unknownOf(message.get()), name.put()), kZipBadArgument);
  EXPECT_EQ(zip->DecompressAttachment(Variant(LONG{3}), name.put()), kZipBadArgument);
  std::string trace = traced();
  EXPECT_NE(trace.find("GetMsgObj: QueryInterface got wrong type 8"), std::string::npos);
  EXPECT_NE(trace.find("GetMsgObj: QueryInterface returned 80004002"), std::string::npos);
  EXPECT_NE(trace.find("GetAttObj: QueryInterface returned 80004002"), std::string::npos);
  EXPECT_NE(trace.find("GetAttObj: QueryInterface got wrong type 3"), std::string::npos);
}

TEST(DetermineServerDetails, TakesTheServerAfterTheThirdEqualsBeyondTheSite) {
  // In the first case the organisation is Org and the site is Site. Beyond the site the equals
  // signs stand before Configuration, Servers and SRV1, so the third one leads to SRV1, which ends
  // at the next slash. The second case has no slash after the server, so the name runs to the end
  // of the text.
  struct Case {
    const char *homeMta;
    bool ok;
    const char *server, *org, *site;
  } cases[] = {
      {"/o=Org/ou=Site/cn=Configuration/cn=Servers/cn=SRV1/cn=Microsoft MTA", true, "SRV1", "Org",
       "Site"},
      {"/o=Big Org/ou=West/cn=Configuration/cn=Servers/cn=EX-2", true, "EX-2", "Big Org", "West"},
      {"/o=Org/ou=Site/cn=Configuration/cn=Servers", false, "", "", ""},
      {"/o=Org/ou=Site", false, "", "", ""},
      {"no parts at all", false, "", "", ""},
      {"/o=Org/ou=Site/cn=Configuration/cn=Servers/cn=/cn=Microsoft MTA", false, "", "", ""},
      // A name that would read as another share, or none, never builds the path.
      {"/o=Org/ou=Site/cn=Configuration/cn=Servers/cn=SRV1\\C$", false, "", "", ""},
      {"/o=Org/ou=Site/cn=Configuration/cn=Servers/cn=..", false, "", "", ""},
      {"/o=Org/ou=Site/cn=Configuration/cn=Servers/cn=C:", false, "", "", ""},
  };
  for (const Case &c : cases) {
    SString server, org, site;
    EXPECT_EQ(DetermineServerDetails(c.homeMta, server, org, site), c.ok) << c.homeMta;
    // The out values are compared only on success; after a false result this test asks nothing of
    // them.
    if (c.ok) {
      EXPECT_EQ(server, c.server) << c.homeMta;
      EXPECT_EQ(org, c.org) << c.homeMta;
      EXPECT_EQ(site, c.site) << c.homeMta;
    }
  }
}

// ---------------------------------------------------------------------------------------
// Compression

TEST(CompressedName, ReplacesTheLastEndingOrAddsOne) {
  // Only the text after the last dot counts as the ending, so v1.2.tar.gz becomes v1.2.tar.EXE. A
  // name without a dot, such as README, keeps all its text and gains the ending.
  struct Case {
    const char *name;
    bool exe;
    const char *want;
  } cases[] = {
      {"report.pdf", false, "report.ZIP"}, {"README", false, "README.ZIP"},
      {"a.b.c.txt", false, "a.b.c.ZIP"},   {"setup.msi", true, "setup.EXE"},
      {"archive", true, "archive.EXE"},    {"v1.2.tar.gz", true, "v1.2.tar.EXE"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(AttIterator::CompressedNameFor(c.name, c.exe), c.want) << c.name;
}

TEST_F(ZipObject, CompressMessageSkipsWhatItMustAndCompressesTheRestWithNamesAndMarks) {
  platform::mapi::AttachmentLayout byReference = attachmentOf("linked.doc", kLarge);
  byReference.method = ATTACH_BY_REFERENCE;
  // Has neither a dot in its name nor a MIME type, so it covers adding an ending and leaving an
  // absent type absent.
  platform::mapi::AttachmentLayout noDot = attachmentOf("LOGFILE", kLarge);
  // The position in this list is the attachment number used below: 0 and 5 are compressed, 1 is
  // too small, 2 is not attached by value, and 3 and 4 have endings that the default settings
  // refuse.
  addMessage(messageOf("mixed", {attachmentOf("report.pdf", kLarge, "application/pdf"),
                                 attachmentOf("tiny.txt", 2600, "text/plain"), byReference,
                                 attachmentOf("photo.yqk", kLarge), attachmentOf("old.zip", kLarge),
                                 noDot}));
  // The last argument makes this message read-only.
  addMessage(messageOf("locked", {attachmentOf("report.pdf", kLarge)}, true));
  // Read before the call, because compression replaces the stored data with the archive.
  std::string original = stored("mixed", 0).data;
  auto zip = initialisedZip(session_.get());

  VARIANT_BOOL processed = VARIANT_FALSE;
  ASSERT_EQ(compress(zip.get(), "mixed", &processed), S_OK) << traced();
  EXPECT_EQ(processed, VARIANT_TRUE) << traced();

  StoredAttachment report = stored("mixed", 0);
  EXPECT_EQ(report.fileName, "report.ZIP");
  EXPECT_EQ(report.longFileName, "report.ZIP");
  EXPECT_EQ(report.displayName, "report.ZIP");
  EXPECT_EQ(report.extension, ".ZIP");
  EXPECT_EQ(report.mimeType, "application/x-zip-compressed");
  EXPECT_EQ(report.realName, "report.pdf");
  EXPECT_EQ(report.flag, 1);
  // The member inside the archive carries the former name, report.pdf, although the attachment
  // itself is now report.ZIP.
  EXPECT_EQ(membersOf(report.data, dir_.path()), describe("report.pdf", original));

  StoredAttachment logfile = stored("mixed", 5);
  EXPECT_EQ(logfile.fileName, "LOGFILE.ZIP");
  EXPECT_EQ(logfile.flag, 1);
  EXPECT_EQ(logfile.mimeType, std::nullopt) << "no MIME type before, none after";

  // A skipped attachment gets neither mark. Decompression relies on the marks, so a stray one
  // would make it take ordinary data for an archive.
  for (ULONG skipped : {1u, 2u, 3u, 4u}) {
    StoredAttachment left = stored("mixed", skipped);
    EXPECT_EQ(left.flag, std::nullopt) << skipped;
    EXPECT_EQ(left.realName, std::nullopt) << skipped;
  }
  EXPECT_EQ(stored("mixed", 1).fileName, "tiny.txt");
  // Each skip leaves its reason in the trace, which is the only place a script's owner can learn
  // why an attachment was left alone, since the result is S_OK either way.
  std::string trace = traced();
  EXPECT_NE(trace.find("Attachment 'tiny.txt' unsuitable"), std::string::npos) << trace;
  EXPECT_NE(trace.find("Attachment 'linked.doc' not attached by value"), std::string::npos);
  EXPECT_NE(trace.find("Attachment 'photo.yqk' unsuitable"), std::string::npos);
  EXPECT_NE(trace.find("Attachment 'old.zip' unsuitable"), std::string::npos);

  std::string lockedBefore = stored("locked", 0).data;
  // Set to true first so that the false below is known to come from the call.
  processed = VARIANT_TRUE;
  // A read-only message is no error: the call answers S_OK, reports false and leaves the data
  // untouched.
  ASSERT_EQ(compress(zip.get(), "locked", &processed), S_OK);
  EXPECT_EQ(processed, VARIANT_FALSE);
  EXPECT_TRUE(stored("locked", 0).data == lockedBefore);
  EXPECT_NE(traced().find("Attachment 'report.pdf' read-only"), std::string::npos);
}

// The first two cases show that a BannedExtensions line replaces the default list instead of
// adding to it: report.pdf is now refused, while photo.yqk, refused by default, is compressed. The
// size cases put the same attachment below and above the minimum. With ShortFilenames the base
// name is cut to eight characters, so "quarterly report" becomes "quarterl".
TEST_F(ZipObject, TheCentralSettingsDecideBannedTypesMinimumSizeAndShortNames) {
  struct Case {
    const char *settings;
    const char *name;
    const char *want; // the stored name afterwards
  } cases[] = {
      {"BannedExtensions=PDF,DOC\r\n", "report.pdf", "report.pdf"},
      {"BannedExtensions=PDF,DOC\r\n", "photo.yqk", "photo.ZIP"},
      {"MinSizeToCompress=200\r\n", "report.pdf", "report.pdf"},
      {"MinSizeToCompress=50\r\n", "report.pdf", "report.ZIP"},
      {"ShortFilenames=1\r\n", "quarterly report.pdf", "quarterl.ZIP"},
  };
  int n = 0;
  for (const Case &c : cases) {
    // All cases share one store, so each needs a subject of its own for openMessage and stored to
    // find the right message.
    std::string subject = "case " + std::to_string(n++);
    // The settings are written before the object is initialised, so each case runs with its own
    // and not with those of the case before.
    writeSettings(c.settings);
    addMessage(messageOf(subject, {attachmentOf(c.name, kLarge)}));
    auto zip = initialisedZip(session_.get());
    VARIANT_BOOL processed = VARIANT_FALSE;
    ASSERT_EQ(compress(zip.get(), subject, &processed), S_OK) << c.settings;
    EXPECT_EQ(stored(subject, 0).fileName, c.want) << c.settings << " " << c.name;
  }
}

TEST_F(ZipObject, TheRecipientsChooseTheMode) {
  struct Case {
    const char *settings;
    std::vector<const char *> recipients;
    const char *want; // the stored name afterwards
    VARIANT_BOOL processed;
  } cases[] = {
      {"", {"bob"}, "data.ZIP", VARIANT_TRUE},
      {"Smart1=SMTP:*@example.org:n\r\nSmartDefault=z\r\n",
       {"pat@example.org"},
       "data.bin",
       VARIANT_TRUE},
      {"Smart1=SMTP:*@example.org:n\r\nSmartDefault=z\r\n", {"bob"}, "data.ZIP", VARIANT_TRUE},
      {"Smart1=SMTP:*@example.org:e\r\nSmartDefault=n\r\n",
       {"pat@example.org"},
       "data.EXE",
       VARIANT_TRUE},
      {"Smart1=SMTP:*@example.org:n\r\nSmartDefault=z\r\nSmartMixedMode=n\r\n",
       {"bob", "pat@example.org"},
       "data.bin",
       VARIANT_TRUE},
      {"Smart1=SMTP:*@example.org:n\r\nSmartDefault=z\r\nSmartMixedMode=z\r\n",
       {"bob", "pat@example.org"},
       "data.ZIP",
       VARIANT_TRUE},
  };
  int n = 0;
  for (const Case &c : cases) {
    std::string subject = "case " + std::to_string(n++);
    writeSettings(c.settings);
    MessageLayout message = messageOf(subject, {attachmentOf("data.bin", 300000)});
    for (const char *who : c.recipients)
      message.recipients.push_back({who, MAPI_TO});
    addMessage(message);
    auto zip = initialisedZip(session_.get());
    VARIANT_BOOL processed = VARIANT_FALSE;
    ASSERT_EQ(compress(zip.get(), subject, &processed), S_OK) << c.settings << traced();
    // The out value is true even where mode n left data.bin as it was. It therefore does not tell
    // whether any attachment changed; the stored name checked below does.
    EXPECT_EQ(processed, c.processed) << c.settings;
    StoredAttachment data = stored(subject, 0);
    EXPECT_EQ(data.fileName, c.want) << c.settings;
    // The std::string makes this a comparison of the text; two const char pointers would be
    // compared by address. An EXE result must start with MZ, the signature of a Windows
    // executable, and carries the same mark as a ZIP.
    if (std::string(c.want) == "data.EXE") {
      EXPECT_EQ(data.data.substr(0, 2), "MZ");
      EXPECT_EQ(data.flag, 1);
    }
  }
}

TEST_F(ZipObject, ASmartConfigurationThatCannotBeParsedAnswersItsCode) {
  // The rule names an address type but has no address pattern and no mode, so it cannot be parsed.
  writeSettings("Smart1=SMTP\r\n");
  addMessage(messageOf("m", {attachmentOf("a.pdf", kLarge)}));
  std::string before = stored("m", 0).data;
  // The faulty rule does not stop Initialise; it comes to light only when CompressMessage needs
  // the recipients' mode.
  auto zip = initialisedZip(session_.get());
  VARIANT_BOOL processed = VARIANT_FALSE;
  EXPECT_EQ(compress(zip.get(), "m", &processed), kZipSmartParseFailed);
  // The bad configuration marks the process; the next test starts clean.
  DeleteAtom(FindAtomA(kBadSmartModeAtom));
  // kZipSmartParseFailed and kZipDecompressFailed have the same value, so the trace line is what
  // tells which failure took place.
  EXPECT_NE(traced().find("CompressMessage:ParseSmartDetails failed"), std::string::npos);
  EXPECT_TRUE(stored("m", 0).data == before);
}

// ---------------------------------------------------------------------------------------
// Renaming

TEST_F(ZipObject, DisplayNamesSwitchBetweenCompressedAndFormerNames) {
  addMessage(messageOf("m", {attachmentOf("report.pdf", kLarge), attachmentOf("tiny.txt", 100)}));
  auto zip = initialisedZip(session_.get());
  VARIANT_BOOL flag = VARIANT_FALSE;
  // Only attachments that carry the marks are renamed, so the message has to be compressed first.
  // At 100 bytes tiny.txt stays unmarked and serves as the one that must not change.
  ASSERT_EQ(compress(zip.get(), "m", &flag), S_OK);

  // The steps run in order, each on what the one before saved. Going back gives report.ZIP, the
  // name the attachment has while compressed, and not report.pdf.
  struct Step {
    bool toCompressed;
    const char *compressed; // display names afterwards
    const char *plain;
  } steps[] = {
      {true, "report.pdf (Compressed)", "tiny.txt"},
      {false, "report.ZIP", "tiny.txt"},
  };
  for (const Step &step : steps) {
    // Each step opens the message again, so it works on the saved result of the last one.
    auto message = openMessage(session_.get(), "m");
    VARIANT_BOOL changed = VARIANT_FALSE;
    Variant msg = unknownOf(message.get());
    ASSERT_EQ(step.toCompressed ? zip->ChangeAttsNamesToComp(msg, &changed)
                                : zip->ChangeAttsNamesToReal(msg, &changed),
              S_OK);
    EXPECT_EQ(changed, VARIANT_TRUE);
    // The test saves nothing itself, so finding the new name in the store shows that the rename
    // methods save the message.
    EXPECT_EQ(stored("m", 0).displayName, step.compressed);
    EXPECT_EQ(stored("m", 1).displayName, step.plain);
  }

  // Nothing marked: nothing to change.
  addMessage(messageOf("plain", {attachmentOf("tiny.txt", 100)}));
  auto plain = openMessage(session_.get(), "plain");
  // Starts as true, so the false below shows that the call reports a message in which nothing was
  // renamed.
  VARIANT_BOOL changed = VARIANT_TRUE;
  ASSERT_EQ(zip->ChangeAttsNamesToComp(unknownOf(plain.get()), &changed), S_OK);
  EXPECT_EQ(changed, VARIANT_FALSE);

  auto message = openMessage(session_.get(), "m");
  ComPtr<IAttach> attachment;
  ASSERT_EQ(message->OpenAttach(0, nullptr, MAPI_BEST_ACCESS, attachment.put()), S_OK);
  Bstr name;
  // The display name is back to report.ZIP by now, yet the answer is built from report.pdf.
  // GetCompName goes by the former-name mark, not by the name on show.
  ASSERT_EQ(zip->GetCompName(unknownOf(attachment.get()), name.put()), S_OK);
  EXPECT_EQ(name.toUtf8(), "report.pdf (Compressed)");
}

// A former-name mark is the store's, so anyone's to craft: what the object shows and
// gives back is the base name an extraction would use, or nothing when there is none.
TEST_F(ZipObject, ACraftedFormerNameMarkIsGivenBackOnlyAsItsSafeBaseName) {
  struct Case {
    const char *mark;
    // Directory parts are cut off with either kind of slash, so "../../etc/report.pdf" leaves
    // report.pdf. A control character, or a name made only of dots such as "..", leaves no usable
    // name.
    const char *safe; // nullptr: no safe name, the marks are not used
  } cases[] = {
      {"../../etc/report.pdf", "report.pdf"},
      {"dir\\sub\\notes.txt", "notes.txt"},
      {"bad\x01name.pdf", nullptr},
      {"..", nullptr},
  };
  auto zip = initialisedZip(session_.get());
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.mark);
    const std::string subject = "crafted " + std::to_string(n++);
    addMessage(messageOf(subject, {attachmentOf("report.pdf", kLarge)}));
    VARIANT_BOOL processed = VARIANT_FALSE;
    // A real compression comes first, so the archive and the compressed flag are genuine and the
    // former name is the only thing the case alters.
    ASSERT_EQ(compress(zip.get(), subject, &processed), S_OK);
    {
      // The block releases the message and attachment before the altered message is opened again
      // through a new object.
      auto message = openMessage(session_.get(), subject);
      ComPtr<IAttach> attachment;
      ASSERT_EQ(message->OpenAttach(0, nullptr, MAPI_BEST_ACCESS, attachment.put()), S_OK);
      SPropValue mark{};
      mark.ulPropTag = PR_ATT_REAL_NAME;
      // SPropValue holds a non-const pointer even for input, hence the cast; SetProps only reads
      // the text.
      mark.Value.lpszA = const_cast<LPSTR>(c.mark);
      ASSERT_EQ(attachment->SetProps(1, &mark, nullptr), S_OK);
      // The attachment is saved before its message. In MAPI an attachment's changes become
      // permanent only when the message that holds it is saved.
      ASSERT_EQ(attachment->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
      ASSERT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    }
    auto message = openMessage(session_.get(), subject);
    VARIANT_BOOL changed = VARIANT_FALSE;
    // A mark without a safe name is no error here. The call still answers S_OK and the display
    // name stays report.ZIP.
    ASSERT_EQ(zip->ChangeAttsNamesToComp(unknownOf(message.get()), &changed), S_OK);
    EXPECT_EQ(stored(subject, 0).displayName,
              c.safe ? std::string(c.safe) + " (Compressed)" : std::string("report.ZIP"));
    message = openMessage(session_.get(), subject);
    ComPtr<IAttach> attachment;
    ASSERT_EQ(message->OpenAttach(0, nullptr, MAPI_BEST_ACCESS, attachment.put()), S_OK);
    Bstr name;
    ASSERT_EQ(zip->GetCompName(unknownOf(attachment.get()), name.put()), S_OK);
    // Without a safe name GetCompName succeeds with an empty string, while DecompressAttachment on
    // the same attachment fails. A caller must allow for both answers.
    EXPECT_EQ(name.toUtf8(), c.safe ? std::string(c.safe) + " (Compressed)" : std::string());
    HRESULT decompressed = zip->DecompressAttachment(unknownOf(attachment.get()), name.put());
    if (!c.safe) {
      EXPECT_EQ(decompressed, kZipDecompressFailed);
      continue;
    }
    ASSERT_EQ(decompressed, S_OK) << traced();
    EXPECT_EQ(name.toUtf8(), c.safe);
    // Read from the open attachment because nothing has been saved since the call; the store still
    // holds the compressed name.
    EXPECT_EQ(readAttachment(attachment.get()).fileName, c.safe);
  }
}

// ---------------------------------------------------------------------------------------
// Decompression

TEST_F(ZipObject, DecompressionRestoresBytesNamesMimeTypeAndMarksInOneChange) {
  addMessage(messageOf("m", {attachmentOf("report.pdf", kLarge, "application/pdf"),
                             attachmentOf("plain.txt", 100)}));
  // Taken before compression as the measure for every field restored at the end.
  StoredAttachment original = stored("m", 0);
  auto zip = initialisedZip(session_.get());
  VARIANT_BOOL processed = VARIANT_FALSE;
  ASSERT_EQ(compress(zip.get(), "m", &processed), S_OK);
  StoredAttachment compressed = stored("m", 0);
  ASSERT_EQ(compressed.flag, 1);

  auto message = openMessage(session_.get(), "m");
  ComPtr<IAttach> attachment;
  ASSERT_EQ(message->OpenAttach(0, nullptr, MAPI_BEST_ACCESS, attachment.put()), S_OK);
  Bstr name;
  ASSERT_EQ(zip->DecompressAttachment(unknownOf(attachment.get()), name.put()), S_OK) << traced();
  EXPECT_EQ(name.toUtf8(), "report.pdf");
  EXPECT_NE(traced().find("DecompressFile returning successfully - name='report.pdf'"),
            std::string::npos);

  // Shows the state after the call but before any save. The open attachment already has the former
  // data, while the stored one is still the archive.
  StoredAttachment changed = readAttachment(attachment.get());
  EXPECT_TRUE(stored("m", 0).data == compressed.data) << "nothing is saved by the call itself";
  // Saving is left to the caller, the attachment first and then its message. Until both are done,
  // dropping the objects leaves the compressed version in the store.
  ASSERT_EQ(attachment->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  ASSERT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  StoredAttachment restored = stored("m", 0);
  EXPECT_TRUE(restored.data == original.data);
  EXPECT_TRUE(changed.data == original.data);
  EXPECT_EQ(restored.fileName, original.fileName);
  EXPECT_EQ(restored.longFileName, original.longFileName);
  EXPECT_EQ(restored.displayName, original.displayName);
  EXPECT_EQ(restored.extension, original.extension);
  EXPECT_EQ(restored.mimeType, original.mimeType);
  EXPECT_EQ(restored.flag, 0) << "cleared, so no reader takes the data for a ZIP";

  // An attachment without the marks: the empty name, and nothing changes.
  ComPtr<IAttach> plain;
  ASSERT_EQ(message->OpenAttach(1, nullptr, MAPI_BEST_ACCESS, plain.put()), S_OK);
  StoredAttachment before = readAttachment(plain.get());
  // A missing mark counts as nothing to do and not as a failure, so the result is S_OK. The name
  // still held report.pdf from the call above, which proves that the empty string was written by
  // this one.
  ASSERT_EQ(zip->DecompressAttachment(unknownOf(plain.get()), name.put()), S_OK);
  EXPECT_EQ(name.toUtf8(), "");
  EXPECT_TRUE(readAttachment(plain.get()).data == before.data);
}

// Archives a marked attachment may hold that decompression must refuse, each left as it
// was.
TEST_F(ZipObject, DecompressionRefusesAnythingButOnePlainMemberWithinTheLimit) {
  std::string python = platform::zipkit::testing::pythonProgram();
  ASSERT_FALSE(python.empty());
  std::string folder = dir_.path();
  // Three million equal bytes deflate to a very small archive. The limit case therefore passes
  // only if the size is judged by what comes out, not by the size of the attachment.
  writeFileBytes(folder + "/a.txt", std::string(3000000, 'a'));
  writeFileBytes(folder + "/b.txt", "second member");
  // Runs a script that writes out.zip into the folder and returns its bytes at once, because the
  // next case overwrites the same file.
  auto make = [&](const std::string &script) {
    auto run = platform::zipkit::testing::runTool({python, "-c", script, folder});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    return readFileBytes(folder + "/out.zip");
  };
  // In the link case the upper 16 bits of external_attr hold the Unix file mode, and 0120777 marks
  // a symbolic link; the member's content is then the link's target. The last entry of the table
  // is no ZIP at all.
  struct Case {
    const char *what;
    std::string archive;
  } cases[] = {
      {"two members",
       make("import sys,zipfile\nz=zipfile.ZipFile(sys.argv[1]+'/out.zip','w')\n"
            "z.write(sys.argv[1]+'/a.txt','a.txt');z.write(sys.argv[1]+'/b.txt','b.txt')")},
      {"a link", make("import sys,zipfile\nz=zipfile.ZipFile(sys.argv[1]+'/out.zip','w')\n"
                      "i=zipfile.ZipInfo('a.txt');i.external_attr=(0o120777<<16)\n"
                      "z.writestr(i,'/etc/passwd')")},
      {"over the size limit",
       make("import sys,zipfile\nz=zipfile.ZipFile(sys.argv[1]+'/out.zip','w',"
            "zipfile.ZIP_DEFLATED)\nz.write(sys.argv[1]+'/a.txt','a.txt')")},
      {"no archive", std::string(5000, 'x')},
  };
  // Python's zipfile cannot write encrypted members, so this archive is made by the zip tool. The
  // -j option stores b.txt without its folder.
  auto encrypted = platform::zipkit::testing::runTool(
      {"zip", "-j", "-P", "secret", folder + "/enc.zip", folder + "/b.txt"});
  ASSERT_EQ(encrypted.exitCode, 0) << encrypted.output;
  // The cases are copied into a vector so that the encrypted archive, which is made separately,
  // can be added to them.
  std::vector<Case> all(std::begin(cases), std::end(cases));
  all.push_back({"an encrypted member", readFileBytes(folder + "/enc.zip")});

  // The decompression limit in the library's profile: 1 MB.
  ASSERT_NE(AfxGetApp(), nullptr);
  ASSERT_TRUE(AfxGetApp()->WriteProfileInt("Settings", "MaxDecompressedSizeMB", 1));

  int n = 0;
  for (const Case &c : all) {
    std::string subject = "case " + std::to_string(n++);
    // The attachment is built with the marks already set and without CompressMessage, which would
    // not produce such archives. With the marks present, decompression cannot pass it over as
    // unmarked and has to judge the archive itself.
    platform::mapi::AttachmentLayout marked;
    marked.fileName = "packed.ZIP";
    marked.data = c.archive;
    marked.mimeType = "application/x-zip-compressed";
    marked.props = {platform::mapi::makeString(PR_ATT_REAL_NAME, "a.txt"),
                    platform::mapi::makeLong(PR_ATT_COMPRESSED, 1)};
    addMessage(messageOf(subject, {marked}));
    auto zip = initialisedZip(session_.get());
    auto message = openMessage(session_.get(), subject);
    ComPtr<IAttach> attachment;
    ASSERT_EQ(message->OpenAttach(0, nullptr, MAPI_BEST_ACCESS, attachment.put()), S_OK);
    Bstr name;
    EXPECT_EQ(zip->DecompressAttachment(unknownOf(attachment.get()), name.put()),
              kZipDecompressFailed)
        << c.what;
    StoredAttachment after = readAttachment(attachment.get());
    // This reads the open attachment the call worked on, so a half-finished change would show even
    // though nothing was saved. The flag must stay 1, because the data is still what the marks
    // describe.
    EXPECT_TRUE(after.data == c.archive) << c.what;
    EXPECT_EQ(after.flag, 1) << c.what;
    EXPECT_EQ(after.fileName, "packed.ZIP") << c.what;
    EXPECT_EQ(after.mimeType, "application/x-zip-compressed") << c.what;
  }
}

// ---------------------------------------------------------------------------------------
// Failed writes and saves

TEST_F(ZipObject, AFailedWriteOrSaveReturnsItsErrorAndLeavesTheStoredAttachmentAsItWas) {
  struct Case {
    // The number after the error is how many matching calls pass before the fault strikes. After
    // the rename the attachment answers to report.ZIP, so 0 there hits the MIME type and 1 lets
    // that through and hits the marks.
    FaultRule fault;
    HRESULT want;
  } cases[] = {
      // A fault names the attachment by its file name: "report.ZIP" once renamed.
      {{"IAttach:report.ZIP", "SaveChanges", MAPI_E_DISK_ERROR}, MAPI_E_DISK_ERROR},
      {{"IMessage", "SaveChanges", MAPI_E_DISK_ERROR}, MAPI_E_DISK_ERROR},
      // The first SetProps of the attachment is its rename, after the new data; then
      // come the MIME type and the marks.
      {{"IAttach:report.pdf", "SetProps", MAPI_E_NO_ACCESS, 0, 1}, MAPI_E_NO_ACCESS},
      {{"IAttach:report.ZIP", "SetProps", MAPI_E_CALL_FAILED, 0, 1}, MAPI_E_CALL_FAILED},
      {{"IAttach:report.ZIP", "SetProps", MAPI_E_DISK_ERROR, 1, 1}, MAPI_E_DISK_ERROR},
  };
  int n = 0;
  for (const Case &c : cases) {
    std::string subject = "case " + std::to_string(n++);
    addMessage(messageOf(subject, {attachmentOf("report.pdf", kLarge, "application/pdf")}));
    StoredAttachment before = stored(subject, 0);
    auto zip = initialisedZip(session_.get());
    auto message = openMessage(session_.get(), subject);
    HRESULT hr = S_OK;
    {
      // The fault lasts only for this block, so the checks that follow read the store undisturbed.
      FaultScope fault(c.fault);
      VARIANT_BOOL processed = VARIANT_FALSE;
      hr = zip->CompressMessage(unknownOf(message.get()), &processed);
    }
    // CompressMessage hands back the MAPI error of the failed step itself, and the caller can tell
    // a full disk from missing rights.
    EXPECT_EQ(hr, c.want) << c.fault.call << " " << c.fault.skip << traced();
    StoredAttachment after = stored(subject, 0);
    // All the steps belong to one unsaved change, so a failure at any of them must leave the
    // stored data, name and marks as they were.
    EXPECT_TRUE(after.data == before.data) << c.fault.call;
    EXPECT_EQ(after.fileName, before.fileName) << c.fault.call;
    EXPECT_EQ(after.flag, std::nullopt) << c.fault.call;
    if (c.fault.call == "SetProps") {
      // The store layer dropped the stream's change with the unsaved attachment: the
      // caller's message still holds the old data too.
      ComPtr<IAttach> again;
      // The attachment is opened again from the same message object, not from the store, to see
      // what the caller would save if it went on using that message.
      ASSERT_EQ(message->OpenAttach(0, nullptr, 0, again.put()), S_OK);
      EXPECT_TRUE(readAttachment(again.get()).data == before.data);
    }
  }
}

TEST_F(ZipObject, AFailedRenameBackLeavesTheCompressedAttachmentWhole) {
  addMessage(messageOf("m", {attachmentOf("report.pdf", kLarge, "application/pdf")}));
  auto zip = initialisedZip(session_.get());
  VARIANT_BOOL processed = VARIANT_FALSE;
  ASSERT_EQ(compress(zip.get(), "m", &processed), S_OK);
  auto message = openMessage(session_.get(), "m");
  ComPtr<IAttach> attachment;
  ASSERT_EQ(message->OpenAttach(0, nullptr, MAPI_BEST_ACCESS, attachment.put()), S_OK);
  // Taken from the open attachment just before the call, since that is the object the failed call
  // must put back.
  StoredAttachment before = readAttachment(attachment.get());
  Bstr name;
  {
    // Without the two extra numbers the rule strikes from the first matching call. The attachment
    // is still named report.ZIP then, so restoring the former names is what fails.
    FaultScope fault({"IAttach:report.ZIP", "SetProps", MAPI_E_NO_ACCESS});
    // Unlike CompressMessage, this method does not pass on the MAPI error but answers with its own
    // code; the trace holds the detail.
    EXPECT_EQ(zip->DecompressAttachment(unknownOf(attachment.get()), name.put()),
              kZipDecompressFailed);
  }
  // Reading through the same open attachment matters, because the stored copy would be unchanged
  // in any case. If the former data stayed in place under the compressed name and flag, a caller
  // saving it would store an attachment that no longer matches its marks.
  StoredAttachment after = readAttachment(attachment.get());
  EXPECT_TRUE(after.data == before.data);
  EXPECT_EQ(after.flag, 1);
  EXPECT_EQ(after.fileName, "report.ZIP");
  EXPECT_NE(traced().find("DecompressAttToItself: restoring the former names failed"),
            std::string::npos);
}

} // namespace

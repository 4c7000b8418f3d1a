// gateway/sink/tests/MessageRoad_test.cpp - one message through the sink, in process
//
// Direction from the envelope, the first messages, the action of the recipients,
// compression and decompression of attachments, what is left alone (signed mail,
// archives that are not one plain file, hostile names, bombs), the all-or-nothing
// rewrite under injected CDO failures, statistics, and many threads across a change
// of the settings.

#include "gateway/sink/EventSink.h"

#include "gateway/sink/tests/gateway_messages.h"
#include "gateway/sink/tests/gateway_test_support.h"

#include "platform/com/dispatch.h"
#include "platform/directory/metabase_adsi.h"
#include "platform/smtp/cdo.h"
#include "platform/smtp/mail_message.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <thread>

namespace {

namespace fs = std::filesystem;
using gwtest::Arrived;
using gwtest::Attachment;
using gwtest::Envelope;
using gwtest::GatewayMachine;
using gwtest::mimeMessage;
using platform::com::Bstr;
using platform::com::ComPtr;

// The third field says whether the origin is trusted. A message is outbound when that is true and
// the sender's domain is internal, so kInbound differs in both.
const Envelope kOutbound{"alice@example.com", {"bob@partner.net"}, true};
const Envelope kInbound{"carol@partner.net", {"alice@example.com"}, false};

class MessageRoadTest : public ::testing::Test {
protected:
  // Settings with the given changes, a sink, and the first message of each direction
  // already gone by.
  void start(const std::map<std::string, std::string> &changes,
             const Envelope &firstOutbound = kOutbound) {
    // The settings come before the sink, and these first messages before the test's own: the first
    // message of each direction passes untouched, so a test that skipped this step would see its
    // own message unprocessed. The comparison sits inside ASSERT_TRUE so that a failure does not
    // print whole messages.
    machine_.writeSettings(changes);
    sink_ = gwtest::makeSink();
    ASSERT_TRUE(sink_);
    std::string first = "Subject: first\r\n\r\nfirst\r\n";
    ASSERT_TRUE(gwtest::runMessage(sink_.get(), first, firstOutbound) == first);
    ASSERT_TRUE(gwtest::runMessage(sink_.get(), first, kInbound) == first);
  }
  std::string run(const std::string &message, const Envelope &envelope = kOutbound) {
    return gwtest::runMessage(sink_.get(), message, envelope);
  }
  std::string scratch() {
    fs::path folder = fs::path(machine_.root()) / "scratch";
    fs::create_directories(folder);
    return folder.string();
  }
  // Entries left in the machine's temp folder (work folders must all be gone).
  std::vector<std::string> tempLeftovers() {
    std::vector<std::string> left;
    // With an error code the iterator does not throw on a folder that is missing; it is then at
    // its end and the list stays empty.
    std::error_code ignored;
    for (const auto &entry : fs::directory_iterator(machine_.tempFolder(), ignored))
      left.push_back(entry.path().filename().string());
    return left;
  }
  StatisticsTable pending() { return sink_->Statistics().PendingFor(StatisticsDate()); }

  // Members are destroyed in reverse order, so the sink goes first and its last statistics still
  // find the machine in place. The two must keep this order.
  GatewayMachine machine_;
  ComPtr<CEventSink> sink_;
};

TEST_F(MessageRoadTest, FirstMessageOfEachDirectionPassesUntouched) {
  // The sink is made here and not by start(), which would use up the first messages. The two
  // directions are counted apart: after the first outbound message the first inbound one still
  // passes.
  machine_.writeSettings({{kNodeDefaultModeOutbound, "c"}, {kNodeDefaultModeInbound, "c"}});
  sink_ = gwtest::makeSink();
  std::string message = mimeMessage({{"notes.txt", gwtest::randomText(5000, 1)}});
  EXPECT_TRUE(run(message, kOutbound) == message) << "first outbound";
  EXPECT_TRUE(run(message, kInbound) == message) << "first inbound";
  EXPECT_TRUE(run(message, kOutbound) != message) << "second outbound is processed";
  EXPECT_TRUE(run(message, kInbound) != message) << "second inbound is processed";
}

TEST_F(MessageRoadTest, DirectionComesFromTheTrustedEnvelope) {
  start({{kNodeDefaultModeOutbound, "c"}, {kNodeDefaultModeInbound, "n"}});
  std::string plain =
      mimeMessage({{"notes.txt", gwtest::randomText(5000, 2)}}, "Alice <alice@example.com>");
  struct Case {
    Envelope envelope;
    bool outbound;
    const char *what;
  } cases[] = {
      {{"alice@example.com", {"x@partner.net"}, true}, true, "internal and trusted"},
      {{"alice@Example.COM", {"x@partner.net"}, true}, true, "domains without case"},
      {{"alice@example.org", {"x@partner.net"}, true}, true, "the second internal domain"},
      {{"alice@example.com", {"x@partner.net"}, false}, false, "forged: not trusted"},
      {{"eve@evil.net", {"x@partner.net"}, true}, false, "From says internal, envelope not"},
      {{"", {"x@partner.net"}, true}, false, "null sender"},
      {{"bob@mail.example.com", {"x@partner.net"}, true}, false, "a subdomain is not listed"},
  };
  for (const Case &c : cases) {
    bool compressed = run(plain, c.envelope) != plain;
    EXPECT_EQ(compressed, c.outbound) << c.what;
  }
}

TEST_F(MessageRoadTest, WildcardInternalDomainIsNoWildcard) {
  const Envelope literal{"bob@*.example.com", {"x@partner.net"}, true};
  start({{kNodeInternalDomains, "*.example.com"}, {kNodeDefaultModeOutbound, "c"}}, literal);
  std::string plain = mimeMessage({{"notes.txt", gwtest::randomText(5000, 3)}});
  EXPECT_TRUE(run(plain, {"bob@mail.example.com", {"x@partner.net"}, true}) == plain);
  EXPECT_TRUE(run(plain, literal) != plain);
}

TEST_F(MessageRoadTest, CompressedAttachmentHoldsTheOriginal) {
  // The first letter of a rule is the action and the rest is the recipient it applies to: c for
  // partner.net, where kOutbound's recipient is.
  start({{kNodeRulesOutbound, "cpartner.net"}});
  std::string text = gwtest::randomText(50 * 1024, 4);
  std::string message = mimeMessage({{"report.txt", text, "text/plain"}});
  std::string arrived = run(message);
  auto parts = gwtest::attachmentsOf(arrived);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].name, "report.zip");
  EXPECT_EQ(parts[0].mediaType, "application/x-zip-compressed");
  auto members = gwtest::zipMembers(parts[0].data, scratch());
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0].name, "report.txt");
  EXPECT_TRUE(members[0].data == text) << "the member differs from the attachment";
  EXPECT_NE(arrived.find("See the files."), std::string::npos) << "the body stays";
  EXPECT_TRUE(tempLeftovers().empty());
  // The sizes counted are those of the whole message, headers and encoding included, and not of
  // the attachment.
  StatisticsTable counts = pending();
  const StatisticsEntry &entry = counts.entries[kDirectionOutbound][kActionCompress];
  EXPECT_EQ(entry.count, 1);
  EXPECT_EQ(entry.bytesBefore, static_cast<LONGLONG>(message.size()));
  EXPECT_EQ(entry.bytesAfter, static_cast<LONGLONG>(arrived.size()));
}

TEST_F(MessageRoadTest, WhatIsNotCompressed) {
  // The extension list names what is left out, and the match ignores case (Report.DOC). ZIP files
  // stay as they are without being listed. The minimum size 1 means 1000 bytes: 999 is too small,
  // 1000 is enough.
  start({{kNodeDefaultModeOutbound, "c"},
         {kNodeExtensionsOutbound, "doc,xls"},
         {kNodeMinSizeOutbound, "1"}});
  struct Case {
    std::string name;
    size_t size;
    bool compressed;
  } cases[] = {
      {"data.ZIP", 5000, false}, {"Report.DOC", 5000, false}, {"sheet.xls", 5000, false},
      {"small.txt", 999, false}, {"exact.txt", 1000, true},   {"README", 5000, true},
  };
  for (const Case &c : cases) {
    std::string message = mimeMessage({{c.name, gwtest::randomText(c.size, 5)}});
    auto parts = gwtest::attachmentsOf(run(message));
    ASSERT_EQ(parts.size(), 1u) << c.name;
    // The archive's name replaces the extension, exact.txt giving exact.zip; README has none, so
    // .zip is added to the whole name.
    std::string want = c.compressed ? (c.name == "README" ? "README.zip" : "exact.zip") : c.name;
    EXPECT_EQ(parts[0].name, want) << c.name;
  }
}

TEST_F(MessageRoadTest, DecompressedArchiveBecomesItsFile) {
  start({{kNodeDefaultModeInbound, "d"}});
  std::string text = gwtest::randomText(20000, 6);
  std::string zip = gwtest::pythonZip({{"a.txt", text}}, scratch());
  std::string message = mimeMessage({{"a.zip", zip, "application/zip"}});
  std::string arrived = run(message, kInbound);
  auto parts = gwtest::attachmentsOf(arrived);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].name, "a.txt");
  EXPECT_TRUE(parts[0].data == text);
  // Both headers are parsed and must carry one parameter each, so no second name such as the old
  // a.zip can remain beside a.txt.
  auto type = platform::smtp::parseFieldValue(parts[0].contentType);
  auto disposition = platform::smtp::parseFieldValue(parts[0].contentDisposition);
  EXPECT_EQ(type.token, "application/octet-stream") << parts[0].contentType;
  ASSERT_EQ(type.parameters.size(), 1u) << parts[0].contentType;
  EXPECT_EQ(type.parameters[0].name, "name");
  EXPECT_EQ(type.parameters[0].value, "a.txt");
  EXPECT_EQ(disposition.token, "attachment") << parts[0].contentDisposition;
  ASSERT_EQ(disposition.parameters.size(), 1u) << parts[0].contentDisposition;
  EXPECT_EQ(disposition.parameters[0].name, "filename");
  EXPECT_EQ(disposition.parameters[0].value, "a.txt");
  EXPECT_TRUE(tempLeftovers().empty());
  EXPECT_EQ(pending().entries[kDirectionInbound][kActionDecompress].count, 1);
}

TEST_F(MessageRoadTest, BsdtarArchiveBecomesItsFile) {
  ASSERT_TRUE(platform::zipkit::testing::haveTool("bsdtar"))
      << "bsdtar (libarchive-tools) is a declared dependency";
  start({{kNodeDefaultModeInbound, "d"}});
  std::string text = gwtest::randomText(30000, 8);
  std::string folder = scratch();
  // The temporary stream closes the file at the end of this statement, so the tool finds it
  // complete. The archive then comes through the tool's output, as -f - writes it there, and is a
  // check against a ZIP writer other than Python's.
  std::ofstream(folder + "/b.txt", std::ios::binary) << text;
  auto made = platform::zipkit::testing::runTool(
      {"bsdtar", "-C", folder, "--format", "zip", "-cf", "-", "b.txt"});
  ASSERT_EQ(made.exitCode, 0) << made.output;
  std::string arrived = run(mimeMessage({{"b.zip", made.output, "application/zip"}}), kInbound);
  auto parts = gwtest::attachmentsOf(arrived);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].name, "b.txt");
  EXPECT_TRUE(parts[0].data == text) << "the decompressed bytes differ";
  EXPECT_TRUE(tempLeftovers().empty());
}

TEST_F(MessageRoadTest, ArchivesThatAreLeftAlone) {
  machine_.setGatewayValue(kDecompressionLimitValue, 1); // 1 MB
  start({{kNodeDefaultModeInbound, "d"}});
  std::string folder = scratch();
  struct Case {
    const char *what;
    std::string zip;
  };
  // Each of these must pass byte for byte, with no work folder left. The bomb is 2 << 20 = 2097152
  // zero bytes, which pack to very little, so the 1 MB limit has to be held against the unpacked
  // size. The last entry has the ZIP signature and nothing usable behind it.
  std::vector<Case> cases = {
      {"two members", gwtest::pythonZip({{"a.txt", "A"}, {"b.txt", "B"}}, folder)},
      {"a bomb over the cap",
       gwtest::pythonZip({{"zeros.txt", std::string(2 << 20, '\0')}}, folder)},
      {"a member climbing out", gwtest::pythonZip({{"../x", "climb"}}, folder)},
      {"a member with a quote and CR LF", gwtest::pythonZip({{"a\"b\r\n.txt", "q"}}, folder)},
      {"no archive", std::string("PK\x03\x04 broken")},
  };
  if (platform::zipkit::testing::haveTool("zip")) {
    std::ofstream(folder + "/secret.txt") << "secret";
    platform::zipkit::testing::runTool(
        {"zip", "-j", "-q", "-P", "pass", folder + "/enc.zip", folder + "/secret.txt"});
    std::ifstream in(folder + "/enc.zip", std::ios::binary);
    cases.push_back({"an encrypted member", std::string(std::istreambuf_iterator<char>(in), {})});
  }
  for (const Case &c : cases) {
    std::string message = mimeMessage({{"packed.zip", c.zip, "application/zip"}});
    EXPECT_TRUE(run(message, kInbound) == message) << c.what;
    EXPECT_TRUE(tempLeftovers().empty()) << c.what;
  }
  // A member named ../x, had it been unpacked under its own name, would lie outside its folder:
  // these are the places to look besides the temp folder.
  EXPECT_FALSE(fs::exists(fs::path(machine_.tempFolder()).parent_path() / "x"));
  EXPECT_FALSE(fs::exists(fs::path(machine_.root()) / "x"));
}

TEST_F(MessageRoadTest, TheDecompressionLimitCountsTheWholeMessage) {
  machine_.setGatewayValue(kDecompressionLimitValue, 1); // 1 MB for all archives together
  start({{kNodeDefaultModeInbound, "d"}});
  gwtest::ManyArchives sent = gwtest::manyArchivesOverOneMegabyte(scratch());
  gwtest::expectParts(run(sent.message, kInbound), sent.want);
  EXPECT_TRUE(tempLeftovers().empty());
}

TEST_F(MessageRoadTest, MemberInAFolderArrivesUnderItsBaseName) {
  start({{kNodeDefaultModeInbound, "d"}});
  std::string zip = gwtest::pythonZip({{"docs/report.txt", "report"}}, scratch());
  auto parts = gwtest::attachmentsOf(run(mimeMessage({{"r.zip", zip}}), kInbound));
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].name, "report.txt");
  EXPECT_EQ(parts[0].data, "report");
}

TEST_F(MessageRoadTest, HostileAttachmentNames) {
  start({{kNodeDefaultModeOutbound, "c"}});
  std::string data = gwtest::randomText(4000, 7);
  // A path in the name: the layer gives the base name; the ZIP is made in a private
  // folder under a fixed name and named after the base name only.
  auto parts = gwtest::attachmentsOf(run(mimeMessage({{"../../x.txt", data}})));
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].name, "x.zip");
  auto members = gwtest::zipMembers(parts[0].data, scratch());
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0].name, "x.txt");
  EXPECT_FALSE(fs::exists(fs::path(machine_.root()) / "x.txt"));
  EXPECT_FALSE(fs::exists(fs::path(machine_.root()) / "x.zip"));

  // A quote and CR LF in the name (RFC 2231): the part is not touched.
  Attachment quoted{"", data, "application/octet-stream",
                    "; filename*=utf-8''a%22b%0D%0AX-Injected: 1.txt"};
  // The percent codes stand for a quote and a line end. Decoded and written into a new header as
  // they are, they would close the name early and begin a header line of their own, so the whole
  // message is left unchanged.
  std::string message = mimeMessage({quoted});
  std::string arrived = run(message);
  EXPECT_TRUE(arrived == message);
  EXPECT_EQ(arrived.find("\r\nX-Injected"), std::string::npos);
  EXPECT_TRUE(tempLeftovers().empty());
}

TEST_F(MessageRoadTest, SignedMessagesPassUntouched) {
  start({{kNodeDefaultModeOutbound, "c"}});
  std::ifstream in(std::string(PLIM_SOURCE_DIR) + "/testdata/smtp/signed.eml", std::ios::binary);
  std::string signedMessage{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  ASSERT_FALSE(signedMessage.empty());
  EXPECT_TRUE(run(signedMessage) == signedMessage);
  // A message that is itself one encrypted S/MIME body has no attachments to work on, while
  // rewriting a signed one would break its signature.
  std::string opaque = "From: a@example.com\r\nMIME-Version: 1.0\r\nContent-Type: "
                       "application/x-pkcs7-mime; smime-type=enveloped-data; name=smime.p7m\r\n"
                       "Content-Disposition: attachment; filename=smime.p7m\r\n"
                       "Content-Transfer-Encoding: base64\r\n\r\n" +
                       platform::base64Lines(gwtest::randomText(3000, 8));
  EXPECT_TRUE(run(opaque) == opaque);
  // The two messages sent by start() are not in this count, nor would messages be with processing
  // off; these two are, because they were processed and found to need no action.
  EXPECT_EQ(pending().entries[kDirectionOutbound][kActionNoAction].count, 2)
      << "counted as passed with no action";
}

TEST_F(MessageRoadTest, ProcessingOffLeavesEveryByte) {
  start({{kNodeDefaultModeOutbound, "c"},
         {kNodeProcessingOutbound, "0"},
         {kNodeDefaultModeInbound, "d"},
         {kNodeProcessingInbound, "yes"}});
  std::string message = mimeMessage({{"notes.txt", gwtest::randomText(5000, 9)}});
  EXPECT_TRUE(run(message, kOutbound) == message);
  std::string zipped = mimeMessage({{"a.zip", gwtest::pythonZip({{"a.txt", "A"}}, scratch())}});
  EXPECT_TRUE(run(zipped, kInbound) == zipped) << "only the exact text 1 switches processing on";
  EXPECT_TRUE(pending().isZero()) << "messages passed untouched are not counted";
}

TEST_F(MessageRoadTest, LongSubjectDoesNotStopProcessing) {
  start({{kNodeDefaultModeOutbound, "c"}});
  std::string subject(1500, 's'); // longer than the 1000-byte read buffer
  auto parts = gwtest::attachmentsOf(
      run(mimeMessage({{"notes.txt", gwtest::randomText(5000, 11)}}, "a@example.com", subject)));
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].name, "notes.zip");
}

TEST_F(MessageRoadTest, RecipientsDecideAndMixedModeBreaksTies) {
  start({{kNodeRulesOutbound, "cpartner.net,dfriend@other.org"},
         {kNodeDefaultModeOutbound, "n"},
         {kNodeMixedModeOutbound, "c"}});
  std::string message = mimeMessage({{"notes.txt", gwtest::randomText(5000, 10)}});
  EXPECT_TRUE(run(message, {"alice@example.com", {"a@partner.net", "b@partner.net"}, true}) !=
              message);
  EXPECT_TRUE(run(message, {"alice@example.com", {"x@nowhere.org"}, true}) == message);
  EXPECT_TRUE(run(message, {"alice@example.com", {"a@partner.net", "x@nowhere.org"}, true}) !=
              message)
      << "compress and no action mixed: the mixed mode";
  EXPECT_TRUE(run(message, {"alice@example.com", {}, true}) == message) << "no recipients";
  StatisticsTable counts = pending();
  EXPECT_EQ(counts.entries[kDirectionOutbound][kActionCompress].count, 2);
  EXPECT_EQ(counts.entries[kDirectionOutbound][kActionNoAction].count, 2)
      << "no recipients counts as no action";
}

// ---------------------------------------------------------------------------------------
// Failures inside the CDO layer

std::atomic<int> g_addAttachmentsAllowed{1000}; // AddAttachment and BodyParts::Add calls
// These switches are shared by all wrapper objects in the process and stay as set, so a test puts
// them back when it is done with them.
std::atomic<bool> g_failSave{false};
std::atomic<LONG> g_failDeleteOf{0}; // the part number whose Delete fails, 0 for none

inline constexpr std::array<platform::com::Dispatch<IBodyParts>::Member, 0> kFaultPartsMembers{};

class FaultBodyParts final
    : public platform::com::ComObject<FaultBodyParts,
                                      platform::com::DispatchImpl<IBodyParts, kFaultPartsMembers>> {
public:
  explicit FaultBodyParts(ComPtr<IBodyParts> inner) : inner_(std::move(inner)) {}
  STDMETHODIMP get_Count(LONG *count) override { return inner_->get_Count(count); }
  STDMETHODIMP get_Item(LONG index, IBodyPart **part) override {
    return inner_->get_Item(index, part);
  }
  STDMETHODIMP Delete(VARIANT part) override {
    // The part number is compared only when it comes as VT_I4; a part named in another way goes on
    // to the real Delete.
    if (part.vt == VT_I4 && part.lVal == g_failDeleteOf.load())
      return E_FAIL;
    return inner_->Delete(part);
  }
  STDMETHODIMP DeleteAll() override { return inner_->DeleteAll(); }
  // A new part is added as an archive kept in memory is: counted with AddAttachment.
  STDMETHODIMP Add(LONG index, IBodyPart **part) override {
    // fetch_sub gives the value before the subtraction: with 3 allowed, three calls see 3, 2 and 1
    // and pass, the fourth sees 0 and fails. The counter goes on below zero, so further calls fail
    // until a test sets it again.
    if (g_addAttachmentsAllowed.fetch_sub(1) <= 0)
      return E_FAIL;
    return inner_->Add(index, part);
  }

private:
  ComPtr<IBodyParts> inner_;
};

inline constexpr std::array<platform::com::Dispatch<IDataSource>::Member, 0> kFaultSourceMembers{};

class FaultDataSource final
    : public platform::com::ComObject<
          FaultDataSource, platform::com::DispatchImpl<IDataSource, kFaultSourceMembers>> {
public:
  explicit FaultDataSource(ComPtr<IDataSource> inner) : inner_(std::move(inner)) {}
  STDMETHODIMP OpenObject(IUnknown *source, BSTR name) override {
    return inner_->OpenObject(source, name);
  }
  // A failing Save returns before the real one is called, so it has written nothing to the
  // message; CutShortMessage below covers a failure after writing.
  STDMETHODIMP Save() override { return g_failSave ? E_FAIL : inner_->Save(); }
  STDMETHODIMP get_IsDirty(VARIANT_BOOL *dirty) override { return inner_->get_IsDirty(dirty); }

private:
  ComPtr<IDataSource> inner_;
};

inline constexpr std::array<platform::com::Dispatch<IMessage>::Member, 0> kFaultMessageMembers{};

class FaultMessage final
    : public platform::com::ComObject<FaultMessage,
                                      platform::com::DispatchImpl<IMessage, kFaultMessageMembers>> {
public:
  explicit FaultMessage(ComPtr<IMessage> inner) : inner_(std::move(inner)) {}
  STDMETHODIMP get_Subject(BSTR *subject) override { return inner_->get_Subject(subject); }
  STDMETHODIMP get_From(BSTR *from) override { return inner_->get_From(from); }
  STDMETHODIMP get_Attachments(IBodyParts **parts) override {
    ComPtr<IBodyParts> inner;
    HRESULT hr = inner_->get_Attachments(inner.put());
    if (FAILED(hr))
      return hr;
    // The caller gets a wrapped collection, or the failing Add and Delete would never be reached.
    // copyTo hands out a reference of the caller's own, and the local one is released on return.
    auto wrapper = platform::com::makeObject<FaultBodyParts, IBodyParts>(inner);
    return wrapper.copyTo(parts);
  }
  STDMETHODIMP get_DataSource(IDataSource **source) override {
    ComPtr<IDataSource> inner;
    HRESULT hr = inner_->get_DataSource(inner.put());
    if (FAILED(hr))
      return hr;
    auto wrapper = platform::com::makeObject<FaultDataSource, IDataSource>(inner);
    return wrapper.copyTo(source);
  }
  STDMETHODIMP AddAttachment(BSTR url, BSTR user, BSTR password, IBodyPart **part) override {
    // Shares its counter with BodyParts::Add, so a limit holds whether an archive is added from a
    // file or from memory.
    if (g_addAttachmentsAllowed.fetch_sub(1) <= 0)
      return E_FAIL;
    return inner_->AddAttachment(url, user, password, part);
  }

private:
  ComPtr<IMessage> inner_;
};

// Given to SetCdoMessageCreator, this makes the sink work on a wrapped CDO message. The real one
// is made first, and its failure is passed on as it is.
HRESULT createFaultMessage(IMessage **message) {
  ComPtr<IMessage> inner;
  HRESULT hr = platform::smtp::createCdoMessage(IID_IMessage, inner.putVoid());
  if (FAILED(hr))
    return hr;
  auto wrapper = platform::com::makeObject<FaultMessage, IMessage>(inner);
  return wrapper.copyTo(message);
}

TEST_F(MessageRoadTest, FailedRewriteLeavesTheMessageAsItCame) {
  start({{kNodeDefaultModeOutbound, "c"}});
  SetCdoMessageCreator(&createFaultMessage);
  std::vector<Attachment> four;
  for (int i = 0; i < 4; ++i)
    four.push_back({"file" + std::to_string(i) + ".txt", gwtest::randomText(3000, 20 + i)});
  std::string message = mimeMessage(four);

  // Three ZIPs have been made and added when the fourth is refused; the message must come out as
  // if none had been.
  g_addAttachmentsAllowed = 3; // the fourth AddAttachment fails
  EXPECT_TRUE(run(message) == message) << "AddAttachment failing after three ZIPs";
  EXPECT_TRUE(tempLeftovers().empty());
  EXPECT_TRUE(pending().isZero()) << "an aborted message is not counted";

  g_addAttachmentsAllowed = 1000;
  g_failSave = true;
  EXPECT_TRUE(run(message) == message) << "Save failing";
  EXPECT_TRUE(tempLeftovers().empty());
  EXPECT_TRUE(pending().isZero());

  // The message text is the same as before, so this run shows that the failures left nothing
  // behind in the sink that would stop it; the one compress counted is its own.
  g_failSave = false;
  auto parts = gwtest::attachmentsOf(run(message));
  ASSERT_EQ(parts.size(), 4u) << "the same message goes through once nothing fails";
  for (const Arrived &part : parts)
    EXPECT_EQ(part.name.substr(part.name.size() - 4), ".zip");
  EXPECT_EQ(pending().entries[kDirectionOutbound][kActionCompress].count, 1);
}

// A message whose first SetContentSize fails: CDO's Save has then written the new
// message over the content already, and the road must put the old one back.
class CutShortMessage final
    : public platform::com::ComObject<CutShortMessage, IMailMsgProperties, IMailMsgRecipients> {
public:
  // Calls go on to the real message except for the first SetContentSize, so the test can read the
  // result from the inner object.
  explicit CutShortMessage(ComPtr<platform::smtp::MailMessage> inner) : inner_(std::move(inner)) {}
  STDMETHODIMP PutProperty(DWORD id, DWORD length, BYTE *value) override {
    return inner_->PutProperty(id, length, value);
  }
  STDMETHODIMP GetProperty(DWORD id, DWORD length, DWORD *needed, BYTE *value) override {
    return inner_->GetProperty(id, length, needed, value);
  }
  STDMETHODIMP Commit(IMailMsgNotify *notify) override { return inner_->Commit(notify); }
  STDMETHODIMP GetContentSize(DWORD *size, IMailMsgNotify *notify) override {
    return inner_->GetContentSize(size, notify);
  }
  STDMETHODIMP SetContentSize(DWORD size, IMailMsgNotify *notify) override {
    // exchange returns the old value and sets the flag in one step: the first call sees false and
    // fails, later ones see true and go through. Later calls must work, or the old content could
    // not be put back at its size.
    if (!failed_.exchange(true))
      return E_FAIL;
    return inner_->SetContentSize(size, notify);
  }
  STDMETHODIMP ReadContent(DWORD offset, DWORD length, DWORD *read, BYTE *block,
                           IMailMsgNotify *notify) override {
    return inner_->ReadContent(offset, length, read, block, notify);
  }
  STDMETHODIMP WriteContent(DWORD offset, DWORD length, DWORD *written, BYTE *block,
                            IMailMsgNotify *notify) override {
    writes_.fetch_add(1);
    return inner_->WriteContent(offset, length, written, block, notify);
  }
  STDMETHODIMP PutStringA(DWORD id, LPCSTR value) override { return inner_->PutStringA(id, value); }
  STDMETHODIMP GetStringA(DWORD id, DWORD cch, LPSTR value) override {
    return inner_->GetStringA(id, cch, value);
  }
  STDMETHODIMP PutDWORD(DWORD id, DWORD value) override { return inner_->PutDWORD(id, value); }
  STDMETHODIMP GetDWORD(DWORD id, DWORD *value) override { return inner_->GetDWORD(id, value); }
  STDMETHODIMP Count(DWORD *count) override { return inner_->Count(count); }
  STDMETHODIMP GetProperty(DWORD index, DWORD id, DWORD length, DWORD *needed,
                           BYTE *value) override {
    return inner_->GetProperty(index, id, length, needed, value);
  }
  STDMETHODIMP GetStringA(DWORD index, DWORD id, DWORD cch, LPSTR value) override {
    return inner_->GetStringA(index, id, cch, value);
  }
  STDMETHODIMP GetDWORD(DWORD index, DWORD id, DWORD *value) override {
    return inner_->GetDWORD(index, id, value);
  }
  int writes() const { return writes_.load(); }

private:
  ComPtr<platform::smtp::MailMessage> inner_;
  std::atomic<bool> failed_{false};
  std::atomic<int> writes_{0};
};

TEST_F(MessageRoadTest, RewriteFailingHalfWayPutsTheMessageBack) {
  start({{kNodeDefaultModeOutbound, "c"}});
  std::string message = mimeMessage({{"big.txt", gwtest::randomText(150000, 7)}});
  // The message is built here and not by run(), because the wrapper has to sit between the sink
  // and the real message. The trusted origin makes it outbound, as kOutbound is.
  platform::smtp::MailEnvelope envelope;
  envelope.sender = kOutbound.sender;
  envelope.recipients = kOutbound.recipients;
  envelope.trustedOrigin = true;
  auto inner = platform::smtp::MailMessage::create(envelope, gwtest::bytesOf(message));
  ASSERT_TRUE(inner);
  auto cut = platform::com::makeObject<CutShortMessage>(inner);
  // The sink answers S_OK although the rewrite failed: the mail goes on, with its old content.
  ASSERT_EQ(sink_->OnSyncMessagePreCategorize(cut.get(), nullptr, nullptr), S_OK);
  EXPECT_GT(cut->writes(), 1) << "the new message was written, then the old one back";
  EXPECT_TRUE(gwtest::textOf(inner->content()) == message);
  EXPECT_TRUE(tempLeftovers().empty());
  EXPECT_TRUE(pending().isZero()) << "an aborted message is not counted";
}

TEST_F(MessageRoadTest, FailedDeleteOfTheArchiveTakesTheNewPartOutAgain) {
  start({{kNodeDefaultModeInbound, "d"}});
  SetCdoMessageCreator(&createFaultMessage);
  std::string message =
      mimeMessage({{"a.zip", gwtest::pythonZip({{"a.txt", "the text"}}, scratch())}});
  // The archive is part 1. Its unpacked copy has been added under another number, so the Delete
  // that takes the copy out again is not refused.
  g_failDeleteOf = 1; // the archive's own Delete
  EXPECT_TRUE(run(message, kInbound) == message)
      << "the archive stays and its unpacked copy goes: nothing changed";
  g_failDeleteOf = 0;
  EXPECT_TRUE(tempLeftovers().empty());
  auto parts = gwtest::attachmentsOf(run(message, kInbound));
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].name, "a.txt");
}

// A message of exactly `size` bytes around `attachment`: the subject takes up the rest.
std::string messageOfSize(const Attachment &attachment, size_t size) {
  // The message is first made with the subject "s" to learn its size, then again with one x for
  // each byte short: 1000 bytes made and 1200 wanted give 200. EXPECT_LE does not stop the
  // function, so std::min keeps the unsigned subtraction from wrapping round if the message is
  // already too long. The callers check the final size themselves.
  std::string bare = mimeMessage({attachment}, "Alice <alice@example.com>", "s");
  EXPECT_LE(bare.size(), size) << "the attachment alone is too large";
  return mimeMessage({attachment}, "Alice <alice@example.com>",
                     "s" + std::string(size - std::min(size, bare.size()), 'x'));
}

// Messages on both sides of the size up to which archives stay in memory: the archive
// made (outbound) or read (inbound) holds exactly the attachment either way, a failed
// addition of the archive leaves the message as it came, and no work folder stays.
TEST_F(MessageRoadTest, ArchivesOnBothSidesOfTheMemoryLimit) {
  start({{kNodeDefaultModeOutbound, "c"}, {kNodeDefaultModeInbound, "d"}});
  SetCdoMessageCreator(&createFaultMessage);
  // Base64 turns 57 bytes into a line of 76 characters plus CR LF, 78 in all, so kLimit / 78 * 57
  // is about the raw size whose encoding fills the limit. The 2000 taken off leave some 2700
  // encoded bytes for headers, body and subject.
  constexpr size_t kLimit = kGatewayArchivesInMemoryUpTo;
  // Attachments that leave some room below the limit for the subject to fill.
  std::string text = gwtest::randomText(kLimit / 78 * 57 - 2000, 40);
  // Random bytes hardly compress, so the archive is about as large as its member; 500 bytes fewer
  // than the text leave room for the ZIP's own headers. The fixed seed makes each run the same.
  std::string random;
  std::mt19937 engine(41);
  for (size_t i = 0; i < text.size() - 500; ++i)
    random += static_cast<char>(engine() & 0xff);
  std::string zip = gwtest::pythonZip({{"random.bin", random}}, scratch(), false);
  struct Case {
    const char *what;
    size_t size;
  } sides[] = {{"at the limit", kLimit}, {"one byte over", kLimit + 1}};
  // The first size keeps the archives in memory, the second, one byte more, sends them through a
  // work folder; the result must be the same.
  for (const Case &side : sides) {
    SCOPED_TRACE(side.what);
    std::string outbound = messageOfSize({"report.txt", text, "text/plain"}, side.size);
    ASSERT_EQ(outbound.size(), side.size);
    auto zipped = gwtest::attachmentsOf(run(outbound));
    ASSERT_EQ(zipped.size(), 1u);
    EXPECT_EQ(zipped[0].name, "report.zip");
    auto members = gwtest::zipMembers(zipped[0].data, scratch());
    ASSERT_EQ(members.size(), 1u);
    EXPECT_EQ(members[0].name, "report.txt");
    EXPECT_TRUE(members[0].data == text) << "the member differs from the attachment";

    std::string inbound = messageOfSize({"random.zip", zip, "application/zip"}, side.size);
    ASSERT_EQ(inbound.size(), side.size);
    auto unpacked = gwtest::attachmentsOf(run(inbound, kInbound));
    ASSERT_EQ(unpacked.size(), 1u);
    EXPECT_EQ(unpacked[0].name, "random.bin");
    EXPECT_TRUE(unpacked[0].data == random) << "the unpacked file differs from the member";

    // With nothing allowed the first addition fails, on the memory road as well as on the file
    // road. The value is set back before the next size is tried.
    g_addAttachmentsAllowed = 0;
    EXPECT_TRUE(run(outbound) == outbound) << "adding the archive fails";
    g_addAttachmentsAllowed = 1000;
    EXPECT_TRUE(tempLeftovers().empty());
  }
}

// ---------------------------------------------------------------------------------------
// Many threads, one change of the settings half-way

// Writes the settings nodes and the new stamp in one transaction, as the tools do.
void writeSettingsAtOnce(GatewayMachine &machine, const std::map<std::string, std::string> &values,
                         const std::string &stamp) {
  auto transaction = platform::directory::MetabaseTransaction::begin();
  ASSERT_TRUE(transaction) << transaction.detail();
  for (const auto &[name, value] : values)
    machine.setNode(name, value);
  // The stamp is part of the transaction, so a reader cannot find new values under the old stamp
  // or the reverse.
  machine.setNode(kNodeUSN, stamp);
  ASSERT_TRUE(transaction->commit());
}

TEST_F(MessageRoadTest, ThreadsSeeTheOldOrTheNewSettingsNeverAMix) {
  // Old: .txt is compressed, .bin excluded. New: .bin is compressed, .txt excluded.
  start({{kNodeDefaultModeOutbound, "c"}, {kNodeExtensionsOutbound, "bin"}});
  // One attachment for each rule. Settings used as a whole give a.zip with b.bin, or a.txt with
  // b.zip. If they changed between the two attachments the result could be a.zip with b.zip, or
  // a.txt with b.bin, which counts as mixed.
  std::string message = mimeMessage(
      {{"a.txt", gwtest::randomText(2000, 30)}, {"b.bin", gwtest::randomText(2000, 31)}});
  constexpr int kThreads = 8;
  constexpr int kMessages = 200;
  std::atomic<int> done{0};
  std::atomic<int> oldSeen{0}, newSeen{0}, mixed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kMessages; ++i) {
        auto parts = gwtest::attachmentsOf(run(message));
        std::vector<std::string> names;
        for (const Arrived &part : parts)
          names.push_back(part.name);
        // The order of the parts after a rewrite does not matter here, so the names are sorted
        // before comparing.
        std::sort(names.begin(), names.end());
        if (names == std::vector<std::string>{"a.zip", "b.bin"})
          ++oldSeen;
        else if (names == std::vector<std::string>{"a.txt", "b.zip"})
          ++newSeen;
        else
          ++mixed;
        ++done;
      }
    });
  // The change waits until 800 of the 1600 messages are through, so old settings have been used
  // and enough messages remain for the new ones. The guard ends the wait after 60000 rounds of at
  // least 1 ms if the threads get stuck.
  for (int guard = 0; guard < 60000 && done < kThreads * kMessages / 2; ++guard)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  writeSettingsAtOnce(machine_, {{kNodeExtensionsOutbound, "txt"}}, "2000");
  for (std::thread &thread : threads)
    thread.join();
  EXPECT_EQ(mixed, 0);
  EXPECT_GT(oldSeen, 0);
  EXPECT_GT(newSeen, 0);
  EXPECT_EQ(oldSeen + newSeen, kThreads * kMessages);

  std::string today = StatisticsDate();
  sink_.reset(); // the statistics thread writes the day at the end
  StatisticsTable day;
  // Each message had one attachment compressed under either setting, so all 1600 count as
  // compressed. This also shows that no count was lost between threads.
  ASSERT_EQ(CompareQarvProperties(today, gwtest::kInstance, day), S_OK);
  EXPECT_EQ(day.entries[kDirectionOutbound][kActionCompress].count, kThreads * kMessages);
}

} // namespace

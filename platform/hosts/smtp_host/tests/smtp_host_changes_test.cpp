// platform/hosts/smtp_host/tests/smtp_host_changes_test.cpp - milter messages and their changes
//
// Joining and splitting keep headers (folded ones too) and bodies exactly; the change
// list turns one header list into another with the fewest milter calls, deleting from
// the last occurrence backwards. Applying them makes the MTA's copy the new content,
// begins nothing the MTA did not allow, and reports a refused call once changes were
// under way as a failure (the front then refuses the message for now). The size a
// client declares is read from MAIL FROM's parameters, and only a clean number counts.

#include "platform/hosts/smtp_host/smtp_host_changes.h"

#include <gtest/gtest.h>

namespace {

using namespace platform::hosts::smtp;
using Kind = HeaderChange::Kind;

// Checks how a message is joined and split, which header changes are computed between two header
// lists, how these and a new body are applied through an editor, and how a declared size is read.
// The apply tests run applyChanges against FakeEditor, which holds a message in memory, edits it
// as the calls come in, counts them and can refuse a chosen one. They then compare the outcome,
// the number of calls and the resulting text with a table. Each case gets a fresh editor, because
// its counters and body state carry on from call to call.
std::vector<BYTE> bytesOf(std::string_view t) { return std::vector<BYTE>(t.begin(), t.end()); }

TEST(SmtpHostChanges, JoinAndSplitAreInverse) {
  MilterMessage message;
  // Values hold everything after the colon, including the leading blank, and a fold is a bare
  // newline. Joining must therefore add no blank of its own (X-Tight shows this) and must turn the
  // fold into CR LF; splitting turns it back.
  message.headers = {{"Subject", " folded\n\tsubject"}, {"X-Tight", "value"}, {"To", " b@x"}};
  message.body = bytesOf("line\r\n\r\nlast\r\n");
  std::vector<BYTE> content = joinMessage(message);
  EXPECT_EQ(std::string(content.begin(), content.end()),
            "Subject: folded\r\n\tsubject\r\nX-Tight:value\r\nTo: b@x\r\n\r\nline\r\n\r\nlast\r\n");
  MilterMessage back = splitMessage(content);
  ASSERT_EQ(back.headers.size(), 3u);
  EXPECT_EQ(back.headers[0].value, " folded\n\tsubject");
  EXPECT_EQ(back.headers[1].value, "value");
  EXPECT_EQ(back.body, message.body);
  // A round trip must produce no changes, or an untouched message would cost the MTA needless
  // header edits.
  EXPECT_TRUE(headerChanges(message.headers, back.headers).empty());

  // With no empty line after the headers, all lines are still headers and the body is empty.
  MilterMessage noBody = splitMessage(bytesOf("A: 1\r\nB: 2\r\n"));
  EXPECT_EQ(noBody.headers.size(), 2u);
  EXPECT_TRUE(noBody.body.empty());
}

// Flattens a change list into one string so that order, index and value are compared at once:
// changing the first Y to " 3" gives "change Y#1= 3;". A deletion has nothing after the equals
// sign.
std::string describe(const std::vector<HeaderChange>& changes) {
  std::string out;
  for (const HeaderChange& c : changes) {
    const char* kind = c.kind == Kind::Change ? "change" : c.kind == Kind::Delete ? "delete" : "add";
    out += std::string(kind) + " " + c.name + "#" + std::to_string(c.index) + "=" + c.value + ";";
  }
  return out;
}

// Indexes count from 1 among headers of the same name. Going from three Received headers to the
// first alone deletes #3 and then #2; deleting #2 first would turn the old #3 into #2, and the
// next call would miss it. Additions carry index 0. Names match without regard to case, so "a" in
// the fourth case counts as a second "A" and is added, not changed.
TEST(SmtpHostChanges, TheFewestCallsInASafeOrder) {
  struct Case {
    std::vector<MilterHeader> before, after;
    const char* want;
  } cases[] = {
      {{{"Subject", " a"}}, {{"Subject", " a"}}, ""},
      {{{"Content-Type", " text/plain"}, {"X", " 1"}},
       {{"Content-Type", " multipart/mixed;\n boundary=b"}, {"X", " 1"}},
       "change Content-Type#1= multipart/mixed;\n boundary=b;"},
      {{{"Received", " one"}, {"Received", " two"}, {"Received", " three"}},
       {{"Received", " one"}},
       "delete Received#3=;delete Received#2=;"},
      {{{"A", " 1"}}, {{"A", " 1"}, {"MIME-Version", " 1.0"}, {"a", " 2"}},
       "add MIME-Version#0= 1.0;add a#0= 2;"},
      {{{"content-type", " x/y"}}, {{"Content-Type", " x/y"}}, ""}, // names without case
      {{{"X", " 1"}, {"Y", " 2"}}, {{"Y", " 3"}}, "change Y#1= 3;delete X#1=;"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(describe(headerChanges(c.before, c.after)), c.want);
}

// Plays the MTA's copy of a message (values kept with their leading blank); call
// `failAt` (from 1) is refused.
class FakeEditor final : public MilterEditor {
public:
  // A failAt of 0 refuses nothing, because the count is already 1 when the first call is compared.
  FakeEditor(MilterMessage message, int failAt) : message_(std::move(message)), failAt_(failAt) {}
  bool replaceBody(std::span<const BYTE> chunk) override {
    if (refuse())
      return false;
    // Only the first chunk drops the old body; later ones are appended. A single empty chunk
    // therefore leaves an empty body, which is how a body is removed.
    if (!replacing_)
      message_.body.clear();
    replacing_ = true;
    message_.body.insert(message_.body.end(), chunk.begin(), chunk.end());
    ++chunks_;
    sizes_.push_back(chunk.size());
    return true;
  }
  // Finds the index-th header of this name, counting from 1, and sets its value, or erases it when
  // value is null. It returns false when there are too few, so a wrong index shows up as a refused
  // call. Names are compared exactly here, case included.
  bool changeHeader(const std::string& name, int index, const std::string* value) override {
    if (refuse())
      return false;
    int seen = 0;
    for (auto it = message_.headers.begin(); it != message_.headers.end(); ++it) {
      if (it->name != name || ++seen != index)
        continue;
      if (value)
        it->value = *value;
      else
        message_.headers.erase(it);
      // Returning at once matters after an erase, which leaves the iterator invalid.
      return true;
    }
    return false;
  }
  bool addHeader(const std::string& name, const std::string& value) override {
    if (refuse())
      return false;
    message_.headers.push_back({name, value});
    return true;
  }
  std::string text() const {
    std::vector<BYTE> joined = joinMessage(message_);
    return std::string(joined.begin(), joined.end());
  }
  int calls() const { return calls_; }
  int chunks() const { return chunks_; }
  const std::vector<size_t>& chunkSizes() const { return sizes_; }

private:
  // Counts the refused call too, so calls() equals failAt exactly when nothing was tried after the
  // refusal.
  bool refuse() { return ++calls_ == failAt_; }
  MilterMessage message_;
  int failAt_;
  int calls_ = 0;
  int chunks_ = 0;
  std::vector<size_t> sizes_;
  bool replacing_ = false;
};

// A full run takes six calls: three body chunks, the Subject change, the deletion of Received #2
// and the addition of X-Added. Refusing call 4 thus hits the first header edit after the body was
// replaced, and call 6 the addition. When a needed kind of change is not allowed, the count must
// be 0.
TEST(SmtpHostChanges, ChangesAreAppliedAllOrNothing) {
  MilterMessage before;
  before.headers = {{"Subject", " old"}, {"Received", " one"}, {"Received", " two"}};
  before.body = bytesOf("old body\r\n");
  // Two full chunks and 10 bytes over, so that a chunk in the middle can be refused as well.
  std::string bigBody(kReplaceChunk * 2 + 10, 'b'); // three chunks
  std::string after = "Subject: new\r\nReceived: one\r\nX-Added: yes\r\n\r\n" + bigBody;
  std::vector<BYTE> content = bytesOf(after);
  const AllowedChanges all{true, true, true};
  struct Case {
    const char* what;
    AllowedChanges allowed;
    int failAt; // 0: none
    ApplyOutcome want;
    int wantCalls;
  } cases[] = {
      {"every call taken", all, 0, ApplyOutcome::Applied, 6},
      {"the first body chunk refused", all, 1, ApplyOutcome::Failed, 1},
      {"a later body chunk refused", all, 2, ApplyOutcome::Failed, 2},
      {"a header refused after the body was replaced", all, 4, ApplyOutcome::Failed, 4},
      {"the last addition refused", all, 6, ApplyOutcome::Failed, 6},
      {"no body replacement negotiated", {false, true, true}, 0, ApplyOutcome::NotAllowed, 0},
      {"no header changes negotiated", {true, false, true}, 0, ApplyOutcome::NotAllowed, 0},
      {"no additions negotiated", {true, true, false}, 0, ApplyOutcome::NotAllowed, 0},
  };
  for (const Case& c : cases) {
    FakeEditor mta(before, c.failAt);
    std::string failed;
    ApplyOutcome got = applyChanges(mta, c.allowed, before.headers, before.body, content, true,
                                    &failed);
    EXPECT_EQ(got, c.want) << c.what;
    EXPECT_EQ(mta.calls(), c.wantCalls) << c.what;
    if (c.want == ApplyOutcome::Applied) {
      EXPECT_EQ(mta.text(), after) << c.what;
      EXPECT_EQ(mta.chunks(), 3) << c.what;
      EXPECT_TRUE(failed.empty()) << c.what;
    } else {
      EXPECT_FALSE(failed.empty()) << c.what << ": the refused call is named";
    }
    if (c.want == ApplyOutcome::NotAllowed) {
      // A fresh editor that was never called gives the text of the untouched message to compare
      // with.
      EXPECT_EQ(mta.text(), FakeEditor(before, 0).text()) << c.what << ": nothing begun";
    }
  }
}

TEST(SmtpHostChanges, OnlyWhatChangedIsApplied) {
  MilterMessage before;
  before.headers = {{"Subject", " same"}};
  before.body = bytesOf("same body\r\n");
  // Each message differs from the original in one part at most, so a call count above 1 means an
  // unchanged part was sent as well. The emptied body still needs its one call, or the old body
  // would stay.
  struct Case {
    const char* what;
    std::string content;
    int wantCalls;
  } cases[] = {
      {"nothing changed", "Subject: same\r\n\r\nsame body\r\n", 0},
      {"the header alone", "Subject: other\r\n\r\nsame body\r\n", 1},
      {"the body alone", "Subject: same\r\n\r\nnew\r\n", 1},
      {"an emptied body: one empty chunk", "Subject: same\r\n\r\n", 1},
  };
  for (const Case& c : cases) {
    FakeEditor mta(before, 0);
    std::string failed;
    EXPECT_EQ(applyChanges(mta, {true, true, true}, before.headers, before.body,
                           bytesOf(c.content), true, &failed),
              ApplyOutcome::Applied)
        << c.what;
    EXPECT_EQ(mta.calls(), c.wantCalls) << c.what;
    EXPECT_EQ(mta.text(), c.content) << c.what;
  }
}

// libmilter cuts a replacement into packets of at most 65535 bytes; a chunk that is
// larger costs the MTA an extra packet for its remainder.
TEST(SmtpHostChanges, BodyChunksFitOneMilterPacketEach) {
  MilterMessage before;
  before.headers = {{"Subject", " s"}};
  before.body = bytesOf("old\r\n");
  // The sizes sit on the packet limit, one byte past it and beyond two packets: 65536 bytes must
  // give chunks of 65535 and 1.
  struct Case {
    size_t bodySize;
    std::vector<size_t> want;
  } cases[] = {
      {65535, {65535}},
      {65536, {65535, 1}},
      {2 * 65535 + 10, {65535, 65535, 10}},
  };
  for (const Case& c : cases) {
    std::string after = "Subject: s\r\n\r\n" + std::string(c.bodySize, 'x');
    FakeEditor mta(before, 0);
    std::string failed;
    ASSERT_EQ(applyChanges(mta, {true, true, true}, before.headers, before.body, bytesOf(after),
                           true, &failed),
              ApplyOutcome::Applied)
        << c.bodySize;
    EXPECT_EQ(mta.chunkSizes(), c.want) << c.bodySize;
    EXPECT_EQ(mta.text(), after) << c.bodySize;
  }
}

// The result is 0 when no parameter gives a usable size. The name matches in either case but must
// be exactly SIZE, and the value must be digits to its end: "12x" gives 0, not 12.
TEST(SmtpHostChanges, DeclaredSizeComesFromTheSizeParameterOnly) {
  struct Case {
    std::vector<const char*> parameters;
    size_t expected;
  };
  const Case cases[] = {
      {{}, 0},
      {{"SIZE=1076149"}, 1076149},
      {{"BODY=8BITMIME", "size=42", "SMTPUTF8"}, 42},
      {{"SIZE=12", "SIZE=99"}, 12}, // the first one, as the MTA checked it
      {{"SIZE="}, 0},
      {{"SIZE=-5"}, 0},
      {{"SIZE=12x"}, 0},
      {{"SIZE= 12"}, 0},
      {{"SIZE=99999999999999999999999"}, 0}, // does not fit
      {{"XSIZE=12", "SIZEX=12"}, 0},
  };
  for (const Case& c : cases) {
    std::vector<const char*> list = c.parameters;
    // The function gets no length, so the list must end with a null pointer, as libmilter passes
    // it.
    list.push_back(nullptr);
    EXPECT_EQ(declaredMessageSize(list.data()), c.expected)
        << (c.parameters.empty() ? "(none)" : c.parameters.front());
  }
  // A missing list is accepted too and counts as no size declared.
  EXPECT_EQ(declaredMessageSize(nullptr), 0u);
}

} // namespace

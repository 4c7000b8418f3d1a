// platform/hosts/webmail_host/webmail_host_backend.cpp - the objects the web-mail pages call

#include "platform/hosts/webmail_host/webmail_host_backend.h"

#include "platform/hosts/webmail_host/webmail_host_sessions.h"

#include "platform/com/activation.h"
#include "platform/com/bstr.h"
#include "platform/com/variant.h"
#include "platform/win/path.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <span>

namespace webmail_host {

namespace {

using platform::com::Bstr;
using platform::com::ComPtr;
using platform::fail;

// One mebibyte, 1048576 bytes: the buffer attach reads into and so the most it sends in one call.
// A file is never held whole in memory there.
constexpr std::size_t kPiece = 1u << 20;

// The cast to unsigned keeps a negative failure code at eight hex digits: E_FAIL gives 0x80004005,
// ten characters, which fits the buffer.
std::string hrText(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(hr));
  return text;
}

// Used as bstr(x).get() inside a call, the temporary lives until that call's full expression ends.
// The pointer must not be kept in a variable for later.
Bstr bstr(const std::string& text) { return Bstr::fromUtf8(text); }

// A null BSTR stands for an empty string by COM's convention, so it is not treated as an error.
std::string textOf(BSTR value) {
  return value ? platform::com::wideToUtf8(platform::com::bstrView(value)) : std::string();
}

// Expects a code point of at most 0x10FFFF that is not a surrogate; htmlUnescape checks this
// before calling. The euro sign, 0x20AC, takes the three-byte branch and gives E2 82 AC.
void appendUtf8(std::string& out, unsigned long code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

} // namespace

// Has to run before BackEndMessage::open asks for IMsg3: that object lives in another process, and
// calls to it go through a proxy.
void registerBackEndProxies() {
  platform::com::registerInterfaceProxy<IMsg2, MsgProxy>();
  platform::com::registerInterfaceProxy<IMsg3, Msg3Proxy>();
}

// One pass from left to right that does not look at its own output again, so "&amp;lt;" becomes
// "&lt;" and not "<". Anything that is not a known or valid entity is copied unchanged.
std::string htmlUnescape(const std::string& html) {
  static const std::pair<const char*, char> kNamed[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#39;", '\''}};
  std::string out;
  for (std::size_t i = 0; i < html.size();) {
    if (html[i] != '&') {
      out += html[i++];
      continue;
    }
    bool done = false;
    for (const auto& [entity, c] : kNamed) {
      if (html.compare(i, std::char_traits<char>::length(entity), entity) == 0) {
        out += c;
        i += std::char_traits<char>::length(entity);
        done = true;
        break;
      }
    }
    if (done)
      continue;
    std::size_t end = html.find(';', i);
    // The distance limit leaves room for the largest code point in either form, as in "&#x10FFFF;"
    // where the semicolon is 9 places on, and keeps a distant semicolon from being taken as the
    // end.
    if (html.compare(i, 2, "&#") == 0 && end != std::string::npos && end - i <= 10) {
      bool hex = i + 2 < html.size() && (html[i + 2] == 'x' || html[i + 2] == 'X');
      // For "&#x20AC;" the semicolon is at 7, so four characters from position 3 are taken:
      // "20AC".
      std::string digits = html.substr(i + (hex ? 3 : 2), end - i - (hex ? 3 : 2));
      char* stop = nullptr;
      unsigned long code = std::strtoul(digits.c_str(), &stop, hex ? 16 : 10);
      // Zero, surrogates and values past the Unicode range are refused, as is a number with
      // anything left over after its digits. The text then stays as it was.
      if (!digits.empty() && stop && *stop == '\0' && code > 0 && code <= 0x10FFFF &&
          (code < 0xD800 || code > 0xDFFF)) {
        appendUtf8(out, code);
        i = end + 1;
        continue;
      }
    }
    // Copies just the ampersand; the scan goes on with the next character, so an entity starting
    // right after it is still found.
    out += html[i++];
  }
  return out;
}

// ---------------------------------------------------------------------------------

platform::Result<PageServerObject> PageServerObject::create() {
  // The order is fixed: class id, instance, then Initialise. The object is returned only when all
  // three have worked, so callers never hold one that has not been initialised.
  auto clsid = platform::com::classIdOf(kServerProgId);
  if (!clsid)
    return fail(clsid.code(), "PnWC_Server.Server is not registered");
  PageServerObject object;
  HRESULT hr = CoCreateInstance(clsid.value(), nullptr, CLSCTX_INPROC_SERVER, IID_IServer,
                                object.server_.putVoid());
  if (FAILED(hr))
    return fail(hr, "PnWC_Server.Server could not be made (" + hrText(hr) + ")");
  hr = object.server_->Initialise(VARIANT_FALSE, VARIANT_TRUE);
  if (FAILED(hr))
    return fail(hr, "PnWC_Server.Server's Initialise failed (" + hrText(hr) + ")");
  return object;
}

// A failed call and an empty setting look the same to the caller: both give an empty string.
// tempFolder follows the same rule, and localTempFolder turns the empty answer into a failure.
std::string PageServerObject::config() {
  Bstr out;
  return SUCCEEDED(server_->get_PnConfig(out.put())) ? textOf(out.get()) : std::string();
}

std::string PageServerObject::tempFolder() {
  Bstr out;
  return SUCCEEDED(server_->get_TempDirectory(out.put())) ? textOf(out.get()) : std::string();
}

platform::Result<std::string> PageServerObject::localTempFolder() {
  std::string folder = tempFolder();
  if (folder.empty())
    return fail(E_FAIL, "the server object names no upload folder");
  return platform::win::resolvePath(folder);
}

std::string PageServerObject::backEndServer() {
  Bstr out;
  // Asks for S_OK exactly, so a success code such as S_FALSE also counts as no server named. The
  // empty string then makes BackEndMessage::open use this machine.
  return server_->get_GetPnOWAServer(out.put()) == S_OK ? textOf(out.get()) : std::string();
}

// Returns "Z" or "N" and nothing else. It asks about the session and draft first, then takes the
// server's general answer, then settles on "N"; a failed call or an unexpected letter leads to the
// next step.
std::string PageServerObject::smartMode(IMAPISession* session, IMessage* draft) {
  VARIANT sessionArg, draftArg;
  VariantInit(&sessionArg);
  VariantInit(&draftArg);
  sessionArg.vt = VT_UNKNOWN;
  // The pointers are lent without AddRef, and for that reason the VARIANTs are not cleared
  // afterwards. The caller must keep both objects alive during the call.
  sessionArg.punkVal = session;
  draftArg.vt = VT_UNKNOWN;
  draftArg.punkVal = draft;
  Bstr mode;
  if (server_->get_DetermineSmartMode(sessionArg, draftArg, mode.put()) == S_OK) {
    std::string letter = textOf(mode.get());
    if (letter == "Z" || letter == "N")
      return letter;
  }
  Bstr fallback;
  if (server_->get_GetSmartFromAddr(bstr("").get(), bstr("").get(), bstr("").get(),
                                    fallback.put()) == S_OK) {
    std::string letter = textOf(fallback.get());
    if (letter == "Z" || letter == "N")
      return letter;
  }
  return "N";
}

platform::Result<std::string> PageServerObject::applyCompressionMode(
    const std::string& path, const std::string& originalName, std::uint64_t size,
    const std::string& currentMode, const std::string& requiredMode) {
  // The interface takes the size as a signed 32-bit LONG, so 2147483647 bytes is the most it can
  // carry; one more would turn negative in the cast.
  if (size > 0x7FFFFFFFu)
    return fail(E_INVALIDARG, "the file is too large");
  Bstr name;
  HRESULT hr = server_->get_ApplyCompressionMode(bstr(path).get(), bstr(originalName).get(),
                                                 static_cast<LONG>(size), bstr(currentMode).get(),
                                                 bstr(requiredMode).get(), name.put());
  std::string answer = textOf(name.get());
  // Success with no file name is a failure as well. E_FAIL is put in then, because hr itself would
  // be a success code.
  if (FAILED(hr) || answer.empty())
    return fail(FAILED(hr) ? hr : E_FAIL,
                "the file could not be brought into the mode asked for");
  return answer;
}

// ---------------------------------------------------------------------------------

platform::Result<BackEndMessage> BackEndMessage::open(const std::string& server,
                                                      const std::string& alias) {
  // Must outlive the CoCreateInstanceEx call, as info points into its buffer. A null name instead
  // of an empty one means the local machine.
  std::u16string name = platform::com::utf8ToWide(server);
  COSERVERINFO info{};
  info.pwszName = server.empty() ? nullptr : reinterpret_cast<LPWSTR>(name.data());
  MULTI_QI qi{&IID_IMsg3, nullptr, S_OK};
  HRESULT hr = CoCreateInstanceEx(CLSID_Msg, nullptr, CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER,
                                  &info, 1, &qi);
  // The call as a whole and the one interface asked for have separate results, and both must be
  // good before the pointer is used.
  if (FAILED(hr) || FAILED(qi.hr) || !qi.pItf)
    return fail(FAILED(hr) ? hr : qi.hr, "the back end's message object could not be made (" +
                                             hrText(FAILED(hr) ? hr : qi.hr) + ")");
  BackEndMessage message;
  // Takes over the reference the call returned, without adding another. From here the object is
  // released on the failure path below too.
  message.msg_.attach(static_cast<IMsg3*>(qi.pItf));
  // Done before the object is handed out, so selectMessage and attach act on an open mailbox. For
  // the alias anna the path is /exchange/anna/.
  hr = message.msg_->Mailbox(0, bstr("/exchange/" + alias + "/").get());
  if (FAILED(hr))
    return fail(hr, "the back end did not open the mailbox (" + hrText(hr) + ")");
  return message;
}

// The choice is kept in the back end's object: attachmentNames afterwards speaks of this message,
// so it must be called second, as readPage does.
platform::Result<void> BackEndMessage::selectMessage(const std::string& hexId) {
  HRESULT hr = msg_->Message(0, bstr(hexId).get());
  if (FAILED(hr))
    return fail(hr, "the back end did not open the message (" + hrText(hr) + ")");
  return {};
}

platform::Result<std::vector<std::string>> BackEndMessage::attachmentNames() {
  LONG count = 0;
  HRESULT hr = msg_->get_GetAttachmentCount(0, &count);
  if (FAILED(hr))
    return fail(hr, "the back end did not count the attachments (" + hrText(hr) + ")");
  std::vector<std::string> names;
  // The back end counts attachments from 1, and the names are pushed in that order, which readPage
  // relies on to pair them with its own list.
  for (LONG i = 1; i <= count; ++i) {
    Bstr original;
    hr = msg_->get_GetAttachmentOriginalName(0, i, original.put());
    // The back end's names are HTML-escaped; they are turned into plain text here because the page
    // escapes them again, and "&amp;" would otherwise show on the screen. A failed or empty
    // original name leads to the stored one.
    std::string name = SUCCEEDED(hr) ? htmlUnescape(textOf(original.get())) : std::string();
    if (name.empty()) {
      Bstr stored;
      hr = msg_->get_GetAttachmentName(0, i, stored.put());
      // One attachment without a name fails the whole list, since skipping it would shift the
      // names that follow.
      if (FAILED(hr))
        return fail(hr, "the back end did not name an attachment (" + hrText(hr) + ")");
      name = htmlUnescape(textOf(stored.get()));
    }
    names.push_back(std::move(name));
  }
  return names;
}

platform::Result<void> BackEndMessage::attach(const std::string& path,
                                              const std::string& originalName,
                                              std::uint64_t originalSize, const std::string& mode) {
  if (originalSize > 0x7FFFFFFFu)
    return fail(E_INVALIDARG, "the file is too large");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0)
    return fail(E_FAIL, "the uploaded file cannot be read");
  // The random part gives each upload its own file at the back end, so two at once do not write
  // into each other.
  const std::string cacheName = "webupload-" + SessionTable::randomToken().substr(0, 24) + ".bin";
  std::vector<BYTE> piece(kPiece);
  std::uint64_t offset = 0;
  HRESULT hr = S_OK;
  // A file of 2.5 MiB goes out as writes at offsets 0, 1048576 and 2097152, and the next read
  // returns 0 and ends the loop. An empty file still gets one write of zero bytes, so there is a
  // file for the attach call to name; the test at the end of the loop stops after it.
  for (bool first = true;; first = false) {
    ssize_t got = ::read(fd, piece.data(), piece.size());
    if (got < 0) {
      hr = E_FAIL;
      break;
    }
    if (got == 0 && !first)
      break;
    platform::com::Variant inner =
        platform::com::Variant::fromBytes(std::span<const BYTE>(piece.data(), static_cast<size_t>(got)));
    // Carries a reference to inner and not a copy, so inner has to stay alive until the write
    // returns, and outer needs no clearing.
    VARIANT outer;
    VariantInit(&outer);
    outer.vt = VT_BYREF | VT_VARIANT;
    outer.pvarVal = &inner;
    hr = msg_->WriteBinaryToFileAt(0, bstr(cacheName).get(), outer, 1, static_cast<LONG>(got),
                                   static_cast<LONG>(offset));
    if (FAILED(hr))
      break;
    offset += static_cast<std::uint64_t>(got);
    if (got == 0)
      break;
  }
  ::close(fd);
  // The loop is left by break and not by return, even on failure, so the descriptor has been
  // closed before the result is looked at. Nothing is attached unless all the writes succeeded.
  if (FAILED(hr))
    return fail(hr, "the file did not reach the back end (" + hrText(hr) + ")");
  hr = msg_->AttachWithCompressionMode(0, bstr(cacheName).get(), bstr(originalName).get(),
                                       static_cast<LONG>(originalSize), bstr(mode).get(),
                                       bstr(mode).get());
  if (FAILED(hr))
    return fail(hr, "the back end did not attach the file (" + hrText(hr) + ")");
  return {};
}

} // namespace webmail_host

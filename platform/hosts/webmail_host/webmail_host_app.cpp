// platform/hosts/webmail_host/webmail_host_app.cpp - the web-mail pages the host serves

#include "platform/hosts/webmail_host/webmail_host_app.h"

#include "platform/hosts/webmail_host/webmail_host_backend.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace webmail_host {

namespace {

// Sent by render with each page it makes. There is no 'unsafe-inline', so a template that gains an
// inline script or style block has it ignored by the browser; both must come from files under the
// controls path. object-src has to keep 'self' while the read page carries the download control's
// object.
constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "object-src 'self'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'";

// The download control's class (PnWC_Client's PnWCCLIENT.PnWCDownloadCtrl.1).
constexpr const char* kDownloadControlClass = "clsid:709D301E-1F94-4FD5-A91A-024A947A1966";

// The download control in place of attachment `index`'s link, for a browser that
// holds it: a compressed attachment's archive to unpack on the user's computer, or
// the attachment's address.
std::string downloadObject(const std::string& id, int index, const std::string& name,
                           bool compressed) {
  // Built with plain ampersands and escaped as a whole when it goes into the URL parameter below.
  // For id AB, index 2 and a compressed attachment it is /attachment?msg=AB&n=2&stored=1, which
  // download answers with the archive as stored.
  const std::string url = "/attachment?msg=" + urlEscape(id) + "&n=" + std::to_string(index) +
                          (compressed ? "&stored=1" : "");
  return "<object id=\"PnWCDownload" + std::to_string(index) + "\" classid=\"" +
         kDownloadControlClass + "\" width=\"0\" height=\"0\"><param name=\"Name\" value=\"" +
         htmlEscape(name) + "\"><param name=\"Compressed\" value=\"" +
         (compressed ? "true" : "false") + "\"><param name=\"URL\" value=\"" + htmlEscape(url) +
         "\"></object>";
}

// The value goes in as it stands, so a caller must pass nothing that holds a semicolon or a line
// break. Without Max-Age the cookie lasts until the browser ends its session. Expiring works by
// sending the same name and path with Max-Age=0, so a change to Path here must apply to both forms
// or the old cookie stays.
std::string cookieHeader(const std::string& name, const std::string& value, bool expire) {
  std::string text = name + "=" + value + "; Path=/; HttpOnly; Secure; SameSite=Strict";
  if (expire)
    text += "; Max-Age=0";
  return text;
}

// Steps are powers of 1024 and the larger units show one decimal: 1023 gives "1023 bytes", 1536
// gives "1.5 KB" and 1572864 gives "1.5 MB". The longest result, for the largest 64-bit count,
// still fits the 32-byte buffer.
std::string sizeText(std::uint64_t bytes) {
  char text[32];
  if (bytes < 1024)
    std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
  else if (bytes < 1024 * 1024)
    std::snprintf(text, sizeof text, "%.1f KB", static_cast<double>(bytes) / 1024.0);
  else
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return text;
}

// A name for a Content-Disposition: the ASCII form, and the UTF-8 form per RFC 5987.
std::string dispositionOf(const std::string& name) {
  // Works on bytes, not characters, so a letter that takes two bytes in UTF-8 becomes two
  // underscores. Replacing control characters, quotes and backslashes keeps the name from ending
  // the quoted value or the header line early. Browsers that understand filename* show the exact
  // name instead.
  std::string ascii;
  for (unsigned char c : name)
    ascii += (c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '/' && c != ';') ? static_cast<char>(c)
                                                                                  : '_';
  if (ascii.empty())
    ascii = "attachment";
  return "attachment; filename=\"" + ascii + "\"; filename*=UTF-8''" + urlEscape(name);
}

// The name is joined to a folder path by staticFile, so it must be one path component. With no
// slash among the allowed characters and no leading dot, neither ".." nor a hidden file can be
// asked for; "style30.css" passes, "a/b.css" and ".x" do not.
bool isPlainStaticName(const std::string& name) {
  if (name.empty() || name.size() > 64 || name[0] == '.')
    return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == '_';
    if (!ok)
      return false;
  }
  return true;
}

// Matches the end of the name with case counted, so "A.CSS" is sent as plain bytes. A new kind of
// file in the controls folder needs its own line here, or the browser gets
// application/octet-stream for it.
std::string contentTypeOf(const std::string& name) {
  auto ends = [&](const char* suffix) {
    std::string s(suffix);
    return name.size() >= s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0;
  };
  if (ends(".css"))
    return "text/css; charset=utf-8";
  if (ends(".js"))
    return "text/javascript; charset=utf-8";
  if (ends(".png"))
    return "image/png";
  return "application/octet-stream";
}

} // namespace

// The other members are built from options_, not from the parameter, which has been moved from by
// then. This relies on options_ being declared before pages_ and sessions_ in the class, since
// members are initialised in declaration order.
WebmailHost::WebmailHost(WebmailHostOptions options)
    : options_(std::move(options)),
      pages_(options_.webRoot + "/exchweb/" + options_.version + "/pages"),
      sessions_(options_.idle) {}

// The trailing slash is part of the contract: handle tests for this prefix and cuts it off to get
// the bare file name, and render appends the style sheet's name to it.
std::string WebmailHost::controlsPath() const {
  return "/exchweb/" + options_.version + "/controls/";
}

// Null means not logged in. Callers hold the shared pointer for as long as they use the session,
// so a logout or expiry in another request cannot destroy it under them.
std::shared_ptr<WebSession> WebmailHost::sessionOf(const HttpRequest& request) {
  return sessions_.find(request.cookie(kSessionCookie));
}

bool WebmailHost::fromHere(const HttpRequest& request) const {
  const std::string origin = request.header("origin");
  if (origin.empty())
    return true; // the upload control and older browsers send none
  const std::string host = request.header("host");
  return !host.empty() && origin == "https://" + host;
}

// Needs the form's fields, so it can be asked in handle but not in beforeBody, which runs before
// the body has been read.
bool WebmailHost::tokenGiven(const HttpRequest& request, const WebSession& session) const {
  return SessionTable::sameToken(request.field("token"), session.token);
}

// Decides from the request line and headers whether the body may be read at all: nullopt lets it
// proceed, a response ends the request there. The form token is left to handle.
std::optional<HttpResponse> WebmailHost::beforeBody(const HttpRequest& request,
                                                    std::string* uploadFolder) {
  // Cleared first so that the folder is empty on each path except a permitted post to /acceptor or
  // /send.
  uploadFolder->clear();
  if (request.method == "GET" || request.method == "HEAD")
    return std::nullopt;
  if (request.method != "POST")
    return HttpResponse::text(405, "Only GET and POST are served.\n");
  if (!fromHere(request))
    return notice(403, "Refused", "The request did not come from this site's own pages.");
  // Logging in cannot require a session, so this comes before the session test; the origin has
  // already been tested by now.
  if (request.path == "/login")
    return std::nullopt;
  std::shared_ptr<WebSession> session = sessionOf(request);
  if (!session)
    return notice(403, "Not logged in", "Log in again: the session has ended.");
  // Reached after the session test, so no upload folder is handed out to someone who is not logged
  // in.
  if (request.path == "/acceptor" || request.path == "/send") {
    auto folder = uploadFolderFor(request);
    if (!folder)
      return notice(503, "Not available", "Files cannot be taken now.", session.get());
    *uploadFolder = *folder;
  }
  return std::nullopt;
}

// The order of the tests is the access rule: static files and the login page come first because
// they must work without a session, then the session is required, then posts are checked, and the
// pages come last. A new page belongs below the session test, and a new action inside the POST
// block.
HttpResponse WebmailHost::handle(HttpRequest& request) {
  // Done before the session lookup below, so that a session idle for too long is dropped rather
  // than found and used again.
  sessions_.expire();
  const std::string& path = request.path;
  const std::string controls = controlsPath();
  if (request.method == "GET" && path.rfind(controls, 0) == 0)
    return staticFile(path.substr(controls.size()));
  if (path == "/login") {
    if (request.method == "POST")
      return login(request);
    return loginPage(request, 200, {});
  }
  std::shared_ptr<WebSession> session = sessionOf(request);
  if (!session) {
    // Known pages lead to the login form, while other paths get a bare 404, so a browser's request
    // for an icon is not answered with a login page. Methods other than GET are not redirected and
    // get 403.
    if (request.method == "GET" && (path == "/" || path == "/folder" || path == "/read" ||
                                    path == "/attachment" || path == "/compose"))
      return HttpResponse::redirect("/login");
    if (request.method == "GET")
      return HttpResponse::text(404, "Not found.\n");
    return notice(403, "Not logged in", "Log in again: the session has ended.");
  }
  if (request.method == "POST") {
    // One test covers all the actions below, so logout, acceptor and sendMessage are reached with
    // the token already checked. The origin is tested here as well as in beforeBody, which keeps
    // this rule complete by itself.
    if (!fromHere(request) || !tokenGiven(request, *session))
      return notice(403, "Refused",
                    "The form was not one of this session's pages: nothing was changed.",
                    session.get());
    if (path == "/logout")
      return logout(request, *session);
    if (path == "/acceptor")
      return acceptor(request, *session);
    if (path == "/send")
      return sendMessage(request, *session);
    return notice(404, "Not found", "There is no such page.", session.get());
  }
  if (path == "/" || path == "/folder")
    return folderPage(request, *session);
  if (path == "/read")
    return readPage(request, *session);
  // Takes the shared pointer rather than a reference, because the response it returns may go on
  // reading from the session's mailbox after this call has ended.
  if (path == "/attachment")
    return download(request, session);
  if (path == "/compose")
    return composePage(request, *session);
  return notice(404, "Not found", "There is no such page.", session.get());
}

// Takes the values by copy because it adds the ones common to all pages; a caller's own "css" or
// "controls" would be overwritten.
HttpResponse WebmailHost::render(int status, const std::string& page,
                                 std::map<std::string, std::string> values,
                                 const WebSession* session) {
  values["css"] = controlsPath() + "style30.css";
  values["controls"] = controlsPath();
  // Without a session "token" is left as the caller gave it. The login page depends on this: it
  // passes its own login token and a null session.
  if (session) {
    values["header"] = header(*session);
    values["token"] = session->token;
  }
  HttpResponse response = HttpResponse::page(status, pages_.render(page, values));
  response.headers.emplace_back("Content-Security-Policy", kContentSecurityPolicy);
  return response;
}

// Returns finished markup, so the display name and token are escaped here. Logging out is a form
// and not a link because handle accepts /logout as a POST carrying the session's token.
std::string WebmailHost::header(const WebSession& session) const {
  std::string html = "<div class=\"bar\"><span class=\"user\">" + htmlEscape(session.displayName) +
                     "</span><nav>";
  for (const char* folder : {kFolderInbox, kFolderDrafts, kFolderSent})
    html += "<a href=\"/folder?name=" + urlEscape(folder) + "\">" + htmlEscape(folder) + "</a> ";
  html += "</nav><form method=\"post\" action=\"/logout\" class=\"logout\">"
          "<input type=\"hidden\" name=\"token\" value=\"" +
          htmlEscape(session.token) +
          "\"><button type=\"submit\" id=\"logout\">Log out</button></form></div>";
  return html;
}

HttpResponse WebmailHost::notice(int status, const std::string& title, const std::string& message,
                                 const WebSession* session) {
  return render(status, "notice.html", {{"title", title}, {"message", message}}, session);
}

HttpResponse WebmailHost::loginPage(const HttpRequest& request, int status,
                                    const std::string& message) {
  // One login token per browser: a second page of the site (an icon, another tab) must
  // not make the form already shown stale.
  std::string token = request.cookie(kLoginCookie);
  // The cookie comes from the browser, so it is reused only if it is exactly 64 lower-case hex
  // digits; a missing, shorter or otherwise different one is replaced. The check also keeps
  // separators out of the Set-Cookie line the value is copied into below.
  if (token.size() != 64 || token.find_first_not_of("0123456789abcdef") != std::string::npos)
    token = SessionTable::randomToken();
  HttpResponse response = render(status, "login.html", {{"message", message}, {"token", token}},
                                 nullptr);
  // The cookie and the hidden field carry the same token, and login compares the two when the form
  // comes back.
  response.headers.emplace_back("Set-Cookie", cookieHeader(kLoginCookie, token, false));
  return response;
}

HttpResponse WebmailHost::login(HttpRequest& request) {
  // The login form's own token: a cookie only this site's pages set, and the field.
  if (!SessionTable::sameToken(request.cookie(kLoginCookie), request.field("token")))
    return loginPage(request, 403, "The login form has expired. Please try again.");
  DirectoryUser user;
  LoginOutcome outcome =
      directory_.authenticate(request.field("username"), request.field("password"), &user);
  if (outcome == LoginOutcome::Refused)
    return loginPage(request, 403, "The user name or password is incorrect.");
  if (outcome == LoginOutcome::Unavailable)
    return loginPage(request, 503, "The directory cannot be reached. Please try again later.");
  // The mailbox is opened before any session exists, so a session in the table has a mailbox and
  // the pages can use session.mailbox without testing it.
  auto mailbox = UserMailbox::open(options_.profilePrefix, user.homeServer, user.alias,
                                   user.legacyDn);
  if (!mailbox)
    return loginPage(request, 503, "Your mailbox cannot be opened now. Please try again later.");
  auto session = std::make_unique<WebSession>();
  session->alias = user.alias;
  session->displayName = user.displayName;
  session->mail = user.mail;
  session->mailbox = std::move(mailbox.value());
  std::shared_ptr<WebSession> made = sessions_.add(std::move(session));
  // If the table does not take the session, no cookie is sent and the user is back at the form
  // with a 503.
  if (!made)
    return loginPage(request, 503, "No session could be made. Please try again later.");
  HttpResponse response = HttpResponse::redirect("/");
  // Two separate header lines, since Set-Cookie values cannot be joined into one. The login token
  // has done its work and is dropped.
  response.headers.emplace_back("Set-Cookie", cookieHeader(kSessionCookie, made->id, false));
  response.headers.emplace_back("Set-Cookie", cookieHeader(kLoginCookie, "", true));
  return response;
}

// Removing the session from the table does not end its life at once: handle still holds a pointer
// during this call, and so does a streamed download that is still going out.
HttpResponse WebmailHost::logout(const HttpRequest&, WebSession& session) {
  sessions_.remove(session.id);
  HttpResponse response = HttpResponse::redirect("/login");
  response.headers.emplace_back("Set-Cookie", cookieHeader(kSessionCookie, "", true));
  return response;
}

HttpResponse WebmailHost::folderPage(const HttpRequest& request, WebSession& session) {
  std::string name = request.field("name");
  if (name.empty())
    name = kFolderInbox;
  // The name comes from the address, so it is held to the three folders the header links to before
  // it reaches the mailbox.
  if (name != kFolderInbox && name != kFolderDrafts && name != kFolderSent)
    return notice(404, "Not found", "There is no such folder.", &session);
  // Two requests of one session can run at once, for example from two tabs; the lock lets one at a
  // time use the mailbox. It is held until the page is made.
  std::lock_guard lock(session.mailbox->mutex);
  auto list = session.mailbox->messages(name);
  if (!list)
    return notice(503, "Not available", "The folder cannot be read now.", &session);
  // The rows reach the template as markup, so each text from a message has to be escaped here, and
  // the id has to be escaped for the address.
  std::string rows;
  for (const MessageSummary& message : list.value()) {
    rows += "<tr><td class=\"from\">" + htmlEscape(message.from) +
            "</td><td class=\"subject\"><a href=\"/read?msg=" + urlEscape(message.id) + "\">" +
            htmlEscape(message.subject.empty() ? "(no subject)" : message.subject) +
            "</a></td><td class=\"attach\">" + (message.hasAttachments ? "&#128206;" : "") +
            "</td><td class=\"date\">" + htmlEscape(message.received) + "</td></tr>\n";
  }
  if (rows.empty())
    rows = "<tr><td colspan=\"4\" class=\"empty\">There are no messages in this folder.</td></tr>";
  return render(200, "folder.html", {{"folder", name}, {"rows", rows}}, &session);
}

HttpResponse WebmailHost::readPage(const HttpRequest& request, WebSession& session) {
  const std::string id = request.field("msg");
  std::lock_guard lock(session.mailbox->mutex);
  auto view = session.mailbox->message(id);
  if (!view)
    return notice(404, "Not found", "There is no such message in your mailbox.", &session);
  // The names the user knows, as the back end gives them; the marks when it cannot.
  std::vector<std::string> names;
  // The back end's names are an extra: if the object, the back end or the message cannot be had,
  // names stays empty and the page is still shown.
  if (auto object = PageServerObject::create()) {
    auto backEnd = BackEndMessage::open(object->backEndServer(), session.alias);
    if (backEnd && backEnd->selectMessage(id)) {
      auto given = backEnd->attachmentNames();
      // Names are matched to attachments by position, so a list of another length is dropped
      // whole; three names for two attachments could put a name on the wrong file.
      if (given && given->size() == view->attachments.size())
        names = std::move(given.value());
    }
  }
  std::string rows;
  int index = 0;
  for (const AttachmentSummary& attachment : view->attachments) {
    // Raised before use, so the first attachment has n=1, the lowest number download accepts,
    // while its name is at position 0 in names.
    ++index;
    // The order of choice is the back end's name, then the real name recorded for a compressed
    // attachment, then the name as stored.
    const std::string shown =
        !names.empty() ? names[static_cast<size_t>(index - 1)]
        : attachment.compressed && !attachment.realName.empty() ? attachment.realName
                                                                : attachment.name;
    rows += "<li><a class=\"attachment\" href=\"/attachment?msg=" + urlEscape(id) +
            "&amp;n=" + std::to_string(index) + "\">" + htmlEscape(shown) +
            "</a> <span class=\"size\">" + htmlEscape(sizeText(attachment.size)) + "</span>" +
            (attachment.compressed ? " <span class=\"state\">compressed</span>" : "") +
            downloadObject(id, index, shown, attachment.compressed) + "</li>\n";
  }
  return render(200, "read.html",
                {{"subject", view->subject.empty() ? "(no subject)" : view->subject},
                 {"from", view->from},
                 {"to", view->to},
                 {"body", view->body},
                 {"folder", view->folder},
                 {"attachments", rows}},
                &session);
}

HttpResponse WebmailHost::download(const HttpRequest& request,
                                   const std::shared_ptr<WebSession>& session) {
  const std::string id = request.field("msg");
  char* end = nullptr;
  const std::string n = request.field("n");
  long index = std::strtol(n.c_str(), &end, 10);
  // The empty test is needed because strtol would leave end at the terminator and look successful.
  // "2x" stops at the x and is refused. The upper bound also catches overflow, where strtol
  // returns the largest long, and keeps the cast to int below exact.
  if (n.empty() || *end != '\0' || index < 1 || index > 10000)
    return notice(404, "Not found", "There is no such attachment.", session.get());
  std::unique_lock lock(session->mailbox->mutex);
  auto data = session->mailbox->attachment(id, static_cast<int>(index),
                                          request.field("stored") == "1");
  lock.unlock(); // a small archive is inflated without holding up the session
  // Extraction works on data in place. A failure replaces data, so the one test below answers both
  // a missing attachment and an archive that cannot be unpacked.
  if (data && data->extract)
    if (auto extracted = extractArchive(&data.value()); !extracted)
      data = extracted.failure();
  if (!data)
    return notice(404, "Not found", "There is no such attachment in your mailbox.", session.get());
  HttpResponse response;
  // The type is the same whatever the attachment's name, and with the attachment disposition the
  // browser saves the file instead of showing it as a page of this site.
  response.contentType = "application/octet-stream";
  response.bodySize = data->size;
  response.headers.emplace_back("Content-Disposition", dispositionOf(data->name));
  // The bytes come from one of three sources: a store stream, a buffer in memory or an open file.
  // The first two become readers that own what they read from, since they are called after this
  // function has returned.
  if (data->stream) {
    // Read from the store as it goes out, each piece under the session's lock as any
    // other call on its mailbox; the session (and so its logon) lasts until the end.
    response.reader = [session, stream = std::move(data->stream)](
                          std::uint64_t offset, char* buffer, std::size_t size) -> long {
      // Taken anew for each piece, so other pages of the session can run between pieces of a long
      // download. As they may use the mailbox meanwhile, the reader seeks to its offset each time.
      std::lock_guard pieceLock(session->mailbox->mutex);
      LARGE_INTEGER at{};
      at.QuadPart = static_cast<LONGLONG>(offset);
      ULONG got = 0;
      // Reading nothing counts as a failure too: bodySize has already promised more bytes.
      if (FAILED(stream->Seek(at, STREAM_SEEK_SET, nullptr)) ||
          FAILED(stream->Read(buffer, static_cast<ULONG>(size), &got)) || got == 0)
        return -1;
      return static_cast<long>(got);
    };
  } else if (data->bytes) {
    response.reader = [bytes = std::move(data->bytes)](std::uint64_t offset, char* buffer,
                                                       std::size_t size) -> long {
      // Must come before the subtraction, which would wrap round for an offset past the end. With
      // 10 bytes, offset 8 and room for 4, the count is 2.
      if (offset >= bytes->size())
        return -1;
      const std::size_t count = std::min<std::size_t>(size, bytes->size() - offset);
      std::memcpy(buffer, bytes->data() + offset, count);
      return static_cast<long>(count);
    };
  } else {
    response.file = std::move(data->file);
  }
  return response;
}

HttpResponse WebmailHost::staticFile(const std::string& name) {
  // Tested before the path is built, as the rest of the path comes from the host's own options.
  if (!isPlainStaticName(name))
    return HttpResponse::text(404, "Not found.\n");
  const std::string path = options_.webRoot + "/exchweb/" + options_.version + "/controls/" + name;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  struct stat st {};
  // Looks at the opened descriptor, not at the path again, so the file tested is the one sent.
  // O_NOFOLLOW has made the open fail if the name is a symbolic link, and a folder or device is
  // turned away here.
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0)
      ::close(fd);
    return HttpResponse::text(404, "Not found.\n");
  }
  HttpResponse response;
  response.contentType = contentTypeOf(name);
  // The response owns the descriptor from here on, so nothing below may close it.
  response.file.reset(fd);
  response.bodySize = static_cast<std::uint64_t>(st.st_size);
  response.headers.emplace_back("Cache-Control", "max-age=300");
  return response;
}

} // namespace webmail_host

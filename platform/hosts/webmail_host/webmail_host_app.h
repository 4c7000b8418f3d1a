// platform/hosts/webmail_host/webmail_host_app.h - the web-mail pages the host serves
//
// The stand-in for the outside web-mail front end: the pages a user meets in a
// browser, after the layout of the web-mail client's own folders
// (<web root>/exchweb/<version>/pages for the templates, .../controls for the style
// sheet and scripts, served under /exchweb/<version>/controls/):
//   GET  /login            the login form               POST /login    log in
//   GET  /  /folder?name=  a folder's messages           POST /logout   log out
//   GET  /read?msg=        a message, its attachments by real name, size and state,
//                          each with the download control's <object>
//   GET  /attachment?msg=&n=   an attachment's original bytes; with &stored=1 the
//                          bytes as stored (a compressed one's archive)
//   GET  /compose[?draft=]  a new message (a draft in Drafts) and its attachments
//   POST /acceptor          a file for a draft, from the page's form or the upload control
//   POST /send              the draft sent
// (webmail_host_compose.cpp says how files reach a draft.)
// Every other page needs a session: without a valid session cookie a page answers with
// the login page (GET) or 403 (anything else, before its body is read). Every request
// that changes something (every POST) must carry the session's form token and, when
// the browser says where it comes from (Origin), come from this host; a request that
// fails either check is refused with 403 and changes nothing.
// Failures: a page that cannot be made says why in a short page of its own (404 for a
//   message or attachment the user does not have, 503 when the directory or the store
//   cannot be reached); nothing is half done.
// Security: cookies are HttpOnly, Secure, SameSite=Strict; the login form has its own
//   token (a cookie and a field that must agree) so that no other site can log a
//   browser in; every shown value is HTML-escaped; pages may not be framed and run no
//   inline script (Content-Security-Policy).
#pragma once

#include "platform/hosts/webmail_host/webmail_host_http.h"
#include "platform/hosts/webmail_host/webmail_host_login.h"
#include "platform/hosts/webmail_host/webmail_host_pages.h"
#include "platform/hosts/webmail_host/webmail_host_sessions.h"

#include <chrono>
#include <memory>
#include <string>

namespace webmail_host {

inline constexpr const char* kSessionCookie = "sid";
inline constexpr const char* kLoginCookie = "login";
inline constexpr const char* kDefaultVersion = "6.5.6944.0";

struct WebmailHostOptions {
  std::string webRoot;                  // holds exchweb/<version>/
  std::string version = kDefaultVersion;
  std::chrono::seconds idle{30 * 60};
  std::string profilePrefix = "PnWebmail";
};

class WebmailHost final : public HttpHandler {
public:
  explicit WebmailHost(WebmailHostOptions options);

  std::optional<HttpResponse> beforeBody(const HttpRequest& request,
                                         std::string* uploadFolder) override;
  HttpResponse handle(HttpRequest& request) override;

  SessionTable& sessions() { return sessions_; }

private:
  std::shared_ptr<WebSession> sessionOf(const HttpRequest& request);
  bool fromHere(const HttpRequest& request) const;
  bool tokenGiven(const HttpRequest& request, const WebSession& session) const;

  HttpResponse loginPage(const HttpRequest& request, int status, const std::string& message);
  HttpResponse login(HttpRequest& request);
  HttpResponse logout(const HttpRequest& request, WebSession& session);
  HttpResponse folderPage(const HttpRequest& request, WebSession& session);
  HttpResponse readPage(const HttpRequest& request, WebSession& session);
  HttpResponse download(const HttpRequest& request, const std::shared_ptr<WebSession>& session);
  HttpResponse composePage(const HttpRequest& request, WebSession& session,
                           const std::string& message = {});
  HttpResponse acceptor(HttpRequest& request, WebSession& session);
  HttpResponse sendMessage(HttpRequest& request, WebSession& session);
  // Brings the request's file (if any) into its mode and attaches it to the draft;
  // `problem` receives what went wrong.
  void attachUpload(const HttpRequest& request, WebSession& session, const std::string& draft,
                    std::string* problem);
  std::string modeOptions(const std::string& config) const;
  // Where the file parts of a post to the acceptor or /send are written: the server
  // object's upload folder (nothing for other pages, or when there is none).
  std::optional<std::string> uploadFolderFor(const HttpRequest& request);
  HttpResponse staticFile(const std::string& name);
  HttpResponse notice(int status, const std::string& title, const std::string& message,
                      const WebSession* session = nullptr);
  HttpResponse render(int status, const std::string& page,
                      std::map<std::string, std::string> values, const WebSession* session);
  std::string header(const WebSession& session) const;
  std::string controlsPath() const;

  WebmailHostOptions options_;
  PageTemplates pages_;
  SessionTable sessions_;
  DirectoryLogin directory_;
};

} // namespace webmail_host

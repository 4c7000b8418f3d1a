// platform/hosts/webmail_host/webmail_host_compose.cpp - writing and sending: the compose page and the acceptor
//
// A new message is a draft in the user's Drafts folder from the first visit of the
// compose page on. Files reach the draft through the acceptor page (/acceptor), which
// takes both the browser's own form (fields to, subject, body, draft, mode and the file
// part "file") and the upload control's post (the file part "FileData" and the fields
// MessageID, OriginalName, FileSize, FileCurrentMode and UserRequestedMode; the form
// token in the acceptor's query, as the page names it in the control's Acceptor
// parameter). The file is brought into the requested form by PnWC_Server's
// ApplyCompressionMode in the upload folder (smart mode resolved first by the draft's
// recipients), then handed to the back end's AttachWithCompressionMode, which stores
// it with the marks. /send saves the fields and submits the draft (a file chosen in
// the same form is attached first).

#include "platform/hosts/webmail_host/webmail_host_app.h"

#include "platform/hosts/webmail_host/webmail_host_backend.h"

#include "platform/base/entry_guard.h"

#include <cstdlib>

namespace webmail_host {

namespace {

// The last element of a path a browser or the control sent (either separator).
std::string baseNameOf(const std::string& name) {
  size_t slash = name.find_last_of("/\\");
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

struct ConfigFields {
  bool valid = false;
  std::string letter;
  bool rules = false;
};

// The control configuration string's fields, read as the upload control reads them.
ConfigFields configFields(const std::string& config) {
  ConfigFields fields;
  auto field = [&](size_t at) {
    return config.size() >= at + 3 ? std::atoi(config.substr(at, 3).c_str()) : 0;
  };
  fields.valid = field(0) == 1;
  int code = field(3);
  if (code > 0 && code < 128)
    fields.letter = std::string(1, static_cast<char>(code));
  fields.rules = field(9) == 1;
  return fields;
}

} // namespace

std::string WebmailHost::modeOptions(const std::string& config) const {
  ConfigFields fields = configFields(config);
  std::string chosen = fields.valid ? fields.letter : "N";
  if (chosen == "E")
    chosen = "Z";
  if (chosen == "S" && !fields.rules)
    chosen = "Z";
  struct Choice {
    const char* letter;
    const char* text;
  } choices[] = {{"Z", "Compress to a ZIP file"},
                 {"N", "Do not compress this attachment"},
                 {"S", "Let Smart Mode choose attachment compression"}};
  std::string html;
  for (const Choice& choice : choices) {
    if (std::string(choice.letter) == "S" && !fields.rules)
      continue;
    html += "<option value=\"" + std::string(choice.letter) + "\"" +
            (chosen == choice.letter ? " selected" : "") + ">" + htmlEscape(choice.text) +
            "</option>";
  }
  return html;
}

HttpResponse WebmailHost::composePage(const HttpRequest& request, WebSession& session,
                                      const std::string& message) {
  std::string draft = request.field("draft");
  if (draft.empty()) {
    std::lock_guard lock(session.mailbox->mutex);
    auto made = session.mailbox->createDraft();
    if (!made)
      return notice(503, "Not available", "No new message can be made now.", &session);
    return HttpResponse::redirect("/compose?draft=" + urlEscape(made.value()));
  }
  MessageView view;
  {
    std::lock_guard lock(session.mailbox->mutex);
    if (!session.mailbox->isDraft(draft))
      return notice(404, "Not found", "There is no such draft in your mailbox.", &session);
    auto read = session.mailbox->message(draft);
    if (!read)
      return notice(503, "Not available", "The draft cannot be read now.", &session);
    view = std::move(read.value());
  }
  std::string config;
  if (auto object = PageServerObject::create())
    config = object->config();
  std::string rows;
  for (const AttachmentSummary& attachment : view.attachments) {
    const std::string shown =
        attachment.compressed && !attachment.realName.empty() ? attachment.realName
                                                              : attachment.name;
    rows += "<li>" + htmlEscape(shown) + " <span class=\"size\">" +
            std::to_string((attachment.size + 1023) / 1024) + " KB</span>" +
            (attachment.compressed ? " <span class=\"state\">compressed</span>" : "") + "</li>\n";
  }
  // The upload control's parameters (the controls are placed by the browser host).
  const std::string acceptor = "/acceptor?token=" + session.token;
  std::string params = "<param name=\"Config\" value=\"" + htmlEscape(config) +
                       "\"><param name=\"MessageID\" value=\"" + htmlEscape(draft) +
                       "\"><param name=\"Acceptor\" value=\"" + htmlEscape(acceptor) +
                       "\"><param name=\"Http_host\" value=\"" +
                       htmlEscape(request.header("host")) +
                       "\"><param name=\"SSL\" value=\"on\">";
  return render(200, "compose.html",
                {{"draft", draft},
                 {"to", view.to},
                 {"subject", view.subject},
                 {"body", view.body},
                 {"message", message},
                 {"attachments", rows},
                 {"modes", modeOptions(config)},
                 {"uploadParams", params}},
                &session);
}

std::optional<std::string> WebmailHost::uploadFolderFor(const HttpRequest& request) {
  if (request.path != "/acceptor" && request.path != "/send")
    return std::nullopt;
  auto object = PageServerObject::create();
  if (!object)
    return std::nullopt;
  auto folder = object->localTempFolder();
  if (!folder)
    return std::nullopt;
  return folder.value();
}

void WebmailHost::attachUpload(const HttpRequest& request, WebSession& session,
                               const std::string& draft, std::string* problem) {
  const bool fromControl = request.file("FileData") != nullptr;
  const UploadedFile* file = request.file(fromControl ? "FileData" : "file");
  if (!file || (!fromControl && file->fileName.empty() && file->size == 0))
    return; // nothing chosen
  std::string original =
      baseNameOf(fromControl && !request.field("OriginalName").empty() ? request.field("OriginalName")
                                                                        : file->fileName);
  std::string current = fromControl ? request.field("FileCurrentMode") : "N";
  std::string required = fromControl ? request.field("UserRequestedMode") : request.field("mode");
  std::uint64_t size = file->size;
  if (fromControl && !request.field("FileSize").empty())
    size = std::strtoull(request.field("FileSize").c_str(), nullptr, 10);
  auto object = PageServerObject::create();
  if (!object) {
    *problem = "The server objects are not available.";
    return;
  }
  if (required == "S") {
    std::lock_guard lock(session.mailbox->mutex);
    auto opened = session.mailbox->openMessage(draft);
    required = opened ? object->smartMode(session.mailbox->session(), opened.value().get()) : "N";
  }
  // The object names files by its own folder's name.
  size_t slash = file->path.find_last_of('/');
  const std::string pagePath = object->tempFolder() + file->path.substr(slash + 1);
  auto name = object->applyCompressionMode(pagePath, original, size, current, required);
  if (!name) {
    *problem = "The file " + original + " could not be attached in the mode asked for.";
    return;
  }
  const std::string mode = name.value() == original ? "N" : "Z";
  auto backEnd = BackEndMessage::open(object->backEndServer(), session.alias);
  if (backEnd)
    if (auto selected = backEnd->selectMessage(draft); !selected)
      backEnd = selected.failure();
  if (backEnd)
    if (auto attached = backEnd->attach(file->path, original, size, mode); !attached)
      backEnd = attached.failure();
  if (!backEnd) {
    platform::diagnostic("webmail_host: " + session.alias + ": attach: " + backEnd.detail());
    *problem = "The file " + original + " could not be attached: the back end refused it.";
  }
}

HttpResponse WebmailHost::acceptor(HttpRequest& request, WebSession& session) {
  const bool fromControl = request.file("FileData") != nullptr;
  const std::string draft = fromControl ? request.field("MessageID") : request.field("draft");
  {
    std::lock_guard lock(session.mailbox->mutex);
    if (!session.mailbox->isDraft(draft))
      return notice(404, "Not found", "There is no such draft in your mailbox.", &session);
    if (!fromControl) {
      auto saved = session.mailbox->saveFields(draft, request.field("to"),
                                               request.field("subject"), request.field("body"));
      if (!saved)
        return notice(400, "Not saved", saved.detail(), &session);
    }
  }
  std::string problem;
  attachUpload(request, session, draft, &problem);
  if (fromControl)
    return problem.empty() ? HttpResponse::text(200, "OK\n") : HttpResponse::text(500, problem + "\n");
  if (!problem.empty()) {
    HttpRequest again;
    again.headers = request.headers;
    again.form["draft"] = draft;
    return composePage(again, session, problem);
  }
  return HttpResponse::redirect("/compose?draft=" + urlEscape(draft));
}

HttpResponse WebmailHost::sendMessage(HttpRequest& request, WebSession& session) {
  const std::string draft = request.field("draft");
  {
    std::lock_guard lock(session.mailbox->mutex);
    if (!session.mailbox->isDraft(draft))
      return notice(404, "Not found", "There is no such draft in your mailbox.", &session);
  }
  std::string problem;
  attachUpload(request, session, draft, &problem);
  if (!problem.empty()) {
    HttpRequest again;
    again.headers = request.headers;
    again.form["draft"] = draft;
    return composePage(again, session, problem);
  }
  std::string failure;
  {
    std::lock_guard lock(session.mailbox->mutex);
    auto sent = session.mailbox->send(draft, request.field("to"), request.field("subject"),
                                      request.field("body"));
    if (!sent) {
      failure = sent.detail();
      // What the user wrote stays with the draft (as far as it can be saved).
      (void)session.mailbox->saveFields(draft, request.field("to"), request.field("subject"),
                                        request.field("body"));
    }
  }
  if (!failure.empty()) {
    HttpRequest again;
    again.headers = request.headers;
    again.form["draft"] = draft;
    return composePage(again, session, "The message was not sent: " + failure + ".");
  }
  return HttpResponse::redirect("/folder?name=" + urlEscape(kFolderSent));
}

} // namespace webmail_host

// platform/hosts/webmail_host/webmail_host_multipart.cpp - a multipart/form-data body, as it arrives

#include "platform/hosts/webmail_host/webmail_host_multipart.h"

#include <cctype>

namespace webmail_host {

namespace {

// Bounds what pending_ may hold while run waits for the blank line that ends a part's head, so
// input without one fails instead of being gathered without end.
constexpr std::size_t kMaxHead = 8 * 1024;
constexpr std::size_t kMaxBoundary = 70;

bool startsWithCaseless(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size())
    return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  return text;
}

// The parameters after the first ";" of a header value: name (lower case) and value.
// Quoted values end at the next quote: the upload control sends Windows paths, whose
// backslashes are no escapes.
template <typename Visit> void forEachParameter(std::string_view value, Visit visit) {
  // The text before the first ";" is not visited. For form-data; name="f"; filename="C:\a;b.txt"
  // the visitor gets name with f, then filename with C:\a;b.txt.
  std::size_t pos = value.find(';');
  while (pos != std::string_view::npos && pos < value.size()) {
    ++pos;
    while (pos < value.size() && (value[pos] == ' ' || value[pos] == '\t' || value[pos] == ';'))
      ++pos;
    std::size_t equals = value.find('=', pos);
    if (equals == std::string_view::npos)
      return;
    std::string name = lower(trim(value.substr(pos, equals - pos)));
    std::size_t start = equals + 1;
    std::string parameter;
    if (start < value.size() && value[start] == '"') {
      std::size_t close = value.find('"', start + 1);
      // A quote that is never closed takes the rest of the value; the search below then finds no
      // separator and the loop ends.
      if (close == std::string_view::npos)
        close = value.size();
      parameter = std::string(value.substr(start + 1, close - start - 1));
      // Searching on from the closing quote keeps a ";" inside the quotes from starting a new
      // parameter.
      pos = value.find(';', close);
    } else {
      std::size_t end = value.find(';', start);
      parameter = std::string(trim(value.substr(start, end == std::string_view::npos
                                                           ? std::string_view::npos
                                                           : end - start)));
      pos = end;
    }
    visit(name, parameter);
  }
}

} // namespace

std::optional<std::string> MultipartReader::boundaryOf(std::string_view contentType) {
  contentType = trim(contentType);
  if (!startsWithCaseless(contentType, "multipart/form-data"))
    return std::nullopt;
  std::string_view rest = contentType.substr(std::string_view("multipart/form-data").size());
  // The control writes ", boundary=": read it as the parameter separator it stands for.
  std::string parameters(rest);
  for (char& c : parameters)
    if (c == ',')
      c = ';';
  std::optional<std::string> boundary;
  // The added ";" gives forEachParameter the separator it starts from; a doubled one is skipped
  // there. The first boundary given wins over later ones.
  forEachParameter(";" + parameters, [&](const std::string& name, const std::string& value) {
    if (name == "boundary" && !boundary)
      boundary = value;
  });
  if (!boundary || boundary->empty() || boundary->size() > kMaxBoundary)
    return std::nullopt;
  return boundary;
}

// pending_ starts with a CRLF that is not in the body: the delimiter begins with one, so a
// boundary at the body's very first byte is found like those between parts. The sink is held by
// reference and must outlive the reader.
MultipartReader::MultipartReader(std::string boundary, MultipartSink& sink)
    : delimiter_("\r\n--" + boundary), sink_(sink), pending_("\r\n") {}

// Adds the bytes to what the last call left over and lets run go as far as they reach, so a piece
// may end inside a delimiter or a head. A failure is final, while bytes after the closing boundary
// are accepted and ignored.
bool MultipartReader::feed(std::string_view bytes) {
  if (state_ == State::Failed)
    return false;
  if (state_ == State::Epilogue)
    return true;
  pending_.append(bytes);
  if (!run()) {
    state_ = State::Failed;
    pending_.clear();
    return false;
  }
  return true;
}

// Only looks at the state, so it is meant for after the last feed: a body cut off inside a part
// leaves the reader in Body and gives false.
bool MultipartReader::finish() {
  return state_ == State::Epilogue;
}

// The text comes without the blank line that ended it, so the last line has no CRLF. A line
// without a colon fails the head, headers other than the two read here are skipped, and a
// non-empty field name is required.
bool MultipartReader::parseHead(std::string_view text, MultipartHead* head) const {
  bool named = false;
  while (!text.empty()) {
    std::size_t end = text.find("\r\n");
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 2);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos)
      return false;
    std::string name = lower(trim(line.substr(0, colon)));
    std::string_view value = trim(line.substr(colon + 1));
    if (name == "content-disposition") {
      if (!startsWithCaseless(value, "form-data"))
        return false;
      forEachParameter(value, [&](const std::string& parameter, const std::string& given) {
        if (parameter == "name") {
          head->name = given;
          named = true;
        } else if (parameter == "filename") {
          head->fileName = given;
          head->hasFileName = true;
        }
      });
    } else if (name == "content-type") {
      head->contentType = std::string(value);
    }
  }
  return named && !head->name.empty();
}

// Returns true when it needs more input or has reached the end, false when the body is malformed
// or the sink refuses. A state removes what it has used from pending_ before it hands over, so the
// next one starts at its own first byte; AfterDelimiter, Head and Body repeat for each part.
bool MultipartReader::run() {
  for (;;) {
    switch (state_) {
    case State::Preamble: {
      std::size_t at = pending_.find(delimiter_);
      if (at == std::string::npos) {
        // The tail may be the start of a delimiter, so one byte less than a delimiter's length is
        // kept.
        if (pending_.size() >= delimiter_.size())
          pending_.erase(0, pending_.size() - (delimiter_.size() - 1));
        return true;
      }
      pending_.erase(0, at + delimiter_.size());
      state_ = State::AfterDelimiter;
      break;
    }
    case State::AfterDelimiter: {
      if (pending_.size() < 2)
        return true;
      if (pending_.compare(0, 2, "--") == 0) {
        state_ = State::Epilogue;
        pending_.clear();
        return true;
      }
      std::size_t end = pending_.find("\r\n");
      if (end == std::string::npos)
        return pending_.size() <= 256;
      // Only spaces and tabs may stand between a boundary and its line end. With boundary abc, a
      // line --abcd matches the delimiter and fails here on the d.
      for (std::size_t i = 0; i < end; ++i)
        if (pending_[i] != ' ' && pending_[i] != '\t')
          return false;
      pending_.erase(0, end + 2);
      state_ = State::Head;
      break;
    }
    case State::Head: {
      if (pending_.size() >= 2 && pending_.compare(0, 2, "\r\n") == 0)
        return false; // a part without a head names no field
      std::size_t end = pending_.find("\r\n\r\n");
      if (end == std::string::npos)
        return pending_.size() <= kMaxHead;
      if (end > kMaxHead)
        return false;
      MultipartHead head;
      if (!parseHead(std::string_view(pending_).substr(0, end), &head))
        return false;
      pending_.erase(0, end + 4);
      if (!sink_.beginPart(head))
        return false;
      state_ = State::Body;
      break;
    }
    case State::Body: {
      std::size_t at = pending_.find(delimiter_);
      if (at == std::string::npos) {
        // With boundary abc the delimiter has 7 bytes: of 100 pending bytes without a match, 94 go
        // to the sink and 6 stay, as the next piece may complete a delimiter begun in them.
        if (pending_.size() >= delimiter_.size()) {
          std::size_t ready = pending_.size() - (delimiter_.size() - 1);
          if (!sink_.partData(std::string_view(pending_).substr(0, ready)))
            return false;
          pending_.erase(0, ready);
        }
        return true;
      }
      // An empty part gets beginPart and endPart with no partData between them. The CRLF before
      // the boundary belongs to the delimiter and is not passed on as data.
      if (at > 0 && !sink_.partData(std::string_view(pending_).substr(0, at)))
        return false;
      if (!sink_.endPart())
        return false;
      pending_.erase(0, at + delimiter_.size());
      state_ = State::AfterDelimiter;
      break;
    }
    case State::Epilogue:
      pending_.clear();
      return true;
    case State::Failed:
      return false;
    }
  }
}

} // namespace webmail_host

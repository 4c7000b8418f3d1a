// platform/hosts/webmail_host/webmail_host_pages.cpp - the web-mail pages' templates

#include "platform/hosts/webmail_host/webmail_host_pages.h"

#include <fstream>
#include <sstream>

namespace webmail_host {

std::string htmlEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  // The input is walked once, so the "&" of a reference just written is not escaped again. Both
  // kinds of quote are covered, so a value fits an attribute quoted either way.
  for (char c : text) {
    switch (c) {
    case '&':
      out += "&amp;";
      break;
    case '<':
      out += "&lt;";
      break;
    case '>':
      out += "&gt;";
      break;
    case '"':
      out += "&quot;";
      break;
    case '\'':
      out += "&#39;";
      break;
    default:
      out += c;
    }
  }
  return out;
}

std::string urlEscape(const std::string& text) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps c >> 4 within 0 to 15 for bytes above 127; the UTF-8 bytes of é become
  // %C3%A9.
  for (unsigned char c : text) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
  }
  return out;
}

const std::string* PageTemplates::load(const std::string& name) {
  std::lock_guard lock(mutex_);
  auto it = loaded_.find(name);
  if (it != loaded_.end())
    return &it->second;
  std::ifstream in(folder_ + "/" + name, std::ios::binary);
  // A miss is not remembered, so a template put in place later is found at its next use.
  if (!in)
    return nullptr;
  std::stringstream text;
  text << in.rdbuf();
  // Entries are not changed or erased once stored, and a std::map does not move them, so the
  // pointer stays good after the lock is released.
  return &loaded_.emplace(name, text.str()).first->second;
}

std::string PageTemplates::render(const std::string& name,
                                  const std::map<std::string, std::string>& values) {
  const std::string* text = load(name);
  if (!text)
    return "<!DOCTYPE html><title>Error</title><p>The page " + htmlEscape(name) +
           " is missing.</p>";
  std::string out;
  out.reserve(text->size() + 256);
  std::size_t pos = 0;
  // For "Hi {{n}}!" with n as <b>, open is 3, start 5, close 6 and pos moves to 8, giving "Hi
  // &lt;b&gt;!". Marks inside an inserted value are not expanded, as only the template is
  // searched.
  while (pos < text->size()) {
    std::size_t open = text->find("{{", pos);
    if (open == std::string::npos) {
      out.append(*text, pos, std::string::npos);
      break;
    }
    out.append(*text, pos, open - pos);
    bool raw = text->compare(open, 3, "{{{") == 0;
    std::size_t start = open + (raw ? 3 : 2);
    std::size_t close = text->find(raw ? "}}}" : "}}", start);
    // A mark that is never closed is copied as it stands, with all that follows it.
    if (close == std::string::npos) {
      out.append(*text, open, std::string::npos);
      break;
    }
    std::string key = text->substr(start, close - start);
    auto it = values.find(key);
    if (it != values.end())
      out += raw ? it->second : htmlEscape(it->second);
    pos = close + (raw ? 3 : 2);
  }
  return out;
}

} // namespace webmail_host

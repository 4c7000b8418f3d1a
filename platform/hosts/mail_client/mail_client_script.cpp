// platform/hosts/mail_client/mail_client_script.cpp - reading and running the script of steps

#include "platform/hosts/mail_client/mail_client_script.h"

#include <cstdlib>

namespace platform::hosts::mail_client {
namespace {

// Digits only, so "-1" and "+1" are refused. At most 8 digits are taken: the largest, 99999999,
// fits a 32-bit unsigned long, so strtoul in runScript cannot overflow. "0" passes here, and its
// range is left to the host.
bool isNumber(const std::string &word) {
  return !word.empty() && word.size() < 9 && word.find_first_not_of("0123456789") == std::string::npos;
}

} // namespace

// One pass over the line, with `i` on the next unread character. A closing quote ends a word even
// with no blank after it, so "a"b gives the two words a and b, and "" gives one empty word. On
// false, `words` holds the words read before the open quote.
bool splitScriptLine(const std::string &line, std::vector<std::string> *words) {
  words->clear();
  size_t i = 0;
  while (i < line.size()) {
    // A script with CRLF line ends leaves "\r" at the end of each line, since getline removes only
    // "\n"; it counts as a blank.
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r'))
      ++i;
    // "#" starts a comment only where a word could start; a#b stays one word.
    if (i >= line.size() || line[i] == '#')
      break;
    std::string word;
    if (line[i] == '"') {
      ++i;
      bool closed = false;
      while (i < line.size()) {
        char c = line[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        // A backslash before any other character is kept as it is, so "C:\in\a.txt" needs no
        // doubling.
        if (c == '\\' && i < line.size() && (line[i] == '"' || line[i] == '\\'))
          c = line[i++];
        word += c;
      }
      if (!closed)
        return false;
    } else {
      while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r')
        word += line[i++];
    }
    words->push_back(word);
  }
  return true;
}

// Each line is read and run before the next one is looked at, so the steps before a bad line have
// already taken effect.
HRESULT runScript(MailClientHost &host, std::istream &script, std::ostream &report) {
  std::string line;
  std::vector<std::string> words;
  // Blank and comment lines count too, so the reported number matches the line in an editor.
  for (int number = 1; std::getline(script, line); ++number) {
    auto bad = [&](const char *why) {
      report << "line " << number << ": " << why << "\n";
      return E_INVALIDARG;
    };
    if (!splitScriptLine(line, &words))
      return bad("a quote is not closed");
    if (words.empty())
      continue;
    const std::string &step = words[0];
    size_t count = words.size() - 1;
    HRESULT hr = S_OK;
    // The word count is part of each test: a known step with too many or too few words falls
    // through to the last else and is reported as unreadable.
    if (step == "logon" && count == 1)
      hr = host.logon(words[1]);
    else if (step == "use" && count == 1)
      hr = host.use(words[1]);
    else if (step == "compose" && count <= 1)
      hr = host.compose(count ? words[1] : "");
    else if (step == "to" && count == 1)
      hr = host.addRecipient(words[1]);
    else if (step == "body" && count == 1)
      hr = host.setBody(words[1]);
    else if (step == "insert" && count == 1)
      hr = host.insertFile(words[1]);
    else if (step == "write" && count == 0)
      hr = host.write();
    else if (step == "send" && count == 0)
      hr = host.send();
    else if (step == "inbox" && count == 0)
      hr = host.openInbox();
    else if (step == "read" && count == 1 && isNumber(words[1]))
      hr = host.read(std::strtoul(words[1].c_str(), nullptr, 10));
    else if (step == "save" && count == 2 && isNumber(words[1]))
      hr = host.saveAttachment(std::strtoul(words[1].c_str(), nullptr, 10), words[2]);
    else if (step == "open" && count == 1 && isNumber(words[1]))
      hr = host.openAttachment(std::strtoul(words[1].c_str(), nullptr, 10));
    else if (step == "close" && count == 0)
      hr = host.closeMessage();
    else if (step == "logoff" && count == 0)
      hr = host.logoff();
    else
      return bad("not a step, or the wrong number of words");
    // Only failure codes stop the run; S_FALSE goes on to the next line.
    if (FAILED(hr)) {
      report << "line " << number << ": " << step << " failed\n";
      return hr;
    }
  }
  return S_OK;
}

} // namespace platform::hosts::mail_client

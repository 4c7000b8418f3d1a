// platform/hosts/webmail_host/webmail_host_sessions.cpp - who is logged on to the web-mail host

#include "platform/hosts/webmail_host/webmail_host_sessions.h"

#include <sys/random.h>

namespace webmail_host {

std::string SessionTable::randomToken() {
  unsigned char bytes[32];
  std::size_t got = 0;
  // getrandom may give fewer bytes than asked, so the loop goes on where it stopped. On failure
  // the text is empty, which add takes as a refusal; otherwise it is 64 hex digits.
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n <= 0)
      return {};
    got += static_cast<std::size_t>(n);
  }
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

// Goes through all bytes even after a difference, so the time taken does not tell how much of a
// token matched. Two empty tokens do not count as the same.
bool SessionTable::sameToken(const std::string& a, const std::string& b) {
  if (a.size() != b.size() || a.empty())
    return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

std::shared_ptr<WebSession> SessionTable::add(std::unique_ptr<WebSession> session) {
  session->id = randomToken();
  session->token = randomToken();
  if (session->id.empty() || session->token.empty())
    return nullptr;
  session->lastUse = std::chrono::steady_clock::now();
  std::shared_ptr<WebSession> shared(std::move(session));
  std::lock_guard lock(mutex_);
  sessions_[shared->id] = shared;
  return shared;
}

std::shared_ptr<WebSession> SessionTable::find(const std::string& id) {
  if (id.empty())
    return nullptr;
  // Declared before the lock and so destroyed after it: if this was the last holder, the session
  // is cleaned up with mutex_ already free.
  std::shared_ptr<WebSession> ended;
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end())
    return nullptr;
  auto now = std::chrono::steady_clock::now();
  if (now - it->second->lastUse > idle_) {
    ended = std::move(it->second); // cleaned up when the last holder lets go
    sessions_.erase(it);
    return nullptr;
  }
  // A successful find restarts the idle time, so only a session left unused for longer than idle_
  // ends.
  it->second->lastUse = now;
  return it->second;
}

void SessionTable::remove(const std::string& id) {
  std::shared_ptr<WebSession> ended;
  {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(id);
    if (it == sessions_.end())
      return;
    ended = std::move(it->second);
    sessions_.erase(it);
  }
}

void SessionTable::expire() {
  // Ended sessions are gathered here and let go after the inner block, so their cleanup does not
  // hold up other users of the table. One still held by a caller lives on until that caller drops
  // it.
  std::vector<std::shared_ptr<WebSession>> ended;
  {
    std::lock_guard lock(mutex_);
    auto now = std::chrono::steady_clock::now();
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (now - it->second->lastUse > idle_) {
        ended.push_back(std::move(it->second));
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
  }
}

// Counts idle sessions too, until find or expire takes them out.
std::size_t SessionTable::size() {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

} // namespace webmail_host

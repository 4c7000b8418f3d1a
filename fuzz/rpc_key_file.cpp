// fuzz/rpc_key_file.cpp - the deployment key file (com/rpc.key)
//
// Each input is the text of a key file, read as a server and a client read it. A text
// that reads must give a key of 32 bytes and accounts of the forms a holder may claim
// ("user", "MACHINE\user": no blanks or control bytes, one backslash at most, none at
// an end); written again (the key in hex, one account a line) it must read back the
// same. Each account must then be claimable: "user" on any machine, "MACHINE\user" on
// its machine in any case; a user named by no account is never.
// Failures: a key or account outside those forms, a file that does not read back, or a
//   claim answered wrongly aborts.

#include "fuzz/fuzz_machine.h"

#include "platform/com/rpc_channel_impl.h"

#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using platform::com::detail::DeploymentKey;
using platform::com::detail::keyClaims;
using platform::com::detail::parseDeploymentKey;

void check(bool promise, const char *what, const std::string &detail = {}) {
  fuzzing::check(promise, "rpc_key_file", what, detail);
}

bool claimForm(std::string_view claim) {
  if (claim.empty() || claim.front() == '\\' || claim.back() == '\\' ||
      claim.find('\\') != claim.rfind('\\'))
    return false;
  for (unsigned char c : claim)
    if (c <= 0x20 || c == 0x7F)
      return false;
  return true;
}

std::string swappedCase(std::string_view text) {
  std::string out(text);
  for (char &c : out) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x80)
      c = static_cast<char>(std::isupper(u) ? std::tolower(u) : std::toupper(u));
  }
  return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, size_t size) {
  auto file = parseDeploymentKey(std::string_view(reinterpret_cast<const char *>(data), size));
  if (!file)
    return 0;
  check(file->key.size() == 32, "a key of", std::to_string(file->key.size()) + " bytes");
  static const char kHex[] = "0123456789abcdef";
  std::string written;
  for (std::uint8_t b : file->key) {
    written += kHex[b >> 4];
    written += kHex[b & 15];
  }
  written += "\n";
  for (const std::string &claim : file->claims) {
    check(claimForm(claim), "an account no one may claim:", claim);
    written += claim + "\n";
    size_t slash = claim.find('\\');
    const std::string principal = slash == std::string::npos
                                      ? "ANYHOST\\" + claim
                                      : swappedCase(claim.substr(0, slash)) + claim.substr(slash);
    check(keyClaims(file->claims, principal), "a named account cannot be claimed:", principal);
    check(!keyClaims(file->claims, claim.substr(slash + 1)), "a claim without a machine holds");
  }
  check(!keyClaims(file->claims, "ANYHOST\\\x01"), "a user no line names is claimed");
  auto back = parseDeploymentKey(written);
  check(back.ok() && back->key == file->key && back->claims == file->claims,
        "a key file does not read back");
  return 0;
}

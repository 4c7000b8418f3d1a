// gateway/sink/GatewayNodes.cpp - metabase paths of the gateway's nodes

#include "gateway/sink/GatewayNodes.h"

namespace {

// Builds metabase paths level by level, each path function extending the result of the one above
// it, and checks that an instance number is plain digits.
constexpr std::string_view kPathStart = "IIS:\\\\";
constexpr std::string_view kSmtpService = "\\SmtpSvc";
// The largest nine-digit number, 999999999, is below 2147483647, while ten digits can exceed it.
constexpr size_t kMaxInstanceDigits = 9;

} // namespace

std::string SmtpServicePath(std::string_view machine) {
  std::string path(kPathStart);
  path += machine;
  path += kSmtpService;
  return path;
}

std::string InstancePath(std::string_view machine, std::string_view instance) {
  std::string path = SmtpServicePath(machine);
  path += '\\';
  path += instance;
  return path;
}

std::string NodePath(std::string_view machine, std::string_view instance, std::string_view node) {
  std::string path = InstancePath(machine, instance);
  path += '\\';
  path += node;
  return path;
}

bool IsValidInstanceNumber(std::string_view instance) {
  if (instance.empty() || instance.size() > kMaxInstanceDigits)
    return false;
  // A sign or a blank fails; leading zeros pass.
  for (char c : instance)
    if (c < '0' || c > '9')
      return false;
  return true;
}

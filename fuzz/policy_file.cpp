// fuzz/policy_file.cpp - policy files as a server share holds them
//
// Each input is the text of one policy's file on the policy share of machine FUZZBOX,
// loaded as the store server loads its policies. A load that stops only for the
// missing checksum must, once the checksum it computes is written into the file, load
// whole; a loaded policy then gives all its texts. The same text is also imported as
// an export file and read as the share's list file. The files' text is held in memory
// (ProfileTextBinding): only a text whose last byte is a CR, which the loader looks for
// in the file itself, is written to the share.
// Failures: a policy that loads to its checksum yet not with it aborts.

#include "fuzz/fuzz_machine.h"

#include "policy/PolicyCriteria.h"
#include "policy/PolicyPropertyTable.h"

#include "platform/win/path.h"
#include "platform/win/profile.h"
#include "platform/win/profile_impl.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr const char *kServer = "FUZZBOX";
constexpr const char *kPolicyName = "Fuzz";

struct PolicyShare {
  std::string policyFile; // as the loader names them
  std::string listFile;
  std::string policyPath; // on disk
};

// The share folder of FUZZBOX, named by a network map in the run's machine root, with
// the policy's file (empty) in its folder.
PolicyShare makeShare() {
  fuzzing::ScratchMachine &machine = fuzzing::scratchMachine();
  const std::string share = machine.path("shares/Add-ins/PlimServer");
  std::filesystem::create_directories(share + "/" + kPolicyName);
  fuzzing::writeFile(machine.path("network.map"), std::string(kServer) + "=" + machine.root() + "\n");
  setenv("NETWORK_MAP", machine.path("network.map").c_str(), 1);
  platform::win::reloadNetworkMap();
  BuildPolicyPropertyTable();
  PolicyShare made{PolicySharePath(kServer) + kPolicyName + "\\" + kPolicyName +
                       kPolicyFileExtension,
                   PolicySharePath(kServer) + kPolicyListFile,
                   share + "/" + kPolicyName + "/" + kPolicyName + kPolicyFileExtension};
  fuzzing::writeFile(made.policyPath, "");
  return made;
}

const PolicyShare &policyShare() {
  static PolicyShare share = makeShare();
  return share;
}

void readTexts(const CPolicyCriteria &policy) {
  policy.GetCriteriaText();
  policy.GetWhereText();
  policy.GetActionText();
  policy.GetAttachmentRuleText();
  policy.GetDescription();
  policy.GetSchedule().GetDescription(TRUE);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  policyShare();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, size_t size) {
  const PolicyShare &share = policyShare();
  const std::string text(reinterpret_cast<const char *>(data), size);
  // The loader refuses a file cut inside its last line end by looking at the file.
  static bool onDisk = false;
  const bool endsInCr = !text.empty() && text.back() == '\r';
  if (endsInCr || onDisk) {
    fuzzing::writeFile(share.policyPath, endsInCr ? text : std::string());
    onDisk = endsInCr;
  }
  // The policy's file is asked for most: its binding is the innermost, found first.
  platform::win::ProfileTextBinding list(share.listFile, text);
  platform::win::ProfileTextBinding policy(share.policyFile, text);

  CPolicyCriteria first(kServer);
  const int loaded = first.LoadCriteria(kPolicyName, FALSE);
  if (loaded == kPolicyLoaded)
    readTexts(first);
  if (loaded == kPolicyNoChecksum) {
    const std::string sum = std::to_string(first.CalculateChecksum());
    fuzzing::check(WritePrivateProfileStringA("Policy", "Checksum", sum.c_str(),
                                              share.policyFile.c_str()),
                   "policy_file", "the checksum cannot be written");
    CPolicyCriteria second(kServer);
    fuzzing::check(second.LoadCriteria(kPolicyName, FALSE) == kPolicyLoaded, "policy_file",
                   "a policy that lacked only its checksum does not load with it");
    readTexts(second);
  }

  CPolicyCriteria imported(kServer);
  if (imported.ImportPolicy(share.policyFile, kPolicyName, 0) == 1)
    readTexts(imported);

  std::vector<std::string> tags;
  ReadPolicyActionTags(kServer, tags);
  CPolicyCriteria listed(kServer);
  listed.LoadCriteriaByIndex(0, FALSE);
  return 0;
}

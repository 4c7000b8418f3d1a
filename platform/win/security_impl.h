// platform/win/security_impl.h - what the account, ACL, share and mapping calls share
//
// The SIDs of a machine's accounts and the POSIX account each SID stands for, and the
// opening of a key in a given machine's registry. Included only from platform/win.
#pragma once

#include "platform/win/account.h"
#include "platform/win/registry.h"

#include "platform/base/result.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::win {

using SidBytes = std::vector<BYTE>;

enum class PrincipalKind { User, Group, Everyone };

struct Principal {
  PrincipalKind kind = PrincipalKind::Everyone;
  unsigned id = 0; // uid or gid
};

// One machine as far as accounts go: its root, its name and its domain SID's numbers.
struct MachineAccounts {
  std::string root;
  std::string name; // the computer name, upper case
  DWORD domain[3] = {0, 0, 0};
};

// The machine a system name names ("" or null: the current one). Reads its registry.
Result<MachineAccounts> machineAccounts(std::string_view systemName);
// The machine whose root is `root` (the current one when `root` is empty).
MachineAccounts machineAccountsOfRoot(const std::string& root);

SidBytes userSid(const MachineAccounts& machine, unsigned uid);
SidBytes groupSid(const MachineAccounts& machine, unsigned gid);
SidBytes wellKnownSid(std::initializer_list<DWORD> subs, BYTE authority);
inline SidBytes everyoneSid() { return wellKnownSid({SECURITY_WORLD_RID}, 1); }

// True when `sid` is a well-formed SID lying within `length` bytes.
bool isSidWithin(const void* sid, std::size_t length);

// The account a SID stands for on `machine` (the current machine's domain SID is also
// accepted); nothing when no account has it.
std::optional<Principal> principalOfSid(const MachineAccounts& machine, const void* sid);

// The gid of the configured Administrators (or Users) group of `machine`; nothing when
// that group does not exist.
std::optional<unsigned> administratorsGid(const MachineAccounts& machine);
std::optional<unsigned> usersGid(const MachineAccounts& machine);

// Opens (or, with `create`, creates) HKLM\<path> of the machine whose root is `root`.
LONG openMachineKey(const std::string& root, const char* path, REGSAM desired, bool create,
                    HKEY* key);

} // namespace platform::win

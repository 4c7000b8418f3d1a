// platform/win/tests/scratch_accounts.h - real users and groups for a test, removed after it
//
// On top of ScratchMachines: two groups (an administrators' and a users' group) and two
// users, "member" (in the users' group) and "outsider" (in neither), each with a group
// of its own, made with groupadd/useradd under names unique to the run, and the
// machine ALPHA configured to take the two groups as BUILTIN\Administrators and Users.
// Needs root; skipped otherwise. asUser runs a check in a child process that has
// dropped to one of the users (its groups only), so that refusals are real.
#pragma once

#include "platform/win/account.h"
#include "platform/win/registry.h"
#include "platform/win/tests/scratch_machines.h"

#include "platform/base/win_error.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

namespace platform::win::test {

class ScratchAccounts : public ScratchMachines {
protected:
  void SetUp() override {
    ScratchMachines::SetUp();
    if (::geteuid() != 0)
      GTEST_SKIP() << "making users and groups needs root";
    // The dropped children read the machine's registry too.
    std::filesystem::permissions(top_, std::filesystem::perms::owner_all |
                                           std::filesystem::perms::group_exec |
                                           std::filesystem::perms::others_exec |
                                           std::filesystem::perms::group_read |
                                           std::filesystem::perms::others_read);
    const std::string tag = std::to_string(::getpid() % 100000) + std::to_string(counter()++);
    adminGroup_ = "svsa" + tag;
    usersGroup_ = "svsu" + tag;
    member_ = "svsm" + tag;
    outsider_ = "svso" + tag;
    ASSERT_EQ(run({"groupadd", adminGroup_}), 0);
    made_.push_back({"groupdel", adminGroup_});
    ASSERT_EQ(run({"groupadd", usersGroup_}), 0);
    made_.push_back({"groupdel", usersGroup_});
    ASSERT_EQ(run({"useradd", "-M", "-U", "-s", "/usr/sbin/nologin", "-G", usersGroup_, member_}),
              0);
    made_.insert(made_.begin(), {"userdel", member_});
    ASSERT_EQ(run({"useradd", "-M", "-U", "-s", "/usr/sbin/nologin", outsider_}), 0);
    made_.insert(made_.begin(), {"userdel", outsider_});
    setLsa(kAdministratorsGroupValue, adminGroup_);
    setLsa(kUsersGroupValue, usersGroup_);
  }

  void TearDown() override {
    for (const auto& argv : made_)
      run(argv);
    made_.clear();
    ScratchMachines::TearDown();
  }

  // Runs a program with its arguments (no shell), quietly; its exit status.
  static int run(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv)
      args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
      std::freopen("/dev/null", "w", stdout);
      std::freopen("/dev/null", "w", stderr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid)
      return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  static uid_t uidOf(const std::string& user) {
    passwd* entry = ::getpwnam(user.c_str());
    return entry ? entry->pw_uid : static_cast<uid_t>(-1);
  }
  static gid_t gidOf(const std::string& group) {
    struct group* entry = ::getgrnam(group.c_str());
    return entry ? entry->gr_gid : static_cast<gid_t>(-1);
  }

  // Runs `check` in a child that is `user` with that user's groups only; the check's
  // result is the child's exit code (126: the drop failed).
  static int asUser(const std::string& user, const std::function<int()>& check) {
    passwd* entry = ::getpwnam(user.c_str());
    if (!entry)
      return 125;
    const uid_t uid = entry->pw_uid;
    const gid_t gid = entry->pw_gid;
    std::vector<gid_t> groups(64);
    int count = static_cast<int>(groups.size());
    ::getgrouplist(user.c_str(), gid, groups.data(), &count);
    groups.resize(static_cast<std::size_t>(count > 0 ? count : 0));
    pid_t pid = ::fork();
    if (pid == 0) {
      if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 ||
          ::setuid(uid) != 0)
        ::_exit(126);
      ::_exit(check());
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid)
      return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Writes a REG_SZ value of the current machine's Lsa key.
  static void setLsa(const char* value, const std::string& text) {
    UniqueKey key;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kLsaKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              key.put(), nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(key.get(), value, 0, REG_SZ,
                             reinterpret_cast<const BYTE*>(text.c_str()),
                             static_cast<DWORD>(text.size() + 1)),
              ERROR_SUCCESS);
  }

  std::string adminGroup_, usersGroup_, member_, outsider_;

private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::vector<std::vector<std::string>> made_;
};

} // namespace platform::win::test

// platform/directory/tests/net_api_slapd_test.cpp - NetApi32's groups and users on a real slapd
//
// The organisation's users group is a directory group with users, a nested list and a
// contact among its members; the calls are reached as the console reaches them, through
// LoadLibraryA and GetProcAddress. Changes are made as the caller's directory identity:
// this process over ldapi may write, while an unprivileged account (a child dropped to
// nobody, bound as the directory's read-only reader) may read the group but not change it.

#include "platform/directory/net_api.h"

#include "platform/base/codepage.h"
#include "platform/directory/testing/directory_organisation.h"
#include "platform/directory/testing/slapd_server.h"
#include "platform/directory/tests/test_machine.h"
#include "platform/win/machine_root.h"
#include "platform/win/string_resource.h"
#include "platform/win/system_info.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

namespace platform::directory {
namespace {

using testing::DirectoryOrganisation;
using testing::DirectorySettingsLayout;
using testing::DirectoryShape;
using testing::SlapdOptions;
using testing::SlapdServer;

// Starts a slapd filled from generated LDIF, points the machine's directory settings at it, and
// checks the status codes and names that the group and user calls return. The fixture's SetUp does
// this before every test, so a test that changes membership leaves nothing behind for the next.
// NetApi turns the raw buffer calls into plain strings and frees their blocks. Rights are tested
// by repeating a call in a forked child with other credentials, whose status comes back through a
// pipe. The last fixture sets up no directory and expects the calls to report that.
constexpr char kGroup[] = "Plim Users";

std::u16string wide(const std::string &text) { return utf8ToUtf16(text); }
// Borrows the string's own buffer, so the string must outlive the call that takes the pointer.
// That is why callers hold the result of wide() in a named local.
LPCWSTR w(const std::u16string &text) { return reinterpret_cast<LPCWSTR>(text.c_str()); }
std::string narrow(LMSTR text) { return utf16ToUtf8(reinterpret_cast<const char16_t *>(text)); }

// The calls as the console gets them: from the library loaded at run time.
struct NetApi {
  using GroupGetUsers = NET_API_STATUS (*)(LPCWSTR, LPCWSTR, DWORD, LPBYTE *, DWORD, LPDWORD,
                                           LPDWORD, PDWORD_PTR);
  using GroupChange = NET_API_STATUS (*)(LPCWSTR, LPCWSTR, LPCWSTR);
  using UserEnum = NET_API_STATUS (*)(LPCWSTR, DWORD, DWORD, LPBYTE *, DWORD, LPDWORD, LPDWORD,
                                      LPDWORD);
  using BufferFree = NET_API_STATUS (*)(LPVOID);

  // Must stay declared ahead of the function pointers: members are initialised in declaration
  // order, and proc() reads module to resolve each of them.
  HMODULE module = LoadLibraryA("NetApi32.Dll");
  GroupGetUsers groupGetUsers = reinterpret_cast<GroupGetUsers>(proc("NetGroupGetUsers"));
  GroupChange groupAddUser = reinterpret_cast<GroupChange>(proc("NetGroupAddUser"));
  GroupChange groupDelUser = reinterpret_cast<GroupChange>(proc("NetGroupDelUser"));
  UserEnum userEnum = reinterpret_cast<UserEnum>(proc("NetUserEnum"));
  BufferFree bufferFree = reinterpret_cast<BufferFree>(proc("NetApiBufferFree"));

  FARPROC proc(const char *name) const { return GetProcAddress(module, name); }

  struct Page {
    NET_API_STATUS status = 0;
    std::vector<std::string> names;
    DWORD total = 0;
  };
  // Copies the names out and frees the block, so the Page owns all it holds. With resume left null
  // the call gets no place to continue from; a caller who wants pages passes the same variable
  // each time, starting at zero.
  Page members(const std::string &group, DWORD size = MAX_PREFERRED_LENGTH,
               DWORD_PTR *resume = nullptr, const char *server = nullptr) const {
    Page page;
    LPBYTE block = nullptr;
    DWORD read = 0;
    std::u16string g = wide(group), s = wide(server ? server : "");
    // A missing server goes in as a null pointer, not as the empty string that s then holds.
    page.status = groupGetUsers(server ? w(s) : nullptr, w(g), 0, &block, size, &read,
                                &page.total, resume);
    auto *entries = reinterpret_cast<GROUP_USERS_INFO_0 *>(block);
    // The null check covers a call that failed and left block untouched, giving a Page with a
    // status and no names.
    for (DWORD i = 0; entries && i < read; ++i)
      page.names.push_back(narrow(entries[i].grui0_name));
    if (block)
      bufferFree(block);
    return page;
  }
  NET_API_STATUS add(const std::string &group, const std::string &user) const {
    std::u16string g = wide(group), u = wide(user);
    return groupAddUser(nullptr, w(g), w(u));
  }
  NET_API_STATUS remove(const std::string &group, const std::string &user) const {
    std::u16string g = wide(group), u = wide(user);
    return groupDelUser(nullptr, w(g), w(u));
  }
};

class NetApiTest : public test::ScratchMachine {
protected:
  void SetUp() override {
    test::ScratchMachine::SetUp();
    // The directory must be fully described before org.ldif() is taken below, since slapd is
    // loaded from that text at its start.
    DirectoryOrganisation org(DirectoryShape::NewerTree);
    org.addSite("First Site");
    org.addServer("First Site", "EXCH1");
    org.addMailbox("EXCH1", {"alice", "Alice Archer", "", ""});
    org.addMailbox("EXCH1", {"bob", "Bob Baker", "", ""});
    org.addMailbox("EXCH1", {"carol", "Carol Cooper", "", ""});
    org.addCustomRecipient("partner", "SMTP:partner@example.net");
    // Holds carol so that she is reachable from the main group only through this nested list. If
    // nesting were expanded, her name would show up in the listings.
    org.addDistributionList("Others", {"carol"});
    // bob is given before alice, so the order alice, bob that the tests expect does not simply
    // echo this list.
    org.addDistributionList(kGroup, {"bob", "alice", "Others", "partner"});
    // The asterisk is part of the name. Read as a wildcard it would also match "Plim Users", and
    // the differing member shows which group was found.
    org.addDistributionList("Plim*", {"carol"});
    SlapdOptions options;
    options.suffixes = {org.suffix()};
    options.initialLdif = org.ldif();
    auto server = SlapdServer::start(options);
    ASSERT_TRUE(server) << server.detail();
    // The fixture takes ownership so that slapd runs on after SetUp returns, for as long as the
    // test does.
    server_ = std::move(server.value());
    DirectorySettingsLayout settings;
    settings.servers = {{"DC1", server_->ldapiUri()}};
    settings.defaultServer = "DC1";
    ASSERT_TRUE(testing::writeDirectorySettings(settings));
  }

  // Runs `check` in a child dropped to nobody whose directory identity is the read-only
  // reader (its own machine root and 0600 settings file); the child's answer.
  NET_API_STATUS asReaderAccount(const std::function<NET_API_STATUS()> &check) {
    std::string root = root_ + "/nobody";
    // An existing directory is no error here, which lets one test call this helper several times.
    std::filesystem::create_directory(root);
    EXPECT_EQ(::chown(root.c_str(), 65534, 65534), 0);
    // Search permission for others lets the child pass through root_ to its own directory beneath,
    // without being able to list root_.
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all |
                                            std::filesystem::perms::others_exec);
    int answer[2];
    EXPECT_EQ(::pipe(answer), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(answer[0]);
      // Stays in place when dropping the identity or writing the settings fails, so the parent
      // sees a value no test expects instead of a result of check.
      NET_API_STATUS status = 0xFFFFFFFF;
      // The order matters: supplementary groups go first, then the group ids, and the user ids
      // last, because a process that has given up root may no longer change its groups.
      if (::setgroups(0, nullptr) == 0 && ::setresgid(65534, 65534, 65534) == 0 &&
          ::setresuid(65534, 65534, 65534) == 0) {
        // Set after the drop, so the settings file is created by nobody and can be read back under
        // that account.
        platform::win::setMachineRoot(root);
        DirectorySettingsLayout settings;
        settings.servers = {{"DC1", server_->ldapUri()}};
        settings.defaultServer = "DC1";
        settings.bindDn = server_->readerDn();
        settings.password = server_->readerPassword();
        if (testing::writeDirectorySettings(settings))
          status = check();
      }
      // The child ends in _exit, which neither returns into gtest nor runs exit handlers inherited
      // from the parent. Otherwise a second process would carry on with the test.
      ssize_t wrote = ::write(answer[1], &status, sizeof status);
      ::_exit(wrote == sizeof status ? 0 : 1);
    }
    ::close(answer[1]);
    // Differs from the child's own failure value, so a child that died without answering can be
    // told from one that could not set itself up.
    NET_API_STATUS status = 0xFFFFFFFE;
    // Blocks until the child answers. The parent has closed its write end first, so a child that
    // dies early gives end of file here and not an endless wait.
    EXPECT_EQ(::read(answer[0], &status, sizeof status), static_cast<ssize_t>(sizeof status));
    ::close(answer[0]);
    int exit = 0;
    ::waitpid(pid, &exit, 0);
    return status;
  }

  std::unique_ptr<SlapdServer> server_;
  // Resolved when the fixture is constructed, before SetUp has written any settings, so loading
  // the library cannot depend on a directory.
  NetApi api_;
};

TEST_F(NetApiTest, TheLibraryIsLoadedAtRunTimeWithItsCalls) {
  ASSERT_NE(api_.module, nullptr);
  // A full path, upper case and a missing extension still lead to the handle that "NetApi32.Dll"
  // gave.
  EXPECT_EQ(LoadLibraryA("C:\\WINNT\\system32\\NETAPI32"), api_.module);
  for (auto *call : {reinterpret_cast<FARPROC>(api_.groupGetUsers),
                     reinterpret_cast<FARPROC>(api_.groupAddUser),
                     reinterpret_cast<FARPROC>(api_.groupDelUser),
                     reinterpret_cast<FARPROC>(api_.userEnum),
                     reinterpret_cast<FARPROC>(api_.bufferFree), api_.proc("NetGetDCName"),
                     api_.proc("NetGetAnyDCName"), api_.proc("NetWkstaUserGetInfo"),
                     api_.proc("NetWkstaGetInfo")})
    EXPECT_NE(call, nullptr);
  EXPECT_EQ(api_.proc("netgroupgetusers"), nullptr); // export names keep their case
  EXPECT_EQ(LoadLibraryA("Mpr.dll"), nullptr);
  EXPECT_TRUE(FreeLibrary(api_.module));
  EXPECT_NE(api_.proc("NetGroupGetUsers"), nullptr); // a system library stays loaded
}

TEST_F(NetApiTest, AGroupListsItsUsersOnlySortedAndInPages) {
  NetApi::Page all = api_.members("plim users"); // names without regard to case
  EXPECT_EQ(all.status, static_cast<NET_API_STATUS>(NERR_Success));
  // The group has four members, but the nested list and the contact are left out of the names and
  // of the total alike.
  EXPECT_EQ(all.names, (std::vector<std::string>{"alice", "bob"}));
  EXPECT_EQ(all.total, 2u);

  DWORD_PTR resume = 0;
  // One byte is too small for any entry, yet the page carries one name, so a caller with a tiny
  // buffer still moves forward. The non-zero resume then leads the second call to bob, and success
  // marks the end.
  NetApi::Page first = api_.members(kGroup, 1, &resume);
  EXPECT_EQ(first.status, static_cast<NET_API_STATUS>(ERROR_MORE_DATA));
  EXPECT_EQ(first.names, std::vector<std::string>{"alice"});
  EXPECT_NE(resume, 0u);
  NetApi::Page second = api_.members(kGroup, 1, &resume);
  EXPECT_EQ(second.status, static_cast<NET_API_STATUS>(NERR_Success));
  EXPECT_EQ(second.names, std::vector<std::string>{"bob"});

  // A filter's special characters are the name's own.
  EXPECT_EQ(api_.members("Plim*").names, std::vector<std::string>{"carol"});
  // Unescaped, this would match every group; taken literally, it names none.
  EXPECT_EQ(api_.members("*").status, static_cast<NET_API_STATUS>(NERR_GroupNotFound));
  EXPECT_EQ(api_.members("Nobody's Group").status,
            static_cast<NET_API_STATUS>(NERR_GroupNotFound));
  // The settings know only DC1, so another server name is refused even though the group exists.
  EXPECT_EQ(api_.members(kGroup, MAX_PREFERRED_LENGTH, nullptr, "\\\\ELSEWHERE").status,
            static_cast<NET_API_STATUS>(ERROR_BAD_NETPATH));
}

TEST_F(NetApiTest, MembersAreAddedAndRemovedOnceEach) {
  // The rows run in order against one group and build on each other: carol must be in before
  // "CAROL" counts as a duplicate, and out again before the second removal. Together they leave
  // the membership as it began.
  struct Case {
    const char *what;
    bool add;
    const char *user;
    NET_API_STATUS want;
  } cases[] = {
      {"add a user", true, "carol", NERR_Success},
      {"add again", true, "CAROL", NERR_UserInGroup},
      {"remove", false, "carol", NERR_Success},
      {"remove again", false, "carol", NERR_UserNotInGroup},
      {"add no such user", true, "mallory", NERR_UserNotFound},
      {"a contact is no user", true, "partner", NERR_UserNotFound},
  };
  for (const Case &c : cases) {
    NET_API_STATUS got = c.add ? api_.add(kGroup, c.user) : api_.remove(kGroup, c.user);
    EXPECT_EQ(got, c.want) << c.what;
  }
  EXPECT_EQ(api_.members(kGroup).names, (std::vector<std::string>{"alice", "bob"}));
  // carol exists, so the status can only be about the group.
  EXPECT_EQ(api_.add("No Such Group", "carol"), static_cast<NET_API_STATUS>(NERR_GroupNotFound));
  ASSERT_EQ(api_.remove(kGroup, "alice"), static_cast<NET_API_STATUS>(NERR_Success));
  EXPECT_EQ(api_.members(kGroup).names, std::vector<std::string>{"bob"});
}

TEST_F(NetApiTest, AnAccountTheDirectoryLetsReadOnlyCannotChangeTheGroup) {
  // Changing the owner of a directory and switching to another user id both need root.
  if (::geteuid() != 0)
    GTEST_SKIP() << "dropping to nobody needs root";
  EXPECT_EQ(asReaderAccount([this] {
              NetApi::Page page = api_.members(kGroup);
              // Only a status crosses the pipe, so the names are compared inside the child and a
              // wrong list is turned into a value that is not success.
              return page.names == std::vector<std::string>{"alice", "bob"}
                         ? page.status
                         : static_cast<NET_API_STATUS>(0xBAD);
            }),
            static_cast<NET_API_STATUS>(NERR_Success));
  // carol is outside the group and bob, below, is inside it, so both changes would succeed with
  // write access. The refusal therefore comes from the rights, not from the membership.
  EXPECT_EQ(asReaderAccount([this] { return api_.add(kGroup, "carol"); }),
            static_cast<NET_API_STATUS>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(asReaderAccount([this] { return api_.remove(kGroup, "bob"); }),
            static_cast<NET_API_STATUS>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(api_.members(kGroup).names, (std::vector<std::string>{"alice", "bob"}));
}

TEST_F(NetApiTest, UsersAreListedWithTheirFullNames) {
  LPBYTE block = nullptr;
  DWORD read = 0, total = 0, resume = 0;
  // Level 10 selects the USER_INFO_10 layout that the cast below relies on. The assertion ends the
  // test on failure, before block is read.
  ASSERT_EQ(api_.userEnum(nullptr, 10, FILTER_NORMAL_ACCOUNT, &block, MAX_PREFERRED_LENGTH, &read,
                          &total, &resume),
            static_cast<NET_API_STATUS>(NERR_Success));
  auto *users = reinterpret_cast<USER_INFO_10 *>(block);
  std::vector<std::string> seen;
  for (DWORD i = 0; i < read; ++i)
    seen.push_back(narrow(users[i].usri10_name) + "=" + narrow(users[i].usri10_full_name));
  api_.bufferFree(block);
  EXPECT_EQ(seen, (std::vector<std::string>{"alice=Alice Archer", "bob=Bob Baker",
                                            "carol=Carol Cooper"}));
  // The same directory has just answered, so the level alone causes this refusal.
  EXPECT_EQ(api_.userEnum(nullptr, 3, FILTER_NORMAL_ACCOUNT, &block, MAX_PREFERRED_LENGTH, &read,
                          &total, &resume),
            static_cast<NET_API_STATUS>(ERROR_INVALID_LEVEL));
}

TEST_F(NetApiTest, TheWorkstationIsItsOwnLogonServer) {
  LPBYTE block = nullptr;
  ASSERT_EQ(NetWkstaUserGetInfo(nullptr, 1, &block), static_cast<NET_API_STATUS>(NERR_Success));
  auto *info = reinterpret_cast<WKSTA_USER_INFO_1 *>(block);
  char account[256] = {};
  // Passes the buffer's capacity in; the call needs it to know how much it may write.
  DWORD size = sizeof account;
  ASSERT_TRUE(GetUserNameA(account, &size));
  EXPECT_EQ(narrow(info->wkui1_username), account);
  // narrow() makes a copy, so the name survives the free that follows and block can be reused for
  // the next call.
  std::string server = narrow(info->wkui1_logon_server);
  NetApiBufferFree(block);
  // The console's road to the group: "\\" + logon server, its controller, the members.
  std::u16string logon = wide("\\\\" + server);
  ASSERT_EQ(NetGetDCName(w(logon), nullptr, &block), static_cast<NET_API_STATUS>(NERR_Success));
  std::string controller = narrow(reinterpret_cast<LMSTR>(block));
  NetApiBufferFree(block);
  // The controller's name is handed on exactly as it was returned, which shows that the group call
  // accepts that form.
  EXPECT_EQ(api_.members(kGroup, MAX_PREFERRED_LENGTH, nullptr, controller.c_str()).names,
            (std::vector<std::string>{"alice", "bob"}));
  ASSERT_EQ(NetWkstaGetInfo(nullptr, 100, &block), static_cast<NET_API_STATUS>(NERR_Success));
  auto *station = reinterpret_cast<WKSTA_INFO_100 *>(block);
  EXPECT_EQ(narrow(station->wki100_langroup), server);
  EXPECT_EQ(station->wki100_platform_id, PLATFORM_ID_NT);
  NetApiBufferFree(block);
}

class NetApiNoDirectory : public test::ScratchMachine {};

TEST_F(NetApiNoDirectory, WithoutADirectoryTheServerIsUnavailable) {
  NetApi api;
  // Reading and changing report the same status, distinct from NERR_GroupNotFound, so an
  // unreachable directory is not mistaken for a missing group.
  EXPECT_EQ(api.members(kGroup).status, static_cast<NET_API_STATUS>(RPC_S_SERVER_UNAVAILABLE));
  EXPECT_EQ(api.add(kGroup, "carol"), static_cast<NET_API_STATUS>(RPC_S_SERVER_UNAVAILABLE));
}

} // namespace
} // namespace platform::directory

// platform/directory/tests/net_server_enum_slapd_test.cpp - the server list from a real slapd
//
// Both directory shapes name their servers in other entries (an Exchange server entry in
// the newer tree, a computer entry in the older form); the list holds each once, sorted,
// as many as the caller's size allows, and nothing when the directory cannot be reached.

#include "platform/directory/net_server_enum.h"

#include "platform/base/codepage.h"
#include "platform/directory/testing/directory_organisation.h"
#include "platform/directory/testing/slapd_server.h"
#include "platform/directory/tests/test_machine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::directory {
namespace {

using testing::DirectoryOrganisation;
using testing::DirectorySettingsLayout;
using testing::DirectoryShape;
using testing::SlapdOptions;
using testing::SlapdServer;

// Runs NetServerEnum against a slapd built in each of two directory shapes and expects the same
// answer from both. The parameterised test creates the organisation, starts the server, writes the
// settings and only then calls list(), which copies the returned block into a Listing and frees
// it. A last test makes the same call with no directory set up.
struct Listing {
  NET_API_STATUS status = 0;
  std::vector<std::string> names;
  DWORD total = 0;
};

// The defaults are the one combination the tests expect to list servers; each refusal test changes
// a single argument. A null block gives an empty list, so failed calls need no special handling.
Listing list(DWORD size = MAX_PREFERRED_LENGTH, DWORD level = 100, DWORD type = SV_TYPE_NT) {
  Listing listing;
  LPBYTE block = nullptr;
  DWORD read = 0;
  listing.status =
      NetServerEnum(nullptr, level, &block, size, &read, &listing.total, type, nullptr, nullptr);
  auto *entries = reinterpret_cast<SERVER_INFO_100 *>(block);
  for (DWORD i = 0; entries && i < read; ++i) {
    EXPECT_EQ(entries[i].sv100_platform_id, PLATFORM_ID_NT);
    listing.names.push_back(utf16ToUtf8(reinterpret_cast<const char16_t *>(entries[i].sv100_name)));
  }
  if (block)
    NetApiBufferFree(block);
  return listing;
}

class NetServerEnumTest : public test::ScratchMachine,
                          public ::testing::WithParamInterface<DirectoryShape> {};

TEST_P(NetServerEnumTest, TheDirectorysServersEachOnceSorted) {
  DirectoryOrganisation org(GetParam());
  org.addSite("First Site");
  org.addServer("First Site", "EXCH2");
  // Lower case on purpose: a plain byte comparison would put "exch1" after "EXCH2", while the
  // expected order ignores case.
  org.addServer("First Site", "exch1");
  org.addSite("Second Site");
  // Sits in another site, yet comes first in the result, so the list is sorted across sites and
  // not site by site.
  org.addServer("Second Site", "BETA");
  SlapdOptions options;
  options.suffixes = {org.suffix()};
  options.namingContexts = GetParam() == DirectoryShape::NewerTree;
  options.initialLdif = org.ldif();
  auto server = SlapdServer::start(options);
  ASSERT_TRUE(server) << server.detail();
  DirectorySettingsLayout settings;
  settings.servers = {{"DC1", server.value()->ldapiUri()}};
  settings.defaultServer = "DC1";
  ASSERT_TRUE(testing::writeDirectorySettings(settings));

  Listing all = list();
  EXPECT_EQ(all.status, static_cast<NET_API_STATUS>(NERR_Success));
  EXPECT_EQ(all.names, (std::vector<std::string>{"BETA", "exch1", "EXCH2"}));
  EXPECT_EQ(all.total, 3u);

  // Room for exactly one entry: the structure plus "BETA" and its terminator, 4 + 1 characters of
  // two bytes, or 10 bytes. The size thus covers the strings as well as the structures, and the
  // total still reports all three servers.
  const DWORD oneEntry = sizeof(SERVER_INFO_100) + 2 * (4 + 1);
  Listing part = list(oneEntry);
  EXPECT_EQ(part.status, static_cast<NET_API_STATUS>(ERROR_MORE_DATA));
  EXPECT_EQ(part.names, (std::vector<std::string>{"BETA"}));
  EXPECT_EQ(part.total, 3u);

  // The entries are listed for the NT type; asking for this other type alone matches none of them.
  EXPECT_TRUE(list(MAX_PREFERRED_LENGTH, 100, SV_TYPE_SERVER).names.empty());
  EXPECT_EQ(list(MAX_PREFERRED_LENGTH, 101).status,
            static_cast<NET_API_STATUS>(ERROR_INVALID_LEVEL));
}

INSTANTIATE_TEST_SUITE_P(BothShapes, NetServerEnumTest,
                         ::testing::Values(DirectoryShape::NewerTree, DirectoryShape::OlderSite),
                         [](const auto &info) {
                           // These become part of the test names, so they must be unique and hold
                           // no spaces or punctuation.
                           return info.param == DirectoryShape::NewerTree ? "NewerTree"
                                                                          : "OlderSite";
                         });

class NetServerEnumNoDirectory : public test::ScratchMachine {};

TEST_F(NetServerEnumNoDirectory, WithoutADirectoryServerNothingIsListed) {
  Listing none = list();
  // An unreachable directory is reported as no servers found, not as a connection error.
  EXPECT_EQ(none.status, static_cast<NET_API_STATUS>(ERROR_NO_BROWSER_SERVERS_FOUND));
  EXPECT_TRUE(none.names.empty());
}

} // namespace
} // namespace platform::directory

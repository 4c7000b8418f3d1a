// webmail/service/tests/UrlAlias_test.cpp - the alias of a web-mail URL by the prefix table

#include "webmail/service/UrlAlias.h"

#include <gtest/gtest.h>

namespace {

// Each row pins one rule. Text without a slash comes back unchanged, a name under a mailbox prefix
// counts only when a slash closes it ("/exchange/alice" gives ""), and a URL under no mailbox
// prefix gives "*".
TEST(GetAliasFromURL, FollowsThePrefixTable) {
  struct Case {
    const char* url;
    // A comma-separated list, matched without regard to case; "/mail" works without its closing
    // slash, and an empty list still matches "/EXCHANGE/alice/".
    const char* mailboxes;
    const char* publicFolders;
    const char* alias;
  } cases[] = {
      {"alice", "/exchange/", "", "alice"},
      {"*", "/exchange/", "", "*"},
      {"/exchange/alice/Inbox/x.EML", "/exchange/", "", "alice"},
      {"/EXCHANGE/alice/", "", "", "alice"},
      {"/exchange/alice", "/exchange/", "", ""},
      {"/public/Sales", "/exchange/", "", "*"},
      {"/Public/Sales", "", "", "*"},
      {"/MAIL/bob/Inbox", "/mail", "", "bob"},
      {"/other/bob", "/mail", "", "*"},
      {"/mail/bob/x", "", "", "*"},
      {"/pf/Sales/x", "mail/", "pf", "*"},
      {"/pf/Sales/x", "/pf/", "/", "Sales"},
      {"/b/carol/x", "a,/b/", "", "carol"},
      {"/a/dave/x", "a,/b/", "", "dave"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(GetAliasFromURL(c.url, {c.mailboxes, c.publicFolders}), c.alias)
        << c.url << " with mailboxes '" << c.mailboxes << "' public '" << c.publicFolders << "'";
}

} // namespace

// platform/hosts/browser_host/tests/browser_host_page_test.cpp - what the host reads of a page

#include "platform/hosts/browser_host/browser_host.h"
#include "platform/hosts/browser_host/browser_host_page.h"

#include <gtest/gtest.h>

namespace {

using namespace platform::hosts::browser;

// Feeds literal page text and addresses to readPage and isWebmailHostPage and compares the
// answers, so no window, server or network is needed. The first test checks that the reader
// collects the texts, the list items and the controls with their handlers from one page that ends
// in an unclosed paragraph. The second checks which addresses count as pages of the given hosts.
TEST(BrowserHostPage, ObjectsWithClassIdsTheirParamsAndHandlers) {
  const Page page = readPage(
      "https://127.0.0.1:8443/compose?draft=1",
      "<html><head><title>New message</title></head><body><h1>New\n  message</h1>"
      "<p class=\"message\">Not sent</p><ul><li>notes.txt <span>3 KB</span></li></ul>"
      "<object id=\"PnWCUpload\" classid=\"clsid:4e3a8b9e-e4ef-4d61-a187-69718e7f5a83\" "
      "width=\"0\" data-success=\"reload\" data-fail=\"/compose?draft=1\">"
      "<param name=\"Config\" value=\"001090000000&amp;1\"><param name=\"SSL\" value=\"on\">"
      "</object><object id=\"flash\" data=\"x.swf\"></object><p>unclosed");
  EXPECT_EQ(page.title, "New message");
  EXPECT_EQ(page.heading, "New message");
  EXPECT_EQ(page.message, "Not sent");
  EXPECT_EQ(page.items, std::vector<std::string>{"notes.txt 3 KB"});
  ASSERT_EQ(page.objects.size(), 1u) << "an object without a class id is no control";
  const PageObject &object = page.objects[0];
  EXPECT_EQ(object.id, "PnWCUpload");
  // The "clsid:" prefix is gone and the lower-case digits come back in upper case between braces.
  EXPECT_EQ(object.classId, "{4E3A8B9E-E4EF-4D61-A187-69718E7F5A83}");
  EXPECT_EQ(object.onSuccess, "reload");
  EXPECT_EQ(object.onFail, "/compose?draft=1");
  using Param = std::pair<std::string, std::string>;
  // The entity in the first value is decoded, so "&amp;1" in the page is "&1" here. Comparing
  // vectors also fixes the order of the parameters as that of the page.
  EXPECT_EQ(object.params,
            (std::vector<Param>{{"Config", "001090000000&1"}, {"SSL", "on"}}));
}

// An https address without a port matches the entry with port 443, and the case of the host name
// does not count. The same name under http, another port (8444 against 8443) or a user name before
// the host is refused.
TEST(BrowserHostPage, ControlsOnlyForPagesOfTheGivenWebmailHosts) {
  const std::vector<std::string> hosts = {"mail.example:443", "127.0.0.1:8443"};
  struct Case {
    std::string url;
    bool webmail;
  } cases[] = {
      {"https://mail.example/compose", true},     {"https://MAIL.example:443/x", true},
      {"http://mail.example/compose", false},     {"https://127.0.0.1:8443/", true},
      {"https://127.0.0.1:8444/", false},         {"https://evil.example/", false},
      {"file:///home/alice/compose.html", false}, {"https://me@mail.example/", false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(isWebmailHostPage(hosts, c.url), c.webmail) << c.url;
}

} // namespace

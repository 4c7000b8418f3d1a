// platform/hosts/browser_host/browser_host_page.cpp - fetching and reading a page

#include "platform/hosts/browser_host/browser_host_page.h"

#include "platform/base/hresult.h"
#include "platform/base/last_error.h"
#include "platform/base/string_util.h"
#include "platform/inet/wininet.h"

#include <libxml/HTMLparser.h>
#include <libxml/tree.h>

#include <cstdlib>
#include <memory>

namespace platform::hosts::browser {

namespace {

// Turns an address into a Page: fetchPage downloads the bytes over WinINet and hands them to
// readPage, which parses them with libxml2 and lets walk fill the Page from the tree. walk goes
// through the elements in document order, recursing into children, and passes object elements to
// readObject. Strings that libxml2 allocates are copied and freed at once in attributeOf and
// textOf, so only the document itself needs an owner.
constexpr char kAgent[] = "Plim browser host";
constexpr size_t kLargestPage = 8u << 20;

std::string attributeOf(xmlNode *node, const char *name) {
  xmlChar *value = xmlGetProp(node, reinterpret_cast<const xmlChar *>(name));
  if (!value)
    return {};
  std::string text(reinterpret_cast<char *>(value));
  xmlFree(value);
  return text;
}

std::string textOf(xmlNode *node) {
  xmlChar *value = xmlNodeGetContent(node);
  if (!value)
    return {};
  std::string text(reinterpret_cast<char *>(value));
  xmlFree(value);
  // One line: runs of blanks as one.
  std::string line;
  // A blank is written only when a further character follows, so leading and trailing ones vanish:
  // "  New   mail " gives "New mail".
  bool blank = false;
  for (char c : text) {
    bool space = c == ' ' || c == '\n' || c == '\r' || c == '\t';
    if (space) {
      blank = !line.empty();
      continue;
    }
    if (blank)
      line += ' ';
    blank = false;
    line += c;
  }
  return line;
}

bool isNamed(xmlNode *node, const char *name) {
  return node->type == XML_ELEMENT_NODE &&
         platform::toLowerAscii(reinterpret_cast<const char *>(node->name)) == name;
}

void readObject(xmlNode *node, Page &page) {
  std::string classId = attributeOf(node, "classid");
  if (platform::toLowerAscii(classId.substr(0, 6)) != "clsid:")
    return;
  PageObject object;
  object.id = attributeOf(node, "id");
  // "clsid:ab-12" becomes "{AB-12}": braces are added when the first is missing, and only ASCII
  // letters are raised.
  std::string id = classId.substr(6);
  if (!id.empty() && id.front() != '{')
    id = "{" + id + "}";
  for (char &c : id)
    c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  object.classId = id;
  // atoi gives 0 for a missing or non-numeric size and 50 for "50%"; the host replaces a size of 0
  // or less with its default.
  object.width = std::atoi(attributeOf(node, "width").c_str());
  object.height = std::atoi(attributeOf(node, "height").c_str());
  object.onSuccess = attributeOf(node, "data-success");
  object.onFail = attributeOf(node, "data-fail");
  for (xmlNode *child = node->children; child; child = child->next)
    if (isNamed(child, "param"))
      object.params.emplace_back(attributeOf(child, "name"), attributeOf(child, "value"));
  page.objects.push_back(std::move(object));
}

// Title and heading keep the first non-empty text, while a later message paragraph replaces an
// earlier one.
void walk(xmlNode *node, Page &page) {
  for (; node; node = node->next) {
    if (node->type != XML_ELEMENT_NODE)
      continue;
    if (isNamed(node, "title") && page.title.empty())
      page.title = textOf(node);
    else if (isNamed(node, "h1") && page.heading.empty())
      page.heading = textOf(node);
    else if (isNamed(node, "li"))
      page.items.push_back(textOf(node));
    else if (isNamed(node, "p") && attributeOf(node, "class") == "message")
      page.message = textOf(node);
    if (isNamed(node, "object")) {
      readObject(node, page);
      // The children of an object are not walked, so its fallback content adds no items or nested
      // objects of its own.
      continue;
    }
    walk(node->children, page);
  }
}

} // namespace

Page readPage(const std::string &url, const std::string &html) {
  Page page;
  page.url = url;
  std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> document(
      htmlReadMemory(html.data(), static_cast<int>(html.size()), url.c_str(), "UTF-8",
                     HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING |
                         HTML_PARSE_NONET),
      &xmlFreeDoc);
  // When parsing gives no document, the page comes back with just its url.
  if (document)
    walk(xmlDocGetRootElement(document.get()), page);
  return page;
}

Result<Page> fetchPage(const std::string &url) {
  platform::inet::InternetHandle session(
      InternetOpenA(kAgent, INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0));
  if (!session)
    return platform::fail(E_FAIL, "no internet session");
  platform::inet::InternetHandle page(InternetOpenUrlA(session, url.c_str(), nullptr, 0, 0, 0));
  if (!page) {
    // Read at once, before another call can change the thread's last error.
    DWORD error = GetLastError();
    DWORD number = 0;
    char text[256] = {};
    DWORD length = sizeof text;
    InternetGetLastResponseInfoA(&number, text, &length);
    return platform::fail(E_FAIL, url + ": error " + std::to_string(error) + " " + text);
  }
  // Starts at 0, so a query that fails is refused like any status other than 200.
  DWORD status = 0;
  DWORD length = sizeof status;
  HttpQueryInfoA(page, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &length, nullptr);
  if (status != 200)
    return platform::fail(E_FAIL, url + ": status " + std::to_string(status));
  std::string html;
  char buffer[16384];
  DWORD read = 0;
  while (InternetReadFile(page, buffer, sizeof buffer, &read) && read > 0) {
    html.append(buffer, read);
    // Tested after the append, so up to one buffer beyond the limit is held before the refusal; a
    // page of exactly 8388608 bytes still passes.
    if (html.size() > kLargestPage)
      return platform::fail(E_FAIL, url + ": page too large");
  }
  return readPage(url, html);
}

} // namespace platform::hosts::browser

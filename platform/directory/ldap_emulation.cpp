// platform/directory/ldap_emulation.cpp - distinguishedName and ranged retrieval over whole answers

#include "platform/directory/ldap_emulation.h"

#include "platform/base/string_util.h"
#include "platform/directory/ldap_client.h"

#include <algorithm>
#include <charconv>

namespace platform::directory {

namespace {

// Turns the caller's attribute list into what the server is asked for and a plan, then reshapes
// each returned entry by that plan. planSearchAttributes runs once before the search; its
// AttributePlan must be kept and handed to shapeEntry for every entry of the answer. Range options
// are stripped from the request, so slicing works on the full value list that came back. The
// slicing holds no state between calls: a caller walks a long attribute by asking again with the
// next low bound.
constexpr std::string_view kRangeOption = "range=";

// The whole text must be digits: "15x", a sign, a space or a number too large for size_t gives
// false.
bool parseNumber(std::string_view text, size_t &value) {
  if (text.empty())
    return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

// Splits "name;opt;range=low-high" into the description without the range option and
// the range. False for a malformed range.
bool parseRequested(std::string_view text, RequestedAttribute &out) {
  // "member;binary;range=0-1499" gives base "member;binary", low 0 and high 1499. Options other
  // than the range stay in the base, in their order.
  out = RequestedAttribute{};
  std::string base;
  size_t start = 0;
  bool first = true;
  // The bound is inclusive so that a trailing ";" still yields its empty last part.
  while (start <= text.size()) {
    size_t semi = text.find(';', start);
    std::string_view part =
        text.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start);
    // The first part is the attribute's name, so it is not read as a range even if it begins with
    // "range=".
    bool isRange = !first && part.size() >= kRangeOption.size() &&
                   iequals(part.substr(0, kRangeOption.size()), kRangeOption);
    if (isRange) {
      if (out.ranged)
        return false;
      std::string_view bounds = part.substr(kRangeOption.size());
      size_t dash = bounds.find('-');
      if (dash == std::string_view::npos || !parseNumber(bounds.substr(0, dash), out.low))
        return false;
      std::string_view high = bounds.substr(dash + 1);
      if (high != "*") {
        size_t value = 0;
        // A reversed range such as "5-3" is refused here, so sliceShape can rely on high being at
        // least low.
        if (!parseNumber(high, value) || value < out.low)
          return false;
        out.high = value;
      }
      out.ranged = true;
    } else {
      if (!first)
        base += ';';
      base += part;
    }
    first = false;
    if (semi == std::string_view::npos)
      break;
    start = semi + 1;
  }
  out.base = std::move(base);
  return !out.base.empty();
}

// Both bounds are inclusive. "*" as the upper bound tells the caller that no values follow, which
// ends its paging loop.
std::string rangeName(const std::string &name, size_t low, size_t end, bool last) {
  return name + ";range=" + std::to_string(low) + "-" +
         (last ? std::string("*") : std::to_string(end));
}

LdapAttribute plainShape(const LdapAttribute &attribute, size_t maxValueRange) {
  if (attribute.values.size() <= maxValueRange)
    return attribute;
  LdapAttribute cut;
  cut.name = rangeName(attribute.name, 0, maxValueRange - 1, false);
  cut.values.assign(attribute.values.begin(),
                    attribute.values.begin() + static_cast<std::ptrdiff_t>(maxValueRange));
  return cut;
}

LdapAttribute sliceShape(const LdapAttribute &attribute, const RequestedAttribute &range,
                         size_t maxValueRange) {
  LdapAttribute slice;
  size_t count = attribute.values.size();
  if (range.low >= count) {
    // Past the last value: the answer names the range and holds nothing.
    slice.name = rangeName(attribute.name, range.low, range.low, true);
    return slice;
  }
  // With 3200 values and a limit of 1500, low 1500 ends at 2999 and is named "1500-2999"; low 3000
  // ends at 3199, the last index, and is named "3000-*".
  size_t end = std::min(count - 1, range.low + maxValueRange - 1);
  if (range.high)
    end = std::min(end, *range.high);
  slice.name = rangeName(attribute.name, range.low, end, end == count - 1);
  slice.values.assign(attribute.values.begin() + static_cast<std::ptrdiff_t>(range.low),
                      attribute.values.begin() + static_cast<std::ptrdiff_t>(end + 1));
  return slice;
}

} // namespace

ULONG planSearchAttributes(const std::vector<std::string> &attributes, bool allAttributes,
                           AttributePlan &plan, LdapSearchRequest &request) {
  plan = AttributePlan{};
  plan.allAttributes = allAttributes;
  plan.attributesOnly = request.attributesOnly;
  for (const auto &text : attributes) {
    if (text == "*") {
      plan.allAttributes = true;
      continue;
    }
    if (iequals(text, kDistinguishedNameAttribute)) {
      plan.distinguishedName = true;
      continue;
    }
    RequestedAttribute requested;
    if (!parseRequested(text, requested))
      return LDAP_PARAM_ERROR;
    plan.requested.push_back(std::move(requested));
  }
  if (plan.allAttributes)
    plan.distinguishedName = true;

  request.allAttributes = plan.allAttributes;
  request.attributes.clear();
  for (const auto &requested : plan.requested) {
    // "member" and "member;range=0-99" share one base, so the server is asked for it once while
    // the plan keeps both.
    bool seen = std::any_of(request.attributes.begin(), request.attributes.end(),
                            [&](const std::string &name) { return iequals(name, requested.base); });
    if (!seen)
      request.attributes.push_back(requested.base);
  }
  return LDAP_SUCCESS;
}

void shapeEntry(const AttributePlan &plan, size_t maxValueRange, LdapEntry &entry) {
  // A limit of 0 would make maxValueRange - 1 wrap around in the slice bounds.
  if (maxValueRange == 0)
    maxValueRange = 1;
  std::vector<LdapAttribute> shaped;
  shaped.reserve(entry.attributes.size() + 1);
  for (const auto &attribute : entry.attributes) {
    bool plainWanted = plan.allAttributes;
    bool matched = false;
    for (const auto &requested : plan.requested) {
      if (!iequals(requested.base, attribute.name))
        continue;
      // An attribute asked for only by range gets its slices and no plain copy; one that matches
      // no request is kept in plain form.
      matched = true;
      if (!requested.ranged)
        plainWanted = true;
    }
    if (plan.attributesOnly) {
      shaped.push_back(LdapAttribute{attribute.name, {}});
      continue;
    }
    if (plainWanted || !matched)
      shaped.push_back(plainShape(attribute, maxValueRange));
    for (const auto &requested : plan.requested)
      if (requested.ranged && iequals(requested.base, attribute.name))
        shaped.push_back(sliceShape(attribute, requested, maxValueRange));
  }
  if (plan.distinguishedName) {
    LdapAttribute dn{kDistinguishedNameAttribute, {}};
    if (!plan.attributesOnly)
      dn.values.push_back(entry.dn);
    shaped.push_back(std::move(dn));
  }
  entry.attributes = std::move(shaped);
}

} // namespace platform::directory

// clientext/PropertyNames.cpp - the property-name table and the type and value texts

#include "clientext/PropertyNames.h"

#include "common/ExecutionTrace.h"

#include "platform/mapi/mapi_tags.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <unordered_map>

namespace {

// Turns MAPI property tags, types and values into readable text. The names come from an included
// list that nameTable expands, on first use, into one lookup table that PropertyTagName and
// PropertyNameCount share. PropertyTypeName and PropertyValueText need no table and choose by the
// property type.
constexpr size_t kBinaryBytesShown = 40;
constexpr const char *kUnknownType = "*Unknown*";

struct NamedTag {
  ULONG tag;
  const char *name;
};

// The included list is made of calls to these two macros: the first uses the symbol's own spelling
// as its name, the second takes the name as a separate string.
#define PLIM_PROPERTY_NAME(name) {static_cast<ULONG>(name), #name},
#define PLIM_PROPERTY_TAG(tag, name) {static_cast<ULONG>(tag), name},
constexpr NamedTag kNamedTags[] = {
#include "clientext/PropertyNameTable.inc"
};
#undef PLIM_PROPERTY_NAME
#undef PLIM_PROPERTY_TAG

bool endsWith(const std::string &text, const char *tail) {
  size_t n = std::strlen(tail);
  return text.size() >= n && text.compare(text.size() - n, n, tail) == 0;
}

// The table by tag, each string property under both its forms: "PR_X" for the 8-bit
// tag and "PR_X_W" for the wide one. A name listed for a tag wins over a derived one.
const std::unordered_map<ULONG, std::string> &nameTable() {
  // Built once, under the language's guard for local statics, and never deleted, so it stays
  // usable while other static objects are being destroyed.
  static const auto *table = [] {
    auto *names = new std::unordered_map<ULONG, std::string>;
    // The listed names must all go in before any derived one: emplace leaves an existing entry
    // alone, so the second pass only fills gaps. Of two rows with the same tag, the first wins.
    for (const NamedTag &entry : kNamedTags)
      names->emplace(entry.tag, entry.name);
    for (const NamedTag &entry : kNamedTags) {
      std::string name = entry.name;
      // Only the type half of the tag changes. A row PR_SUBJECT with tag 0x0037001E also yields
      // 0x0037001F as "PR_SUBJECT_W".
      if (PROP_TYPE(entry.tag) == PT_STRING8)
        names->emplace(CHANGE_PROP_TYPE(entry.tag, PT_UNICODE), name + "_W");
      else if (PROP_TYPE(entry.tag) == PT_UNICODE && endsWith(name, "_W"))
        names->emplace(CHANGE_PROP_TYPE(entry.tag, PT_STRING8), name.substr(0, name.size() - 2));
    }
    return names;
  }();
  return *table;
}

std::string format(const char *pattern, auto... args) {
  // Longer results are cut to 63 characters, which a large double can reach: 1e100 printed with %f
  // has 101 digits before the point.
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, pattern, args...);
  return buffer;
}

} // namespace

// A known name comes back with a space on each side, an unknown tag without them, as in "Unknown
// 0x12345678".
std::string PropertyTagName(ULONG tag) {
  const auto &table = nameTable();
  auto it = table.find(tag);
  if (it == table.end())
    return format("Unknown 0x%lx", static_cast<unsigned long>(tag));
  return " " + it->second + " ";
}

// Counts the derived string forms too, so it can exceed the number of rows in the list.
size_t PropertyNameCount() { return nameTable().size(); }

// Expects the bare type, as PROP_TYPE gives it; a whole tag with its id part matches no case.
std::string PropertyTypeName(ULONG type) {
  switch (type) {
  case PT_UNSPECIFIED: return "Unspecified";
  case PT_NULL: return "NULL";
  case PT_I2: return "Short";
  case PT_LONG: return "Long";
  case PT_R4: return "Real";
  case PT_DOUBLE: return "Double";
  case PT_CURRENCY: return "Currency";
  case PT_APPTIME: return "AppTime";
  case PT_ERROR: return "Error";
  case PT_BOOLEAN: return "Bool";
  case PT_OBJECT: return "Object";
  case PT_I8: return "64 Bit Int";
  case PT_STRING8: return "String";
  case PT_UNICODE: return "Unicode";
  case PT_SYSTIME: return "SysTime";
  case PT_CLSID: return "Class Id";
  case PT_BINARY: return "Binary";
  case PT_MV_I2: return "Short array";
  case PT_MV_LONG: return "Long array";
  case PT_MV_R4: return "Real array";
  case PT_MV_DOUBLE: return "Double array";
  case PT_MV_CURRENCY: return "Currency array";
  case PT_MV_APPTIME: return "AppTime array";
  case PT_MV_I8: return "64 bit int array";
  case PT_MV_STRING8: return "String array";
  case PT_MV_UNICODE: return "Unicode array";
  case PT_MV_SYSTIME: return "SysTime array";
  case PT_MV_CLSID: Trace(1, "PT_MV_CLSID, Currently NOT SUPPORTED"); return "ClassId array";
  case PT_MV_BINARY: return "Binary array";
  default: return kUnknownType;
  }
}

// The type in the value's tag decides which union member is read, so the two must agree. hex
// affects only the short and long forms, and types without a case, the arrays among them, give an
// empty text.
std::string PropertyValueText(const SPropValue &value, bool hex) {
  switch (PROP_TYPE(value.ulPropTag)) {
  // A short of -1 gives "0xffff" in hex and "-1" in decimal.
  case PT_I2:
    // The short's bits, not its sign-extended int, in the hex form.
    return hex ? format("0x%04x", static_cast<unsigned>(static_cast<unsigned short>(value.Value.i)))
               : format("%d", static_cast<int>(value.Value.i));
  case PT_LONG:
    return hex ? format("0x%08x", static_cast<unsigned>(value.Value.l))
               : format("%d", static_cast<int>(value.Value.l));
  case PT_R4: return format("%f", static_cast<double>(value.Value.flt));
  case PT_DOUBLE: return format("%lf", value.Value.dbl);
  // Shows the raw bits of the double as two decimal halves, low half first: 1.0 gives "0
  // 1072693248".
  case PT_APPTIME: {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value.Value.at, sizeof bits);
    return format("%u %u", static_cast<unsigned>(bits & 0xFFFFFFFFu),
                  static_cast<unsigned>(bits >> 32));
  }
  case PT_SYSTIME:
    return format("%u %u", static_cast<unsigned>(value.Value.ft.dwLowDateTime),
                  static_cast<unsigned>(value.Value.ft.dwHighDateTime));
  case PT_BOOLEAN: return value.Value.b ? "TRUE" : "FALSE";
  case PT_STRING8: return value.Value.lpszA ? value.Value.lpszA : "";
  // The number is the full size even when fewer bytes follow. Three bytes 01 AB FF give "3 :
  // 01abff"; 100 bytes give "100 : " and the first 40 as 80 digits; a null pointer gives the size
  // alone.
  case PT_BINARY: {
    std::string text = format("%d : ", static_cast<int>(value.Value.bin.cb));
    size_t shown =
        value.Value.bin.lpb ? std::min<size_t>(value.Value.bin.cb, kBinaryBytesShown) : 0;
    for (size_t i = 0; i < shown; ++i)
      text += format("%02x", static_cast<unsigned>(value.Value.bin.lpb[i]));
    return text;
  }
  default: return "";
  }
}

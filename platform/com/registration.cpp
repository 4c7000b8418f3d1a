// platform/com/registration.cpp - the registration-script reader and its two walks
//
// The script is read into a tree first (so a script with a syntax error writes
// nothing), then walked once to register or to unregister.

#include "platform/com/registration.h"

#include "platform/base/entry_guard.h"
#include "platform/base/win_error.h"
#include "platform/com/bstr.h"
#include "platform/win/registry.h"

#include <cctype>
#include <cstdlib>
#include <optional>

namespace platform::com {
namespace {

using platform::win::UniqueKey;

// Sizes are compared first, so b[i] stays in range in the loop. The casts to unsigned char matter
// because std::tolower is undefined for the negative values a plain char can hold.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// One lexical unit. `text` holds the characters of a Word or Quoted token, with its quotes removed
// and its %NAME% marks still in place; it is empty for the other kinds.
struct Token {
  enum class Kind { Open, Close, Equals, Word, Quoted, End } kind = Kind::End;
  std::string text;
  int line = 0;
};

// Cuts the script into tokens on demand. It keeps a view, so the script text must outlive it;
// token texts are copies.
class Tokenizer {
public:
  explicit Tokenizer(std::string_view text) : text_(text) {}

  // Reads one token into `token`, and returns false with `error` set only when a quote is never
  // closed. At the end of the text it yields End, and does so again on further calls.
  bool next(Token *token, std::string *error) {
    skipBlanks();
    token->line = line_;
    token->text.clear();
    if (pos_ >= text_.size()) {
      token->kind = Token::Kind::End;
      return true;
    }
    char c = text_[pos_];
    // A brace is a block mark only when a blank or the end of the text follows. This lets a key
    // name such as {CLSID} be written without quotes: its '{' is followed by a letter, so it is
    // read as a Word. For the same reason "}}" is one Word, and two closing braces need a blank
    // between them.
    bool standsAlone = pos_ + 1 >= text_.size() || isBlank(text_[pos_ + 1]);
    if ((c == '{' || c == '}') && standsAlone) {
      token->kind = c == '{' ? Token::Kind::Open : Token::Kind::Close;
      ++pos_;
      return true;
    }
    // Unlike a brace, '=' needs no blanks around it: a=s gives Word, Equals, Word. A name or datum
    // that contains '=' has to be quoted.
    if (c == '=') {
      token->kind = Token::Kind::Equals;
      ++pos_;
      return true;
    }
    if (c == '\'') {
      ++pos_;
      token->kind = Token::Kind::Quoted;
      for (;;) {
        if (pos_ >= text_.size()) {
          *error = "unterminated quoted text";
          return false;
        }
        // Line breaks inside quotes are kept in the text, but must still be counted here, since
        // skipBlanks never sees them.
        char q = text_[pos_++];
        if (q == '\n')
          ++line_;
        // A quote ends the text unless another follows at once: 'it''s' gives it's, and '' alone
        // gives an empty text.
        if (q == '\'') {
          if (pos_ < text_.size() && text_[pos_] == '\'') {
            token->text += '\''; // '' is one quote
            ++pos_;
            continue;
          }
          return true;
        }
        token->text += q;
      }
    }
    // The character here is neither blank, '=' nor a quote, so the loop takes at least one and the
    // tokenizer moves on. Braces inside a word are ordinary characters.
    token->kind = Token::Kind::Word;
    while (pos_ < text_.size() && !isBlank(text_[pos_]) && text_[pos_] != '=' &&
           text_[pos_] != '\'')
      token->text += text_[pos_++];
    return true;
  }

private:
  static bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
  void skipBlanks() {
    while (pos_ < text_.size() && isBlank(text_[pos_])) {
      if (text_[pos_] == '\n')
        ++line_;
      ++pos_;
    }
  }

  std::string_view text_;
  size_t pos_ = 0;
  int line_ = 1;
};

// What a key's prefix word asks for. registerKey acts on ForceRemove and Delete, unregisterKey on
// all three prefixes.
enum class KeyFlag { None, NoRemove, ForceRemove, Delete };

// One value as the script gives it, with replacements made. `data` stays text here; writeValue
// turns it into a DWORD or bytes during the walk.
struct ScriptValue {
  std::string name; // empty: the default value
  char type = 's';
  std::string data;
};

// One key of the tree, a single level below its parent. The value written after the key's own name
// is kept apart from the `val` entries, because it belongs to the key's unnamed default value.
struct ScriptKey {
  std::string name;
  KeyFlag flag = KeyFlag::None;
  std::optional<ScriptValue> defaultValue;
  std::vector<ScriptValue> values;
  std::vector<ScriptKey> children;
};

// One top-level block. A root named twice in the script gives two entries, walked in script order.
struct ScriptRoot {
  HKEY root;
  std::vector<ScriptKey> keys;
};

// Recursive descent with one token of lookahead: each parse method starts with `current_` on its
// first unread token and, on success, leaves it on the token after what it consumed. On failure
// the partly filled tree is to be dropped.
class Parser {
public:
  Parser(std::string_view text, std::span<const RegistryReplacement> replacements)
      : tokens_(text), replacements_(replacements) {}

  HRESULT parse(std::vector<ScriptRoot> *roots) {
    if (!advance())
      return E_FAIL;
    while (current_.kind != Token::Kind::End) {
      if (current_.kind != Token::Kind::Word)
        return syntax("a root key name expected");
      HKEY root = rootNamed(current_.text);
      if (!root)
        return syntax("unknown root key '" + current_.text + "'");
      ScriptRoot entry{root, {}};
      // When advance() itself fails it has already reported the cause, and the syntax() call here
      // then adds no second message.
      if (!advance() || current_.kind != Token::Kind::Open)
        return syntax("'{' expected after the root key");
      if (!advance())
        return E_FAIL;
      HRESULT hr = parseItems(&entry.keys, nullptr);
      if (FAILED(hr))
        return hr;
      roots->push_back(std::move(entry));
    }
    return S_OK;
  }

private:
  static HKEY rootNamed(const std::string &name) {
    if (equalsIgnoringCase(name, "HKCR") || equalsIgnoringCase(name, "HKEY_CLASSES_ROOT"))
      return HKEY_CLASSES_ROOT;
    if (equalsIgnoringCase(name, "HKLM") || equalsIgnoringCase(name, "HKEY_LOCAL_MACHINE"))
      return HKEY_LOCAL_MACHINE;
    if (equalsIgnoringCase(name, "HKCU") || equalsIgnoringCase(name, "HKEY_CURRENT_USER"))
      return HKEY_CURRENT_USER;
    if (equalsIgnoringCase(name, "HKU") || equalsIgnoringCase(name, "HKEY_USERS"))
      return HKEY_USERS;
    return nullptr;
  }

  // Overwrites `current_`, so whatever is needed from the old token must be taken out first, as
  // the textOf calls do.
  bool advance() {
    std::string error;
    if (!tokens_.next(&current_, &error)) {
      syntax(error);
      return false;
    }
    return true;
  }

  // Logs the first error alone and returns E_FAIL each time, so callers can return its result at
  // any depth without piling up follow-on messages.
  HRESULT syntax(const std::string &what) {
    if (!reported_) {
      diagnostic("com: registrar: line " + std::to_string(current_.line) + ": " + what);
      reported_ = true;
    }
    return E_FAIL;
  }

  // The text of a name or data token with %NAME% replaced.
  HRESULT textOf(const Token &token, std::string *out) {
    out->clear();
    // Replacement is a single pass: a value put in is not scanned again, so a '%' inside it stays
    // as it is. "%%" gives one '%', so "50%%" becomes "50%".
    const std::string &raw = token.text;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '%') {
        *out += raw[i];
        continue;
      }
      size_t end = raw.find('%', i + 1);
      if (end == std::string::npos)
        return syntax("unmatched '%'");
      std::string name = raw.substr(i + 1, end - i - 1);
      // Moves to the closing '%'; the loop's ++i then steps past it.
      i = end;
      if (name.empty()) {
        *out += '%';
        continue;
      }
      const RegistryReplacement *found = nullptr;
      // The loop runs to the end, so when two replacements share a name the later one wins.
      for (const auto &replacement : replacements_)
        if (equalsIgnoringCase(replacement.name, name))
          found = &replacement;
      if (!found) {
        syntax("no replacement for %" + name + "%");
        return E_INVALIDARG;
      }
      *out += found->value;
    }
    return S_OK;
  }

  // Keywords are recognised in Word tokens alone, so a quoted 'val' or 'Delete' passes here as a
  // plain name.
  bool isName(const Token &token) {
    return token.kind == Token::Kind::Word || token.kind == Token::Kind::Quoted;
  }

  // Reads a type letter and its data, such as s 'text' or d 16. The letter is stored in lower
  // case, the form writeValue's switch expects. Replacements apply to the data, not to the letter.
  HRESULT parseTypedData(ScriptValue *value) {
    if (current_.kind != Token::Kind::Word || current_.text.size() != 1)
      return syntax("a value type (s, e, d, b) expected");
    char type = static_cast<char>(std::tolower(static_cast<unsigned char>(current_.text[0])));
    if (type != 's' && type != 'e' && type != 'd' && type != 'b')
      return syntax("unknown value type '" + current_.text + "'");
    value->type = type;
    if (!advance())
      return E_FAIL;
    if (!isName(current_))
      return syntax("value data expected");
    HRESULT hr = textOf(current_, &value->data);
    if (FAILED(hr))
      return hr;
    return advance() ? S_OK : E_FAIL;
  }

  // Items up to the closing brace of the enclosing block (consumed).
  HRESULT parseItems(std::vector<ScriptKey> *keys, std::vector<ScriptValue> *values) {
    for (;;) {
      if (current_.kind == Token::Kind::Close)
        return advance() ? S_OK : E_FAIL;
      if (current_.kind == Token::Kind::End)
        return syntax("'}' missing");
      if (current_.kind == Token::Kind::Word && equalsIgnoringCase(current_.text, "val")) {
        if (!values)
          return syntax("a named value outside a key");
        if (!advance())
          return E_FAIL;
        ScriptValue value;
        if (!isName(current_))
          return syntax("a value name expected");
        HRESULT hr = textOf(current_, &value.name);
        if (FAILED(hr))
          return hr;
        if (!advance() || current_.kind != Token::Kind::Equals)
          return syntax("'=' expected after the value name");
        if (!advance())
          return E_FAIL;
        hr = parseTypedData(&value);
        if (FAILED(hr))
          return hr;
        values->push_back(std::move(value));
        continue;
      }
      // A key is an optional flag word, a name, an optional "= type data" and an optional block,
      // for example: ForceRemove {CLSID} = s 'Name' { ... }. The name alone is enough.
      ScriptKey key;
      if (current_.kind == Token::Kind::Word) {
        if (equalsIgnoringCase(current_.text, "NoRemove"))
          key.flag = KeyFlag::NoRemove;
        else if (equalsIgnoringCase(current_.text, "ForceRemove"))
          key.flag = KeyFlag::ForceRemove;
        else if (equalsIgnoringCase(current_.text, "Delete"))
          key.flag = KeyFlag::Delete;
        if (key.flag != KeyFlag::None && !advance())
          return E_FAIL;
      }
      if (!isName(current_))
        return syntax("a key name expected");
      HRESULT hr = textOf(current_, &key.name);
      if (FAILED(hr))
        return hr;
      // Checked after replacement, so a replacement value cannot bring in a backslash either. The
      // two walks handle one level per key: a name spanning several would leave its upper levels
      // without a node, and unregisterKey would not visit them.
      if (key.name.empty() || key.name.find('\\') != std::string::npos)
        return syntax("bad key name '" + key.name + "'");
      if (!advance())
        return E_FAIL;
      if (current_.kind == Token::Kind::Equals) {
        if (!advance())
          return E_FAIL;
        ScriptValue value;
        hr = parseTypedData(&value);
        if (FAILED(hr))
          return hr;
        key.defaultValue = std::move(value);
      }
      if (current_.kind == Token::Kind::Open) {
        if (!advance())
          return E_FAIL;
        hr = parseItems(&key.children, &key.values);
        if (FAILED(hr))
          return hr;
      }
      keys->push_back(std::move(key));
    }
  }

  Tokenizer tokens_;
  std::span<const RegistryReplacement> replacements_;
  Token current_;
  bool reported_ = false;
};

// Registry calls return plain Win32 codes, not HRESULTs, and a raw code such as 2
// (ERROR_FILE_NOT_FOUND) would pass SUCCEEDED. Here it becomes 0x80070002.
HRESULT fromRegistry(LONG code) {
  return code == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(code));
}

// Converts the script text by its type and stores it; a null name addresses the default value.
// Malformed numbers and binary data are found here, during the walk, not while parsing.
HRESULT writeValue(HKEY key, const ScriptValue &value) {
  const char *name = value.name.empty() ? nullptr : value.name.c_str();
  switch (value.type) {
  case 's':
  case 'e':
    // The length includes the terminating NUL, as string values require: "abc" is stored as 4
    // bytes.
    return fromRegistry(RegSetValueExA(key, name, 0, value.type == 's' ? REG_SZ : REG_EXPAND_SZ,
                                       reinterpret_cast<const BYTE *>(value.data.c_str()),
                                       static_cast<DWORD>(value.data.size() + 1)));
  case 'd': {
    char *end = nullptr;
    // Base 0 takes the base from the prefix: "16" and "0x10" both give 16, and "010" gives 8.
    unsigned long number = std::strtoul(value.data.c_str(), &end, 0);
    // Empty text needs its own test, because strtoul then stops at the terminator just as it does
    // after a full number. The range test matters where unsigned long is wider than 32 bits.
    if (value.data.empty() || *end != 0 || number > 0xFFFFFFFFul) {
      diagnostic("com: registrar: '" + value.data + "' is no DWORD");
      return E_FAIL;
    }
    DWORD dword = static_cast<DWORD>(number);
    return fromRegistry(
        RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE *>(&dword), 4));
  }
  case 'b': {
    // Two hex digits make one byte: "0aff" is stored as 0a ff. Empty data passes and gives a value
    // of length zero.
    if (value.data.size() % 2 != 0) {
      diagnostic("com: registrar: binary data of odd length");
      return E_FAIL;
    }
    std::vector<BYTE> bytes;
    for (size_t i = 0; i < value.data.size(); i += 2) {
      char pair[3] = {value.data[i], value.data[i + 1], 0};
      char *end = nullptr;
      unsigned long byte = std::strtoul(pair, &end, 16);
      // strtoul accepts a leading blank or sign, so the first character is tested by itself. A bad
      // second character, as in "1g", leaves `end` short of the terminator.
      if (*end != 0 || !std::isxdigit(static_cast<unsigned char>(pair[0]))) {
        diagnostic("com: registrar: bad binary data");
        return E_FAIL;
      }
      bytes.push_back(static_cast<BYTE>(byte));
    }
    return fromRegistry(
        RegSetValueExA(key, name, 0, REG_BINARY, bytes.data(), static_cast<DWORD>(bytes.size())));
  }
  default: return E_FAIL;
  }
}

// A missing key counts as success, so a first registration with ForceRemove and a repeated removal
// both go through.
HRESULT deleteTree(HKEY parent, const std::string &name) {
  LONG code = platform::win::deleteKeyTree(parent, name.c_str());
  if (code == ERROR_FILE_NOT_FOUND)
    return S_OK;
  return fromRegistry(code);
}

// Writes one key and then its children below the open handle. It stops at the first failure, and
// what was written up to then stays. Without ForceRemove an existing key is opened as it is, so
// values the script does not mention survive.
HRESULT registerKey(HKEY parent, const ScriptKey &key) {
  if (key.flag == KeyFlag::Delete)
    return deleteTree(parent, key.name);
  if (key.flag == KeyFlag::ForceRemove) {
    HRESULT hr = deleteTree(parent, key.name);
    if (FAILED(hr))
      return hr;
  }
  UniqueKey opened;
  HRESULT hr = fromRegistry(RegCreateKeyExA(parent, key.name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                            nullptr, opened.put(), nullptr));
  if (FAILED(hr))
    return hr;
  if (key.defaultValue) {
    hr = writeValue(opened.get(), *key.defaultValue);
    if (FAILED(hr))
      return hr;
  }
  for (const auto &value : key.values) {
    hr = writeValue(opened.get(), value);
    if (FAILED(hr))
      return hr;
  }
  for (const auto &child : key.children) {
    hr = registerKey(opened.get(), child);
    if (FAILED(hr))
      return hr;
  }
  return S_OK;
}

// Undoes registerKey from the leaves upwards. Children go first, so that the subkey count taken
// later shows only what this script did not remove.
HRESULT unregisterKey(HKEY parent, const ScriptKey &key) {
  // Registering such a key only deleted it, so there is nothing to take back.
  if (key.flag == KeyFlag::Delete)
    return S_OK;
  if (key.flag == KeyFlag::ForceRemove)
    return deleteTree(parent, key.name);
  UniqueKey opened;
  LONG code = RegOpenKeyExA(parent, key.name.c_str(), 0, KEY_ALL_ACCESS, opened.put());
  if (code == ERROR_FILE_NOT_FOUND)
    return S_OK; // nothing of it is left to remove
  HRESULT hr = fromRegistry(code);
  if (FAILED(hr))
    return hr;
  for (const auto &child : key.children) {
    hr = unregisterKey(opened.get(), child);
    if (FAILED(hr))
      return hr;
  }
  // Reached after the children were handled: with NoRemove CLSID { ForceRemove {id} } the {id}
  // tree is deleted, while CLSID and its values stay for other classes.
  if (key.flag == KeyFlag::NoRemove)
    return S_OK;
  // Done before the subkey test, so the script's named values go even when the key itself has to
  // stay. One already missing is no error.
  for (const auto &value : key.values) {
    code = RegDeleteValueA(opened.get(), value.name.c_str());
    if (code != ERROR_SUCCESS && code != ERROR_FILE_NOT_FOUND)
      return fromRegistry(code);
  }
  DWORD subKeys = 0;
  hr = fromRegistry(RegQueryInfoKeyA(opened.get(), nullptr, nullptr, nullptr, &subKeys, nullptr,
                                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
  if (FAILED(hr))
    return hr;
  // The handle is closed before the key is deleted by name through its parent.
  opened.reset();
  if (subKeys > 0)
    return S_OK; // another registration still uses it
  code = RegDeleteKeyA(parent, key.name.c_str());
  if (code == ERROR_FILE_NOT_FOUND)
    return S_OK;
  return fromRegistry(code);
}

// Shared by registration and removal, so both reach the same key. The numbers are written in
// hexadecimal: version 1.10 becomes "1.a". The longest form, "ffff.ffff", takes 10 bytes with its
// NUL and fits the buffer.
std::string versionKey(REFGUID libid, WORD major, WORD minor) {
  char version[16];
  std::snprintf(version, sizeof version, "%x.%x", major, minor);
  return "TypeLib\\" + guidToString(libid) + "\\" + version;
}

// Creates the key with any missing levels of `path` and sets its default value.
HRESULT setDefault(HKEY root, const std::string &path, std::string_view text) {
  UniqueKey key;
  HRESULT hr = fromRegistry(RegCreateKeyExA(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                            nullptr, key.put(), nullptr));
  if (FAILED(hr))
    return hr;
  // A string_view need not end in a NUL, but the stored value must, hence the copy.
  std::string value(text);
  return fromRegistry(RegSetValueExA(key.get(), nullptr, 0, REG_SZ,
                                     reinterpret_cast<const BYTE *>(value.c_str()),
                                     static_cast<DWORD>(value.size() + 1)));
}

// Appends the key's path, then its values, then its subkeys depth first, in the order the registry
// enumerates them. A subkey that cannot be opened is left out, and the dump goes on.
void dumpKey(HKEY key, const std::string &path, std::vector<std::string> *out) {
  out->push_back(path);
  for (DWORD index = 0;; ++index) {
    char name[16384];
    DWORD nameLength = sizeof name;
    DWORD type = 0;
    DWORD dataLength = 0;
    // Asks for type and size alone; the second call fetches the data into a buffer of that size.
    // `nameLength` is reset in between because the call overwrites it with the length of the name
    // found.
    if (RegEnumValueA(key, index, name, &nameLength, nullptr, &type, nullptr, &dataLength) !=
        ERROR_SUCCESS)
      break;
    std::vector<BYTE> data(dataLength + 1);
    nameLength = sizeof name;
    if (RegEnumValueA(key, index, name, &nameLength, nullptr, &type, data.data(), &dataLength) !=
        ERROR_SUCCESS)
      break;
    std::string text;
    // Strings are cut at their first NUL and never read past `dataLength`, so a value stored
    // without a terminator is handled too. Other types become hex in storage order: a DWORD of 16
    // reads 10000000 on a little-endian machine.
    if (type == REG_SZ || type == REG_EXPAND_SZ)
      text.assign(reinterpret_cast<const char *>(data.data()),
                  strnlen(reinterpret_cast<const char *>(data.data()), dataLength));
    else
      for (DWORD i = 0; i < dataLength; ++i) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", data[i]);
        text += hex;
      }
    // Two backslashes set a value apart from a subkey, which gets one. A DWORD named Count with
    // value 16 under Foo gives Foo\\Count=4:10000000, where 4 is REG_DWORD.
    out->push_back(path + "\\\\" + name + "=" + std::to_string(type) + ":" + text);
  }
  for (DWORD index = 0;; ++index) {
    char name[256];
    DWORD nameLength = sizeof name;
    if (RegEnumKeyExA(key, index, name, &nameLength, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS)
      break;
    UniqueKey child;
    if (RegOpenKeyExA(key, name, 0, KEY_READ, child.put()) == ERROR_SUCCESS)
      dumpKey(child.get(), path.empty() ? name : path + "\\" + name, out);
  }
}

} // namespace

// Parses the whole script, then walks the tree in script order for either direction, stopping at
// the first failure with no rollback of earlier keys.
HRESULT applyRegistryScript(std::string_view script, bool registering,
                            std::span<const RegistryReplacement> replacements) {
  return guardEntry("registrar", [&] {
    std::vector<ScriptRoot> roots;
    Parser parser(script, replacements);
    HRESULT hr = parser.parse(&roots);
    if (FAILED(hr))
      return hr;
    for (const auto &root : roots) {
      for (const auto &key : root.keys) {
        hr = registering ? registerKey(root.root, key) : unregisterKey(root.root, key);
        if (FAILED(hr)) {
          // Names the top-level key of the failed branch, even when the failure lies in one of its
          // descendants.
          diagnostic("com: registrar: key " + key.name + ": " +
                     (registering ? "registration" : "removal") + " failed");
          return hr;
        }
      }
    }
    return S_OK;
  });
}

// Writes the version key and its FLAGS, 0\win32 and HELPDIR subkeys. Each step runs only if the
// one before succeeded, so the first error is the one returned.
HRESULT registerTypeLibrary(REFGUID libid, WORD major, WORD minor, std::string_view helpString,
                            std::string_view modulePath) {
  std::string base = versionKey(libid, major, minor);
  std::string module(modulePath);
  // Keeps the trailing separator: "/opt/app/lib.so" gives "/opt/app/". Without a separator
  // find_last_of returns npos, npos + 1 wraps to 0, and the folder is empty.
  std::string folder = module.substr(0, module.find_last_of("/\\") + 1);
  HRESULT hr = setDefault(HKEY_CLASSES_ROOT, base, helpString);
  if (SUCCEEDED(hr))
    hr = setDefault(HKEY_CLASSES_ROOT, base + "\\FLAGS", "0");
  if (SUCCEEDED(hr))
    hr = setDefault(HKEY_CLASSES_ROOT, base + "\\0\\win32", module);
  if (SUCCEEDED(hr))
    hr = setDefault(HKEY_CLASSES_ROOT, base + "\\HELPDIR", folder);
  return hr;
}

// Removes one version, then the library's own key if no other version is left below it. A library
// key that cannot be opened counts as done.
HRESULT unregisterTypeLibrary(REFGUID libid, WORD major, WORD minor) {
  HRESULT hr = deleteTree(HKEY_CLASSES_ROOT, versionKey(libid, major, minor));
  if (FAILED(hr))
    return hr;
  std::string library = "TypeLib\\" + guidToString(libid);
  UniqueKey key;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, library.c_str(), 0, KEY_READ, key.put()) != ERROR_SUCCESS)
    return S_OK;
  DWORD subKeys = 0;
  RegQueryInfoKeyA(key.get(), nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, nullptr,
                   nullptr, nullptr, nullptr, nullptr);
  key.reset();
  if (subKeys == 0)
    return deleteTree(HKEY_CLASSES_ROOT, library);
  return S_OK;
}

// Creates the category before marking the class as a member, so a failure on the way leaves no
// class pointing at a category this call failed to write.
HRESULT registerClassCategory(REFCLSID clsid, REFGUID catid, std::string_view description) {
  std::string category = "Component Categories\\" + guidToString(catid);
  UniqueKey key;
  HRESULT hr = fromRegistry(RegCreateKeyExA(HKEY_CLASSES_ROOT, category.c_str(), 0, nullptr, 0,
                                            KEY_ALL_ACCESS, nullptr, key.put(), nullptr));
  if (FAILED(hr))
    return hr;
  // Keeps at most 127 characters, which makes 128 with the terminator; a shorter description is
  // taken whole.
  std::string text(description.substr(0, 127));
  hr = fromRegistry(RegSetValueExA(key.get(), "409", 0, REG_SZ,
                                   reinterpret_cast<const BYTE *>(text.c_str()),
                                   static_cast<DWORD>(text.size() + 1)));
  if (FAILED(hr))
    return hr;
  std::string implemented =
      "CLSID\\" + guidToString(clsid) + "\\Implemented Categories\\" + guidToString(catid);
  // The key's existence is the whole mark, so no value is written to it.
  UniqueKey mark;
  return fromRegistry(RegCreateKeyExA(HKEY_CLASSES_ROOT, implemented.c_str(), 0, nullptr, 0,
                                      KEY_ALL_ACCESS, nullptr, mark.put(), nullptr));
}

// An empty `subKey` dumps all of HKEY_CLASSES_ROOT, and the first line is then an empty path. A
// key that cannot be opened gives an empty list, not an error.
std::vector<std::string> dumpClassesRoot(const std::string &subKey) {
  std::vector<std::string> out;
  UniqueKey key;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, subKey.empty() ? nullptr : subKey.c_str(), 0, KEY_READ,
                    key.put()) != ERROR_SUCCESS)
    return out;
  dumpKey(key.get(), subKey, &out);
  return out;
}

} // namespace platform::com

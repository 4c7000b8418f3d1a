// platform/smtp/mime_field_value.h - reading a structured header value that a caller typed
//
// Callers of the CDO layer set Content-Type and Content-Disposition as whole texts
// ("application/octet-stream;name=\"a.txt\""), often pasted together from a file name.
// This reads such a text into its leading token and its parameters, so that the layer
// can hand each parameter to GMime's parameter API instead of pasting the text into a
// header. The reading forgives what pasting produces: a quoted value ends only at a
// quote followed by ";" or the end, so a name holding a quote survives whole; a
// backslash is an ordinary character (pasted Windows names carry them, nobody escapes);
// control characters (CR, LF, NUL, ...) become blanks, so no text can start a header
// of its own.
// Failures: none; a piece without "=" or with an empty name is dropped.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform::smtp {

struct FieldParameter {
  std::string name;  // as written, blanks trimmed
  std::string value; // quotes and escapes removed
};

struct FieldValue {
  std::string token; // the text before the first ";", blanks trimmed ("text/plain", "attachment")
  std::vector<FieldParameter> parameters; // in written order; a repeated name keeps its first value
};

FieldValue parseFieldValue(std::string_view text);

// `text` with every control character (below 0x20 but TAB, and 0x7F) made a blank.
std::string withoutControls(std::string_view text);

} // namespace platform::smtp

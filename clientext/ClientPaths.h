// clientext/ClientPaths.h - file names and folders as the extension may use them
//
// Names that come with mail (archive member names, former names kept in the marks of
// received attachments) are reduced to a safe base name before they name a file: the
// last component only (a leading dot kept, as in ".profile"), and refused when it holds
// ":" or a control character or only dots are left. Extensions are letters and digits. Containment tests
// are made on the text of the paths, with "/" and "\" alike and "." or ".." components
// refused, so a path is judged by what it says, not by what the disk holds now.
// Failures: none; the predicates answer false and the reduction an empty optional.
// Security: every function here is meant for outside input; none touches the disk.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// The safe base name of `name`, or nothing when it cannot be made safe.
std::optional<std::string> SafeBaseName(std::string_view name);
// True when `name` is already a safe base name (SafeBaseName gives it back unchanged).
bool IsSafeBaseName(std::string_view name);
// True for a non-empty extension (without its dot) of at most 16 letters and digits.
bool IsSafeExtension(std::string_view extension);
// The extension of a name after its last dot ("" without a dot).
std::string ExtensionOf(std::string_view name);

// True when `path` names something strictly below `folder`.
bool IsPathInsideFolder(std::string_view path, std::string_view folder);
// `folder` and `name` joined with one separator (the folder's own kind, else "/").
std::string JoinClientPath(std::string_view folder, std::string_view name);

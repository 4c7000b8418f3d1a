// common/SStringArray.h - ordered list of strings, split from and joined to delimited text
//
// Delimited texts are how the system stores lists in settings (banned extensions,
// rule lists, user lists), so Split's escape rules are part of the stored formats:
// a backslash protects a following comma or backslash, whatever the separator.
#pragma once

#include "common/SString.h"

#include "platform/base/types.h"

#include <string>
#include <vector>

class SStringArray : public std::vector<SString> {
public:
  // Replaces the content by the pieces of `text` cut at `separator`. A piece ended by
  // the separator is kept even when empty; the last piece only when it is not.
  void Split(const std::string& text, char separator);

  // The elements with `separator` between them; empty array -> empty text.
  SString Join(const std::string& separator) const;

  // An element equals `text` (bytes, or ASCII letters without case).
  bool Contains(const std::string& text, bool ignoreCase) const;

  // Appends `text` unless Contains finds it; true when appended.
  bool AddUnique(const std::string& text, bool ignoreCase);

  // Removes the first element equal to `text` (case-sensitive); true when removed.
  bool Remove(const std::string& text);

  // The list and combo box fillers live in the library common_controls
  // (common/controls), so that programs without windows do not carry the window layer.
  // Each empties the control, then adds every element in order (a sorted control sorts
  // them). Runs on the GUI thread; never blocks otherwise.
  void FillListBox(HWND listBox) const;
  void FillComboBox(HWND comboBox) const;
  // Replaces the content by the list box's items in order (empty for a handle that is
  // no list box).
  void FromListBox(HWND listBox);
};

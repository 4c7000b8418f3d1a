// gateway/config/snapin/CInboundSmart.h - the smart rules of one direction
//
// The default and mixed actions and the ordered rules of the inbound (0) or outbound (1)
// direction, read when the dialog opens. OK writes the letters and the rule list that
// changed (letters and rules compared without regard to case, as the sink reads them)
// and then a new stamp, all at once; Cancel writes nothing.
// Failures: a save that fails is reported and the dialog stays open with the changes.
#pragma once

#include "platform/ui/ui_types.h"

#include <string>
#include <vector>

class CInboundSmart {
public:
  CInboundSmart(std::string machine, std::string metabasePath, int direction);
  // Runs the dialog without a parent, `disable` disabled meanwhile.
  INT_PTR DoModal(HWND disable);

private:
  static INT_PTR dialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  void onInit(HWND hwnd);
  bool onOK(HWND hwnd);
  void onNew(HWND hwnd);
  void onEdit(HWND hwnd);
  void onDelete(HWND hwnd);
  void onMove(HWND hwnd, int by);
  void updateButtons(HWND hwnd);
  std::vector<std::string> lines(HWND hwnd) const;
  // Another line (not `except`) with the same address, without regard to case.
  bool hasAddress(HWND hwnd, const std::string &address, int except) const;

  std::string m_machine;
  std::string m_metabasePath;
  int m_direction = 0;
  std::string m_defaultText;
  std::string m_mixedText;
  std::string m_rulesText;
};

inline constexpr char kRuleAlreadyExists[] = "A rule for that address or domain already exists";

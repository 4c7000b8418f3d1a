// admin/tests/probe_page.h - a page of another part of the console, as the main window sees it
//
// Holds one static; its leaving can be refused, and it counts its activations.
#pragma once

#include "platform/ui/ui_data_exchange.h"
#include "platform/ui/ui_dialog.h"

#include <string>

class ProbePage : public platform::ui::DataPropertyPage {
public:
  explicit ProbePage(std::string name) : m_name(std::move(name)) {}
  BOOL OnKillActive() override { return m_refuse ? FALSE : TRUE; }
  BOOL OnSetActive() override {
    ++m_activations;
    return TRUE;
  }
  const std::string& Name() const { return m_name; }
  bool m_refuse = false;
  int m_activations = 0;

  static const platform::ui::DialogTemplate* Template() {
    static const platform::ui::DialogTemplate dialog = [] {
      platform::ui::DialogTemplate t;
      t.title = "Probe";
      t.style = WS_CHILD;
      t.cx = 200;
      t.cy = 100;
      t.items = {{0, "Static", "probe", SS_LEFT, 0, 10, 10, 100, 10}};
      return t;
    }();
    return &dialog;
  }

protected:
  void DoDataExchange(CDataExchange*) override {}

private:
  std::string m_name;
};

// admin/OddsPage.h - the small settings pages: processing scope, data-collection scope, continuous tasks
//
// Three pages that each edit a few keys of the service's settings files:
// - OddsPage (4002, "Site or Admin Group Settings", on the Settings tab): which folders
//   and mailboxes the service considers (Settings/ProcessingScope, written to
//   AllMboxesMeansSite too; the two differing are merged with a message) and the LDAP
//   port (not for Exchange 2000 and later, whose port is the directory's);
// - DataCollectionPage (4012, "Data Collection"): Settings/DataCollectionProcessingScope;
// - ConfigPage (2005, "Continuous Tasks"): the Schedule keys of BxSched.qarv, with the
//   poll time (1 to 1440 minutes) and the hours checked on leaving.
// The main window places only OddsPage. Each reads its settings when shown and writes
// them when left, and only where the file may be written and a value changed.
// Failures: a value out of range, or a write that failed, keeps the admin on the page
//   with a message.
#pragma once

#include "platform/ui/ui_data_exchange.h"

inline constexpr int IDD_ODDS_PAGE = 4002;
inline constexpr int IDC_ODDS_SERVER = 1092;
inline constexpr int IDC_ODDS_SITE = 1093;
inline constexpr int IDC_ODDS_REPLICAS = 1094;
inline constexpr int IDC_ODDS_PORT = 1128;
inline constexpr int IDC_ODDS_DESCRIPTION = 1307;
inline constexpr int IDD_DATA_COLLECTION_PAGE = 4012;
inline constexpr int IDC_DATA_SCOPE_FIRST = 1240;
inline constexpr int IDD_CONFIG_PAGE = 2005;
inline constexpr int IDC_CONFIG_COMPRESSION = 1072;
inline constexpr int IDC_CONFIG_AUDIT = 1073;
inline constexpr int IDC_CONFIG_POLL = 1068;
inline constexpr int IDC_CONFIG_START = 1234;
inline constexpr int IDC_CONFIG_END = 1232;
inline constexpr int IDC_CONFIG_HOUSEKEEPING = 1213;

class OddsPage : public platform::ui::DataPropertyPage {
public:
  static const platform::ui::DialogTemplate* Template();
  BOOL OnSetActive() override;
  BOOL OnKillActive() override;
  BOOL OnQueryCancel() override;

protected:
  void DoDataExchange(CDataExchange* dx) override;

private:
  int m_scope = 0, m_port = 389;
  int m_readScope = 0, m_readMailboxScope = 0, m_readPort = 389;
  bool m_shown = false;
};

class DataCollectionPage : public platform::ui::DataPropertyPage {
public:
  static const platform::ui::DialogTemplate* Template();
  BOOL OnSetActive() override;
  BOOL OnKillActive() override;
  BOOL OnQueryCancel() override;

protected:
  void DoDataExchange(CDataExchange* dx) override;

private:
  int m_scope = 0, m_readScope = 0;
  bool m_shown = false;
};

class ConfigPage : public platform::ui::DataPropertyPage {
public:
  static const platform::ui::DialogTemplate* Template();
  BOOL OnSetActive() override;
  BOOL OnKillActive() override;
  BOOL OnQueryCancel() override;

protected:
  void DoDataExchange(CDataExchange* dx) override;
  BOOL OnCommand(int id, int code) override;

private:
  int m_compression = 0, m_audit = 0, m_poll = 5, m_start = 8, m_end = 18;
  int m_read[5] = {};
  bool m_shown = false;
  bool m_filling = false;
};

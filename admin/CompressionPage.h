// admin/CompressionPage.h - "Compression Settings": what the batch runs compress and how
//
// Page 2004, the first of the Compression tab. It edits section Compression of
// BxComp.qarv (which public folders and whether the mailboxes, message age, the single-
// instance limits) and two keys of the central client settings file
// \\<server>\Add-ins\Tessaly\CompDB.qarv that the service and the clients share: the
// banned extensions and the minimum size in KB. A missing Tessaly folder is made with
// the share folder's access list; a missing CompDB.qarv makes the page read-only (the
// clients' file is the configurer's to make). Values are read on every activation and
// written when the page is left, only where the admin may write and a value changed;
// a failed write keeps the admin on the page.
// The banned-extension edit drops the characters / \ * : ? " < > | . and blank as they
// are typed or pasted.
// Failures: messages at level 0; FALSE from OnKillActive keeps the page.
#pragma once

#include "common/ExchangeEntryId.h"

#include "platform/ui/ui_data_exchange.h"
#include "platform/ui/ui_dialog.h"

#include <string>

inline constexpr int IDD_COMPRESSION_PAGE = 2004;
inline constexpr int IDC_MIN_SIZE = 1068;
inline constexpr int IDC_BANNED_EXTENSIONS = 1067;
inline constexpr int IDC_MESSAGE_AGE = 1320;
inline constexpr int IDC_MESSAGE_AGE_SPIN = 1034;
inline constexpr int IDC_CONFIGURE_WHAT = 1093;
inline constexpr int IDC_CONFIGURE_SIS = 1094;
inline constexpr int IDC_COMPRESSION_MESSAGE = 1144;
inline constexpr int IDC_HOW_ZIP = 1003;
inline constexpr int IDC_HOW_EXE = 1004;
inline constexpr int IDC_SET_TEMP_FOLDER = 1227;

inline constexpr const char* kCompressionSection = "Compression";
inline constexpr const char* kNoFolderChosen = "<No folder chosen>";
inline constexpr const char* kClientSettingsFolderFormat = "\\\\%s\\Add-ins\\Tessaly";
inline constexpr const char* kClientSettingsFileName = "\\CompDB.qarv";
inline constexpr const char* kDefaultBanned = "ZIP,YQK";

// The values the page edits.
struct CompressionSettings {
  int whatFolders = 1; // -1 all, 0 the chosen folder and its subfolders, 1 none
  std::string folderRoot;
  std::string folderRootId; // hex, two lower-case digits a byte
  int whatMailboxes = 0;
  int whatPsts = 0;
  int includeDeleted = 0;
  int howExe = 0;
  std::string messageAge;
  int sisCount = 3;
  int sisAge = 90;
  std::string banned = kDefaultBanned;
  std::string minSize = "0";
  bool operator==(const CompressionSettings&) const = default;
};

// `text` without the characters a banned extension may not hold.
std::string StripBannedCharacters(const std::string& text);

class CompressionPage : public platform::ui::DataPropertyPage {
public:
  static const platform::ui::DialogTemplate* Template();

  BOOL OnSetActive() override;
  BOOL OnKillActive() override;
  BOOL OnApply() override;

  const CompressionSettings& Settings() const { return m_values; }
  bool Editable() const { return m_editable; }
  const std::string& ClientSettingsFile() const { return m_clientFile; }

protected:
  BOOL OnInitDialog() override;
  void DoDataExchange(CDataExchange* dx) override;
  BOOL OnCommand(int id, int code) override;

private:
  void ReadValues();
  bool LeavePage();
  void OnBannedChanged();
  void OnConfigureWhat();
  void OnConfigureSis();

  CompressionSettings m_values;
  CompressionSettings m_read; // as read at activation
  std::string m_clientFile;
  bool m_editable = false;
  bool m_activated = false;
  bool m_filtering = false;
};

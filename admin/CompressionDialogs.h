// admin/CompressionDialogs.h - the compression page's dialogs: what, single-instance limits, temp folder
//
// CCompressWhat (145) chooses the public folders (all, none, or one folder and its
// subfolders picked in the folder browser) and whether the mailboxes are processed;
// "Selected" without a folder is refused. CompressionSISDialog (260) edits the
// single-instance recipient count and age (defaults 3 and 90; at most 5 recipients, at
// least 30 days). CSetTempFolder (285) edits Settings/TempFolder of BxSettings.qarv,
// which must be an absolute path without "..".
// Failures: refusals are messages at level 0 that keep the dialog open.
#pragma once

#include "admin/CompressionPage.h"

inline constexpr int IDD_COMPRESS_WHAT = 145;
inline constexpr int IDC_WHAT_NONE = 1057;
inline constexpr int IDC_WHAT_SELECTED = 1058;
inline constexpr int IDC_WHAT_ALL = 1060;
inline constexpr int IDC_WHAT_PATH = 1061;
inline constexpr int IDC_WHAT_BROWSE = 1070;
inline constexpr int IDC_WHAT_MAILBOXES = 1001;

inline constexpr int IDD_SIS_DIALOG = 260;
inline constexpr int IDC_SIS_COUNT = 1339;
inline constexpr int IDC_SIS_AGE = 1129;
inline constexpr int IDC_SIS_DEFAULTS = 1240;

inline constexpr int IDD_SET_TEMP_FOLDER = 285;
inline constexpr int IDC_TEMP_FOLDER = 1128;

inline constexpr const char* kSelectedWithoutFolderMessage =
    "As you have opted to process a selected folder, you must specify which public folder by "
    "using the Browse button";
inline constexpr const char* kBrowseCaption =
    "Select the folder from which you want to compress - all subfolders will also be compressed.";

class CCompressWhat : public platform::ui::DataDialog {
public:
  explicit CCompressWhat(const CompressionSettings& values) : m_values(values) {}
  INT_PTR DoModal(HWND parent);
  // The folder choice, mailboxes, PSTs, path and entry id after IDOK.
  const CompressionSettings& Values() const { return m_values; }

protected:
  BOOL OnInitDialog() override;
  void DoDataExchange(CDataExchange*) override {}
  void OnOK() override;
  BOOL OnCommand(int id, int code) override;

private:
  void EnableBrowse();
  void OnBrowse();

  CompressionSettings m_values;
  bool m_editable = false;
  bool m_folderChosen = false;
};

class CompressionSISDialog : public platform::ui::DataDialog {
public:
  CompressionSISDialog(int count, int age) : m_count(count), m_age(age) {}
  INT_PTR DoModal(HWND parent);
  int Count() const { return m_count; }
  int Age() const { return m_age; }

protected:
  BOOL OnInitDialog() override;
  void DoDataExchange(CDataExchange* dx) override;
  void OnOK() override;
  BOOL OnCommand(int id, int code) override;

private:
  void EnableEdits();
  int m_count;
  int m_age;
  int m_defaults = 0;
};

class CSetTempFolder : public platform::ui::DataDialog {
public:
  INT_PTR DoModal(HWND parent);

protected:
  BOOL OnInitDialog() override;
  void DoDataExchange(CDataExchange*) override {}
  void OnOK() override;
};

// Whether `path` may be the service's temporary folder: empty (the service's default), or
// absolute (a drive, a UNC path or "/") without a ".." component.
bool IsAcceptableTempFolder(const std::string& path);

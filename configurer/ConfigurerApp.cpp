// configurer/ConfigurerApp.cpp - the configurer's start

#include "configurer/ConfigurerApp.h"

#include "configurer/ConfigurerDlg.h"
#include "configurer/ConfigurerText.h"
#include "configurer/LogoWindow.h"

#include "common/TraceStart.h"

ConfigurerApp::ConfigurerApp() : CWinApp(kConfigurerAppName) {}

void ConfigurerApp::StartProfileAndTrace() {
  // SetRegistryKey comes first: the trace start and the language lookup below both read the
  // profile that it selects.
  SetRegistryKey(kConfigurerRegistryKey);
  InitTraceFromAppProfile(this);
  RegisterConfigurerStrings();
  ApplyConfigurerLanguage(
      LanguageFromSetting(GetProfileStringA(kConfigurerProfileSection, kLanguageSetting, "")));
}

int ConfigurerApp::InitInstance() {
  StartProfileAndTrace();
  ConfigurerDlg dialog(true);
  LogoWindow logo;
  logo.Show();
  INT_PTR result = dialog.DoModal();
  m_pMainWnd = nullptr;
  // DoModal gives -1 only when the dialog could not run; every other result ends with exit code 0.
  return result == -1 ? 1 : 0;
}

// server/DataCollection.cpp - settings and task history of a data collection

#include "server/DataCollection.h"

#include "server/GlobalSession.h"
#include "server/ServerShare.h"
#include "server/VoskReportFolderIterator.h"

#include "platform/win/profile.h"

// Runs one data collection: the settings are read first, then turned into a scope and walk
// options, and the report iterator does the walk. DataCollectionScope lets the collection's own
// setting win over the general one: 1 with any ProcessingScope gives 2, while 0 with
// ProcessingScope 5 gives 1.
int DataCollectionScope(int dataCollectionProcessingScope, int processingScope) {
  if (dataCollectionProcessingScope == 1)
    return 2;
  if (dataCollectionProcessingScope == 2)
    return 3;
  return processingScope != 0 ? 1 : 0;
}

int DoDataCollection(ServerShare& share, const std::string& serverName, LPMAPISESSION session,
                     const std::atomic<bool>* stopFlag, bool* stoppedByShutdown) {
  share.AddToTaskHistory(kDataCollectionStartedText);
  const std::string& settings = share.SettingsFile();
  // Used twice: as the fallback for the scope, and as a 0 or 1 flag for the walk. A missing key
  // reads as 0.
  const int processingScope =
      static_cast<int>(GetPrivateProfileIntA(kSettingsSection, kProcessingScopeKey, 0, settings.c_str()));
  const int scope = DataCollectionScope(
      static_cast<int>(GetPrivateProfileIntA(kSettingsSection, kDataCollectionProcessingScopeKey,
                                             0, settings.c_str())),
      processingScope);
  std::string siteDn = ReadServerIdentity(settings).siteDn.substr(0, kMaxSiteDnChars);

  VoskReportFolderIterator walk(scope, serverName, siteDn, processingScope != 0 ? 1 : 0, stopFlag);
  walk.SetLdapPort(static_cast<int>(
      GetPrivateProfileIntA(kSettingsSection, kLdapPortKey, kDefaultLdapPort, settings.c_str())));
  // The setters come before GenerateReport, which does the whole walk with them.
  walk.SetProcessRange(true, true, ExchangeEntryId(), "", nullptr);
  walk.SetDeletedItemsMode(static_cast<int>(GetPrivateProfileIntA(
      kSettingsSection, kDataCollectionProcessDeletedKey, 0, settings.c_str())));
  int result = walk.GenerateReport(session);
  if (stoppedByShutdown)
    *stoppedByShutdown = walk.StoppedByShutdown();
  // Written whatever the result, so this line alone does not show that reports were made.
  share.AddToTaskHistory(kDataCollectionCompletedText);
  return result;
}

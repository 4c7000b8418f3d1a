// admin/ServicePages.cpp - the service pages and their places on the tabs

#include "admin/ServicePages.h"

#include "admin/VoskAdminApp.h"

// Sets up the two schedule records, binds the schedule page to the compression record with a test
// of the console's read-write access to it, and fills the tabs' places. The places hold pointers
// to this object's own members, so the object must outlive every use of the NewAdminPages it
// filled.
ServicePages::ServicePages()
    : m_compressionSchedule(kCompressionScheduleSection, kScheduleNever, TRUE),
      m_dataSchedule(kDataScheduleSection, kScheduleNever, FALSE) {
  m_schedule.Bind(&m_compressionSchedule, [] {
    VoskAdminApp* app = AdminApp();
    return app && app->m_access.compression == kReadWrite;
  });
}

void ServicePages::Place(NewAdminPages& pages) {
  pages.compressionStatus = {&m_compStatus, CompStatusPage::Template(), IDD_COMP_STATUS_PAGE};
  pages.compressionSchedule = {&m_schedule, SchedulePage::Template(), IDD_SCHEDULE_PAGE};
  pages.statistics = {&m_statistics, StatisticsPage::Template(), IDD_STATISTICS_PAGE};
  pages.serverStatus = {&m_serverStatus, ServerStatusPage::Template(), IDD_SERVER_STATUS_PAGE};
  pages.group = {&m_group, GroupPage::Template(), IDD_GROUP_PAGE};
  pages.odds = {&m_odds, OddsPage::Template(), IDD_ODDS_PAGE};
  pages.diagnostics = {&m_diagnostics, DiagnosticsPage::Template(), IDD_DIAGNOSTICS_PAGE};
}

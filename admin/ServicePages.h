// admin/ServicePages.h - the console's pages that watch and drive the compression service
//
// Owns the pages of the Compression and General tabs that work on the service itself
// (compression status, the compression schedule, the server status, the statistics, diagnostics, the users group) and the scope page of the Settings tab with the schedule records the console
// keeps for the whole program, and gives them to the main window's places.
#pragma once

#include "admin/CompStatusPage.h"
#include "admin/DiagnosticsPage.h"
#include "admin/GroupPage.h"
#include "admin/NewAdmin.h"
#include "admin/OddsPage.h"
#include "admin/SchedulePage.h"
#include "admin/ServerStatusPage.h"
#include "admin/StatisticsPage.h"

#include "policy/Schedule.h"

class ServicePages {
public:
  ServicePages();
  ServicePages(const ServicePages&) = delete;
  ServicePages& operator=(const ServicePages&) = delete;

  // Fills the places of these pages in `pages`.
  void Place(NewAdminPages& pages);

  CSchedule m_compressionSchedule;
  CSchedule m_dataSchedule;
  CompStatusPage m_compStatus;
  SchedulePage m_schedule;
  ServerStatusPage m_serverStatus;
  StatisticsPage m_statistics;
  DiagnosticsPage m_diagnostics;
  GroupPage m_group;
  OddsPage m_odds;
  // Made as the console makes them, placed on no tab.
  DataCollectionPage m_dataCollection;
  ConfigPage m_config;
};

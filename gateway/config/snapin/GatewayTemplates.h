// gateway/config/snapin/GatewayTemplates.h - the dialog templates of the snap-in's pages and dialogs
//
// Kept as the module's own templates (by its resource ids) on first use; the hidden
// controls that hold a page's machine, path and last saved values are hidden by the
// pages when they start.
#pragma once

// Keeps every template of the module. Thread-safe; once per process.
void AddSnapinTemplates();

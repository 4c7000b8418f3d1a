#!/usr/bin/env bash
# scripts/screenshots.sh - draws the client's windows and dialogs for the README
#
# Builds clientext_ui_screenshots and runs it without a display on the demo client
# machine of `scripts/run.sh client` (scripts/client-demo.sh machine, the extension
# installed by its install step): alice writes to bob through the mail_client program's
# windows with the installed extension library loaded as the program loads it, and each
# window on the way is drawn into docs/screenshots/<name>.png (the README shows them),
# ending with alice's Options sheet with the extension's page, Tools > Batch Compression
# and its monitor.
# Then gateconfig_screenshots draws the binding program's dialog and its notice,
# snapin_screenshots the management-console host with the gateway's pages, and
# configurer_screenshots the configurer's main dialog and its location dialog, and
# admin_screenshots the console's window as it opens, after a server test and on the
#   service's pages of its Compression and General tabs, its address-book chooser, the
#   Permissions Manager with a search's results, and the policy list page, definition
#   dialog and export page, and admin_folder_screenshots its compression, folder and
#   mailbox pages on the main job's organisation with its running service (as root: it
#   starts the service).
# Last, the web-mail pages in headless chromium: the end-to-end browser test (as root:
# it starts the web-mail service) saves alice's read page and her compose page with two
# files attached; and the browser host's compose page with the upload control, the
# control's file dialog with its compression-mode choice, and the read page with the
# download control.
#   scripts/screenshots.sh [BUILD_DIR]    # default: build (configured by scripts/build.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
if [ ! -f "$build/build.ninja" ]; then
  bash scripts/build.sh "$build"
fi
cmake --build "$build" --target clientext_ui_screenshots gateconfig_screenshots snapin_screenshots \
  configurer_screenshots admin_screenshots admin_folder_screenshots webmail_host_browser_tests \
  -j "${PLIM_JOBS:-3}"
mkdir -p docs/screenshots
demo="$(mktemp -d "${TMPDIR:-/tmp}/plim-screenshots.XXXXXX")"
trap 'rm -rf "$demo"' EXIT
scripts/client-demo.sh --build "$build" machine "$demo"
QT_QPA_PLATFORM=offscreen "$build/clientext/clientext_ui_screenshots" "$demo" docs/screenshots
QT_QPA_PLATFORM=offscreen "$build/gateway/config/gateconfig_screenshots" docs/screenshots
QT_QPA_PLATFORM=offscreen "$build/gateway/config/snapin/snapin_screenshots" docs/screenshots
QT_QPA_PLATFORM=offscreen "$build/configurer/configurer_screenshots" docs/screenshots
QT_QPA_PLATFORM=offscreen "$build/admin/admin_screenshots" docs/screenshots
QT_QPA_PLATFORM=offscreen "$build/admin/admin_folder_screenshots" docs/screenshots
WEBMAIL_SCREENSHOTS="$PWD/docs/screenshots" \
  QT_QPA_PLATFORM=offscreen "$build/platform/hosts/webmail_host/webmail_host_browser_tests" \
  --gtest_filter='*Chromium*:*BrowserHost*'

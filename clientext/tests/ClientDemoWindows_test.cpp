// clientext/tests/ClientDemoWindows_test.cpp - the README's client demo on a display
//
// `scripts/client-demo.sh windows` (what `scripts/run.sh client` runs once built) on a
// virtual display (Xvfb): bob's and alice's main windows show, and when the person
// closes both (File > Close, typed as a person types it, through xdotool), the demo
// ends with status 0 and its machine is gone.

#include "platform/win/process.h"
#include "platform/win/tests/process_test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

// Starts a display, the demo on it, waits for each main window, closes it from its
// File menu, and waits for the demo to end; every wait is bounded.
constexpr char kSession[] = R"sh(set -u
Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x1024x24 3>"$D/display" 2>"$D/xvfb.log" &
xvfb=$!
trap 'kill $xvfb' EXIT
for i in $(seq 100); do [ -s "$D/display" ] && break; sleep 0.1; done
[ -s "$D/display" ] || { echo "no display"; cat "$D/xvfb.log"; exit 1; }
export DISPLAY=":$(cat "$D/display")"
"$DEMO" --build "$BUILD" windows >"$D/demo.txt" 2>&1 &
demo=$!
for profile in bob alice; do
  window=
  for i in $(seq 600); do
    window=$(xdotool search --name "^$profile - Inbox - Plim Mail\$" 2>/dev/null | head -n 1)
    [ -n "$window" ] && break
    sleep 0.1
  done
  [ -n "$window" ] || { echo "no main window for $profile"; kill $demo; exit 1; }
  echo "shown: $profile"
  # A busy machine may open the menu late: try again until the window is gone.
  for attempt in $(seq 20); do
    xdotool windowfocus --sync "$window" 2>/dev/null || true
    sleep 0.3
    xdotool key alt+f
    sleep 0.5
    xdotool key c
    sleep 0.5
    xdotool search --onlyvisible --name "^$profile - Inbox - Plim Mail\$" >/dev/null 2>&1 || break
  done
done
for i in $(seq 300); do kill -0 $demo 2>/dev/null || break; sleep 0.1; done
if kill -0 $demo 2>/dev/null; then echo "the demo did not end"; kill $demo; exit 1; fi
wait $demo
echo "ended: $?"
)sh";

std::string slurp(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ClientDemoWindowsTest, BothClientsShowOnTheDisplayAndClosingThemEndsTheDemo) {
  ASSERT_TRUE(fs::exists("/usr/bin/Xvfb")) << "xvfb is a declared dependency";
  ASSERT_TRUE(fs::exists("/usr/bin/xdotool")) << "xdotool is a declared dependency";
  platform::win::testing::TempMachine temp;
  const fs::path dir = temp.root();
  platform::win::ProcessStart start;
  start.arguments = {"/bin/bash", "-c", "exec >\"$D/session.txt\" 2>&1\n" + std::string(kSession)};
  start.environment = platform::win::environmentWith(
      {"D=" + dir.string(), "TMPDIR=" + dir.string(), "BUILD=" PLIM_BINARY_DIR,
       "DEMO=" PLIM_SOURCE_DIR "/scripts/client-demo.sh", "QT_QPA_PLATFORM=xcb",
       "WAYLAND_DISPLAY="});
  auto outcome = platform::win::runProcess(start, 240000);
  ASSERT_TRUE(outcome.ok());
  const std::string session = slurp(dir / "session.txt");
  const std::string demo = slurp(dir / "demo.txt");
  EXPECT_EQ(outcome->exitCode, 0u) << session << "\n" << demo;
  EXPECT_NE(session.find("shown: bob\nshown: alice\n"), std::string::npos) << session;
  EXPECT_NE(session.find("ended: 0\n"), std::string::npos) << session << "\n" << demo;
  EXPECT_NE(demo.find("extension loaded: Plim Compression\n"), std::string::npos) << demo;
  EXPECT_NE(demo.find("install Plim Compression context 1: S_OK"), std::string::npos) << demo;
  for (const auto &entry : fs::directory_iterator(dir))
    EXPECT_EQ(entry.path().filename().string().rfind("plim-client-demo.", 0), std::string::npos)
        << "the demo's machine is removed: " << entry.path();
}

} // namespace

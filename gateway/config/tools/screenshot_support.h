// gateway/config/tools/screenshot_support.h - what the gateway tools' screenshot programs share
//
// Drawing a window into <folder>/<name>.png (a failure counted and said on stderr), and
// an SMTP virtual server with its description on the machine of gateway_test_support.h.
#pragma once

#include "gateway/sink/tests/gateway_test_support.h"

#include "platform/ui/ui_window.h"

#include <cstdio>
#include <string>

namespace screenshots {

inline int gFailures = 0;

inline void draw(HWND window, const std::string &folder, const char *name, const char *tool) {
  std::string path = folder + "/" + name + ".png";
  if (!window || !platform::ui::saveWindowImage(window, path)) {
    std::fprintf(stderr, "%s: %s could not be drawn\n", tool, name);
    ++gFailures;
    return;
  }
  std::printf("%s\n", path.c_str());
}

inline bool addServer(const char *number, const char *comment) {
  using platform::com::Bstr;
  using platform::com::Variant;
  if (FAILED(gwtest::createChild(SmtpServicePath(gwtest::kMachine), kSmtpServerClass, number)))
    return false;
  platform::com::ComPtr<IADs> server;
  return SUCCEEDED(gwtest::bindPath(InstancePath(gwtest::kMachine, number), IID_IADs,
                                    server.putVoid())) &&
         SUCCEEDED(
             server->Put(Bstr::fromUtf8(kServerCommentProperty), Variant::fromUtf8(comment))) &&
         SUCCEEDED(server->SetInfo());
}

} // namespace screenshots

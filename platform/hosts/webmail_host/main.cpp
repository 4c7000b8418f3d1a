// platform/hosts/webmail_host/main.cpp - webmail_host, the stand-in web-mail front end
//
//   webmail_host --cert FILE --key FILE --web-root DIR [--listen ADDRESS:PORT]
//                [--machine-root DIR] [--idle SECONDS] [--max-upload MB] [--port-file FILE]
//                [--user ACCOUNT]
// Started as root it drops to ACCOUNT (required then) with its groups before it reads the
// key, listens or opens any store; it refuses to run as root.
// Serves the web-mail pages over HTTPS on ADDRESS:PORT (default 127.0.0.1:0, a free
// port) and prints "webmail_host listening on https://ADDRESS:PORT/" once it does (and
// writes the port into FILE, put in place whole, for a program that started it); runs
// until SIGTERM or SIGINT. The pages' templates and controls are read from
// DIR/exchweb/<version>/. Files posted to the pages are written into the upload folder
// of PnWC_Server (registered on this machine) and removed when the request ends; the
// back end is the one the front-end settings name.
// Posts whose files together exceed the upload limit (64 MB by default) are refused.
// Exit codes: 0 after a stop, 2 for bad arguments, 1 when the server cannot start.

#include "platform/hosts/webmail_host/webmail_host_account.h"
#include "platform/hosts/webmail_host/webmail_host_app.h"
#include "platform/hosts/webmail_host/webmail_host_backend.h"

#include "platform/com/activation.h"
#include "platform/mapi/mapi_session.h"
#include "platform/win/machine_root.h"
#include "platform/win/temp.h"
#include "platform/zipkit/zipkit.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

bool readWhole(const std::string& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return false;
  std::stringstream content;
  content << in.rdbuf();
  *text = content.str();
  return true;
}

int usage() {
  std::fprintf(stderr, "usage: webmail_host --cert FILE --key FILE --web-root DIR "
                       "[--listen ADDRESS:PORT] [--machine-root DIR] [--idle SECONDS] "
                       "[--max-upload MB] [--port-file FILE] [--user ACCOUNT]\n");
  return 2;
}

} // namespace

int main(int argc, char** argv) {
  std::string cert, key, webRoot, listen = "127.0.0.1:0", machineRoot, portFile, user;
  long idle = 30 * 60;
  long maxUploadMB = 64;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc)
      return usage();
    std::string value = argv[++i];
    if (arg == "--cert")
      cert = value;
    else if (arg == "--key")
      key = value;
    else if (arg == "--web-root")
      webRoot = value;
    else if (arg == "--listen")
      listen = value;
    else if (arg == "--machine-root")
      machineRoot = value;
    else if (arg == "--idle")
      idle = std::strtol(value.c_str(), nullptr, 10);
    else if (arg == "--port-file")
      portFile = value;
    else if (arg == "--user")
      user = value;
    else if (arg == "--max-upload")
      maxUploadMB = std::strtol(value.c_str(), nullptr, 10);
    else
      return usage();
  }
  size_t colon = listen.rfind(':');
  if (cert.empty() || key.empty() || webRoot.empty() || colon == std::string::npos || idle <= 0 ||
      maxUploadMB <= 0 || maxUploadMB > 2047)
    return usage();
  if (auto dropped = webmail_host::runAsAccount(user); !dropped) {
    std::fprintf(stderr, "%s\n", dropped.detail().c_str());
    return 1;
  }
  if (!machineRoot.empty())
    platform::win::setMachineRoot(machineRoot);

  webmail_host::HttpsServerOptions server;
  server.address = listen.substr(0, colon);
  server.maxUploadBytes = static_cast<std::uint64_t>(maxUploadMB) << 20;
  server.port = static_cast<std::uint16_t>(std::strtoul(listen.c_str() + colon + 1, nullptr, 10));
  if (!readWhole(cert, &server.certificatePem) || !readWhole(key, &server.keyPem)) {
    std::fprintf(stderr, "webmail_host: cannot read the certificate or its key\n");
    return 1;
  }

  // SIGTERM and SIGINT are waited for below; the server's threads must not take them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) || FAILED(MAPIInitialize(nullptr))) {
    std::fprintf(stderr, "webmail_host: COM or MAPI did not start\n");
    return 1;
  }
  webmail_host::registerBackEndProxies();
  platform::zipkit::zipProcessInit(nullptr);
  platform::zipkit::unzipProcessInit(nullptr);
  int status = 0;
  {
    {
      webmail_host::WebmailHostOptions options;
      options.webRoot = webRoot;
      options.idle = std::chrono::seconds(idle);
      webmail_host::WebmailHost host(options);
      auto started = webmail_host::HttpsServer::start(server, host);
      if (!started) {
        std::fprintf(stderr, "webmail_host: %s\n", started.detail().c_str());
        status = 1;
      } else {
        std::printf("webmail_host listening on https://%s:%u/\n", server.address.c_str(),
                    static_cast<unsigned>(started.value()->port()));
        std::fflush(stdout);
        if (!portFile.empty()) {
          const std::string partial = portFile + ".partial";
          std::ofstream(partial, std::ios::trunc) << started.value()->port() << "\n";
          std::rename(partial.c_str(), portFile.c_str());
        }
        int received = 0;
        sigwait(&stopSignals, &received);
        started.value()->stop();
      }
    }
  }
  platform::zipkit::zipProcessEnd();
  platform::zipkit::unzipProcessEnd();
  MAPIUninitialize();
  CoUninitialize();
  return status;
}

// platform/hosts/smtp_host/tests/host_machine.h - one machine for the SMTP host's tests
//
// A machine root made once per test program (a loaded server library keeps the root it
// first read), with CDO, the event objects and the test sinks registered, the SMTP
// service's metabase nodes made by the host's own install step, prepared (when root) for
// the account the worker runs as, and helpers that bind test sinks to virtual server 1.
// The folder is removed when the program ends.
#pragma once

#include "platform/com/activation.h"
#include "platform/hosts/smtp_host/smtp_host_install.h"
#include "platform/smtp/event_binding_store.h"
#include "platform/win/machine_root.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

namespace smtp_host_test {

// The account a worker started by root drops to.
inline constexpr const char* kWorkerAccount = "nobody";

inline const std::string& machine() {
  static const std::string* root = new std::string([] {
    std::string pattern = (std::filesystem::temp_directory_path() / "plim-host.XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
      return std::string();
    ::setenv("MACHINE_ROOT", pattern.c_str(), 1);
    platform::win::setMachineRoot(pattern);
    for (const char* module : {CDOSYS_MODULE, SEOS_MODULE, TEST_SINKS_MODULE})
      if (!platform::hosts::smtp::registerServerLibrary(module).ok())
        return std::string();
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    bool made = platform::hosts::smtp::ensureVirtualServer(1).ok();
    CoUninitialize();
    if (!made)
      return std::string();
    if (::geteuid() == 0) {
      auto account = platform::hosts::smtp::findServiceAccount(kWorkerAccount);
      if (!account || !platform::hosts::smtp::prepareMachineRoot(pattern, *account).ok())
        return std::string();
    }
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(machine(), ignored);
    });
    return pattern;
  }());
  return *root;
}

inline std::string sourceOf(LONG instance) {
  return platform::smtp::bindingGuidText(platform::smtp::indexedGuid(GUID_SMTPSVC_SOURCE, instance));
}

inline std::string preCategorize() {
  return platform::smtp::bindingGuidText(CATID_SMTP_TRANSPORT_PRECATEGORIZE);
}

inline std::shared_ptr<platform::smtp::EventBindingStore> bindingStore() {
  auto store = platform::smtp::eventBindingStoreOf(machine());
  EXPECT_TRUE(store.ok()) << store.detail();
  return store.ok() ? *store : nullptr;
}

// Removes every binding of virtual server 1.
inline void clearBindings() {
  auto store = bindingStore();
  std::vector<platform::smtp::EventBinding> all;
  ASSERT_EQ(store->list(sourceOf(1), preCategorize(), &all), S_OK);
  for (const auto& b : all)
    ASSERT_EQ(store->remove(b.source, b.eventType, b.id), S_OK);
}

// Binds `sinkClass` to virtual server 1 with string sink properties.
inline void bindSink(const std::string& sinkClass,
                     const std::vector<std::pair<std::string, std::string>>& properties,
                     LONG priority = 24575) {
  platform::smtp::EventBinding b;
  b.id = platform::smtp::bindingGuidText(platform::com::newGuid());
  b.sourceType = platform::smtp::bindingGuidText(GUID_SMTP_SOURCE_TYPE);
  b.source = sourceOf(1);
  b.eventType = preCategorize();
  b.sinkClass = sinkClass;
  b.displayName = "test";
  b.enabled = true;
  b.sourceProperties.push_back({"Priority", VT_I4, std::to_string(priority)});
  b.sinkProperties.push_back({"SMTPServerInstanceNumber", VT_BSTR, "1"});
  for (const auto& [name, value] : properties)
    b.sinkProperties.push_back({name, VT_BSTR, value});
  ASSERT_EQ(bindingStore()->save(b), S_OK);
}

inline std::vector<BYTE> bytesOf(std::string_view text) {
  return std::vector<BYTE>(text.begin(), text.end());
}

inline std::vector<BYTE> fixture(const std::string& name) {
  std::ifstream in(std::string(PLIM_SOURCE_DIR) + "/testdata/smtp/" + name, std::ios::binary);
  return std::vector<BYTE>(std::istreambuf_iterator<char>(in), {});
}

} // namespace smtp_host_test

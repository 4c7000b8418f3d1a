// clientext/ClientExtServices.h - what the entry objects ask of the client settings code
//
// The extension object reads and writes client settings (section "Settings" of the
// per-user key, Part of the settings store), runs the start-up determination (server
// discovery and central import) inside the first Install of the process, and tidies
// the attachment records when its session ends. Those belong to the settings and
// records library; the entry objects reach them only through this interface, so that
// the library plugs in its own set with SetClientExtServices at start-up and tests
// can watch the calls.
// The process's own set, ClientExtCoreServices, reads and writes through the two-layer
// settings store, runs server discovery and the central import (with the writers probe
// over the file's security descriptor, so a scan command is taken only from a file that
// administrators alone may write) and tidies the attachment records.
// Failures: reads give the default; writes are not reported.
#pragma once

#include "common/SmartMode.h"

struct IExchExtCallback;

class ClientExtServices {
public:
  virtual ~ClientExtServices() = default;
  // The value of `key` in section "Settings" as the extension reads it.
  virtual int ReadInt(const char* key, int defaultValue) = 0;
  // Writes the user's own value of `key` in section "Settings".
  virtual void WriteUserInt(const char* key, int value) = 0;
  // Where the smart-mode configuration is read.
  virtual SmartSettingsSource& SmartSettings() = 0;
  // The start-up determination, once per process, inside the deciding Install.
  virtual void RunStartupDetermination(IExchExtCallback* callback) = 0;
  // Deletes every attachment record and its temporary files (the session has ended).
  virtual void TidyAttachmentInfo() = 0;
};

class ClientExtCoreServices : public ClientExtServices, private SmartSettingsSource {
public:
  // Also SmartSettingsSource's ReadInt.
  int ReadInt(const char* key, int defaultValue) override;
  void WriteUserInt(const char* key, int value) override;
  SmartSettingsSource& SmartSettings() override { return *this; }
  void RunStartupDetermination(IExchExtCallback* callback) override;
  void TidyAttachmentInfo() override;

private:
  SString ReadString(const char* key, const char* defaultValue) override;
};

// The process's set (ClientExtCoreServices until one is installed). Takes a lock;
// the set itself is called on the client's thread.
ClientExtServices& GetClientExtServices();
// Installs `services` (nullptr: the core set again). The caller keeps it alive.
void SetClientExtServices(ClientExtServices* services);

// The section of the per-user key that holds the settings.
inline constexpr const char* kSettingsSection = "Settings";

// platform/win/registry_remote_impl.h - keys of another machine's registry, held through its endpoint
//
// A key opened below RegConnectRegistryA's key of another machine is a handle on this
// record: the connection, the hive, the key's path and the rights asked for. Each call
// on it goes to the endpoint, which opens the key afresh for that call (a key deleted
// meanwhile answers ERROR_FILE_NOT_FOUND, not ERROR_KEY_DELETED). Open, create, value
// queries, sets and deletes, enumeration and close are carried; other calls on such a
// key answer ERROR_INVALID_HANDLE.
#pragma once

#include "platform/win/handle.h"
#include "platform/win/registry.h"
#include "platform/win/remote_machine.h"

#include <memory>
#include <string>

namespace platform::win {

struct RemoteRegistryKey final : KernelObject {
  RemoteRegistryKey(std::shared_ptr<RemoteMachine> m, RemoteHive h, std::string p, REGSAM a);
  ~RemoteRegistryKey() override;
  RemoteRegistryKey(const RemoteRegistryKey&) = delete;
  RemoteRegistryKey& operator=(const RemoteRegistryKey&) = delete;
  const std::shared_ptr<RemoteMachine> machine;
  const RemoteHive hive;
  const std::string path;
  const REGSAM access;
};

// The remote key `key` names, or null for any other handle. While no remote key is open
// this costs one atomic read, so local registry calls pay nothing for it.
std::shared_ptr<RemoteRegistryKey> remoteKeyOf(HKEY key);

// The hive root of another machine, through its endpoint; RPC_S_SERVER_UNAVAILABLE when
// it runs none (the caller then reaches the machine's folder itself).
LONG connectRemoteRegistry(const std::string& machine, RemoteHive hive, PHKEY result);

LONG remoteOpenOrCreate(const RemoteRegistryKey& parent, LPCSTR subKey, REGSAM desired,
                        bool create, PHKEY result, LPDWORD disposition);
LONG remoteQueryValue(const RemoteRegistryKey& key, std::string_view name, DWORD* type,
                      std::string* data);
LONG remoteSetValue(const RemoteRegistryKey& key, std::string_view name, DWORD type,
                    std::string_view data);
LONG remoteDeleteValue(const RemoteRegistryKey& key, std::string_view name);
LONG remoteEnumKey(const RemoteRegistryKey& key, DWORD index, std::string* name);
LONG remoteEnumValue(const RemoteRegistryKey& key, DWORD index, std::string* name, DWORD* type,
                     std::string* data);

} // namespace platform::win

// webmail/serverobjects/tests/server_fixture.h - a front end FE1 in a scratch machine root
//
// Lays out <tmp>/fe1 as the machine FE1 (network map, machine root) with the Add-ins
// share's PnOwa and Tessaly folders, starts the library's kit and gives helpers for the
// settings file, uploads in the temp folder and byte-array variants as pages hold them.
#pragma once

#include "webmail/serverobjects/PnWC_ServerApp.h"
#include "webmail/serverobjects/Server.h"

#include "common/ExecutionTrace.h"
#include "common/ZipKitCommands.h"

#include "platform/com/bstr.h"
#include "platform/com/safearray.h"
#include "platform/com/variant.h"
#include "platform/win/environment.h"
#include "platform/win/machine_root.h"
#include "platform/win/path.h"
#include "platform/win/temp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace server_test {

namespace fs = std::filesystem;
using platform::com::Bstr;

inline std::string readBytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void writeBytes(const std::string &path, const std::string &bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline Bstr bstr(const std::string &utf8) { return Bstr::fromUtf8(utf8); }

// A page's by-reference variant around a value.
struct ByRef {
  platform::com::Variant value;
  VARIANT ref{};
  explicit ByRef(platform::com::Variant held) : value(std::move(held)) {
    ref.vt = VT_BYREF | VT_VARIANT;
    ref.pvarVal = &value;
  }
  // ref points into the holder: made in place, never copied or moved.
  ByRef(const ByRef &) = delete;
  ByRef &operator=(const ByRef &) = delete;
  static ByRef bytes(const std::string &data) {
    return ByRef(platform::com::Variant::fromBytes(
        {reinterpret_cast<const BYTE *>(data.data()), data.size()}));
  }
  std::string arrayBytes() const {
    SAFEARRAY *array = value.parray;
    void *raw = nullptr;
    if (!array || FAILED(SafeArrayAccessData(array, &raw)))
      return {};
    std::string out(static_cast<char *>(raw), array->rgsabound[0].cElements);
    SafeArrayUnaccessData(array);
    return out;
  }
};

class ServerFixture : public ::testing::Test {
protected:
  void SetUp() override {
    auto dir = platform::win::TempDirectory::create({}, "pnwc");
    ASSERT_TRUE(dir.ok()) << dir.detail();
    dir_ = std::move(dir.value());
    root_ = dir_.path() + "/fe1";
    share_ = root_ + "/shares/Add-ins";
    fs::create_directories(share_ + "/PnOwa/Uploads");
    fs::create_directories(share_ + "/Tessaly");
    previousRoot_ = platform::win::machineRoot();
    platform::win::setMachineRoot(root_);
    SetEnvironmentVariableA(platform::win::kMachineRootVariable, root_.c_str());
    writeBytes(dir_.path() + "/network.map", "FE1=" + root_ + "\n");
    SetEnvironmentVariableA(platform::win::kNetworkMapVariable,
                            (dir_.path() + "/network.map").c_str());
    platform::win::reloadNetworkMap();
    PnWC_ServerStart();
  }

  void TearDown() override {
    PnWC_ServerEnd();
    SetTraceMode("none", 0, "");
    SetEnvironmentVariableA(platform::win::kNetworkMapVariable, nullptr);
    SetEnvironmentVariableA(platform::win::kMachineRootVariable, nullptr);
    platform::win::reloadNetworkMap();
    platform::win::setMachineRoot(previousRoot_);
  }

  // The settings file, each write a second later than the last so it is read again.
  void writeSettings(const std::string &settings) {
    const std::string path = share_ + "/Tessaly/CompDB.qarv";
    writeBytes(path, "[Settings]\r\n" + settings);
    fs::last_write_time(path, settingsTime_ += std::chrono::seconds(1));
  }

  // The file `name` of the PnOwa folder's Uploads folder (the pages' upload folder): the
  // page's path and the real one.
  std::string pagePath(const std::string &name) const {
    return "\\\\FE1\\Add-ins\\PnOwa\\Uploads\\" + name;
  }
  std::string realPath(const std::string &name) const { return share_ + "/PnOwa/Uploads/" + name; }

  platform::win::TempDirectory dir_;
  std::string root_;
  std::string share_;
  std::string previousRoot_;
  fs::file_time_type settingsTime_ = fs::file_time_type::clock::now() - std::chrono::hours(2);
};

// The member's text answer, or nullopt for a null BSTR.
template <typename Call> std::optional<std::string> textOf(Call &&call, HRESULT *hr = nullptr) {
  BSTR out = nullptr;
  HRESULT result = call(&out);
  if (hr)
    *hr = result;
  if (!out)
    return std::nullopt;
  std::string text = platform::com::wideToUtf8(platform::com::bstrView(out));
  SysFreeString(out);
  return text;
}

// The single member of the archive at `path` and its bytes, or nullopt.
inline std::optional<std::pair<std::string, std::string>> zipMember(const std::string &path,
                                                                    const std::string &work) {
  std::string name;
  if (ZUGetName(path, name) != 0)
    return std::nullopt;
  fs::create_directories(work);
  std::string extracted;
  if (UnzipOneFile(path, work, extracted) != 0)
    return std::nullopt;
  std::string bytes = readBytes(extracted);
  fs::remove(extracted);
  return std::make_pair(name, bytes);
}

} // namespace server_test

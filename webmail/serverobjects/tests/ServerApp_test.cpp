// webmail/serverobjects/tests/ServerApp_test.cpp - the library registered by its scripts, loaded
// in process by activation, and the forwarder PnWC_ServerApp answering as the library does

#include "webmail/serverobjects/tests/server_fixture.h"

#include "platform/com/activation.h"
#include "platform/com/registration.h"
#include "platform/com/rpc.h"
#include "platform/zipkit/testing/run_tool.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

using namespace server_test;
using platform::com::ComPtr;

// Checks the library and the forwarder through real COM activation instead of making objects
// directly. SetUp lays out a small installation in the test's folder, registers the library by its
// scripts and the forwarder by running its program, and writes a settings file. The tests then
// create objects by class id or ProgID. callTable runs a fixed series of calls on either interface
// and turns the answers into text lines, so that the in-process and out-of-process results can be
// compared whole.
class Registered : public ServerFixture {
protected:
  void SetUp() override {
    ServerFixture::SetUp();
    // A fatal assertion returns only from the function it stands in, so a failure in the base
    // SetUp has to be looked for here.
    if (HasFatalFailure())
      return;
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    // Only the forwarder's two interfaces are used across the process border; IServer and
    // IUpdateStatus are called inside the process that loaded the library.
    platform::com::registerInterfaceProxy<IServer2, ServerProxyOf<IServer2>>();
    platform::com::registerInterfaceProxy<IUpdateStatus2, UpdateStatusProxyOf<IUpdateStatus2>>();
    // The library where a web-mail installation keeps it: <webdata>/<language>/bin.
    library_ = dir_.path() + "/exchsrvr/webdata/usa/bin/PnWC_Server.so";
    // copy_file does not make missing folders, so the path has to exist first.
    fs::create_directories(fs::path(library_).parent_path());
    // The copy's place matters: the library derives its temp folder from where it is installed,
    // which the second test checks.
    fs::copy_file(PNWC_SERVER_MODULE, library_);
    // This replaces the whole mode with 0644, so activation has to work with a library file that
    // has no execute bit.
    fs::permissions(library_, fs::perms::owner_read | fs::perms::owner_write |
                                  fs::perms::group_read | fs::perms::others_read);
    // Needs library_ to be set already, since its path is what the scripts write as the module.
    ASSERT_EQ(applyScripts(true), S_OK);
    // The program registers its own AppID and classes and exits with 0 only if that succeeded.
    auto run = platform::zipkit::testing::runTool({PNWC_SERVERAPP_PROGRAM, "/RegServer"});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    writeSettings("CompressOption=2\r\nShowButtonsWhenSmart=1\r\n");
  }

  // Runs after the test body, whose local ComPtrs have let go of their objects by then, so COM
  // closes after them.
  void TearDown() override {
    CoUninitialize();
    ServerFixture::TearDown();
  }

  // Passing false removes the same entries again, which leaves the forwarder registered without
  // its library. The first script that fails ends the run with its HRESULT.
  HRESULT applyScripts(bool registering) {
    platform::com::RegistryReplacement module{"MODULE", library_};
    for (const char *script : {"PnWC_Server.rgs", "UpdateStatus.rgs"}) {
      std::string text =
          readBytes(std::string(PLIM_SOURCE_DIR) + "/webmail/serverobjects/" + script);
      HRESULT hr = platform::com::applyRegistryScript(text, registering, {&module, 1});
      if (FAILED(hr))
        return hr;
    }
    return S_OK;
  }

  std::string library_;
};

// One line per call: what it answered and what it gave back.
template <typename Itf> std::vector<std::string> callTable(Itf *server, const std::string &temp) {
  // The order of the calls is part of the table: the appended array is the one written to the
  // file, and that file is then zipped and read back.
  std::vector<std::string> lines;
  // A null answer is written as "(null)", so it stays distinct from an empty text, which leaves
  // nothing after the code.
  auto text = [&](const char *label, std::function<HRESULT(BSTR *)> call) {
    HRESULT hr = E_FAIL;
    auto answer = textOf(call, &hr);
    char code[16];
    std::snprintf(code, sizeof code, "%08x", static_cast<unsigned>(hr));
    lines.push_back(std::string(label) + " " + code + " " + answer.value_or("(null)"));
  };
  // Calls without a number to give back pass 0, so their line shows only the HRESULT.
  auto number = [&](const char *label, HRESULT hr, LONG value) {
    char line[96];
    std::snprintf(line, sizeof line, "%s %08x %ld", label, static_cast<unsigned>(hr),
                  static_cast<long>(value));
    lines.push_back(line);
  };
  // The second argument decides the temp folder: with VARIANT_TRUE it is the upload folder on the
  // share, with VARIANT_FALSE a folder beside the installation.
  number("Initialise", server->Initialise(VARIANT_FALSE, VARIANT_TRUE), 0);
  text("PnConfig", [&](BSTR *out) { return server->get_PnConfig(out); });
  LONG valid = 0;
  HRESULT hr = server->get_IsConfigValid(&valid);
  number("IsConfigValid", hr, valid);
  text("TempDirectory", [&](BSTR *out) { return server->get_TempDirectory(out); });
  text("GetConfigServer", [&](BSTR *out) { return server->get_GetConfigServer(out); });
  text("GetDetails1", [&](BSTR *out) { return server->get_GetDetails(1, out); });
  text("GetDetails7", [&](BSTR *out) { return server->get_GetDetails(7, out); });
  text("Debug0", [&](BSTR *out) { return server->get_Debug(0, out); });
  text("Version", [&](BSTR *out) { return server->get_Version(out); });
  text("GetPnOWAServer", [&](BSTR *out) { return server->get_GetPnOWAServer(out); });
  text("Smart", [&](BSTR *out) {
    return server->get_GetSmartFromAddr(bstr(""), bstr(""), bstr(""), out);
  });
  text("Debug7", [&](BSTR *out) { return server->get_Debug(7, out); });
  // The accent, brackets, ampersand and blanks make both encoders do some work, and the accent
  // also tests that text crosses the process border intact.
  Bstr odd(std::u16string_view(u"<caf\u00e9> & more"));
  text("Display", [&](BSTR *out) { return server->get_EncodeStringForDisplay(odd, out); });
  text("URL", [&](BSTR *out) { return server->get_EncodeStringForURL(odd, out); });
  LONG width = 0;
  hr = server->get_GetStringWidth(odd, &width);
  number("GetStringWidth", hr, width);
  number("trace", server->trace(odd), 0);

  // Counted from 1, the boundary takes bytes 1-4, the line end 5-6, "file bytes" 7-16, the next
  // line end 17-18 and the closing "--b1--" 19-24. InStrB therefore answers 19.
  ByRef data = ByRef::bytes("--b1\r\nfile bytes\r\n--b1--");
  platform::com::Variant boundary(std::u16string_view(u"--b1--"));
  LONG position = 0;
  hr = server->get_InStrB(1, data.ref, boundary, &position);
  number("InStrB", hr, position);
  hr = server->get_InStrB(0, data.ref, boundary, &position);
  number("InStrB0", hr, position);
  ByRef more = ByRef::bytes("tail");
  // The array grows from 24 to 28 bytes, and the calls below work on the longer one.
  number("AppendFormData", server->AppendFormData(data.ref, more.ref), 0);
  lines.push_back("appended " + data.arrayBytes());
  // The array itself instead of a reference to it: a form the member does not take.
  number("AppendFormDataWrongForm", server->AppendFormData(data.value, more.ref), 0);

  // Start 7 and length 10 cut out exactly "file bytes".
  number("WriteBinaryToFile", server->WriteBinaryToFile(bstr(temp + "part.bin"), data.ref, 7, 10),
         0);
  // Byte 20 plus 100 more runs past the 28 bytes, so the answer is E_INVALIDARG (80070057).
  number("WriteBinaryToFileOutside",
         server->WriteBinaryToFile(bstr(temp + "part.bin"), data.ref, 20, 100), 0);
  text("OriginalName", [&](BSTR *out) { return server->get_OriginalName(bstr(temp + "part.bin"), out); });
  // "S" is not a mode the member understands: the answer is null and the file stays plain for the
  // next call.
  text("ApplyS", [&](BSTR *out) {
    return server->get_ApplyCompressionMode(bstr(temp + "part.bin"), bstr("a.txt"), 5000, bstr("N"),
                                            bstr("S"), out);
  });
  // The file holds 10 bytes, but the size passed in, 5000, is what is held against the minimum, so
  // it is zipped.
  text("ApplyZ", [&](BSTR *out) {
    return server->get_ApplyCompressionMode(bstr(temp + "part.bin"), bstr("a.txt"), 5000, bstr("N"),
                                            bstr("Z"), out);
  });
  text("OriginalNameZipped",
       [&](BSTR *out) { return server->get_OriginalName(bstr(temp + "part.bin"), out); });
  return lines;
}

TEST_F(Registered, TheForwarderAnswersExactlyAsTheLibraryInProcess) {
  ComPtr<IServer> inproc;
  ASSERT_EQ(CoCreateInstance(CLSID_PnWC_Server, nullptr, CLSCTX_INPROC_SERVER, IID_IServer,
                             inproc.putVoid()),
            S_OK);
  ComPtr<IServer2> forwarded;
  ASSERT_EQ(CoCreateInstance(CLSID_Server2, nullptr, CLSCTX_LOCAL_SERVER, IID_IServer2,
                             forwarded.putVoid()),
            S_OK);
  // Without this the comparison could pass with both objects living in this process.
  ASSERT_TRUE(platform::com::isProxy(forwarded.get()));
  const std::string temp = "\\\\FE1\\Add-ins\\PnOwa\\Uploads\\";
  std::vector<std::string> local = callTable(inproc.get(), temp);
  // The first run leaves part.bin zipped; removing it lets the second run start from the same
  // state.
  fs::remove(realPath("part.bin"));
  std::vector<std::string> remote = callTable(forwarded.get(), temp);
  EXPECT_EQ(remote, local);
  // What the table should show of both.
  auto has = [&](const std::string &line) {
    return std::find(local.begin(), local.end(), line) != local.end();
  };
  EXPECT_TRUE(has("IsConfigValid 00000000 -1"));
  EXPECT_TRUE(has("TempDirectory 00000000 " + temp));
  EXPECT_TRUE(has("InStrB 00000000 19"));
  EXPECT_TRUE(has("appended --b1\r\nfile bytes\r\n--b1--tail"));
  EXPECT_TRUE(has("WriteBinaryToFileOutside 80070057 0"));
  EXPECT_TRUE(has("ApplyS 00000000 (null)"));
  EXPECT_TRUE(has("ApplyZ 00000000 a.ZIP"));
  EXPECT_TRUE(has("OriginalNameZipped 00000000 a.txt"));

  ComPtr<IUpdateStatus2> status;
  ASSERT_EQ(CoCreateInstance(CLSID_UpdateStatus2, nullptr, CLSCTX_LOCAL_SERVER, IID_IUpdateStatus2,
                             status.putVoid()),
            S_OK);
  EXPECT_EQ(textOf([&](BSTR *out) { return status->get_UnpatchedVersions(out); }), "Failed");
}

TEST_F(Registered, TheLibraryKeepsItsTempFolderBesideItsInstallation) {
  CLSID byName{};
  // The ProgID is found through the entries the scripts made, so this tests the scripts as well as
  // the class.
  ASSERT_EQ(CLSIDFromProgID(u"PnWC_Server.Server", &byName), S_OK);
  EXPECT_EQ(byName, CLSID_PnWC_Server);
  ComPtr<IServer> server;
  ASSERT_EQ(CoCreateInstance(byName, nullptr, CLSCTX_INPROC_SERVER, IID_IServer, server.putVoid()),
            S_OK);
  ASSERT_EQ(server->Initialise(VARIANT_FALSE, VARIANT_FALSE), S_OK);
  // The library lies in webdata/usa/bin, and its temp folder is made under webdata, outside the
  // language folder.
  const std::string expected = dir_.path() + "/exchsrvr/webdata/PnWC_temp/";
  EXPECT_EQ(textOf([&](BSTR *out) { return server->get_TempDirectory(out); }), expected);
  // Nothing in the test makes this folder; it has to exist as a result of the calls above.
  EXPECT_TRUE(fs::is_directory(expected));
  // Its settings file is the Tessaly folder's beside it.
  writeBytes(dir_.path() + "/exchsrvr/webdata/Tessaly/CompDB.qarv",
             "[Settings]\r\nCompressOption=1\r\n");
  auto config = textOf([&](BSTR *out) { return server->get_PnConfig(out); });
  ASSERT_TRUE(config);
  EXPECT_EQ(config->substr(0, 6), "001069");
  CLSID status{};
  ASSERT_EQ(CLSIDFromProgID(u"PnWC_Server.UpdateStatus", &status), S_OK);
  EXPECT_EQ(status, CLSID_UpdateStatus);
}

TEST_F(Registered, AForwarderWithoutItsLibraryCannotBeMade) {
  // Only the library's entries go. Server2 is still registered, so its program starts, fails to
  // make the inner object and passes that HRESULT back to the client.
  ASSERT_EQ(applyScripts(false), S_OK);
  ComPtr<IServer2> forwarded;
  EXPECT_EQ(CoCreateInstance(CLSID_Server2, nullptr, CLSCTX_LOCAL_SERVER, IID_IServer2,
                             forwarded.putVoid()),
            REGDB_E_CLASSNOTREG);
  EXPECT_FALSE(forwarded);
  ComPtr<IUpdateStatus2> status;
  EXPECT_EQ(CoCreateInstance(CLSID_UpdateStatus2, nullptr, CLSCTX_LOCAL_SERVER,
                             IID_IUpdateStatus2, status.putVoid()),
            REGDB_E_CLASSNOTREG);
}

} // namespace

// platform/com/tests/registration_test.cpp - the registrar and server self-registration

#include "platform/com/registration.h"

#include "platform/com/activation.h"
#include "platform/com/tests/com_machines.h"
#include "platform/com/tests/servers/test_interfaces.h"
#include "platform/win/registry.h"

#include <algorithm>
#include <cstdio>
#include <dlfcn.h>
#include <gtest/gtest.h>

namespace {

using platform::com::dumpClassesRoot;

// Runs registrar scripts, type library registration and a server's self-registration, and judges
// each by the text dump it leaves of the classes root. Tests pass scripts through apply, then look
// for exact lines with has or compare whole dumps taken before and after. The registry carries
// over from step to step within a test, so a before dump must be taken once the keys the test
// relies on are in place. A value's line is the key path, two backslashes, the value name (empty
// for the default value), an equals sign, the type number, a colon and the data.
class Registrar : public comtest::ComMachines {
protected:
  HRESULT apply(const std::string &script, bool registering,
                std::vector<platform::com::RegistryReplacement> replacements = {}) {
    return platform::com::applyRegistryScript(script, registering, replacements);
  }
  // Compares whole lines, so asking for a bare key path finds the key's own line and not those of
  // its values or subkeys.
  static bool has(const std::vector<std::string> &dump, const std::string &line) {
    return std::find(dump.begin(), dump.end(), line) != dump.end();
  }
};

// A name after val is a value of the enclosing key; a name without it is a subkey whose text
// becomes the default value. A doubled quote inside text stands for one quote.
const char *kScript = R"(HKCR
{
	NoRemove Kept
	{
		Test.Thing.1 = s 'Thing Class'
		{
			CLSID = s '{11111111-2222-3333-4444-555555555555}'
		}
		ForceRemove Replaced = s 'new'
		{
			val Count = d '24575'
			val Hex = d '0x10'
			val Raw = b '0aff'
			val Path = s '%MODULE%'
			'Quoted Name' = s 'It''s'
		}
	}
	Delete Stale
}
)";

TEST_F(Registrar, RegisterThenUnregisterLeavesTheTreeAsItWas) {
  // A key the script keeps, holding something of another registration.
  ASSERT_EQ(apply("HKCR { Kept { Other = s 'x' } Stale { Old = s 'y' } }", true), S_OK);
  // Taken after the seeding script, so the final comparison also shows that Kept and its Other
  // subkey survive unregistration.
  auto before = dumpClassesRoot();

  // The quote and braces in the path would end the text or open a block if the replacement were
  // put in before the script is parsed.
  ASSERT_EQ(apply(kScript, true, {{"MODULE", "/opt/it's {here}/lib.so"}}), S_OK);
  auto during = dumpClassesRoot();
  EXPECT_TRUE(has(during, "Kept\\Test.Thing.1\\\\=1:Thing Class"));
  EXPECT_TRUE(
      has(during, "Kept\\Test.Thing.1\\CLSID\\\\=1:{11111111-2222-3333-4444-555555555555}"));
  // 24575 is 0x5fff; the dump shows the four bytes as stored, low byte first: ff 5f 00 00.
  EXPECT_TRUE(has(during, "Kept\\Replaced\\\\Count=4:ff5f0000")) << "DWORD 24575";
  EXPECT_TRUE(has(during, "Kept\\Replaced\\\\Hex=4:10000000"));
  EXPECT_TRUE(has(during, "Kept\\Replaced\\\\Raw=3:0aff"));
  EXPECT_TRUE(has(during, "Kept\\Replaced\\\\Path=1:/opt/it's {here}/lib.so"))
      << "a replacement is data, never script";
  EXPECT_TRUE(has(during, "Kept\\Replaced\\Quoted Name\\\\=1:It's"));
  EXPECT_FALSE(has(during, "Stale")) << "Delete removes the key";

  // MODULE has another value than at registration, so removal must go by key names and not by
  // matching data.
  ASSERT_EQ(apply(kScript, false, {{"MODULE", "x"}}), S_OK);
  auto after = dumpClassesRoot();
  // Stale was deleted by registration and is not restored; everything else is back.
  before.erase(std::remove_if(before.begin(), before.end(),
                              [](const std::string &line) { return line.rfind("Stale", 0) == 0; }),
               before.end());
  EXPECT_EQ(after, before);
}

// The second script does not mention Leftover, so that subkey can vanish only because ForceRemove
// drops the old Box with all below it.
TEST_F(Registrar, ForceRemoveReplacesWholeKeys) {
  ASSERT_EQ(apply("HKCR { Box = s 'a' { Leftover = s 'x' } }", true), S_OK);
  ASSERT_EQ(apply("HKCR { ForceRemove Box = s 'b' }", true), S_OK);
  auto dump = dumpClassesRoot("Box");
  EXPECT_EQ(dump, (std::vector<std::string>{"Box", "Box\\\\=1:b"}));
}

TEST_F(Registrar, BadScriptsWriteNothing) {
  auto before = dumpClassesRoot();
  // Several of these hold a well-formed key before the mistake, so a registrar that wrote while
  // still parsing would leave an A behind.
  const char *bad[] = {
      "HKCR { A = s 'x' { B = s 'y' }", // missing brace
      "HKXX { A = s 'x' }",             // unknown root
      "HKCR { A = q 'x' }",             // unknown type
      "HKCR { A = s 'x }",              // unterminated text
      "HKCR { A = s '%NOPE%' }",        // unknown replacement
      "HKCR { val Loose = s 'x' }",     // value outside a key
  };
  for (const char *script : bad) {
    EXPECT_TRUE(FAILED(apply(script, true))) << script;
    // The dump is compared after each script, so a partial write is reported against the script
    // that made it.
    EXPECT_EQ(dumpClassesRoot(), before) << script;
  }
}

TEST_F(Registrar, TypeLibraryIsRecorded) {
  ASSERT_EQ(platform::com::registerTypeLibrary(LIBID_ComTest, 1, 0, "ComTest 1.0 Type Library",
                                               "/opt/lib/test.so"),
            S_OK);
  // The version key is major.minor, here 1.0 from the arguments 1 and 0.
  std::string base = "TypeLib\\" + platform::com::guidToString(LIBID_ComTest) + "\\1.0";
  auto dump = dumpClassesRoot(base);
  EXPECT_TRUE(has(dump, base + "\\\\=1:ComTest 1.0 Type Library"));
  EXPECT_TRUE(has(dump, base + "\\0\\win32\\\\=1:/opt/lib/test.so"));
  // The help folder is the library's path up to and including its last slash.
  EXPECT_TRUE(has(dump, base + "\\HELPDIR\\\\=1:/opt/lib/"));
  ASSERT_EQ(platform::com::unregisterTypeLibrary(LIBID_ComTest, 1, 0), S_OK);
  // One line would be the bare TypeLib root, which may stay or go; a library or version key left
  // behind would add more.
  EXPECT_TRUE(dumpClassesRoot("TypeLib").size() <= 1u)
      << "the library's key goes with its last version";
}

// The in-process test server registers itself and removes every key it wrote.
std::vector<std::string> exportedFunctions(const std::string &library) {
  std::vector<std::string> names;
  std::string command = "nm -D --defined-only " + library;
  FILE *pipe = ::popen(command.c_str(), "r");
  // An empty list cannot match the expected exports, so a failed start of nm fails the test
  // instead of passing it.
  if (!pipe)
    return names;
  char line[512];
  while (std::fgets(line, sizeof line, pipe)) {
    std::string text(line);
    // "<address> T <name>": functions only.
    size_t type = text.find(" T ");
    // The name starts 3 past the match, and its length leaves out the newline. For "0010 T Foo"
    // the match is at 4 and the last character at 9, giving 9 - 4 - 2 = 3 characters.
    if (type != std::string::npos)
      names.push_back(text.substr(type + 3, text.find_last_not_of("\n") - type - 2));
  }
  ::pclose(pipe);
  // The caller compares with an alphabetical list, so the order nm prints in must not matter.
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(Registrar, ServerSelfRegistration) {
  // A machine has these roots already; unregistration keeps them.
  ASSERT_EQ(apply("HKCR { NoRemove CLSID NoRemove TypeLib }", true), S_OK);
  auto before = dumpClassesRoot();
  // RTLD_LOCAL keeps the server's symbols from resolving those of libraries loaded later, and
  // RTLD_NODELETE keeps its code mapped after dlclose.
  void *library = ::dlopen(COM_TEST_INPROC_SERVER, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  ASSERT_NE(library, nullptr) << ::dlerror();
  auto registerServer = reinterpret_cast<HRESULT (*)()>(::dlsym(library, "DllRegisterServer"));
  auto unregisterServer = reinterpret_cast<HRESULT (*)()>(::dlsym(library, "DllUnregisterServer"));
  ASSERT_NE(registerServer, nullptr);
  ASSERT_NE(unregisterServer, nullptr);
  EXPECT_EQ(exportedFunctions(COM_TEST_INPROC_SERVER),
            (std::vector<std::string>{"DllCanUnloadNow", "DllGetClassObject", "DllRegisterServer",
                                      "DllUnregisterServer"}))
      << "the library exports its entry points only, so its copy of the layer is its own";

  ASSERT_EQ(registerServer(), S_OK);
  std::string clsidKey = "CLSID\\" + platform::com::guidToString(CLSID_ComTestInproc);
  auto during = dumpClassesRoot();
  // The server has to find its own file name; it must equal the path given to dlopen.
  EXPECT_TRUE(
      has(during, clsidKey + "\\InprocServer32\\\\=1:" + std::string(COM_TEST_INPROC_SERVER)));
  EXPECT_TRUE(has(during, clsidKey + "\\InprocServer32\\\\ThreadingModel=1:Free"));
  EXPECT_TRUE(has(during, "ComTest.Inproc\\CurVer\\\\=1:ComTest.Inproc.1"));
  // Programmable is a key without a value here, so its bare path is the line to look for.
  EXPECT_TRUE(has(during, clsidKey + "\\Programmable"));
  CLSID clsid{};
  EXPECT_EQ(CLSIDFromProgID(u"ComTest.Inproc", &clsid), S_OK);
  EXPECT_TRUE(clsid == CLSID_ComTestInproc);
  LPOLESTR progId = nullptr;
  ASSERT_EQ(ProgIDFromCLSID(CLSID_ComTestInproc, &progId), S_OK);
  // The lookup started from the unversioned name, but the class answers with its versioned one.
  EXPECT_EQ(std::u16string(progId), u"ComTest.Inproc.1");
  // ProgIDFromCLSID allocates the string and the caller must free it.
  CoTaskMemFree(progId);

  ASSERT_EQ(unregisterServer(), S_OK);
  EXPECT_EQ(dumpClassesRoot(), before) << "every key written is gone, the CLSID root kept";
  EXPECT_EQ(CLSIDFromProgID(u"ComTest.Inproc", &clsid), CO_E_CLASSSTRING);
  ::dlclose(library);
}

} // namespace

// clientext/tests/ExtEntryLanguage_test.cpp - choosing the language catalogue and help file

#include "clientext/ClientExtApp.h"
#include "clientext/ClientExtLanguage.h"
#include "clientext/ClientExtStrings.h"

#include "platform/win/registry.h"
#include "platform/win/string_resource.h"
#include "platform/win/system_info.h"
#include "platform/win/tests/process_test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

// Checks which language catalogue and help file are chosen from a language code, the thread's
// locale and the files present. The fixture makes a system folder and an extension folder in a
// temporary machine, and the tests put text files with a STRINGTABLE there under catalogue names.
// One test calls SetCorrectLanguageResource directly; the other starts the application object with
// a code in the registry and reads the texts it then uses.
class LanguageCatalogueTest : public ::testing::Test {
protected:
  void SetUp() override {
    machine_ = std::make_unique<platform::win::testing::TempMachine>();
    system_ = machine_->path("drives/c/WINDOWS/system32");
    module_ = machine_->path("opt/plim");
    fs::create_directories(system_);
    fs::create_directories(module_);
    RegisterClientExtStrings();
  }
  void TearDown() override {
    // The locale belongs to the thread and outlasts the fixture, so it is set back for the tests
    // that follow.
    SetThreadLocale(0x0409);
    machine_.reset();
  }

  // A catalogue whose text 362 names it.
  static void catalogue(const std::string &folder, const std::string &name) {
    // QarvLang0407.DLL thus holds the text " (QarvLang0407.DLL)", which lets textOf tell which
    // file was really loaded.
    std::ofstream(folder + "/" + name)
        << "STRINGTABLE\nBEGIN\n  362 \" (" << name << ")\"\nEND\n";
  }
  static std::string textOf(HINSTANCE module) {
    std::string text;
    return platform::win::findString(module, 362, text) ? text : "<none>";
  }

  std::unique_ptr<platform::win::testing::TempMachine> machine_;
  std::string system_, module_;
};

// Where the catalogue is looked for: an explicit code in the system folder only; no
// code by the thread's locale, then its primary language, the extension's folder first.
TEST_F(LanguageCatalogueTest, TheCatalogueIsLookedForWhereTheCodeSays) {
  struct Case {
    const char *label;
    std::string code;
    DWORD locale;
    std::vector<std::pair<bool, std::string>> files; // in the module folder?, name
    std::string want;                                // the catalogue's name, "" none
    std::string wantHelp;
  };
  // Locale 0x0807 has the primary language 0x07, so QarvLang0807 is tried before QarvLang0007
  // within a folder, yet 0007 beside the extension wins over 0807 in the system folder. Letters
  // after the code are accepted and carried into the help name: QarvLang0407de.DLL gives
  // Plim0407de.chm. An explicit code sets the help name even when no catalogue is found.
  const std::vector<Case> cases = {
      {"no catalogue asked for", "*", 0x0407, {{true, "QarvLang0407.DLL"}}, "", "Plim.chm"},
      {"an explicit code", "0407", 0x0409, {{false, "QarvLang0407.DLL"}}, "QarvLang0407.DLL",
       "Plim0407.chm"},
      {"an explicit code is not looked for beside the extension",
       "0407",
       0x0409,
       {{true, "QarvLang0407.DLL"}},
       "",
       "Plim0407.chm"},
      {"the locale beside the extension before the system folder",
       "",
       0x0407,
       {{false, "QarvLang0407.DLL"}, {true, "QarvLang0407de.DLL"}},
       "QarvLang0407de.DLL",
       "Plim0407de.chm"},
      {"the whole locale before the primary language",
       "",
       0x0807,
       {{true, "QarvLang0007.DLL"}, {true, "QarvLang0807.DLL"}},
       "QarvLang0807.DLL",
       "Plim0807.chm"},
      {"the primary language beside the extension before the system folder",
       "",
       0x0807,
       {{true, "QarvLang0007.DLL"}, {false, "QarvLang0807.DLL"}},
       "QarvLang0007.DLL",
       "Plim0007.chm"},
      {"the primary language", "", 0x0807, {{false, "QarvLang0007.DLL"}}, "QarvLang0007.DLL",
       "Plim0007.chm"},
      {"nothing for the locale", "", 0x040C, {{true, "QarvLang0407.DLL"}}, "", "Plim.chm"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    // Both folders are emptied, since a catalogue left by an earlier case could win the search.
    for (const std::string &folder : {system_, module_})
      for (const auto &entry : fs::directory_iterator(folder))
        fs::remove(entry.path());
    for (const auto &[beside, name] : c.files)
      catalogue(beside ? module_ : system_, name);
    ASSERT_TRUE(SetThreadLocale(c.locale));
    std::string help, message;
    HINSTANCE module =
        SetCorrectLanguageResource(module_, c.code, module_ + "/Plim.chm", help, message);
    // The help file stays in the extension's folder, even when the catalogue came from the system
    // folder.
    EXPECT_EQ(help, module_ + "/" + c.wantHelp);
    if (c.want.empty()) {
      EXPECT_EQ(module, nullptr);
      if (c.code.empty() || c.code == "*") {
        EXPECT_NE(message.find("DLL=Built-in English"), std::string::npos) << message;
      }
      continue;
    }
    ASSERT_NE(module, nullptr) << message;
    EXPECT_EQ(textOf(module), " (" + c.want + ")");
    EXPECT_NE(message.find(c.want), std::string::npos) << message;
    // Freed only after its text has been read, as the handle is no longer valid afterwards.
    FreeLibrary(module);
  }
}

// The texts come from the catalogue chosen at start-up; a text it lacks, or a catalogue
// that cannot be read, leaves the built-in English one.
TEST_F(LanguageCatalogueTest, StartUpTakesTheCataloguesTextsAndFallsBackCleanly) {
  struct Case {
    const char *label;
    std::string content; // of system32/QarvLang0407.DLL; empty: no file
    std::string suffix;  // string 362 after start-up
  };
  // The length 12 is given because the bytes contain zeros; without it the string would end after
  // 7. The literal is split after \x7F because the E that follows would be read as another hex
  // digit.
  const Case cases[] = {
      {"a catalogue", "STRINGTABLE\nBEGIN\n362 \" (Komprimiert)\"\nEND\n", " (Komprimiert)"},
      {"no catalogue", "", " (Compressed)"},
      {"a malformed catalogue", "STRINGTABLE\nBEGIN\n362 Komprimiert\nEND\n", " (Compressed)"},
      {"a program in its place", std::string("\x7F" "ELF\x02\x01\x01\0\0\0\x03\0", 12),
       " (Compressed)"},
  };
  platform::win::UniqueKey settings;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER,
                            "Software\\Qarv Systems\\Plim Compression\\plimclientext\\Settings", 0,
                            nullptr, 0, KEY_ALL_ACCESS, nullptr, settings.put(), nullptr),
            0);
  // An array and not a pointer, so sizeof gives 5: four characters and the terminating zero.
  const char code[] = "0407";
  ASSERT_EQ(RegSetValueExA(settings.get(), "LanguageCode", 0, REG_SZ,
                           reinterpret_cast<const BYTE *>(code), sizeof code),
            0);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove(system_ + "/QarvLang0407.DLL");
    if (!c.content.empty())
      std::ofstream(system_ + "/QarvLang0407.DLL", std::ios::binary) << c.content;
    CPlimClientExtApp app;
    EXPECT_TRUE(app.InitInstance());
    HINSTANCE module = GetClientExtResourceModule();
    // True for the first case only; the other three must end with the built-in texts.
    bool catalogue = c.suffix != " (Compressed)";
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(module != AfxGetResourceHandle(), catalogue)
        << "without a catalogue, the library's own texts by its real handle";
    EXPECT_EQ(LoadClientExtString(IDS_COMPRESSED_SUFFIX), c.suffix);
    // The catalogue holds string 362 alone, so this text has to come from the built-in ones.
    EXPECT_EQ(LoadClientExtString(IDS_NO_HELP), "Sorry no help available")
        << "a text the catalogue lacks stays English";
    // Expected in all four cases: the help name follows the code, not the catalogue.
    EXPECT_NE(app.m_helpFile.find("0407.chm"), std::string::npos) << app.m_helpFile;
    // The module is taken out of use before it is freed, so no later text is loaded through a dead
    // handle. Without a catalogue the handle is the library's own and is not freed.
    SetClientExtResourceModule(nullptr);
    if (catalogue)
      FreeLibrary(module);
  }
}

} // namespace

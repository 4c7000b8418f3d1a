// resources/dialogs/tests/dialog_forms_test.cpp - the embedded forms are there and read

#include "resources/dialogs/dialog_forms.h"

#include "platform/ui/ui_dialog_form.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

namespace {

// Every form of the folder is built in, under its file name, and reads as a template.
TEST(DialogForms, EveryFormOfTheFolderIsEmbeddedAndReads) {
  std::set<std::string> onDisk;
  for (const auto &entry :
       std::filesystem::directory_iterator(PLIM_SOURCE_DIR "/resources/dialogs"))
    if (entry.path().extension() == ".ui")
      onDisk.insert(entry.path().filename().string());
  std::set<std::string> embedded;
  for (std::string_view name : resources::dialogs::dialogFormNames())
    embedded.emplace(name);
  EXPECT_EQ(embedded, onDisk);
  ASSERT_FALSE(embedded.empty());
  for (const std::string &name : embedded) {
    std::string_view text = resources::dialogs::dialogForm(name);
    platform::ui::DialogTemplate dialog;
    std::string why;
    EXPECT_TRUE(platform::ui::readDialogForm(text, dialog, &why)) << name << ": " << why;
    EXPECT_FALSE(dialog.items.empty()) << name;
    EXPECT_GT(dialog.cx, 0) << name;
  }
}

TEST(DialogForms, UnknownNameGivesNoText) {
  EXPECT_TRUE(resources::dialogs::dialogForm("NoSuchDialog.ui").empty());
  EXPECT_TRUE(resources::dialogs::dialogForm("").empty());
}

} // namespace

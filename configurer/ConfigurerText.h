// configurer/ConfigurerText.h - the configurer's string table and its language setting
//
// The program's texts are a string table registered once at start (the English texts;
// the rows' texts come from the option table), read by identifier as the dialogs and
// messages need them. The language is a setting of the application profile,
// `Settings`/`Language`: "French" gives the French build's one difference in
// behaviour: a message box whose text begins with "warning" (at its start or after its
// ninth character, any case) shows the warning icon; the English build always shows
// the information icon. Both builds show the English texts here.
// Failures: none; a missing identifier reads as "".
#pragma once

#include <string>

enum class ConfigurerLanguage { English, French };

inline constexpr char kLanguageSetting[] = "Language";
inline constexpr char kFrenchLanguage[] = "French";

// Registers the string table (once per process; later calls do nothing).
void RegisterConfigurerStrings();
// The language a profile value names ("French", any case; anything else English).
ConfigurerLanguage LanguageFromSetting(const std::string &value);
// Sets the message boxes' icon rule of `language` for the process's trace.
void ApplyConfigurerLanguage(ConfigurerLanguage language);
// The text of string `id` ("" when there is none).
std::string ConfigurerText(unsigned id);
// The text of `id` with one "%s" (or "%d") filled, as the messages are formatted.
std::string ConfigurerTextWith(unsigned id, const std::string &argument);
std::string ConfigurerTextWith(unsigned id, int argument);
std::string ConfigurerTextWith(unsigned id, const std::string &text, int number);
// Shows `text` to the user through the trace at level 0 (a message box).
void ShowConfigurerMessage(const std::string &text);
// Asks `text` as a Yes/No question; true for Yes.
bool AskConfigurerQuestion(const std::string &text);

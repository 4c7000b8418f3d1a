// configurer/OptionTable.h - the rows of the central client settings file the configurer knows
//
// A fixed table compiled in: each row names an INI key of section [Settings] of
// CompDB.qarv, whether every save writes it ("Y") or only a save of all rows ("N"),
// its registry value for the mailable file ("%" number or "$" string, then the name),
// whether its texts are the variant strings (530+i, 630+i, 730+i instead of 500+i,
// 600+i, 700+i) and whether it is one of the web options. A row with an empty key is
// hidden: never listed, read, written or exported. The row index numbers the row's
// texts in the string table (ConfigurerText.h registers them from the table).
#pragma once

#include <array>
#include <cstddef>
#include <string>

struct OptionRow {
  const char *key;               // "" hides the row
  const char *writeFlag;         // "Y" or "N"
  const char *typedRegistryName; // "%Name" (number) or "$Name" (string)
  const char *textVariant;       // "*": the variant strings
  const char *webOption;         // "*": listed with "Show OWA options only"
  // The row's texts, registered as its strings.
  const char *meaning;
  const char *possibleValues;
  const char *defaultText;
};

inline constexpr std::size_t kOptionRowCount = 60;
extern const std::array<OptionRow, kOptionRowCount> kOptionRows;

inline constexpr char kSettingsSection[] = "Settings";
inline constexpr int kCompressOptionRow = 3;
inline constexpr int kSmartAddressTypesRow = 10;
inline constexpr int kSmart1Row = 51;
// CompressOption holds the client's compression mode minus this.
inline constexpr unsigned kCompressionModeBase = 201;

bool IsHiddenRow(std::size_t row);
bool IsNumberRow(std::size_t row);
bool IsWebOptionRow(std::size_t row);
bool IsWrittenOnEverySave(std::size_t row);
// The registry value name (the typed name without its first character).
std::string RegistryValueName(std::size_t row);
// The string ids of the row's three texts.
unsigned MeaningTextId(std::size_t row);
unsigned PossibleValuesTextId(std::size_t row);
unsigned DefaultTextId(std::size_t row);

// What the configurer holds for one row while a file is loaded.
struct OptionState {
  bool present = false;
  std::string value;
  bool operator==(const OptionState &) const = default;
};
using ConfigurationOptions = std::array<OptionState, kOptionRowCount>;

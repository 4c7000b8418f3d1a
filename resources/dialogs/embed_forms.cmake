# Writes a C++ source holding the text of the forms
# (cmake -DOUTPUT=... -DFORMS="a.ui;b.ui" -P embed_forms.cmake).
set(entries "")
set(arrays "")
set(index 0)
list(SORT FORMS)
foreach(form IN LISTS FORMS)
  get_filename_component(name "${form}" NAME)
  file(READ "${form}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x..,){20})" "\\1\n    " bytes "${bytes}")
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(APPEND arrays "const char kForm${index}[] = {\n    ${bytes}0x00};\n")
  string(APPEND entries "    {\"${name}\", std::string_view(kForm${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}.new"
"// Generated from resources/dialogs/*.ui by resources/dialogs/embed_forms.cmake; do not edit.\n"
"#include \"resources/dialogs/dialog_forms.h\"\n\n"
"#include <algorithm>\n"
"#include <utility>\n\n"
"namespace {\n"
"${arrays}"
"const std::pair<std::string_view, std::string_view> kForms[] = {\n${entries}};\n"
"} // namespace\n\n"
"namespace resources::dialogs {\n"
"std::string_view dialogForm(std::string_view fileName) {\n"
"  for (const auto &[name, text] : kForms)\n"
"    if (name == fileName)\n"
"      return text;\n"
"  return {};\n"
"}\n"
"std::vector<std::string_view> dialogFormNames() {\n"
"  std::vector<std::string_view> names;\n"
"  for (const auto &form : kForms)\n"
"    names.push_back(form.first);\n"
"  return names;\n"
"}\n"
"} // namespace resources::dialogs\n")
# Touch the output only when the text changed, so that dependants do not rebuild.
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")

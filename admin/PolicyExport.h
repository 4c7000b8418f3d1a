// admin/PolicyExport.h - writing policies into an export file: the file name's extension
#pragma once

#include <string>

// `name` with ".bxe" appended when its last part (after the last '/' or '\') has no '.'.
std::string ExportFileNameWithExtension(const std::string& name);

// admin/PolicyExport.cpp - writing policies into an export file

#include "admin/PolicyExport.h"

std::string ExportFileNameWithExtension(const std::string& name) {
  const auto dot = name.rfind('.');
  const auto separator = name.find_last_of("/\\");
  if (dot == std::string::npos || (separator != std::string::npos && separator > dot))
    return name + ".bxe";
  return name;
}

// common/ZipCommandBlock.cpp - default zip and extract records

#include "common/ZipCommandBlock.h"

namespace {

// The zip record's compression level unless a call asks for another.
constexpr int kDefaultZipLevel = 5;

} // namespace

void InitZipCommand(platform::zipkit::ZipOptions &block) {
  block = platform::zipkit::ZipOptions{};
  block.level = kDefaultZipLevel;
}

void InitUnzipCommandBlock(platform::zipkit::ExtractOptions &block) {
  block = platform::zipkit::ExtractOptions{};
}

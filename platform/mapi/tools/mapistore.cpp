// platform/mapi/tools/mapistore.cpp - build a machine's stores from a description; print them
//
//   mapistore [--root DIR] build FILE...        add what the description files say
//   mapistore [--root DIR] tree [STORE]         each store's folder tree
//   mapistore [--root DIR] messages [STORE]     ... with messages and recipients
//   mapistore [--root DIR] attachments [STORE]  ... and every attachment's properties
//   mapistore [--root DIR] queue                the outbound queue
// The machine is DIR, else the current machine root (MACHINE_ROOT). STORE is a user's
// alias, "public" or a store's display name. The description format is documented in
// platform/mapi/store_builder.h.
// Failures: one line on stderr naming what failed; exit status 2 for a wrong command
//   line, 1 for anything else.

#include "platform/mapi/outbound_queue.h"
#include "platform/mapi/store_builder.h"
#include "platform/mapi/store_db_impl.h"
#include "platform/win/machine_root.h"
#include "platform/win/root_option.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr const char* kUsage =
    "usage: mapistore [--root DIR] build FILE... | tree [STORE] | messages [STORE] | "
    "attachments [STORE] | queue\n";

int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

int build(const std::vector<std::string>& files) {
  if (files.empty())
    return usage();
  auto builder = platform::mapi::StoreBuilder::open();
  if (!builder) {
    std::fprintf(stderr, "mapistore: %s\n", builder.detail().c_str());
    return 1;
  }
  for (const std::string& file : files) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "mapistore: %s: cannot be read\n", file.c_str());
      return 1;
    }
    std::stringstream text;
    text << in.rdbuf();
    std::string error;
    if (FAILED(builder->buildFromText(text.str(), &error))) {
      std::fprintf(stderr, "mapistore: %s: %s\n", file.c_str(), error.c_str());
      return 1;
    }
  }
  return 0;
}

int print(const std::string& store, bool messages, bool attachments) {
  auto db = platform::mapi::StoreDatabase::forMachineRoot(platform::win::machineRoot());
  if (!db) {
    std::fprintf(stderr, "mapistore: %s\n", db.detail().c_str());
    return 1;
  }
  std::string out;
  HRESULT hr = platform::mapi::printStores(*db.value(), store, messages, attachments, &out);
  if (FAILED(hr)) {
    std::fprintf(stderr, "mapistore: %s: no such store (0x%08x)\n",
                 store.empty() ? "stores" : store.c_str(), static_cast<unsigned>(hr));
    return 1;
  }
  std::fputs(out.c_str(), stdout);
  return 0;
}

int queue() {
  auto items = platform::mapi::listOutbound();
  if (!items) {
    std::fprintf(stderr, "mapistore: %s\n", items.detail().c_str());
    return 1;
  }
  for (const auto& item : items.value()) {
    std::printf("%s from=%s", item.messagePath.c_str(), item.sender.c_str());
    for (const std::string& to : item.recipients)
      std::printf(" to=%s", to.c_str());
    std::printf("\n");
  }
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  platform::win::takeRootOption(args);
  if (args.empty())
    return usage();
  std::string command = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (command == "build")
    return build(rest);
  if (rest.size() > 1)
    return usage();
  std::string store = rest.empty() ? std::string() : rest[0];
  if (command == "tree")
    return print(store, false, false);
  if (command == "messages")
    return print(store, true, false);
  if (command == "attachments")
    return print(store, true, true);
  if (command == "queue" && rest.empty())
    return queue();
  return usage();
}

// platform/hosts/smtp_host/tests/smtp_host_options_test.cpp - the host's command line

#include "platform/hosts/smtp_host/smtp_host_options.h"

#include <gtest/gtest.h>

namespace {

using namespace platform::hosts::smtp;

// Runs the host's command-line parser on argument lists that begin with the command, with no
// program name. One test parses a full command, turns the result back into arguments through
// workerArguments and parses those as a worker's, so the two functions are checked against each
// other. The other feeds in faulty lists and looks only at the error code.
TEST(SmtpHostOptions, BothFormsAndTheWorkersShare) {
  auto options = parseHostOptions({"run", "--socket", "inet:9000@127.0.0.1", "--instance=3",
                                   "--threads", "8", "--machine-root=/m", "--max-message=1000",
                                   "--max-held", "5000"});
  ASSERT_TRUE(options.ok()) << options.detail();
  EXPECT_EQ(options->command, HostCommand::Run);
  EXPECT_EQ(options->socket, "inet:9000@127.0.0.1");
  EXPECT_EQ(options->instance, 3);
  EXPECT_EQ(options->threads, 8u);
  EXPECT_EQ(options->maxMessage, 1000u);
  EXPECT_EQ(options->maxHeld, 5000u);
  EXPECT_EQ(options->timeoutSeconds, 120u) << "the default";
  // An option that workerArguments left out would not fail here; the worker would take its
  // default, so the values compared below differ from what was typed only if the round trip loses
  // them.
  std::vector<std::string> passed = workerArguments(*options);
  auto worker = parseHostOptions([&] {
    std::vector<std::string> args = {"worker", "--link-fd=3"};
    args.insert(args.end(), passed.begin(), passed.end());
    return args;
  }());
  ASSERT_TRUE(worker.ok()) << worker.detail();
  EXPECT_EQ(worker->instance, 3);
  EXPECT_EQ(worker->threads, 8u);
  EXPECT_EQ(worker->machineRoot, "/m");
  EXPECT_EQ(worker->maxMessage, 1000u);
}

TEST(SmtpHostOptions, MistakesAreNamed) {
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"serve"},
      {"run"},                                         // no socket
      {"run", "--socket"},                             // no value
      {"run", "--socket=x", "--instance=0"},
      {"run", "--socket=x", "--threads=999"},
      {"run", "--socket=x", "--timeout=-1"},
      {"run", "--socket=x", "--frobnicate=1"},
      {"run", "--socket=x", "--max-held=0"},
      {"run", "--socket=x", "--max-held=lots"},
      {"install"},                                     // no module
      {"worker"},                                      // no link
  };
  // The empty list has no first element, so the failure message must test for it before reading
  // args[0].
  for (const auto& args : bad)
    EXPECT_EQ(parseHostOptions(args).code(), E_INVALIDARG) << (args.empty() ? "" : args[0]);
}

} // namespace

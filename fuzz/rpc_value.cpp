// fuzz/rpc_value.cpp - automation values read from an RPC peer's frames
//
// Each input is the payload part that carries one value, read as a server reads a
// call's arguments and a client a call's result. A value that reads must write back
// to exactly the bytes it was read from, and read again to the same value: the reader
// and the writer agree on one form.
// Failures: a disagreement between reader and writer aborts.

#include "fuzz/fuzz_machine.h"

#include "platform/com/rpc_wire_impl.h"

#include "platform/com/variant.h"

#include <algorithm>
#include <cstdint>
#include <span>

namespace {

using platform::com::Variant;
using platform::com::detail::Reader;
using platform::com::detail::Writer;

void check(bool promise, const char *what) { fuzzing::check(promise, "rpc_value", what); }

} // namespace

// Whatever the code beneath reads from a machine (registry, trace settings) comes from
// the run's own machine, never the default one.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzzing::scratchMachine();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, size_t size) {
  std::span<const std::uint8_t> input(data, size);
  Reader in(input);
  Variant value;
  // No marshaller: object ids are refused, as on a connection that exported nothing.
  if (FAILED(platform::com::detail::readValue(in, &value, nullptr)))
    return 0;
  const size_t used = size - in.left();

  Writer out;
  check(SUCCEEDED(platform::com::detail::writeValue(out, value, nullptr)),
        "a value that was read cannot be written");
  check(out.size() == used && std::equal(out.bytes().begin(), out.bytes().end(), data),
        "the value writes back to other bytes than it was read from");

  Reader again(out.bytes());
  Variant second;
  check(SUCCEEDED(platform::com::detail::readValue(again, &second, nullptr)) && again.atEnd(),
        "the written value does not read back whole");
  Writer twice;
  check(SUCCEEDED(platform::com::detail::writeValue(twice, second, nullptr)) &&
            twice.bytes() == out.bytes(),
        "the value read back writes other bytes");
  return 0;
}

// platform/base/entry_guard.h - the one guard every host- or peer-called entry runs under
//
// No exception may cross a COM, MAPI, milter, RPC or service boundary. An entry point
// wraps its body in guardEntry: std::bad_alloc becomes E_OUTOFMEMORY, anything else
// E_UNEXPECTED, and one diagnostic line names the entry and the exception.
#pragma once

#include "platform/base/hresult.h"

#include <exception>
#include <new>
#include <string_view>
#include <type_traits>

namespace platform {

// Writes "<entry>: exception: <what>" to the platform diagnostics (stderr unless a
// sink was installed). Never throws.
void reportEntryException(std::string_view entry, const char* what) noexcept;

// Function type of a diagnostics sink: one finished line without newline.
using DiagnosticSink = void (*)(std::string_view line) noexcept;

// Installs the process's diagnostics sink (nullptr restores stderr). Call once at
// start-up or in a test; the sink itself must be thread-safe.
void setDiagnosticSink(DiagnosticSink sink) noexcept;

// Writes one platform diagnostic line: "<area>: <object>: <what failed>: <detail>".
void diagnostic(std::string_view line) noexcept;

// Runs `body` (returning HRESULT) and maps any exception to an HRESULT.
template <typename Body> HRESULT guardEntry(std::string_view entry, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc& e) {
    reportEntryException(entry, e.what());
    return E_OUTOFMEMORY;
  } catch (const std::exception& e) {
    reportEntryException(entry, e.what());
    return E_UNEXPECTED;
  } catch (...) {
    reportEntryException(entry, "unknown exception");
    return E_UNEXPECTED;
  }
}

} // namespace platform

// platform/base/result.h - a value or an HRESULT with detail text
//
// What our own helpers return inside the platform layer and the system's code when
// they yield a value. At Windows-shaped boundaries the bare HRESULT is used instead.
#pragma once

#include "platform/base/hresult.h"

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace platform {

// A failure: the code, and text that says what failed (object first).
struct Failure {
  HRESULT code = E_FAIL;
  std::string detail;
};

template <typename T> class [[nodiscard]] Result {
public:
  Result(T value) : state_(std::move(value)) {}
  Result(Failure failure) : state_(std::move(failure)) {
    assert(FAILED(std::get<Failure>(state_).code) && "a failure needs a failing HRESULT");
  }

  bool ok() const { return std::holds_alternative<T>(state_); }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok() && "value() of a failed result");
    return std::get<T>(state_);
  }
  const T& value() const& {
    assert(ok() && "value() of a failed result");
    return std::get<T>(state_);
  }
  T&& value() && {
    assert(ok() && "value() of a failed result");
    return std::get<T>(std::move(state_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  HRESULT code() const { return ok() ? S_OK : std::get<Failure>(state_).code; }
  const std::string& detail() const {
    static const std::string empty;
    return ok() ? empty : std::get<Failure>(state_).detail;
  }
  const Failure& failure() const {
    assert(!ok() && "failure() of a good result");
    return std::get<Failure>(state_);
  }

private:
  std::variant<T, Failure> state_;
};

// Result<void>: success or a failure.
template <> class [[nodiscard]] Result<void> {
public:
  Result() = default;
  Result(Failure failure) : failure_(std::move(failure)), ok_(false) {
    assert(FAILED(failure_.code) && "a failure needs a failing HRESULT");
  }

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  HRESULT code() const { return ok_ ? S_OK : failure_.code; }
  const std::string& detail() const { return failure_.detail; }
  const Failure& failure() const { return failure_; }

private:
  Failure failure_{S_OK, {}};
  bool ok_ = true;
};

inline Failure fail(HRESULT code, std::string detail = {}) {
  return Failure{code, std::move(detail)};
}

} // namespace platform

// Result<T>: a value or an error. Plain value type; not synchronised.
#pragma once

#include <optional>
#include <utility>

#include "core/error.h"

namespace evr {

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : err_(std::move(err)) {}    // NOLINT: implicit by design

  bool ok() const { return err_.ok(); }
  const Error& error() const { return err_; }
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }

 private:
  std::optional<T> value_;
  Error err_;
};

}  // namespace evr

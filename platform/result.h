// Success-or-error results of platform operations. Errors are short texts that
// callers may pass on unchanged.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace zelvane::platform {

// An empty error means success: a default-constructed Status is ok, and error() may only be called
// when it is not.
class Status {
 public:
  Status() = default;
  static Status failure(std::string message) {
    Status s;
    s.error_ = std::move(message);
    return s;
  }
  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return *error_; }

 private:
  std::optional<std::string> error_;
};

// Holds either a value (variant index 0) or an error text; value(), *, -> and error() each need
// the matching state, since std::get throws std::bad_variant_access otherwise.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  static Result failure(std::string message) { return Result(Err{std::move(message)}); }
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const std::string& error() const { return std::get<1>(v_).message; }
  T value_or(T fallback) const { return ok() ? value() : std::move(fallback); }
  // Turns a failed result into a failed Status with the same text, dropping the value type, so it
  // can be returned from a function that gives Status.
  Status status() const { return ok() ? Status() : Status::failure(error()); }

 private:
  struct Err {
    std::string message;
  };
  explicit Result(Err e) : v_(std::move(e)) {}
  std::variant<T, Err> v_;
};

}  // namespace zelvane::platform

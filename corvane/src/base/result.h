// Value-or-error-text results used by every internal operation.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace corvane {

// An operation's failure: a UTF-8 text without a trailing newline.
struct Error {
  std::string text;
};

inline Error make_error(std::string text) { return Error{std::move(text)}; }

// Holds either the value or the error, so test ok() first: value(), * and -> on a failure, or
// error() on a success, throw std::bad_variant_access.
template <typename T>
class [[nodiscard]] Result {
 public:
  // Implicit, as is the next one, so a function can return a plain value or make_error(...)
  // directly.
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T &value() & { return std::get<0>(v_); }
  // Moves the value out, as in std::move(r).value(), which a move-only T needs; ok() stays true
  // afterwards.
  T &&value() && { return std::get<0>(std::move(v_)); }
  const T &value() const & { return std::get<0>(v_); }
  T *operator->() { return &std::get<0>(v_); }
  T &operator*() { return std::get<0>(v_); }

  const std::string &error() const { return std::get<1>(v_).text; }
  Error take_error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

// A variant can't hold void, so a flag marks failure; error() on a success is an empty string here
// and doesn't throw.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error.text)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string &error() const { return error_; }
  Error take_error() && { return Error{std::move(error_)}; }

 private:
  std::string error_;
  bool failed_ = false;
};

inline Result<void> success() { return {}; }

}  // namespace corvane

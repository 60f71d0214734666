#pragma once
// Failures are values: every operation that can fail returns Result<T>, holding either the value
// or an Error whose message is one finished sentence meant for the pilot.
//
// Callers that must tell failures apart (a 404 that means "no plan", a refused sign-in that signs
// out) name their own error type: Result<T, E>. unexpected(e) marks the error side, so a return
// statement reads plainly, and is the only way in where T and E are one type.

#include <cassert>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace tre {

struct Error {
  std::string message;

  Error() = default;
  explicit Error(std::string m) : message(std::move(m)) {}
  bool operator==(const Error&) const = default;
};

// Marks a value as the error side of a Result.
template <class E>
struct Unexpected {
  E error;
};

template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
  return {std::forward<E>(e)};
}

template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result(const T& v) : data_(std::in_place_index<0>, v) {}  // NOLINT(google-explicit-constructor)
  Result(T&& v) : data_(std::in_place_index<0>, std::move(v)) {}  // NOLINT
  // Where T and E are one type, only unexpected(e) can say which side a value fills.
  Result(E e)  // NOLINT
    requires(!std::is_same_v<T, E>)
      : data_(std::in_place_index<1>, std::move(e)) {}
  Result(Unexpected<E> e) : data_(std::in_place_index<1>, std::move(e.error)) {}  // NOLINT
  template <class U>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, T> &&
             !std::is_same_v<std::remove_cvref_t<U>, E> &&
             !std::is_same_v<std::remove_cvref_t<U>, Result>)
  Result(U&& v) : data_(std::in_place_index<0>, T(std::forward<U>(v))) {}  // NOLINT

  bool ok() const { return data_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(data_); }
  const T& value() const& { assert(ok()); return std::get<0>(data_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(data_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { assert(!ok()); return std::get<1>(data_); }
  const E& error() const& { assert(!ok()); return std::get<1>(data_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(data_)); }

  template <class U>
  T value_or(U&& fallback) const& { return ok() ? value() : T(std::forward<U>(fallback)); }

 private:
  std::variant<T, E> data_;
};

// Success with no value, or the error.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  Result(E e) : error_(std::in_place, std::move(e)) {}  // NOLINT
  Result(Unexpected<E> e) : error_(std::in_place, std::move(e.error)) {}  // NOLINT

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  E& error() & { assert(!ok()); return *error_; }
  const E& error() const& { assert(!ok()); return *error_; }
  E&& error() && { assert(!ok()); return *std::move(error_); }

 private:
  std::optional<E> error_;
};

using Status = Result<void>;

inline Error fail(std::string message) { return Error(std::move(message)); }

}  // namespace tre

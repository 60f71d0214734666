#pragma once
// The crew engine's own success-or-error value. The library stands alone (no dependency on the
// application's toolkit), so it carries this small type instead of the application's Result.

#include <cassert>
#include <type_traits>
#include <utility>
#include <optional>
#include <variant>

namespace crewcore {

// Marks a value as the error alternative when T and E could be confused.
template <class E>
struct Err {
  E error;
};
template <class E>
Err<std::decay_t<E>> err(E&& e) {
  return Err<std::decay_t<E>>{std::forward<E>(e)};
}

// Holds either a value of T or an error of E. Constructed implicitly from a T, or from err(e).
template <class T, class E>
class [[nodiscard]] Result {
 public:
  Result(const T& v) : data_(std::in_place_index<0>, v) {}        // NOLINT(google-explicit-constructor)
  Result(T&& v) : data_(std::in_place_index<0>, std::move(v)) {}  // NOLINT
  template <class G>
    requires std::is_constructible_v<E, G&&>
  Result(Err<G> e) : data_(std::in_place_index<1>, std::move(e.error)) {}  // NOLINT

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

 private:
  std::variant<T, E> data_;
};

// A success with no value, or an error of E.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  template <class G>
    requires std::is_constructible_v<E, G&&>
  Result(Err<G> e) : error_(std::in_place, std::move(e.error)) {}  // NOLINT

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const E& error() const& { assert(!ok()); return *error_; }
  E& error() & { assert(!ok()); return *error_; }

 private:
  std::optional<E> error_;
};

}  // namespace crewcore

#pragma once
// A value or a typed error, for the airline client's calls whose callers tell failures apart (a
// 404 that means "no plan", a 426 that starts the update check, a refused sign-in that signs out).
// Everything that only shows the failure turns it into a tre::Error with its sentence.

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace tre::api {

template <class E>
struct Unexpected {
  E error;
};

template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
  return {std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Expected {
 public:
  Expected(const T& v) : data_(std::in_place_index<0>, v) {}  // NOLINT(google-explicit-constructor)
  Expected(T&& v) : data_(std::in_place_index<0>, std::move(v)) {}  // NOLINT
  Expected(Unexpected<E> e) : data_(std::in_place_index<1>, std::move(e.error)) {}  // NOLINT

  bool ok() const { return data_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(data_); }
  const T& value() const& { assert(ok()); return std::get<0>(data_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(data_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const& { assert(!ok()); return std::get<1>(data_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(data_)); }

 private:
  std::variant<T, E> data_;
};

// No value, only success or the error.
struct Done {
  bool operator==(const Done&) const = default;
};

}  // namespace tre::api

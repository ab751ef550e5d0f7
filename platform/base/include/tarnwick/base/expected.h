#pragma once
// A value or an error, for failures returned to the caller (g++ 12 has no
// std::expected). Shaped like std::expected so it can be swapped later.

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "tarnwick/base/fatal.h"

namespace tarnwick {

template <class E>
struct Unexpected {
  E error;
};

template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
  return {std::forward<E>(e)};
}

template <class T, class E = std::string>
class Expected {
 public:
  Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class G>
  Expected(Unexpected<G> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & {
    if (!has_value()) fatal("a failed result's value was taken");
    return std::get<0>(v_);
  }
  const T& value() const& {
    if (!has_value()) fatal("a failed result's value was taken");
    return std::get<0>(v_);
  }
  T&& value() && {
    if (!has_value()) fatal("a failed result's value was taken");
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const& {
    if (has_value()) fatal("a successful result's error was taken");
    return std::get<1>(v_);
  }
  E&& error() && {
    if (has_value()) fatal("a successful result's error was taken");
    return std::get<1>(std::move(v_));
  }

 private:
  std::variant<T, E> v_;
};

// A result with no value.
template <class E>
class Expected<void, E> {
 public:
  Expected() = default;
  template <class G>
  Expected(Unexpected<G> e) : error_(E(std::move(e.error))), failed_(true) {}

  bool has_value() const { return !failed_; }
  explicit operator bool() const { return has_value(); }
  void value() const {
    if (failed_) fatal("a failed result's value was taken");
  }
  const E& error() const& {
    if (!failed_) fatal("a successful result's error was taken");
    return error_;
  }

 private:
  E error_{};
  bool failed_ = false;
};

}  // namespace tarnwick

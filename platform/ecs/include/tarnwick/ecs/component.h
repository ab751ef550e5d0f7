#pragma once
// Component types, known to the store by a small number given on first use.
// The store keeps components in untyped columns, so each type brings the
// few operations a column needs (size, alignment, move, destroy).

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace tarnwick::ecs {

using ComponentId = std::uint32_t;

struct ComponentInfo {
  std::size_t size;
  std::size_t align;
  // Move-constructs *dst from *src and destroys *src.
  void (*relocate)(void* dst, void* src);
  void (*destroy)(void* p);
  const char* name;
};

namespace detail {

ComponentId register_component(const ComponentInfo& info);

template <class T>
void relocate(void* dst, void* src) {
  T* s = static_cast<T*>(src);
  ::new (dst) T(std::move(*s));
  s->~T();
}

template <class T>
void destroy(void* p) {
  static_cast<T*>(p)->~T();
}

}  // namespace detail

// A type the store can keep: an object type that moves without throwing
// (columns grow by moving) and can be destroyed.
template <class T>
concept Component = std::is_object_v<T> && !std::is_const_v<T> && !std::is_array_v<T> &&
                    std::is_nothrow_move_constructible_v<T> && std::is_nothrow_destructible_v<T>;

template <Component T>
ComponentId component_id() {
  static const ComponentId id = detail::register_component(
      ComponentInfo{sizeof(T), alignof(T), &detail::relocate<T>, &detail::destroy<T>, typeid(T).name()});
  return id;
}

// The information of a registered component type.
const ComponentInfo& component_info(ComponentId id);

}  // namespace tarnwick::ecs

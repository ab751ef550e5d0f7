#pragma once
// The archetype entity-component store. Entities with the same set of
// component types live together in one archetype, one column per type, so a
// query walks only the archetypes that match, column by column. Iteration
// order is archetype by archetype in creation order, and within an archetype
// its row order (despawning moves the last row into the freed one).
//
// Structural changes (spawn, insert of a new type, remove, despawn) are
// refused while a query runs over the store: record them in a CommandBuffer
// and apply it afterwards. Replacing a component the entity already has is
// not structural and is allowed. Operations on a dead handle do nothing and
// give nothing.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <span>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tarnwick/ecs/component.h"
#include "tarnwick/ecs/entity.h"

namespace tarnwick::ecs {

// Query terms besides a plain component type T (given to the callback as T&,
// or const T& for `const T`):
template <class T>
struct Optional {};  // the callback gets T* (null when the entity lacks it)
template <class T>
struct Without {};  // only entities lacking T; the callback gets nothing for it

namespace detail {

inline constexpr std::uint32_t NO_ARCHETYPE = UINT32_MAX;

struct Column {
  ComponentId id = 0;
  ComponentInfo info{};
  std::byte* data = nullptr;

  void* at(std::size_t row) const { return data + row * info.size; }
};

struct Archetype {
  std::vector<ComponentId> types;       // sorted
  std::vector<Column> columns;          // in the order of types
  std::vector<std::int32_t> column_of;  // by component id; -1 when absent
  std::vector<Entity> entities;
  std::size_t capacity = 0;
  std::unordered_map<ComponentId, std::uint32_t> add_edges;
  std::unordered_map<ComponentId, std::uint32_t> remove_edges;

  Archetype() = default;
  Archetype(const Archetype&) = delete;
  Archetype& operator=(const Archetype&) = delete;
  ~Archetype();

  std::int32_t find(ComponentId id) const { return id < column_of.size() ? column_of[id] : -1; }
};

std::uint32_t next_bundle_id();

enum class Role { Required, Optional, Excluded };

template <class T>
struct TermTraits {
  using component = std::remove_const_t<T>;
  static constexpr Role role = Role::Required;
  static constexpr bool data = true;
  using pointer = T*;
  static T& arg(T* base, std::size_t row) { return base[row]; }
};
template <class T>
struct TermTraits<Optional<T>> {
  using component = std::remove_const_t<T>;
  static constexpr Role role = Role::Optional;
  static constexpr bool data = true;
  using pointer = T*;
  static T* arg(T* base, std::size_t row) { return base ? base + row : nullptr; }
};
template <class T>
struct TermTraits<Without<T>> {
  using component = std::remove_const_t<T>;
  static constexpr Role role = Role::Excluded;
  static constexpr bool data = false;
};

template <class... Ts>
struct TypeList {};

template <class List, class... Terms>
struct DataTerms;
template <class... Done>
struct DataTerms<TypeList<Done...>> {
  using type = TypeList<Done...>;
};
template <class... Done, class T, class... Rest>
struct DataTerms<TypeList<Done...>, T, Rest...> {
  using type = typename std::conditional_t<TermTraits<T>::data, DataTerms<TypeList<Done..., T>, Rest...>,
                                           DataTerms<TypeList<Done...>, Rest...>>::type;
};

template <class T, class... Ts>
constexpr bool appears_once() {
  return (std::size_t{0} + ... + (std::is_same_v<T, Ts> ? 1 : 0)) == 1;
}
template <class... Ts>
constexpr bool all_distinct() {
  return (true && ... && appears_once<Ts, Ts...>());
}

}  // namespace detail

class Store {
 public:
  Store();
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  Store(Store&&) noexcept;
  Store& operator=(Store&&) noexcept;

  // Spawns an entity with the given components (each type at most once).
  template <class... Cs>
  Entity spawn(Cs&&... components) {
    static_assert(detail::all_distinct<std::decay_t<Cs>...>(), "a component type appears twice");
    check_unqueried("spawn");
    std::tuple<std::decay_t<Cs>...> values(std::forward<Cs>(components)...);
    std::uint32_t arch = bundle_archetype<std::decay_t<Cs>...>();
    Entity e = allocate();
    place(e, arch, values, std::index_sequence_for<Cs...>{});
    return e;
  }

  // Hands out a handle now for an entity placed later by spawn_reserved; until
  // then the handle is not alive. Allowed while a query runs.
  Entity reserve();

  // Places a reserved entity with its components; false (and nothing placed)
  // when the handle is not a pending reservation.
  template <class... Cs>
  bool spawn_reserved(Entity e, Cs&&... components) {
    static_assert(detail::all_distinct<std::decay_t<Cs>...>(), "a component type appears twice");
    if (!is_reserved(e)) return false;
    check_unqueried("spawn");
    std::tuple<std::decay_t<Cs>...> values(std::forward<Cs>(components)...);
    std::uint32_t arch = bundle_archetype<std::decay_t<Cs>...>();
    place(e, arch, values, std::index_sequence_for<Cs...>{});
    return true;
  }

  bool alive(Entity e) const {
    return e.index < slots_.size() && slots_[e.index].generation == e.generation &&
           slots_[e.index].archetype != detail::NO_ARCHETYPE;
  }

  template <Component T>
  T* get(Entity e) {
    return static_cast<T*>(find_component(e, component_id<T>()));
  }
  template <Component T>
  const T* get(Entity e) const {
    return static_cast<const T*>(find_component(e, component_id<T>()));
  }
  template <Component T>
  bool has(Entity e) const {
    return find_component(e, component_id<T>()) != nullptr;
  }

  // Gives a live entity the component, replacing one it already has. False
  // (and nothing changed) for a dead handle.
  template <class T>
  bool insert(Entity e, T&& value) {
    using C = std::decay_t<T>;
    static_assert(Component<C>);
    if (!alive(e)) return false;
    C local(std::forward<T>(value));
    ComponentId id = component_id<C>();
    if (void* p = find_component(e, id)) {
      C* c = static_cast<C*>(p);
      c->~C();
      ::new (static_cast<void*>(c)) C(std::move(local));
      return true;
    }
    check_unqueried("insert");
    void* slot = move_with(e, id);
    ::new (slot) C(std::move(local));
    return true;
  }

  // Takes the component away; false when the entity is dead or lacks it.
  template <Component T>
  bool remove(Entity e) {
    ComponentId id = component_id<T>();
    if (find_component(e, id) == nullptr) return false;
    check_unqueried("remove");
    move_without(e, id);
    return true;
  }

  // Destroys the entity and its components; false for a dead handle.
  bool despawn(Entity e);

  // Calls f once per entity that matches the terms, in the store's order:
  // f(Entity, args...) or f(args...), one argument per term that is not Without.
  template <class... Terms, class F>
  void each(F&& f) {
    each_impl(typename detail::DataTerms<detail::TypeList<>, Terms...>::type{}, std::forward<F>(f),
              ids_of<detail::Role::Required, Terms...>(), ids_of<detail::Role::Excluded, Terms...>());
  }

  // Entities that match the terms, in the store's order.
  template <class... Terms>
  std::vector<Entity> entities() {
    std::vector<Entity> out;
    for_matching(ids_of<detail::Role::Required, Terms...>(), ids_of<detail::Role::Excluded, Terms...>(),
                 [&](detail::Archetype& a) { out.insert(out.end(), a.entities.begin(), a.entities.end()); });
    return out;
  }

  std::size_t size() const { return live_; }
  std::size_t archetype_count() const { return archetypes_.size(); }
  bool querying() const { return querying_ > 0; }

 private:
  struct Slot {
    std::uint32_t generation = 0;
    std::uint32_t archetype = detail::NO_ARCHETYPE;
    std::uint32_t row = 0;
    bool reserved = false;
  };

  struct QueryGuard {
    Store& s;
    explicit QueryGuard(Store& store) : s(store) { ++s.querying_; }
    ~QueryGuard() { --s.querying_; }
  };

  // The component ids of the terms with the given role, in term order.
  template <detail::Role R, class... Terms>
  static auto ids_of() {
    constexpr std::size_t n = (std::size_t{0} + ... + (detail::TermTraits<Terms>::role == R ? 1 : 0));
    std::array<ComponentId, n> ids{};
    [[maybe_unused]] std::size_t k = 0;
    (
        [&] {
          if constexpr (detail::TermTraits<Terms>::role == R)
            ids[k++] = component_id<typename detail::TermTraits<Terms>::component>();
        }(),
        ...);
    return ids;
  }

  template <class Visit>
  void for_matching(std::span<const ComponentId> required, std::span<const ComponentId> excluded, Visit&& visit) {
    QueryGuard guard(*this);
    const std::size_t count = archetypes_.size();
    for (std::size_t i = 0; i < count; ++i) {
      detail::Archetype& a = *archetypes_[i];
      if (a.entities.empty() || !matches(a, required, excluded)) continue;
      visit(a);
    }
  }

  template <class... D, class F>
  void each_impl(detail::TypeList<D...>, F&& f, std::span<const ComponentId> required,
                 std::span<const ComponentId> excluded) {
    for_matching(required, excluded, [&](detail::Archetype& a) {
      std::tuple<typename detail::TermTraits<D>::pointer...> bases{column_base<D>(a)...};
      const Entity* ents = a.entities.data();
      const std::size_t n = a.entities.size();
      // The column bases become plain parameters of the row loop, which lets
      // the optimiser treat it like a loop over arrays.
      std::apply(
          [&](auto... base) {
            for (std::size_t row = 0; row < n; ++row) {
              if constexpr (std::is_invocable_v<F&, Entity, decltype(detail::TermTraits<D>::arg(base, row))...>) {
                f(ents[row], detail::TermTraits<D>::arg(base, row)...);
              } else {
                f(detail::TermTraits<D>::arg(base, row)...);
              }
            }
          },
          bases);
    });
  }

  template <class D>
  static typename detail::TermTraits<D>::pointer column_base(detail::Archetype& a) {
    using C = typename detail::TermTraits<D>::component;
    std::int32_t col = a.find(component_id<C>());
    if (col < 0) return nullptr;
    return reinterpret_cast<typename detail::TermTraits<D>::pointer>(a.columns[col].data);
  }

  template <class... Cs>
  std::uint32_t bundle_archetype() {
    static const std::uint32_t bundle = detail::next_bundle_id();
    if (bundle < bundle_cache_.size() && bundle_cache_[bundle] != detail::NO_ARCHETYPE) return bundle_cache_[bundle];
    std::uint32_t arch = archetype_for({component_id<Cs>()...});
    if (bundle >= bundle_cache_.size()) bundle_cache_.resize(bundle + 1, detail::NO_ARCHETYPE);
    bundle_cache_[bundle] = arch;
    return arch;
  }

  template <class Tuple, std::size_t... I>
  void place(Entity e, std::uint32_t arch, Tuple& values, std::index_sequence<I...>) {
    detail::Archetype& a = *archetypes_[arch];
    std::uint32_t row = push_row(a, e);
    (
        [&] {
          using C = std::tuple_element_t<I, Tuple>;
          ::new (a.columns[a.find(component_id<C>())].at(row)) C(std::move(std::get<I>(values)));
        }(),
        ...);
    Slot& s = slots_[e.index];
    s.archetype = arch;
    s.row = row;
    s.reserved = false;
    ++live_;
  }

  static bool matches(const detail::Archetype& a, std::span<const ComponentId> required,
                      std::span<const ComponentId> excluded);
  void* find_component(Entity e, ComponentId id) const;
  bool is_reserved(Entity e) const;
  void check_unqueried(const char* what) const;
  Entity allocate();
  std::uint32_t archetype_for(std::vector<ComponentId> types);
  std::uint32_t push_row(detail::Archetype& a, Entity e);
  void remove_row(detail::Archetype& a, std::uint32_t row);
  void move_to(Entity e, std::uint32_t to);
  std::uint32_t neighbour(std::uint32_t from, ComponentId id, bool adding);
  void* move_with(Entity e, ComponentId id);
  void move_without(Entity e, ComponentId id);
  void free_slot(std::uint32_t index);

  std::vector<std::unique_ptr<detail::Archetype>> archetypes_;
  std::map<std::vector<ComponentId>, std::uint32_t> archetype_index_;
  std::vector<std::uint32_t> bundle_cache_;
  std::vector<Slot> slots_;
  std::vector<std::uint32_t> free_;
  std::size_t live_ = 0;
  int querying_ = 0;
};

}  // namespace tarnwick::ecs

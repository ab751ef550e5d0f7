#include "tarnwick/ecs/store.h"

#include <algorithm>

#include "tarnwick/base/fatal.h"

namespace tarnwick::ecs {

namespace detail {

Archetype::~Archetype() {
  for (Column& c : columns) {
    for (std::size_t row = 0; row < entities.size(); ++row) c.info.destroy(c.at(row));
    if (c.data) ::operator delete(c.data, std::align_val_t(c.info.align));
  }
}

}  // namespace detail

Store::Store() {
  // The archetype without components is always the first.
  archetype_for({});
}

Store::~Store() = default;
Store::Store(Store&&) noexcept = default;
Store& Store::operator=(Store&&) noexcept = default;

Entity Store::reserve() {
  Entity e = allocate();
  slots_[e.index].reserved = true;
  return e;
}

bool Store::despawn(Entity e) {
  if (!alive(e)) return false;
  check_unqueried("despawn");
  Slot& s = slots_[e.index];
  detail::Archetype& a = *archetypes_[s.archetype];
  for (detail::Column& c : a.columns) c.info.destroy(c.at(s.row));
  remove_row(a, s.row);
  free_slot(e.index);
  --live_;
  return true;
}

bool Store::matches(const detail::Archetype& a, std::span<const ComponentId> required,
                    std::span<const ComponentId> excluded) {
  for (ComponentId id : required)
    if (a.find(id) < 0) return false;
  for (ComponentId id : excluded)
    if (a.find(id) >= 0) return false;
  return true;
}

void* Store::find_component(Entity e, ComponentId id) const {
  if (!alive(e)) return nullptr;
  const Slot& s = slots_[e.index];
  const detail::Archetype& a = *archetypes_[s.archetype];
  std::int32_t col = a.find(id);
  if (col < 0) return nullptr;
  return a.columns[col].at(s.row);
}

bool Store::is_reserved(Entity e) const {
  return e.index < slots_.size() && slots_[e.index].generation == e.generation && slots_[e.index].reserved;
}

void Store::check_unqueried(const char* what) const {
  if (querying_ > 0)
    fatal("the entity store can't {} while a query runs over it: record the change in a command buffer", what);
}

Entity Store::allocate() {
  std::uint32_t index;
  if (!free_.empty()) {
    index = free_.back();
    free_.pop_back();
  } else {
    // UINT32_MAX is the index of the default (never alive) handle.
    if (slots_.size() >= UINT32_MAX) fatal("the entity store is full");
    index = static_cast<std::uint32_t>(slots_.size());
    slots_.emplace_back();
  }
  return Entity{index, slots_[index].generation};
}

void Store::free_slot(std::uint32_t index) {
  Slot& s = slots_[index];
  s.archetype = detail::NO_ARCHETYPE;
  s.reserved = false;
  ++s.generation;
  // A slot whose generations are used up is never handed out again, so no
  // stale handle can match a newer entity by wrapping round.
  if (s.generation != UINT32_MAX) free_.push_back(index);
}

std::uint32_t Store::archetype_for(std::vector<ComponentId> types) {
  std::sort(types.begin(), types.end());
  if (auto it = archetype_index_.find(types); it != archetype_index_.end()) return it->second;
  if (archetypes_.size() >= detail::NO_ARCHETYPE) fatal("the entity store has too many archetypes");
  auto a = std::make_unique<detail::Archetype>();
  a->types = types;
  ComponentId largest = types.empty() ? 0 : types.back();
  a->column_of.assign(types.empty() ? 0 : largest + 1, -1);
  for (std::size_t i = 0; i < types.size(); ++i) {
    detail::Column c;
    c.id = types[i];
    c.info = component_info(types[i]);
    a->columns.push_back(c);
    a->column_of[types[i]] = static_cast<std::int32_t>(i);
  }
  auto index = static_cast<std::uint32_t>(archetypes_.size());
  archetypes_.push_back(std::move(a));
  archetype_index_.emplace(std::move(types), index);
  return index;
}

std::uint32_t Store::push_row(detail::Archetype& a, Entity e) {
  if (a.entities.size() == a.capacity) {
    std::size_t capacity = std::max<std::size_t>(16, a.capacity * 2);
    for (detail::Column& c : a.columns) {
      auto* data = static_cast<std::byte*>(::operator new(capacity* c.info.size, std::align_val_t(c.info.align)));
      for (std::size_t row = 0; row < a.entities.size(); ++row) c.info.relocate(data + row * c.info.size, c.at(row));
      if (c.data) ::operator delete(c.data, std::align_val_t(c.info.align));
      c.data = data;
    }
    a.capacity = capacity;
  }
  a.entities.push_back(e);
  return static_cast<std::uint32_t>(a.entities.size() - 1);
}

// The row's components must already be destroyed or moved out; the last row
// takes its place.
void Store::remove_row(detail::Archetype& a, std::uint32_t row) {
  std::size_t last = a.entities.size() - 1;
  if (row != last) {
    for (detail::Column& c : a.columns) c.info.relocate(c.at(row), c.at(last));
    Entity moved = a.entities[last];
    a.entities[row] = moved;
    slots_[moved.index].row = row;
  }
  a.entities.pop_back();
}

// Moves a live entity's row to another archetype: shared components move,
// the ones the target lacks are destroyed, new columns are left unbuilt.
void Store::move_to(Entity e, std::uint32_t to) {
  Slot& s = slots_[e.index];
  detail::Archetype& from = *archetypes_[s.archetype];
  detail::Archetype& target = *archetypes_[to];
  std::uint32_t old_row = s.row;
  std::uint32_t new_row = push_row(target, e);
  for (detail::Column& c : from.columns) {
    std::int32_t col = target.find(c.id);
    if (col >= 0)
      c.info.relocate(target.columns[col].at(new_row), c.at(old_row));
    else
      c.info.destroy(c.at(old_row));
  }
  remove_row(from, old_row);
  s.archetype = to;
  s.row = new_row;
}

// The archetype with (adding) or without the component, remembered on both
// archetypes once found.
std::uint32_t Store::neighbour(std::uint32_t from, ComponentId id, bool adding) {
  auto& edges = adding ? archetypes_[from]->add_edges : archetypes_[from]->remove_edges;
  if (auto it = edges.find(id); it != edges.end()) return it->second;
  std::vector<ComponentId> types = archetypes_[from]->types;
  if (adding)
    types.push_back(id);
  else
    types.erase(std::find(types.begin(), types.end(), id));
  const std::uint32_t to = archetype_for(std::move(types));
  edges.emplace(id, to);  // archetypes are boxed: growing archetypes_ moves none
  (adding ? archetypes_[to]->remove_edges : archetypes_[to]->add_edges).emplace(id, from);
  return to;
}

void* Store::move_with(Entity e, ComponentId id) {
  const std::uint32_t to = neighbour(slots_[e.index].archetype, id, true);
  move_to(e, to);
  detail::Archetype& a = *archetypes_[to];
  return a.columns[a.find(id)].at(slots_[e.index].row);
}

void Store::move_without(Entity e, ComponentId id) { move_to(e, neighbour(slots_[e.index].archetype, id, false)); }

}  // namespace tarnwick::ecs

#pragma once
// A generational entity handle: the index of a slot in the store and the
// generation that slot had when the entity was made. Once the entity is
// despawned the slot's generation moves on, so an old handle never reaches
// the slot's next entity.

#include <compare>
#include <cstdint>
#include <functional>

namespace tarnwick::ecs {

struct Entity {
  std::uint32_t index = UINT32_MAX;
  std::uint32_t generation = UINT32_MAX;

  // As one 64-bit number: the generation in the high half, the index in the low.
  constexpr std::uint64_t to_bits() const { return (std::uint64_t{generation} << 32) | std::uint64_t{index}; }
  static constexpr Entity from_bits(std::uint64_t bits) {
    return Entity{static_cast<std::uint32_t>(bits), static_cast<std::uint32_t>(bits >> 32)};
  }

  friend constexpr auto operator<=>(Entity, Entity) = default;
};

}  // namespace tarnwick::ecs

template <>
struct std::hash<tarnwick::ecs::Entity> {
  std::size_t operator()(tarnwick::ecs::Entity e) const noexcept { return std::hash<std::uint64_t>{}(e.to_bits()); }
};

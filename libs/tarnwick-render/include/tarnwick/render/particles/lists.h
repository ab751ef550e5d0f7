#pragma once
// The particles' collectors: the live effect slots, and where each
// emitter's collision events go. Indices into tables are checked: one outside
// its table is a broken internal rule (fatal).

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tarnwick/render/particles/effect.h"

namespace tarnwick::render::particles {

inline constexpr std::size_t EFFECT_SLOTS = 64;
inline constexpr std::uint8_t SLOT_LIVE = 1;

// The listed slot numbers whose state is live.
std::vector<std::uint32_t> drawn_effects(std::span<const std::uint32_t> slots,
                                         std::span<const std::uint8_t, EFFECT_SLOTS> states);

// The slot numbers of [first, end) whose state is live.
std::vector<std::uint32_t> live_effects(std::span<const std::uint8_t, EFFECT_SLOTS> states, std::uint32_t first,
                                        std::uint32_t end);

// The emitter an emitter's collision events go to, per emitter of the
// effect: the slot (from `slots`, one per emitter) of the first emitter that
// spawns on the event the emitter's collision sends; -1 when it sends none or
// no emitter spawns on that name.
std::vector<std::int32_t> resolve_links(const ParticleEffect& effect, std::span<const std::uint32_t> slots);

}  // namespace tarnwick::render::particles

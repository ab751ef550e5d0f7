/*
 * Builds small slot lists for the particle passes: which slots are set in a table of flags, and
 * which slot each emitter's collision event feeds. The functions share no state and return new
 * vectors; drawn_effects and resolve_links stop through fatal on a slot number they cannot use.
 */
#include "tarnwick/render/particles/lists.h"

#include <algorithm>
#include <limits>
#include <string>

#include "tarnwick/base/fatal.h"

#include "common/ranges.h"

namespace tarnwick::render::particles {

// Keeps the order given, so a caller's sort survives: slots 7, 2, 5 with 2 not live give 7, 5.
std::vector<std::uint32_t> drawn_effects(std::span<const std::uint32_t> slots,
                                         std::span<const std::uint8_t, EFFECT_SLOTS> states) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t slot : slots) {
    if (slot >= EFFECT_SLOTS) fatal("effect slot {} of {}", slot, EFFECT_SLOTS);
    if (states[slot] == SLOT_LIVE) out.push_back(slot);
  }
  return out;
}

std::vector<std::uint32_t> live_effects(std::span<const std::uint8_t, EFFECT_SLOTS> states, std::uint32_t first,
                                        std::uint32_t end) {
  check_range(first, end, EFFECT_SLOTS, "effect slot");
  std::vector<std::uint32_t> out;
  for (std::uint32_t slot = first; slot < end; ++slot) {
    if (states[slot] == SLOT_LIVE) out.push_back(slot);
  }
  return out;
}

// slots[i] has to be the slot of emitters[i]. The result has one entry per emitter, -1 where it
// sends no event or nobody listens.
std::vector<std::int32_t> resolve_links(const ParticleEffect& effect, std::span<const std::uint32_t> slots) {
  const std::vector<ParticleEmitter>& emitters = effect.emitters;
  if (slots.size() < emitters.size()) fatal("{} emitter slots for {} emitters", slots.size(), emitters.size());
  std::vector<std::int32_t> links;
  links.reserve(emitters.size());
  for (const ParticleEmitter& emitter : emitters) {
    std::int32_t link = -1;
    if (emitter.collision && emitter.collision->event) {
      const std::string& event = *emitter.collision->event;
      // The first listener in emitter order wins, and it may be the sender itself.
      const auto target = std::find_if(emitters.begin(), emitters.end(), [&](const ParticleEmitter& e) {
        return e.on_event && e.on_event->event == event;
      });
      if (target != emitters.end()) {
        const std::uint32_t slot = slots[static_cast<std::size_t>(target - emitters.begin())];
        if (slot > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
          fatal("emitter slot {} past the link range", slot);
        }
        link = static_cast<std::int32_t>(slot);
      }
    }
    links.push_back(link);
  }
  return links;
}

}  // namespace tarnwick::render::particles

#pragma once
// The texts of the built-in particle effects, in the effect language.

#include <string_view>

namespace tarnwick::render::particles::builtin {

inline constexpr std::string_view FOUNTAIN = R"(# A fountain: a jet of water thrown straight up, falling back as drops,
# with a fine mist drifting off it. For trying the particle system out.

param strength 1

emitter jet
  budget 6000
  spawn rate=1500*strength
  shape sphere 0.05
  lifetime 1.6 2.0
  velocity 0 6.5 0 cone=7 spread=0.08
  size 0.006 0.015
  gravity
  drag 0.15
  color 0.75 0.85 0.95 1
  color life 0=1 1 1 0 0.06=1 1 1 1 0.85=1 1 1 1 1=1 1 1 0
  size life 0=0.6 1=1.6
  # A drop ends where it lands: on the ground, on anything in the way, or in the sea.
  collide depth field water kill
  # Water scatters light mostly onward, so the jet sparkles with the sun behind it;
  # the drops are solid so that the temporal filter follows each one exactly.
  render sprite solid phase=0.7

emitter mist
  budget 1500
  spawn rate=200*strength
  shape sphere 0.3
  offset 0 2 0
  lifetime 2 3
  velocity 0 0.6 0 cone=60 spread=0.5
  size 0.15 0.3
  gravity 0.3
  drag 0.8
  # The breeze carries the mist off, and it swirls as it goes.
  wind 1
  curl 0.4 scale=2 change=0.3
  color 0.85 0.9 1 0.035
  color life 0=1 1 1 0 0.3=1 1 1 1 1=1 1 1 0
  size life 0=0.5 1=2.5
  # Mist is sorted far to near, as smoke is.
  render sprite sort soft=0.5 phase=0.6
)";

inline constexpr std::string_view MOTES = R"(# Motes: pollen, seed down and midges adrift over a garden, seen where
# they cross a shaft of sun.

param strength 1

emitter motes
  # Each mote is a few millimetres across, all but invisible until it
  # crosses a shaft of sun.
  budget 3500
  spawn rate=120*strength
  # The effect stands at the middle of the place; the box covers the lawns
  # and the water, from the grass up to the lowest boughs.
  shape box 46 5 38
  offset 0 3 0
  lifetime 24 32
  velocity 0 0.03 0 cone=90 spread=0.8
  size 0.003 0.007
  # The lightest air carries them, and they wander as it eddies.
  drag 1.5
  wind 0.5
  curl 0.1 scale=3 change=0.15
  color 1 0.96 0.84 0.9
  color life 0=1 1 1 0 0.08=1 1 1 1 0.92=1 1 1 1 1=1 1 1 0
  # They scatter light mostly onward: brightest looked at towards the sun.
  render sprite soft=0.2 phase=0.75
)";

inline constexpr std::string_view FIREFLIES = R"(# Fireflies: small lights drifting over long grass at dusk, winking out
# and coming on again elsewhere.

param strength 1

emitter fireflies
  budget 260
  spawn rate=10*strength
  # The box lies low over the grass, across the whole glade.
  shape box 56 1.5 48
  offset 0 1 0
  lifetime 20 28
  velocity 0.12 0 0 cone=180 spread=0.6
  size 0.012 0.02
  drag 0.8
  curl 0.3 scale=1.6 change=0.35
  # Each firefly gives its own light, too little to see by day.
  color 0.72 1 0.22 1
  brightness 0.6
  # A flash every few seconds, each a little different in length.
  color life 0=1 1 1 0 0.05=1 1 1 1 0.11=1 1 1 0 0.27=1 1 1 0 0.32=1 1 1 1 0.4=1 1 1 0 0.55=1 1 1 0 0.6=1 1 1 1 0.66=1 1 1 0 0.83=1 1 1 0 0.88=1 1 1 1 0.95=1 1 1 0
  render sprite blend=add shading=unlit soft=0.15
)";

}  // namespace tarnwick::render::particles::builtin

// engine.txt comes from the player's folder: any bytes must parse without
// fault into loops in rpm order with rpms the engine can divide by, and the
// recorded engine built from them must give finite output at any rpm.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sound.h"

using namespace tarnwick::viewer::sound;

namespace {

bool usable(float rpm) { return std::isfinite(rpm) && rpm > 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const EngineDesc desc = parse_engine_txt(text);
  for (std::size_t i = 0; i < desc.loops.size(); ++i) {
    if (desc.loops[i].name.empty() || !usable(desc.loops[i].rpm)) __builtin_trap();
    if (i > 0 && desc.loops[i - 1].rpm > desc.loops[i].rpm) __builtin_trap();
  }
  if (desc.overrun && (desc.overrun->empty() || !usable(desc.overrun_rpm))) __builtin_trap();

  // Each loop a short tone of its own.
  std::vector<LoadedSound> sounds;
  std::vector<EngineLoop> loops;
  for (std::size_t i = 0; i < desc.loops.size() && i < 16; ++i) {
    LoadedSound s{std::vector<float>(64), 22050};
    for (std::size_t k = 0; k < s.samples.size(); ++k) s.samples[k] = std::sin(0.3f * static_cast<float>(k * (i + 1)));
    loops.push_back({static_cast<std::uint32_t>(sounds.size()), 0.0, desc.loops[i].rpm});
    sounds.push_back(std::move(s));
  }
  std::optional<EngineLoop> overrun;
  if (desc.overrun && !sounds.empty()) overrun = EngineLoop{0, 0.0, desc.overrun_rpm};
  Mixer mixer(std::move(sounds), std::move(loops), overrun);
  for (const float rpm : {300.0f, 900.0f, 2500.0f, 7000.0f, 12000.0f}) {
    mixer.set_engine({rpm, 0.5f, 1.0f, rpm > 5000});
    for (int i = 0; i < 32; ++i) {
      const auto out = mixer.step();
      if (!(std::abs(out[0]) <= 1.0f && std::abs(out[1]) <= 1.0f)) __builtin_trap();
    }
  }
  return 0;
}

// Sound files come from the player's folder: any bytes must decode without
// fault, into samples within -1..1, and whatever decodes must play through
// the mixer, as a loop and as a cue, into finite output within -1..1.
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "sound.h"

using namespace tarnwick::viewer::sound;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto sound = decode_wav({data, size});
  if (!sound) return 0;
  if (!(sound->rate > 0)) __builtin_trap();
  for (float s : sound->samples) {
    if (!(s >= -1.0f && s < 1.0f)) __builtin_trap();
  }
  Names names{{"it", 0}};
  Mixer mixer({*sound}, {}, std::nullopt);
  mixer.set_loop(names, "it", 1.0f, 4.0f);
  mixer.trigger(names, "it", 1.0f, 0.5f);
  mixer.set_engine({3000, 1, 1, true});
  for (int i = 0; i < 256; ++i) {
    const auto out = mixer.step();
    if (!(std::abs(out[0]) <= 1.0f && std::abs(out[1]) <= 1.0f)) __builtin_trap();
  }
  return 0;
}

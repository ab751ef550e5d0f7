// Effect definitions from anywhere: the parser must return an effect or a
// message, and a returned effect must keep the language's limits.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tarnwick/render/particles/effect.h"

using namespace tarnwick::render::particles;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void check_value(const EffectValue& v, std::size_t params) {
  if (v.kind == EffectValue::Kind::Param) check(v.param < params);
}

template <class Keys>
void check_curve(const Keys& keys) {
  check(!keys.empty());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    check(keys[i].t >= 0.0f && keys[i].t <= 1.0f);
    if (i > 0) check(keys[i].t > keys[i - 1].t);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto effect = ParticleEffect::parse(text);
  if (!effect) {
    check(!effect.error().empty());
    return 0;
  }
  const std::size_t params = effect->params.size();
  check(!effect->emitters.empty() && effect->emitters.size() <= MAX_EMITTERS);
  for (const auto& e : effect->emitters) {
    check(e.budget >= 1);
    if (e.sort) check(e.budget <= MAX_SORTED_BUDGET);
    check_curve(e.color_life);
    check_curve(e.size_life);
    for (const auto* v : {&e.rate, &e.burst, &e.every, &e.drag, &e.gravity, &e.phase, &e.lifetime.low,
                          &e.lifetime.high, &e.velocity[0], &e.color[3]}) {
      check_value(*v, params);
    }
    if (e.collision) check(e.collision->against != 0 && e.collision->against <= 7 && e.collision->response <= 2);
    (void)e.color_at(0.5f);
    (void)e.size_at(0.5f);
  }
  return 0;
}

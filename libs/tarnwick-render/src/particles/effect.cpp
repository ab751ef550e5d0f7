#include "tarnwick/render/particles/effect.h"

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>

#include "tarnwick/base/excerpt.h"
#include "tarnwick/base/fatal.h"
#include "tarnwick/text/lines.h"
#include "common/line_format.h"
#include "particles/builtin_effects.h"

namespace tarnwick::render::particles {


namespace {

template <class T>
using Result = Expected<T, std::string>;

Unexpected<std::string> fail(std::string message) { return unexpected(std::move(message)); }

// A `name=value...` option of a keyword line: the value words that follow
// its "=" up to the next option.
struct Option {
  std::string_view name;
  std::vector<std::string_view> values;
};

struct LineParts {
  std::vector<std::string_view> positional;
  std::vector<Option> options;

  // The last option of that name, or none.
  const Option* option(std::string_view name) const {
    for (auto it = options.rbegin(); it != options.rend(); ++it) {
      if (it->name == name) return &*it;
    }
    return nullptr;
  }
};

Result<LineParts> split_parts(const std::vector<std::string_view>& words) {
  LineParts parts;
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string_view word = words[i];
    if (const auto pair = text::split_key_value(word)) {
      if (pair->first.empty()) return fail(fmt::format("{} has no name before its =", excerpt(word)));
      Option option{pair->first, {}};
      if (!pair->second.empty()) option.values.push_back(pair->second);
      parts.options.push_back(std::move(option));
    } else if (!parts.options.empty()) {
      parts.options.back().values.push_back(word);
    } else {
      parts.positional.push_back(word);
    }
  }
  return parts;
}

Result<void> allow_options(std::string_view keyword, const LineParts& parts,
                           std::initializer_list<std::string_view> names) {
  for (const auto& option : parts.options) {
    if (std::find(names.begin(), names.end(), option.name) == names.end()) {
      return fail(fmt::format("{} has no option {}", keyword, excerpt(option.name)));
    }
  }
  return {};
}

Result<float> read_number(std::string_view word) {
  if (auto value = text::read_f32(word)) return *value;
  return fail(fmt::format("{} is not a number", excerpt(word)));
}

Result<void> arity(std::string_view name, std::size_t want, std::size_t count) {
  if (count != want) return fail(fmt::format("{} takes {} values, not {}", name, want, count));
  return {};
}

// Reads values against the parameters declared so far.
class ValueReader {
 public:
  explicit ValueReader(const std::vector<EffectParam>& params) : params_(params) {}

  Result<EffectValue> value(std::string_view word) const {
    if (const std::size_t star = word.find('*'); star != std::string_view::npos) {
      const std::string_view left = word.substr(0, star);
      const std::string_view right = word.substr(star + 1);
      const auto left_number = text::read_f32(left);
      const auto right_number = text::read_f32(right);
      if (left_number.has_value() == right_number.has_value()) {
        return fail(fmt::format("{} must be a number times a parameter", excerpt(word)));
      }
      const std::string_view name = left_number ? right : left;
      const float factor = left_number ? *left_number : *right_number;
      if (const auto index = find(name)) return EffectValue::product(*index, factor);
      return fail(fmt::format("{} is neither a number nor a parameter", excerpt(name)));
    }
    if (const auto number = text::read_f32(word)) return EffectValue::constant(*number);
    if (text::is_name(word)) {
      if (const auto index = find(word)) return EffectValue::product(*index, 1.0f);
      return fail(fmt::format("{} is neither a number nor a parameter", excerpt(word)));
    }
    return fail(fmt::format("{} is not a number", excerpt(word)));
  }

  // Exactly N values, named `name` in the arity message.
  template <std::size_t N>
  Result<std::array<EffectValue, N>> exactly(std::string_view name, const std::vector<std::string_view>& words) const {
    if (auto ok = arity(name, N, words.size()); !ok) return fail(ok.error());
    std::array<EffectValue, N> out{};
    for (std::size_t i = 0; i < N; ++i) {
      auto v = value(words[i]);
      if (!v) return fail(v.error());
      out[i] = *v;
    }
    return out;
  }

  Result<EffectValue> one(std::string_view name, const std::vector<std::string_view>& words) const {
    auto values = exactly<1>(name, words);
    if (!values) return fail(values.error());
    return (*values)[0];
  }

  Result<EffectRange> range(std::string_view name, const std::vector<std::string_view>& words) const {
    if (words.empty() || words.size() > 2) return fail(fmt::format("{} takes one value or two for a range", name));
    auto low = value(words[0]);
    if (!low) return fail(low.error());
    auto high = words.size() == 2 ? value(words[1]) : low;
    if (!high) return fail(high.error());
    return EffectRange{*low, *high};
  }

  // Sets `field` from the named option when the line gives it.
  Result<void> optional_one(const LineParts& parts, std::string_view name, EffectValue& field) const {
    if (const Option* option = parts.option(name)) {
      auto v = one(name, option->values);
      if (!v) return fail(v.error());
      field = *v;
    }
    return {};
  }

 private:
  std::optional<std::uint64_t> find(std::string_view name) const {
    for (std::size_t i = 0; i < params_.size(); ++i) {
      if (params_[i].name == name) return i;
    }
    return std::nullopt;
  }

  const std::vector<EffectParam>& params_;
};

// A `color life` or `size life` line: keys written t=values, rising in time.
template <std::size_t N, class Key, class Fill>
Result<std::vector<Key>> read_curve(std::string_view name, const LineParts& parts, Fill fill) {
  if (parts.positional.size() > 1) {
    return fail(fmt::format("{} takes keys such as 0=\u2026, not {}", name, excerpt(parts.positional[1])));
  }
  std::vector<Key> keys;
  for (const auto& option : parts.options) {
    auto t = read_number(option.name);
    if (!t) return fail(t.error());
    if (!(*t >= 0.0f && *t <= 1.0f)) {
      return fail(fmt::format("{}: key {} lies outside 0 to 1", name, text::format_number(*t)));
    }
    if (!keys.empty() && !(*t > keys.back().t)) return fail(fmt::format("{}: keys must be in order of time", name));
    if (option.values.size() != N) return fail(fmt::format("{}: each key takes {} values", name, N));
    std::array<float, N> values{};
    for (std::size_t i = 0; i < N; ++i) {
      auto v = read_number(option.values[i]);
      if (!v) return fail(v.error());
      values[i] = *v;
    }
    Key key;
    key.t = *t;
    fill(key, values);
    keys.push_back(key);
  }
  if (keys.empty()) return fail(fmt::format("{} needs at least one key", name));
  return keys;
}

Result<void> read_spawn(ParticleEmitter& e, const LineParts& parts, const ValueReader& values) {
  if (auto ok = allow_options("spawn", parts, {"rate", "burst", "every", "event", "count"}); !ok) return ok;
  if (!parts.positional.empty()) return fail("spawn takes rate=, burst=, every=, and event= with count=");
  if (const Option* event = parts.option("event")) {
    if (event->values.size() != 1) return fail("event takes a name");
    const std::string_view name = event->values[0];
    if (!text::is_name(name)) return fail(fmt::format("{} is not a valid event name", excerpt(name)));
    EventSpawn spawn{std::string(name), EffectValue::constant(1.0f)};
    if (auto ok = values.optional_one(parts, "count", spawn.count); !ok) return ok;
    e.on_event = std::move(spawn);
  } else if (parts.option("count")) {
    return fail("count= goes with event=");
  }
  if (auto ok = values.optional_one(parts, "rate", e.rate); !ok) return ok;
  if (auto ok = values.optional_one(parts, "burst", e.burst); !ok) return ok;
  return values.optional_one(parts, "every", e.every);
}

Result<void> read_shape(ParticleEmitter& e, const LineParts& parts, const ValueReader& values) {
  if (auto ok = allow_options("shape", parts, {}); !ok) return ok;
  const auto& words = parts.positional;
  const std::string_view kind = words.empty() ? std::string_view{} : words[0];
  if (kind == "point" && words.size() == 1) {
    e.shape = PointShape{};
    return {};
  }
  if (kind == "box") {
    auto size = values.exactly<3>("box", {words.begin() + 1, words.end()});
    if (!size) return fail(size.error());
    e.shape = BoxShape{*size};
    return {};
  }
  if (kind == "sphere" && (words.size() == 2 || (words.size() == 3 && words[2] == "surface"))) {
    auto radius = values.value(words[1]);
    if (!radius) return fail(radius.error());
    e.shape = SphereShape{*radius, words.size() == 3};
    return {};
  }
  return fail("shape takes point, sphere RADIUS [surface] or box X Y Z");
}

Result<void> read_render(ParticleEmitter& e, const LineParts& parts, const ValueReader& values) {
  if (auto ok = allow_options("render", parts, {"blend", "soft", "opacity", "shading", "phase"}); !ok) return ok;
  const auto& words = parts.positional;
  if (words.empty() || words[0] != "sprite") return fail("render takes sprite, then solid or sort");
  for (std::size_t i = 1; i < words.size(); ++i) {
    if (words[i] == "solid") e.solid = true;
    else if (words[i] == "sort") e.sort = true;
    else return fail(fmt::format("render sprite has no {}", excerpt(words[i])));
  }
  if (const Option* blend = parts.option("blend")) {
    if (blend->values.size() != 1 || (blend->values[0] != "alpha" && blend->values[0] != "add")) {
      return fail("blend takes alpha or add");
    }
    e.additive = blend->values[0] == "add";
  }
  if (auto ok = values.optional_one(parts, "soft", e.soft); !ok) return ok;
  if (auto ok = values.optional_one(parts, "opacity", e.opacity); !ok) return ok;
  if (const Option* shading = parts.option("shading")) {
    if (shading->values.size() != 1 || (shading->values[0] != "lit" && shading->values[0] != "unlit")) {
      return fail("shading takes lit or unlit");
    }
    e.unlit = shading->values[0] == "unlit";
  }
  return values.optional_one(parts, "phase", e.phase);
}

Result<void> read_collide(ParticleEmitter& e, const LineParts& parts, const ValueReader& values) {
  if (auto ok = allow_options("collide", parts, {"restitution", "friction", "event"}); !ok) return ok;
  constexpr std::string_view NEEDS = "collide needs something to hit: depth, field or water";
  if (parts.positional.empty()) return fail(std::string(NEEDS));
  EmitterCollision collision;
  std::size_t responses = 0;
  for (const std::string_view word : parts.positional) {
    if (word == "depth") collision.against |= COLLIDE_DEPTH;
    else if (word == "field") collision.against |= COLLIDE_FIELD;
    else if (word == "water") collision.against |= COLLIDE_WATER;
    else if (word == "bounce" || word == "stick" || word == "kill") {
      ++responses;
      collision.response = word == "bounce" ? RESPONSE_BOUNCE : word == "stick" ? RESPONSE_STICK : RESPONSE_KILL;
    } else {
      return fail(fmt::format("collide takes depth, field or water, then bounce, stick or kill, not {}", excerpt(word)));
    }
  }
  if (collision.against == 0) return fail(std::string(NEEDS));
  if (responses > 1) return fail("collide takes one of bounce, stick or kill");
  if (auto ok = values.optional_one(parts, "restitution", collision.restitution); !ok) return ok;
  if (auto ok = values.optional_one(parts, "friction", collision.friction); !ok) return ok;
  if (const Option* event = parts.option("event")) {
    if (event->values.size() != 1) return fail("event takes a name");
    if (!text::is_name(event->values[0])) {
      return fail(fmt::format("{} isn't a name for an event", excerpt(event->values[0])));
    }
    collision.event = std::string(event->values[0]);
  }
  e.collision = std::move(collision);
  return {};
}

// The keywords whose only word is one value.
struct OneValue {
  std::string_view keyword;
  EffectValue ParticleEmitter::*field;
};
constexpr std::array<OneValue, 8> ONE_VALUE = {{
    {"brightness", &ParticleEmitter::brightness},
    {"cooling", &ParticleEmitter::cooling},
    {"glow", &ParticleEmitter::glow},
    {"wind", &ParticleEmitter::wind},
    {"buoyancy", &ParticleEmitter::buoyancy},
    {"attract", &ParticleEmitter::attract},
    {"vortex", &ParticleEmitter::vortex},
    {"drag", &ParticleEmitter::drag},
}};

// Applies one keyword line to the emitter being refined.
Result<void> read_module(ParticleEmitter& e, std::string_view keyword, const LineParts& parts,
                         const ValueReader& values) {
  const auto& words = parts.positional;
  for (const auto& one : ONE_VALUE) {
    if (one.keyword != keyword) continue;
    if (auto ok = allow_options(keyword, parts, {}); !ok) return ok;
    auto v = values.one(keyword, words);
    if (!v) return fail(v.error());
    e.*one.field = *v;
    return {};
  }
  if (keyword == "budget") {
    if (auto ok = allow_options(keyword, parts, {}); !ok) return ok;
    if (words.size() != 1) return fail("budget takes a count");
    const auto count = text::read_unsigned(words[0], UINT32_MAX);
    if (!count || *count == 0) return fail(fmt::format("{} is not a count above zero", excerpt(words[0])));
    e.budget = static_cast<std::uint32_t>(*count);
    return {};
  }
  if (keyword == "spawn") return read_spawn(e, parts, values);
  if (keyword == "shape") return read_shape(e, parts, values);
  if (keyword == "follow") {
    if (auto ok = allow_options(keyword, parts, {}); !ok) return ok;
    if (words.size() != 1 || (words[0] != "camera" && words[0] != "effect")) return fail("follow takes camera or effect");
    e.follow_camera = words[0] == "camera";
    return {};
  }
  if (keyword == "offset" || keyword == "velocity") {
    const bool velocity = keyword == "velocity";
    if (auto ok = velocity ? allow_options(keyword, parts, {"cone", "spread"}) : allow_options(keyword, parts, {}); !ok) {
      return ok;
    }
    auto v = values.exactly<3>(keyword, words);
    if (!v) return fail(v.error());
    (velocity ? e.velocity : e.offset) = *v;
    if (!velocity) return {};
    if (auto ok = values.optional_one(parts, "cone", e.cone); !ok) return ok;
    return values.optional_one(parts, "spread", e.spread);
  }
  if ((keyword == "size" || keyword == "color") && !words.empty() && words[0] == "life") {
    if (keyword == "size") {
      auto keys = read_curve<1, SizeKey>("size life", parts,
                                         [](SizeKey& k, const std::array<float, 1>& v) { k.size = v[0]; });
      if (!keys) return fail(keys.error());
      e.size_life = std::move(*keys);
      return {};
    }
    auto keys = read_curve<4, ColorKey>("color life", parts,
                                        [](ColorKey& k, const std::array<float, 4>& v) { k.color = v; });
    if (!keys) return fail(keys.error());
    e.color_life = std::move(*keys);
    return {};
  }
  if (keyword == "lifetime" || keyword == "size" || keyword == "temperature") {
    if (auto ok = allow_options(keyword, parts, {}); !ok) return ok;
    auto r = values.range(keyword, words);
    if (!r) return fail(r.error());
    (keyword == "lifetime" ? e.lifetime : keyword == "size" ? e.size : e.temperature) = *r;
    return {};
  }
  if (keyword == "color") {
    if (auto ok = allow_options(keyword, parts, {}); !ok) return ok;
    auto c = values.exactly<4>(keyword, words);
    if (!c) return fail(c.error());
    e.color = *c;
    return {};
  }
  if (keyword == "gravity") {
    if (auto ok = allow_options(keyword, parts, {}); !ok) return ok;
    if (words.empty()) {
      e.gravity = EffectValue::constant(9.81f);
      return {};
    }
    auto v = values.one(keyword, words);
    if (!v) return fail(v.error());
    e.gravity = *v;
    return {};
  }
  if (keyword == "curl") {
    if (auto ok = allow_options(keyword, parts, {"scale", "change"}); !ok) return ok;
    auto v = values.one(keyword, words);
    if (!v) return fail(v.error());
    e.curl = *v;
    if (auto ok = values.optional_one(parts, "scale", e.curl_scale); !ok) return ok;
    return values.optional_one(parts, "change", e.curl_change);
  }
  if (keyword == "render") return read_render(e, parts, values);
  if (keyword == "collide") return read_collide(e, parts, values);
  return fail(fmt::format("unknown module {}", excerpt(keyword)));
}

Result<void> read_param(ParticleEffect& effect, const std::vector<std::string_view>& words) {
  if (!effect.emitters.empty()) return fail("parameters come before the first emitter");
  if (words.size() != 3) return fail("param takes a name and a default value");
  const std::string_view name = words[1];
  if (!text::is_name(name)) return fail(fmt::format("{} is not a valid parameter name", excerpt(name)));
  for (const auto& param : effect.params) {
    if (param.name == name) return fail(fmt::format("parameter {} is declared twice", excerpt(name)));
  }
  auto value = read_number(words[2]);
  if (!value) return fail(value.error());
  effect.params.push_back(EffectParam{std::string(name), *value});
  return {};
}

Result<void> read_emitter(ParticleEffect& effect, const std::vector<std::string_view>& words) {
  if (words.size() != 2) return fail("emitter takes a name");
  if (effect.emitters.size() >= MAX_EMITTERS) {
    return fail(fmt::format("an effect may have at most {} emitters", MAX_EMITTERS));
  }
  for (const auto& emitter : effect.emitters) {
    if (emitter.name == words[1]) return fail(fmt::format("emitter {} is declared twice", excerpt(words[1])));
  }
  ParticleEmitter emitter;
  emitter.name = std::string(words[1]);
  effect.emitters.push_back(std::move(emitter));
  return {};
}

Result<void> read_line(ParticleEffect& effect, const std::vector<std::string_view>& words) {
  const std::string_view keyword = words[0];
  if (keyword == "param") return read_param(effect, words);
  if (keyword == "emitter") return read_emitter(effect, words);
  if (effect.emitters.empty()) return fail(fmt::format("{} must come after an emitter", excerpt(keyword)));
  auto parts = split_parts(words);
  if (!parts) return fail(parts.error());
  return read_module(effect.emitters.back(), keyword, *parts, ValueReader(effect.params));
}

// The checks that need the whole effect.
Result<void> check_effect(const ParticleEffect& effect) {
  if (effect.emitters.empty()) return fail("an effect needs at least one emitter");
  const auto& emitters = effect.emitters;
  for (const auto& e : emitters) {
    if (!e.collision || !e.collision->event) continue;
    const std::string& event = *e.collision->event;
    const bool heard = std::any_of(emitters.begin(), emitters.end(),
                                   [&](const ParticleEmitter& o) { return o.on_event && o.on_event->event == event; });
    if (!heard) return fail(fmt::format("emitter {} sends event {}, but no emitter spawns on it", excerpt(e.name), excerpt(event)));
  }
  for (std::size_t i = 0; i < emitters.size(); ++i) {
    if (!emitters[i].on_event) continue;
    for (std::size_t j = i + 1; j < emitters.size(); ++j) {
      if (emitters[j].on_event && emitters[j].on_event->event == emitters[i].on_event->event) {
        return fail(fmt::format("emitters {} and {} both spawn on event {}; only one may", excerpt(emitters[i].name),
                                excerpt(emitters[j].name), excerpt(emitters[i].on_event->event)));
      }
    }
  }
  for (const auto& e : emitters) {
    if (e.sort && e.budget > MAX_SORTED_BUDGET) {
      return fail(fmt::format("emitter {} sorts its particles, so its budget can be at most {}", excerpt(e.name),
                              MAX_SORTED_BUDGET));
    }
  }
  return {};
}

float lerp(float a, float b, float f) { return a + (b - a) * f; }

std::array<float, 4> lerp(const std::array<float, 4>& a, const std::array<float, 4>& b, float f) {
  return {lerp(a[0], b[0], f), lerp(a[1], b[1], f), lerp(a[2], b[2], f), lerp(a[3], b[3], f)};
}

// Linear between the keys around t, held beyond the ends.
template <class Key, class Value, class Get>
Value curve_at(const std::vector<Key>& keys, float t, Value empty, Get get) {
  if (keys.empty()) return empty;
  if (t <= keys.front().t) return get(keys.front());
  for (std::size_t i = 1; i < keys.size(); ++i) {
    const Key& later = keys[i];
    if (!(later.t >= t)) continue;
    const Key& earlier = keys[i - 1];
    if (!(later.t > earlier.t)) return get(later);
    const float f = (t - earlier.t) / (later.t - earlier.t);
    return lerp(get(earlier), get(later), f);
  }
  return get(keys.back());
}

}  // namespace

float EffectValue::evaluate(std::span<const float> values) const {
  if (kind == Kind::Number) return number;
  return param < values.size() ? number * values[param] : 0.0f;
}

std::array<float, 4> ParticleEmitter::color_at(float t) const {
  return curve_at(color_life, t, std::array<float, 4>{1.0f, 1.0f, 1.0f, 1.0f},
                  [](const ColorKey& k) { return k.color; });
}

float ParticleEmitter::size_at(float t) const {
  return curve_at(size_life, t, 1.0f, [](const SizeKey& k) { return k.size; });
}

Expected<ParticleEffect, std::string> ParticleEffect::parse(std::string_view definition) {
  ParticleEffect effect;
  auto read = line_format::for_each_line(definition, [&](const auto& words) { return read_line(effect, words); });
  if (!read) return fail(read.error());
  if (auto ok = check_effect(effect); !ok) return fail(ok.error());
  return effect;
}

std::optional<std::string_view> ParticleEffect::built_in_text(std::string_view name) {
  constexpr std::array<std::string_view, 3> TEXTS = {builtin::FOUNTAIN, builtin::MOTES, builtin::FIREFLIES};
  for (std::size_t i = 0; i < EFFECT_NAMES.size(); ++i) {
    if (EFFECT_NAMES[i] == name) return TEXTS[i];
  }
  return std::nullopt;
}

std::optional<ParticleEffect> ParticleEffect::built_in(std::string_view name) {
  return line_format::parse_built_in(name, built_in_text(name), parse, fail_built_in);
}

void ParticleEffect::fail_built_in(std::string_view name, std::string_view error) {
  fatal("built-in effect {}: {}", name, error);
}

}  // namespace tarnwick::render::particles

#include "options.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <clocale>
#include <cstdlib>
#include <locale.h>
#include <functional>
#include <glm/geometric.hpp>
#include <limits>
#include <map>

#include "files.h"
#include "tarnwick/base/excerpt.h"
#include "tarnwick/render/gpu.h"

namespace tarnwick::viewer::desktop {

namespace {

using render::clouds::WeatherPreset;
using render::ocean::OceanPreset;
using render::particles::ParticleEffect;

constexpr std::string_view INVALID_FLOAT = "invalid float literal";
constexpr std::string_view EMPTY_FLOAT = "cannot parse float from empty string";
constexpr std::string_view INVALID_DIGIT = "invalid digit found in string";
constexpr std::string_view EMPTY_INTEGER = "cannot parse integer from empty string";
constexpr std::string_view TOO_LARGE = "number too large to fit in target type";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool equals_ignoring_case(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// Digits with an optional point (a digit on at least one side), then an
// optional exponent.
bool is_decimal(std::string_view s) {
  std::size_t i = 0, digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exponent_digits;
    if (exponent_digits == 0) return false;
  }
  return i == s.size();
}

template <class U>
Expected<U, std::string> parse_unsigned(std::string_view text) {
  if (text.empty()) return unexpected(std::string(EMPTY_INTEGER));
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return unexpected(std::string(INVALID_DIGIT));
  // Left to right: whichever of a bad digit and an overflow comes first.
  U value = 0;
  for (char c : digits) {
    if (!is_digit(c)) return unexpected(std::string(INVALID_DIGIT));
    const U digit = static_cast<U>(c - '0');
    if (value > (std::numeric_limits<U>::max() - digit) / 10) return unexpected(std::string(TOO_LARGE));
    value = value * 10 + digit;
  }
  return value;
}

using Args = std::span<const std::string>;
using Fail = Unexpected<std::string>;

std::string prefixed(std::string_view name, std::string_view error) { return fmt::format("{}: {}", name, error); }

// Splits at every ","; each piece is a number. A bad piece fails at once;
// the count is the caller's.
Expected<std::vector<float>, std::string> parse_list(std::string_view text) {
  std::vector<float> values;
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view piece = text.substr(0, comma);
    auto value = numbers::parse_f32(piece);
    if (!value) return unexpected(prefixed(excerpt(piece), value.error()));
    values.push_back(*value);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return values;
}

// A built-in by name first, else a description file read by the preset's
// own parser.
template <class Preset>
Expected<Preset, std::string> named_preset(std::string_view option, std::string_view value,
                                           std::span<const std::string_view> names) {
  if (std::optional<Preset> built_in = Preset::built_in(value)) return std::move(*built_in);
  auto text = files::read_text(std::filesystem::path(std::string(value)), files::DESCRIPTION_LIMIT);
  if (!text) return unexpected(options::not_a_preset(option, value, names, text.error()));
  auto parsed = Preset::parse(*text);
  if (!parsed) return unexpected(options::file_error(value, parsed.error()));
  return std::move(*parsed);
}

// The "@" forms: split at the first (or last) "@".
std::optional<std::pair<std::string_view, std::string_view>> split_at(std::string_view value, bool last) {
  const std::size_t at = last ? value.rfind('@') : value.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  return std::pair{value.substr(0, at), value.substr(at + 1)};
}

// SECONDS or FROM-TO; a single time lasts 0.15 s.
std::optional<std::pair<float, float>> parse_span(std::string_view text) {
  if (const std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    auto from = numbers::parse_f32(text.substr(0, dash));
    auto to = numbers::parse_f32(text.substr(dash + 1));
    if (!from || !to) return std::nullopt;
    return std::pair{*from, *to};
  }
  auto at = numbers::parse_f32(text);
  if (!at) return std::nullopt;
  return std::pair{*at, *at + 0.15f};
}

// What the parse remembers for the day clock.
struct ClockInputs {
  std::optional<float> time, day, latitude, day_length;
};

// One option's rule: reads its value (if any) from args at i and writes
// the record.
using Rule = std::function<Expected<void, std::string>(ViewerOptions&, ClockInputs&, Args, std::size_t&)>;

Rule flag(bool ViewerOptions::*field) {
  return [field](ViewerOptions& o, ClockInputs&, Args, std::size_t&) -> Expected<void, std::string> {
    o.*field = true;
    return {};
  };
}

// An option with a value; `apply` gets the value.
Rule with_value(std::string_view name,
                std::function<Expected<void, std::string>(ViewerOptions&, ClockInputs&, const std::string&)> apply) {
  return [name, apply = std::move(apply)](ViewerOptions& o, ClockInputs& c, Args args,
                                          std::size_t& i) -> Expected<void, std::string> {
    auto value = options::next_value(args, i, name);
    if (!value) return Fail{value.error()};
    return apply(o, c, *value);
  };
}

// `finite`: infinity and not-a-number are refused, as no value of the
// option can mean them.
template <class Setter>
Rule f32_option(std::string_view name, Setter set, bool finite = true) {
  return with_value(name, [name, set, finite](ViewerOptions& o, ClockInputs& c, const std::string& v) -> Expected<void, std::string> {
    auto number = numbers::parse_f32(v);
    if (!number) return Fail{prefixed(name, number.error())};
    if (finite && !std::isfinite(*number)) return Fail{fmt::format("{} expects a finite number, not {}", name, excerpt(v))};
    set(o, c, *number);
    return {};
  });
}

template <class Setter>
Rule u32_option(std::string_view name, Setter set) {
  return with_value(name, [name, set](ViewerOptions& o, ClockInputs&, const std::string& v) -> Expected<void, std::string> {
    auto number = numbers::parse_u32(v);
    if (!number) return Fail{prefixed(name, number.error())};
    set(o, *number);
    return {};
  });
}

Rule budget_option(std::string_view name, std::uint64_t ViewerOptions::*field) {
  return with_value(name, [name, field](ViewerOptions& o, ClockInputs&, const std::string& v) -> Expected<void, std::string> {
    auto mebibytes = numbers::parse_u64(v);
    if (!mebibytes) return Fail{prefixed(name, mebibytes.error())};
    // A byte count past 64 bits would wrap to a small budget.
    if (*mebibytes > std::numeric_limits<std::uint64_t>::max() / MEBIBYTE) return Fail{prefixed(name, TOO_LARGE)};
    o.*field = *mebibytes * MEBIBYTE;
    return {};
  });
}

Rule path_option(std::string_view name, std::function<void(ViewerOptions&, std::filesystem::path)> set) {
  return with_value(name, [set = std::move(set)](ViewerOptions& o, ClockInputs&, const std::string& v) -> Expected<void, std::string> {
    set(o, std::filesystem::path(v));
    return {};
  });
}

// A named preset stored in `field` (the preset or an optional one).
template <class Preset, class Field>
Rule preset_option(std::string_view name, std::span<const std::string_view> names, Field ViewerOptions::*field) {
  return with_value(name, [name, names, field](ViewerOptions& o, ClockInputs&, const std::string& v) -> Expected<void, std::string> {
    auto preset = named_preset<Preset>(name, v, names);
    if (!preset) return Fail{preset.error()};
    o.*field = std::move(*preset);
    return {};
  });
}

Rule frame_step_option(std::string_view name, std::vector<MouseStep> ViewerOptions::*list) {
  return with_value(name, [name, list](ViewerOptions& o, ClockInputs&, const std::string& v) -> Expected<void, std::string> {
    const std::string message = fmt::format("{} expects PIXELS@FRAME", name);
    auto parts = split_at(v, false);
    if (!parts) return Fail{message};
    auto pixels = numbers::parse_f32(parts->first);
    auto frame = numbers::parse_u32(parts->second);
    if (!pixels || !frame) return Fail{message};
    (o.*list).push_back(MouseStep{*pixels, *frame});
    return {};
  });
}

Rule timed_option(std::string_view name, std::function<void(ViewerOptions&, std::string, float, float)> add) {
  return with_value(name, [name, add = std::move(add)](ViewerOptions& o, ClockInputs&, const std::string& v) -> Expected<void, std::string> {
    const std::string message = fmt::format("{} expects WHAT@SECONDS", name);
    auto parts = split_at(v, true);
    if (!parts) return Fail{message};
    auto span = parse_span(parts->second);
    if (!span) return Fail{message};
    add(o, std::string(parts->first), span->first, span->second);
    return {};
  });
}

const std::map<std::string_view, Rule>& rules() {
  static const std::map<std::string_view, Rule> table = [] {
    std::map<std::string_view, Rule> r;
    // --- The scene and play
    r["--stream"] = flag(&ViewerOptions::stream);
    r["--world"] = path_option("--world", [](ViewerOptions& o, std::filesystem::path p) {
      o.world = std::move(p);
      o.play = true;
      o.night_eyes = true;
    });
    r["--game"] = path_option("--game", [](ViewerOptions& o, std::filesystem::path p) {
      o.scripts = p;
      o.game = std::move(p);
      o.play = true;
    });
    r["--trial"] = path_option("--trial", [](ViewerOptions& o, std::filesystem::path p) { o.trial = std::move(p); });
    r["--play"] = flag(&ViewerOptions::play);
    r["--fly"] = flag(&ViewerOptions::fly);
    r["--scripts"] = path_option("--scripts", [](ViewerOptions& o, std::filesystem::path p) { o.scripts = std::move(p); });
    r["--ui"] = path_option("--ui", [](ViewerOptions& o, std::filesystem::path p) { o.ui = std::move(p); });
    r["--size"] = with_value("--size", [](ViewerOptions& o, ClockInputs&, const std::string& v) -> Expected<void, std::string> {
      const std::size_t x = v.find('x');
      if (x == std::string::npos) return Fail{std::string("--size expects WxH")};
      auto width = numbers::parse_u32(std::string_view(v).substr(0, x));
      if (!width) return Fail{prefixed("--size", width.error())};
      auto height = numbers::parse_u32(std::string_view(v).substr(x + 1));
      if (!height) return Fail{prefixed("--size", height.error())};
      o.width = *width;
      o.height = *height;
      return {};
    });

    // --- Capture and flyover
    r["--capture"] = path_option("--capture", [](ViewerOptions& o, std::filesystem::path p) { o.capture = std::move(p); });
    r["--frames"] = u32_option("--frames", [](ViewerOptions& o, std::uint32_t n) { o.frames = n; });
    r["--move"] = f32_option("--move", [](ViewerOptions& o, ClockInputs&, float v) { o.move_step = v; });
    r["--strike-at"] = u32_option("--strike-at", [](ViewerOptions& o, std::uint32_t n) { o.strike_at = n; });
    r["--flyover"] = path_option("--flyover", [](ViewerOptions& o, std::filesystem::path p) { o.flyover = std::move(p); });
    r["--out"] = path_option("--out", [](ViewerOptions& o, std::filesystem::path p) { o.out = std::move(p); });
    r["--stability"] = flag(&ViewerOptions::stability);
    r["--unpack-textures"] = flag(&ViewerOptions::unpack_textures);
    r["--instances-near"] = with_value("--instances-near", [](ViewerOptions& o, ClockInputs&, const std::string& v) -> Expected<void, std::string> {
      auto list = parse_list(v);
      if (!list) return Fail{list.error()};
      if (list->size() != 4) return Fail{std::string("--instances-near expects x,y,z,radius")};
      o.instances_near = InstancesNear{{(*list)[0], (*list)[1], (*list)[2]}, (*list)[3]};
      return {};
    });
    r["--camera"] = with_value("--camera", [](ViewerOptions& o, ClockInputs&, const std::string& v) -> Expected<void, std::string> {
      auto list = parse_list(v);
      if (!list) return Fail{list.error()};
      if (list->size() != 5) return Fail{std::string("--camera expects x,y,z,yaw,pitch")};
      if (!std::all_of(list->begin(), list->end(), [](float x) { return std::isfinite(x); })) {
        return Fail{"--camera expects finite x,y,z,yaw,pitch, not " + excerpt(v)};
      }
      Camera camera;
      camera.position = {(*list)[0], (*list)[1], (*list)[2]};
      camera.yaw = (*list)[3];
      camera.pitch = (*list)[4];
      o.camera = camera;
      return {};
    });

    // --- Sun, clock and weather
    r["--sun"] = with_value("--sun", [](ViewerOptions& o, ClockInputs&, const std::string& v) -> Expected<void, std::string> {
      auto list = parse_list(v);
      if (!list) return Fail{list.error()};
      if (list->size() != 3) return Fail{std::string("--sun expects x,y,z")};
      const glm::vec3 direction{(*list)[0], (*list)[1], (*list)[2]};
      const float length = glm::length(direction);
      // A zero or endless vector has no direction to scale to.
      if (!(length > 0.0f) || !std::isfinite(length)) {
        return Fail{"--sun expects x,y,z pointing somewhere, not " + excerpt(v)};
      }
      o.sky.sun_direction = glm::normalize(direction);
      return {};
    });
    r["--time"] = with_value("--time", [](ViewerOptions&, ClockInputs& c, const std::string& v) -> Expected<void, std::string> {
      std::optional<float> hour = parse_clock_time(v);
      if (!hour) return Fail{"--time expects HH:MM, not " + excerpt(v)};
      c.time = hour;
      return {};
    });
    r["--day"] = f32_option("--day", [](ViewerOptions&, ClockInputs& c, float v) { c.day = v; });
    r["--latitude"] = f32_option("--latitude", [](ViewerOptions&, ClockInputs& c, float v) { c.latitude = v; });
    r["--day-length"] = f32_option("--day-length", [](ViewerOptions&, ClockInputs& c, float v) { c.day_length = v; });
    r["--night-eyes"] = flag(&ViewerOptions::night_eyes);
    r["--weather"] = preset_option<WeatherPreset>("--weather", render::clouds::WEATHER_NAMES, &ViewerOptions::weather);
    r["--weathered"] = f32_option("--weathered", [](ViewerOptions& o, ClockInputs&, float v) { o.weathered = v; });
    r["--ocean"] = preset_option<OceanPreset>("--ocean", render::ocean::OCEAN_NAMES, &ViewerOptions::ocean);
    r["--sea-level"] = f32_option("--sea-level", [](ViewerOptions& o, ClockInputs&, float v) { o.sea_level = v; });
    r["--pond"] = with_value("--pond", [](ViewerOptions& o, ClockInputs&, const std::string& v) -> Expected<void, std::string> {
      auto ponds = render::ocean::pond::parse_ponds(v);
      if (!ponds) return Fail{prefixed("--pond", ponds.error())};
      o.ponds.insert(o.ponds.end(), ponds->begin(), ponds->end());
      return {};
    });
    r["--effect"] = with_value("--effect", [](ViewerOptions& o, ClockInputs&, const std::string& v) -> Expected<void, std::string> {
      std::string_view name = v;
      std::array<float, 3> position{};
      if (auto parts = split_at(v, false)) {
        name = parts->first;
        auto list = parse_list(parts->second);
        if (!list) return Fail{list.error()};
        if (list->size() != 3) return Fail{std::string("--effect expects NAME@x,y,z")};
        position = {(*list)[0], (*list)[1], (*list)[2]};
      }
      auto effect = named_preset<ParticleEffect>("--effect", name, render::particles::EFFECT_NAMES);
      if (!effect) return Fail{effect.error()};
      o.effects.push_back(PlacedEffect{std::move(*effect), position});
      return {};
    });
    r["--bob"] = with_value("--bob", [](ViewerOptions& o, ClockInputs&, const std::string& v) -> Expected<void, std::string> {
      auto list = parse_list(v);
      if (!list) return Fail{list.error()};
      if (list->size() < 3 || list->size() > 5) return Fail{std::string("--bob expects x,z,radius[,height[,amplitude]]")};
      Bob bob{(*list)[0], (*list)[1], (*list)[2]};
      if (list->size() > 3) bob.height = (*list)[3];
      if (list->size() > 4) bob.amplitude = (*list)[4];
      o.bob = bob;
      return {};
    });

    // --- GPU and rendering
    r["--limits"] = with_value("--limits", [](ViewerOptions& o, ClockInputs&, const std::string& v) -> Expected<void, std::string> {
      if (v != "webgpu") return Fail{"unknown limits: " + excerpt(v)};
      o.limits = render::gpu::webgpu_default_limits();
      return {};
    });
    r["--low-power"] = [](ViewerOptions& o, ClockInputs&, Args, std::size_t&) -> Expected<void, std::string> {
      o.power = WGPUPowerPreference_LowPower;
      return {};
    };
    r["--quality"] = with_value("--quality", [](ViewerOptions& o, ClockInputs&, const std::string& v) -> Expected<void, std::string> {
      if (!o.render.apply_quality(v)) return Fail{"unknown quality: " + excerpt(v)};
      return {};
    });
    r["--lod"] = f32_option("--lod", [](ViewerOptions& o, ClockInputs&, float v) { o.render.lod_threshold = v; });
    r["--scale"] = f32_option("--scale", [](ViewerOptions& o, ClockInputs&, float v) { o.render.render_scale = v; });
    // An endless prefetch radius or speck size still has a meaning: everything.
    r["--prefetch"] = f32_option(
        "--prefetch", [](ViewerOptions& o, ClockInputs&, float v) { o.render.prefetch_radius = v; }, false);
    r["--specks"] = f32_option(
        "--specks", [](ViewerOptions& o, ClockInputs&, float v) { o.render.speck_texels = v; }, false);
    r["--debug"] = with_value("--debug", [](ViewerOptions& o, ClockInputs&, const std::string& v) -> Expected<void, std::string> {
      const std::uint32_t view = debug_view_from_name(v);
      if (view == UNKNOWN_DEBUG_VIEW) return Fail{"unknown debug view: " + excerpt(v)};
      o.render.debug_view = view;
      return {};
    });
    r["--no-taa"] = [](ViewerOptions& o, ClockInputs&, Args, std::size_t&) -> Expected<void, std::string> {
      o.render.taa = false;
      return {};
    };
    r["--no-clouds"] = [](ViewerOptions& o, ClockInputs&, Args, std::size_t&) -> Expected<void, std::string> {
      o.render.clouds = false;
      return {};
    };
    r["--geometry-budget-mb"] = budget_option("--geometry-budget-mb", &ViewerOptions::geometry_budget);
    r["--texture-budget-mb"] = budget_option("--texture-budget-mb", &ViewerOptions::texture_budget);

    // --- Automation
    r["--tap"] = timed_option("--tap", [](ViewerOptions& o, std::string what, float from, float to) {
      o.taps.push_back(Tap{std::move(what), from, to});
    });
    r["--ui-run"] = timed_option("--ui-run", [](ViewerOptions& o, std::string script, float from, float) {
      o.ui_runs.push_back(UiRun{std::move(script), from});
    });
    r["--press"] = with_value("--press", [](ViewerOptions& o, ClockInputs&, const std::string& v) -> Expected<void, std::string> {
      auto parts = split_at(v, false);
      if (!parts) return Fail{std::string("--press expects ACTION@FRAME")};
      auto frame = numbers::parse_u32(parts->second);
      if (!frame) return Fail{std::string("--press expects ACTION@FRAME")};
      o.presses.push_back(Press{std::string(parts->first), *frame});
      return {};
    });
    r["--hold"] = with_value("--hold", [](ViewerOptions& o, ClockInputs&, const std::string& v) -> Expected<void, std::string> {
      const std::string message = "--hold expects KEY@FROM-TO";
      auto parts = split_at(v, false);
      if (!parts) return Fail{message};
      const std::size_t dash = parts->second.find('-');
      if (dash == std::string_view::npos) return Fail{message};
      auto from = numbers::parse_u32(parts->second.substr(0, dash));
      auto to = numbers::parse_u32(parts->second.substr(dash + 1));
      if (!from || !to) return Fail{message};
      o.holds.push_back(Hold{std::string(parts->first), *from, *to});
      return {};
    });
    r["--mouse"] = frame_step_option("--mouse", &ViewerOptions::mouse_moves);
    r["--mouse-down"] = frame_step_option("--mouse-down", &ViewerOptions::mouse_downs);
    return r;
  }();
  return table;
}

}  // namespace

// ---------------------------------------------------------------- numbers

namespace numbers {

Expected<float, std::string> parse_f32(std::string_view text) {
  if (text.empty()) return unexpected(std::string(EMPTY_FLOAT));
  std::string_view body = text;
  bool negative = false;
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity")) {
    return negative ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
  }
  if (equals_ignoring_case(body, "nan")) {
    return negative ? -std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::quiet_NaN();
  }
  if (!is_decimal(body)) return unexpected(std::string(INVALID_FLOAT));
  // strtof rounds correctly, gives infinity past the range and zero or a
  // subnormal below it; the syntax was checked above, so nothing of its
  // own (hex, spaces) is accepted. In the C locale whatever the process's
  // locale: the point is always ".".
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  const std::string copy(text);
  return strtof_l(copy.c_str(), nullptr, c_locale);
}

Expected<std::uint32_t, std::string> parse_u32(std::string_view text) { return parse_unsigned<std::uint32_t>(text); }
Expected<std::uint64_t, std::string> parse_u64(std::string_view text) { return parse_unsigned<std::uint64_t>(text); }

}  // namespace numbers

// ---------------------------------------------------------------- messages

namespace options {

std::string not_a_preset(std::string_view option, std::string_view value, std::span<const std::string_view> names,
                         std::string_view error) {
  std::string list;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) list += ", ";
    list += names[i];
  }
  return fmt::format("{}: {} is neither {} nor a file: {}", option, excerpt(value), list, error);
}

std::string file_error(std::string_view value, std::string_view error) { return prefixed(excerpt(value), error); }

Expected<std::string, std::string> next_value(std::span<const std::string> args, std::size_t& i, std::string_view name) {
  if (i + 1 >= args.size()) return unexpected(fmt::format("{} needs a value", name));
  ++i;
  return args[i];
}

}  // namespace options

// ---------------------------------------------------------------- records

bool RenderSettings::apply_quality(std::string_view name) {
  struct Row {
    float lod, aux, scale;
    std::uint32_t fft, probes, surface, capacity;
    float particles;
    std::array<std::uint32_t, 2> tuning;
    std::array<float, 2> sway;
    RainDetail rain;
    std::uint32_t ponds;
  };
  static const std::map<std::string_view, Row> rows = {
      {"high", {1.0f, 1.0f, 1.0f, 256, 8, 32, 262'144, 1.0f, {1, 16}, {40.0f, 60.0f}, {1.0f, {64, 32, 64}, 1.0f}, 4}},
      {"medium", {1.5f, 2.0f, 0.8f, 256, 8, 32, 131'072, 0.6f, {2, 12}, {30.0f, 45.0f}, {0.6f, {48, 24, 48}, 1.33f}, 2}},
      {"low", {2.0f, 4.0f, 0.6f, 128, 6, 16, 65'536, 0.35f, {4, 8}, {20.0f, 30.0f}, {0.35f, {32, 16, 32}, 2.0f}, 1}},
  };
  const auto row = rows.find(name);
  if (row == rows.end()) return false;
  const Row& q = row->second;
  lod_threshold = q.lod;
  aux_lod_scale = q.aux;
  render_scale = q.scale;
  ocean_fft_size = q.fft;
  probe_rays = q.probes;
  ocean_surface_size = q.surface;
  particle_capacity = q.capacity;
  particle_scale = q.particles;
  particle_tuning = q.tuning;
  sway_fade = q.sway;
  rain_detail = q.rain;
  pond_rays = q.ponds;
  return true;
}

std::uint32_t debug_view_from_name(std::string_view name) {
  for (std::size_t i = 0; i < DEBUG_VIEW_NAMES.size(); ++i) {
    if (DEBUG_VIEW_NAMES[i] == name) return static_cast<std::uint32_t>(i);
  }
  return UNKNOWN_DEBUG_VIEW;
}

render::sky::SkyLighting default_sky() {
  render::sky::SkyLighting sky;
  sky.sun_disc.reset();
  sky.moon_disc.reset();
  sky.sun_direction = glm::normalize(glm::vec3(0.62f, 0.42f, 0.5f));
  sky.sun_illuminance = 14.0f;
  sky.sun_color = glm::vec3(1.0f);
  sky.sky_intensity = 3.0f;
  sky.gi_intensity = 0.85f;
  sky.daylight_illuminance = 0.0f;
  sky.night_sky = 0.0f;
  sky.stars = 0.0f;
  sky.star_pole = glm::vec3(0.0f, 1.0f, 0.0f);
  sky.star_equinox = glm::vec3(1.0f, 0.0f, 0.0f);
  sky.moon_radiance = 0.0f;
  return sky;
}

ViewerOptions::ViewerOptions() {
  std::optional<render::clouds::WeatherPreset> fair = WeatherPreset::built_in("fair");
  if (!fair) fatal("the built-in weather \"fair\" is missing");
  weather = *fair;
}

// ---------------------------------------------------------------- the parse

Expected<ViewerOptions, std::string> parse_options(std::span<const std::string> args) {
  ViewerOptions options;
  ClockInputs clock;
  const auto& table = rules();
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (const auto rule = table.find(arg); rule != table.end()) {
      if (auto done = rule->second(options, clock, args, i); !done) return unexpected(done.error());
    } else if (arg.starts_with('-')) {
      return unexpected("unknown argument: " + excerpt(arg));
    } else {
      options.scene = std::filesystem::path(arg);
      options.scene_given = true;
    }
  }

  // The day clock runs only when a time or a world was asked for.
  if (clock.time || options.world) {
    TimeOfDay made;
    made.sky = options.sky;
    made.day = clock.day.value_or(172.0f);
    made.hour = clock.time.value_or(10.0f);
    made.latitude = clock.latitude.value_or(38.0f);
    made.turn = 0.0f;
    made.day_length = clock.day_length.value_or(options.world ? 86'400.0f : 0.0f);
    options.clock = made;
  }
  return options;
}

}  // namespace tarnwick::viewer::desktop

/*
 * Turns the command line into a ViewerOptions record, driven by one table in which each option
 * carries both its help line and the rule that reads it. parse_options walks the arguments, looks
 * each up in the table and runs its rule; a rule takes its value through next_value, checks it,
 * then writes to the record or to the clock inputs. The day clock is put together after the last
 * argument, so --sun and --time may come in either order. The first failure ends the parse, and
 * its message is the result. The help text, the list of names and the did-you-mean hint read the
 * same table, so a new entry reaches them too.
 */
#include "options.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <glm/geometric.hpp>
#include <limits>

#include "files.h"
#include "tarnwick/base/excerpt.h"
#include "tarnwick/render/gpu.h"
#include "tarnwick/text/numbers.h"

namespace tarnwick::viewer::options {

namespace {

using render::clouds::WeatherPreset;
using render::ocean::OceanPreset;
using render::particles::ParticleEffect;

using Args = std::span<const std::string>;
using Fail = Unexpected<std::string>;

std::string prefixed(std::string_view name, std::string_view error) { return fmt::format("{}: {}", name, error); }

// Splits at every ","; each piece is a number. A bad piece fails at once,
// named with the option and the piece (the whole value when the piece is
// empty); the count is the caller's.
Expected<std::vector<float>, std::string> parse_list(std::string_view option, std::string_view text) {
  // The loop eats text from the front, so the whole value is kept for the message: in "1,2,,4" the
  // third piece is empty, and quoting it would show nothing.
  const std::string_view whole = text;
  std::vector<float> values;
  while (true) {
    // Runs at least once, so a list that parses holds at least one number, even from a text
    // without a comma. A comma at the end leaves one more, empty piece for the number parser to
    // judge.
    const std::size_t comma = text.find(',');
    // With no comma left, the count is npos and substr takes the rest of the text, which makes
    // this the last piece.
    const std::string_view piece = text.substr(0, comma);
    auto value = text::numbers::parse_f32(piece);
    if (!value) return unexpected(fmt::format("{}: {}: {}", option, excerpt(piece.empty() ? whole : piece), value.error()));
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
  // The name wins over the disk: a file that shares a built-in's name is not reached by that name.
  if (std::optional<Preset> built_in = Preset::built_in(value)) return std::move(*built_in);
  auto text = common::files::read_text(std::filesystem::path(std::string(value)), common::files::DESCRIPTION_LIMIT);
  // A value that cannot be read as a file may as well be a mistyped name, so this message lists
  // the names. Once the file has been read, a failure is about its contents, and the message below
  // names the file instead of the option.
  if (!text) return unexpected(not_a_preset(option, value, names, text.error()));
  auto parsed = Preset::parse(*text);
  if (!parsed) return unexpected(file_error(value, parsed.error()));
  return std::move(*parsed);
}

// The "@" forms: split at the first (or last) "@".
std::optional<std::pair<std::string_view, std::string_view>> split_at(std::string_view value, bool last) {
  // The caller picks the end to suit what stands before the "@": from "a@b@2" the first gives "a"
  // and "b@2", the last gives "a@b" and "2".
  const std::size_t at = last ? value.rfind('@') : value.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  // Both halves are views into value, so they hold only as long as the caller's string does. Rules
  // copy what they store.
  return std::pair{value.substr(0, at), value.substr(at + 1)};
}

// SECONDS or FROM-TO; a single time lasts 0.15 s. Times are finite, and a
// span never ends before it starts.
std::optional<std::pair<float, float>> parse_span(std::string_view text) {
  std::pair<float, float> span;
  // The first dash divides the text wherever it stands: "2-5" gives 2 to 5, while "3" has none and
  // gives 3 to 3.15. A minus sign in front is therefore taken as the dash, with an empty text
  // before it.
  if (const std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    auto from = text::numbers::parse_f32(text.substr(0, dash));
    auto to = text::numbers::parse_f32(text.substr(dash + 1));
    if (!from || !to) return std::nullopt;
    span = {*from, *to};
  } else {
    auto at = text::numbers::parse_f32(text);
    if (!at) return std::nullopt;
    span = {*at, *at + 0.15f};
  }
  // Tested after the 0.15 is added, so both forms pass through the same check. An end equal to the
  // start is accepted: "2-2" passes, and so does a single time so large that adding 0.15 changes
  // nothing.
  if (!std::isfinite(span.first) || !std::isfinite(span.second) || span.second < span.first) return std::nullopt;
  return span;
}

bool all_finite(std::span<const float> values) {
  return std::all_of(values.begin(), values.end(), [](float x) { return std::isfinite(x); });
}

// Whether every value lies from -limit to limit; false for not-a-number.
bool all_within(std::span<const float> values, float limit) {
  // With a finite limit this turns infinity away as well, so a rule that checks its numbers here
  // needs no all_finite for them.
  return std::all_of(values.begin(), values.end(), [limit](float x) { return std::fabs(x) <= limit; });
}

// A bound as a person writes it: 1000000, not 1e+06.
std::string bound_text(float bound) {
  // Whole numbers below a thousand million print without a decimal point, so 30.0 reads as 30.
  // Fractions, larger values and infinity take the shortest form fmt gives them.
  if (std::fabs(bound) < 1e9f && bound == std::trunc(bound)) return fmt::format("{:.0f}", bound);
  return fmt::format("{}", bound);
}

// What the parse remembers for the day clock.
struct ClockInputs {
  // Empty means the option was not given. That has to stay apart from a given 0, because the
  // default for day_length depends on --world, which may come later on the command line.
  std::optional<float> time, day, latitude, day_length;
};

// One option's rule: reads its value (if any) from args at i and writes
// the record.
using Rule = std::function<Expected<void, std::string>(ViewerOptions&, ClockInputs&, Args, std::size_t&)>;

// The rule holds a pointer to the member rather than to a record, so the one table serves any
// ViewerOptions it is run on. It leaves i alone, since a flag has no value to step over.
Rule flag(bool ViewerOptions::*field) {
  return [field](ViewerOptions& o, ClockInputs&, Args, std::size_t&) -> Expected<void, std::string> {
    o.*field = true;
    return {};
  };
}

// An option with a value; `apply` gets the value.
Rule with_value(std::string_view name,
                std::function<Expected<void, std::string>(ViewerOptions&, ClockInputs&, const std::string&)> apply) {
  // name is kept as a view inside the rule, which lives as long as the table, so callers must pass
  // text that lasts as long, such as a literal.
  return [name, apply = std::move(apply)](ViewerOptions& o, ClockInputs& c, Args args,
                                          std::size_t& i) -> Expected<void, std::string> {
    // Moves i on to the value, which keeps the parse loop from reading it as an argument of its
    // own. The string lives until apply returns, so apply must copy any part it keeps.
    auto value = next_value(args, i, name);
    if (!value) return Fail{value.error()};
    return apply(o, c, *value);
  };
}

// Which numbers an f32 option takes: not-a-number never means anything;
// infinity only where it means "everything"; and, where the quantity has
// ends, only what lies between them.
struct Within {
  // Left as they are, the fields accept any finite number; an option states just the ends it has.
  bool infinite = false;  // inf means "everything"
  float low = -std::numeric_limits<float>::infinity();
  float high = std::numeric_limits<float>::infinity();
  // Draws the difference between "at least" and "more than": with low at 0, --scale refuses 0
  // itself while --lod takes it.
  bool above_low = false;  // `low` itself means nothing either
};

// Reads one float, puts it through the checks of `within` in order, and hands it to set(options,
// clock inputs, number) only when it passes them, so a setter never has to check. The order
// decides which message a bad number gets.
template <class Setter>
Rule f32_option(std::string_view name, Setter set, Within within = {}) {
  return with_value(name, [name, set, within](ViewerOptions& o, ClockInputs& c, const std::string& v) -> Expected<void, std::string> {
    auto number = text::numbers::parse_f32(v);
    if (!number) return Fail{prefixed(name, number.error())};
    // Not-a-number is not finite either, so for an option without `infinite` this test already
    // stops it.
    if (!within.infinite && !std::isfinite(*number)) {
      return Fail{fmt::format("{} expects a finite number, not {}", name, excerpt(v))};
    }
    // Reached by not-a-number only where infinity is allowed, hence "a number or inf" in the
    // message. It has to stand before the range test, whose message speaks of ends and would not
    // fit.
    if (std::isnan(*number)) return Fail{fmt::format("{} expects a number or inf, not {}", name, excerpt(v))};
    // Infinity that got this far is still held to the ends: with low at 0, inf passes and -inf
    // does not.
    const bool low_end = within.above_low ? *number > within.low : *number >= within.low;
    if (!low_end || *number > within.high) {
      // With no finite upper end nothing can lie above it, so the number must have failed at the
      // low end and the message names that end alone.
      if (std::isfinite(within.high)) {
        return Fail{fmt::format("{} expects {} to {}, not {}", name, bound_text(within.low), bound_text(within.high),
                                excerpt(v))};
      }
      return Fail{fmt::format("{} expects {} {}, not {}", name, within.above_low ? "more than" : "at least",
                              bound_text(within.low), excerpt(v))};
    }
    set(o, c, *number);
    return {};
  });
}

// Reads a whole number with no range beyond what the number parser takes. What depends on another
// option, such as 0 for --frames, is judged in parse_options once the whole line is known.
template <class Setter>
Rule u32_option(std::string_view name, Setter set) {
  return with_value(name, [name, set](ViewerOptions& o, ClockInputs&, const std::string& v) -> Expected<void, std::string> {
    auto number = text::numbers::parse_u32(v);
    if (!number) return Fail{prefixed(name, number.error())};
    set(o, *number);
    return {};
  });
}

// The user gives mebibytes and the record holds bytes, so code that reads these fields must not
// scale them again.
Rule budget_option(std::string_view name, std::uint64_t ViewerOptions::*field) {
  return with_value(name, [name, field](ViewerOptions& o, ClockInputs&, const std::string& v) -> Expected<void, std::string> {
    auto mebibytes = text::numbers::parse_u64(v);
    if (!mebibytes) return Fail{prefixed(name, mebibytes.error())};
    // A byte count past 64 bits would wrap to a small budget.
    if (*mebibytes > std::numeric_limits<std::uint64_t>::max() / MEBIBYTE) return Fail{prefixed(name, text::numbers::TOO_LARGE)};
    // The test above divides the limit instead of multiplying the input, so the test cannot
    // overflow itself; by the time the product is formed here it is known to fit 64 bits.
    o.*field = *mebibytes * MEBIBYTE;
    return {};
  });
}

// Stores the path as it was typed and does not look at the disk, so a path to nothing still passes
// the parse. The setter gets its own copy and may move from it.
Rule path_option(std::string_view name, std::function<void(ViewerOptions&, std::filesystem::path)> set) {
  return with_value(name, [set = std::move(set)](ViewerOptions& o, ClockInputs&, const std::string& v) -> Expected<void, std::string> {
    set(o, std::filesystem::path(v));
    return {};
  });
}

// A named preset stored in `field` (the preset or an optional one).
template <class Preset, class Field>
Rule preset_option(std::string_view name, std::span<const std::string_view> names, Field ViewerOptions::*field) {
  // names serves the error message alone: what counts as a built-in is decided by
  // Preset::built_in, so the two must agree for the message to be true. The span is kept in the
  // rule and must refer to an array that outlives the table.
  return with_value(name, [name, names, field](ViewerOptions& o, ClockInputs&, const std::string& v) -> Expected<void, std::string> {
    auto preset = named_preset<Preset>(name, v, names);
    if (!preset) return Fail{preset.error()};
    // The same line serves a plain preset field and an optional one, since both can be assigned a
    // Preset. A second use of the option replaces the first.
    o.*field = std::move(*preset);
    return {};
  });
}

Rule frame_step_option(std::string_view name, std::vector<MouseStep> ViewerOptions::*list) {
  // Each use adds a step to the list instead of replacing the last one, so several moves are given
  // by repeating the option: "12.5@30" adds 12.5 pixels at frame 30. Any bad part gives the same
  // message, which shows the whole form.
  return with_value(name, [name, list](ViewerOptions& o, ClockInputs&, const std::string& v) -> Expected<void, std::string> {
    const std::string message = fmt::format("{} expects PIXELS@FRAME", name);
    auto parts = split_at(v, false);
    if (!parts) return Fail{message};
    auto pixels = text::numbers::parse_f32(parts->first);
    auto frame = text::numbers::parse_u32(parts->second);
    if (!pixels || !frame || !std::isfinite(*pixels)) return Fail{message};
    (o.*list).push_back(MouseStep{*pixels, *frame});
    return {};
  });
}

// Splits at the last "@" so that the text before it may hold an "@" of its own: "a@b@2-5" gives
// "a@b" from 2 to 5, and "a@3" gives "a" from 3 to 3.15. Both times reach `add`, which may ignore
// the second.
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

// The groups of --help, in the order shown.
enum class Group { Run, Scene, Sky, Quality, Automation, Debugging };

// usage_text goes through this list to print the options, so a group without a title here would
// drop its options from the help. A new Group needs a line here and a larger array size.
constexpr std::array<std::pair<Group, std::string_view>, 6> GROUP_TITLES = {{
    {Group::Run, "What to run"},
    {Group::Scene, "The scene and the world"},
    {Group::Sky, "The sky and weather"},
    {Group::Quality, "Quality and limits"},
    {Group::Automation, "Automation"},
    {Group::Debugging, "Debugging"},
}};

// One option: what --help shows of it and the rule the parse runs.
struct Option {
  Group group;
  std::string_view name;
  std::string_view alias;    // a second name, or empty
  // Shown in the help and nowhere else: whether a value is read is up to the rule, so the two have
  // to be kept in step by hand.
  std::string_view value;    // the value's form; empty for none
  std::string_view meaning;  // one line
  Rule rule;
};

// Used for the error message only; apply_quality decides which names it takes, so a name added
// there belongs here too.
constexpr std::array<std::string_view, 3> QUALITY_NAMES = {"low", "medium", "high"};
constexpr std::array<std::string_view, 1> LIMITS_NAMES = {"webgpu"};

// "A, B, C".
std::string joined(std::span<const std::string_view> names) {
  std::string out;
  for (std::string_view name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

// "unknown WHAT: VALUE; expected NAME" or "...; expected one of A, B, C".
std::string unknown_value(std::string_view what, std::string_view value, std::span<const std::string_view> names) {
  return fmt::format("unknown {}: {}; expected {}{}", what, excerpt(value), names.size() == 1 ? "" : "one of ",
                     joined(names));
}

// Makes an entry that the help and the did-you-mean hint can show but that the parse turns down
// with the given message wherever it meets it.
Rule refuse(std::string message) {
  return [message = std::move(message)](ViewerOptions&, ClockInputs&, Args, std::size_t&) -> Expected<void, std::string> {
    return Fail{message};
  };
}

// The shortest day the clock runs through: a whole day a second.
constexpr float SHORTEST_DAY_SECONDS = 1.0f;

// Across the ground no two points of a scene lie further apart than this
// (the diagonal, 2 sqrt 2 x FARTHEST, rounded up): a larger radius takes in
// nothing more.
constexpr float WIDEST_BOB = 3.0f * FARTHEST;
// At this amplitude the roll swings a quarter turn and the heave 7.5 m;
// beyond it the instances tumble and fly rather than float.
constexpr float STRONGEST_BOB = 30.0f;

// Every option the parse knows, in the order --help shows them.
const std::vector<Option>& table() {
  // Built at the first call and not changed afterwards, so the pointers from find_option and the
  // views from option_names stay valid. The names in it are views as well and must refer to text
  // that lasts as long as the program.
  static const std::vector<Option> options = [] {
    std::vector<Option> t;
    const auto add = [&t](Group group, std::string_view name, std::string_view value, std::string_view meaning,
                          Rule rule) { t.push_back(Option{group, name, {}, value, meaning, std::move(rule)}); };

    // --- What to run
    add(Group::Run, "--capture", "FILE", "render off screen, without a window, and write the last frame to FILE",
        path_option("--capture", [](ViewerOptions& o, std::filesystem::path p) { o.capture = std::move(p); }));
    // 0 only with --stream (checked once every option is read): the capture
    // then saves what the streaming settled on.
    add(Group::Run, "--frames", "N", "how many frames the capture renders, 1 or more; 0 with --stream (60)",
        u32_option("--frames", [](ViewerOptions& o, std::uint32_t n) { o.frames = n; }));
    add(Group::Run, "--flyover", "FILE", "fly the camera along the path in FILE, timing every frame",
        path_option("--flyover", [](ViewerOptions& o, std::filesystem::path p) { o.flyover = std::move(p); }));
    add(Group::Run, "--out", "FOLDER", "where the flyover writes its pictures and frames.csv (screenshots/flyover)",
        path_option("--out", [](ViewerOptions& o, std::filesystem::path p) { o.out = std::move(p); }));
    add(Group::Run, "--stability", "", "the flyover also measures how much the picture flickers",
        flag(&ViewerOptions::stability));
    add(Group::Run, "--instances-near", "X,Y,Z,RADIUS", "list the scene's instances within RADIUS of the point",
        with_value("--instances-near", [](ViewerOptions& o, ClockInputs&, const std::string& v) -> Expected<void, std::string> {
          auto list = parse_list("--instances-near", v);
          if (!list) return Fail{list.error()};
          if (list->size() != 4) return Fail{std::string("--instances-near expects x,y,z,radius")};
          // An endless radius lists everything; a point must be somewhere.
          const float radius = (*list)[3];
          // The radius is tested apart from the point because all_finite would refuse inf, which
          // is allowed here. isnan is needed as well: a comparison with not-a-number is false, so
          // radius < 0 would let it through.
          if (!all_finite(std::span(*list).first(3)) || std::isnan(radius) || radius < 0.0f) {
            return Fail{"--instances-near expects a finite x,y,z and a radius of 0 or more, not " + excerpt(v)};
          }
          o.instances_near = InstancesNear{{(*list)[0], (*list)[1], (*list)[2]}, radius};
          return {};
        }));
    add(Group::Run, "--play", "", "play the scene's gameplay in the window", flag(&ViewerOptions::play));
    add(Group::Run, "--fly", "", "start play with the free-flying camera", flag(&ViewerOptions::fly));
    add(Group::Run, "--size", "WxH", "the window's inner size, or the pictures' size (1600x900)",
        with_value("--size", [](ViewerOptions& o, ClockInputs&, const std::string& v) -> Expected<void, std::string> {
          // Splits at the first small x: "1600x900" gives 1600 and 900. A further x stays in the
          // height's text and is left for the number parser to judge.
          const std::size_t x = v.find('x');
          if (x == std::string::npos) return Fail{std::string("--size expects WxH")};
          auto width = text::numbers::parse_u32(std::string_view(v).substr(0, x));
          if (!width) return Fail{prefixed("--size", width.error())};
          auto height = text::numbers::parse_u32(std::string_view(v).substr(x + 1));
          if (!height) return Fail{prefixed("--size", height.error())};
          o.width = *width;
          o.height = *height;
          return {};
        }));
    add(Group::Run, "--ui", "FOLDER", "the web page of the menus and the heads-up display",
        path_option("--ui", [](ViewerOptions& o, std::filesystem::path p) { o.ui = std::move(p); }));
    // Only the first argument starts the download, before any other is read.
    add(Group::Run, FETCH_MAPS, "SITE... [--into FOLDER]",
        "as the first argument: download the maps from SITE into assets or FOLDER",
        refuse(fmt::format("{} must be the first argument", FETCH_MAPS)));
    // Pushed as a whole Option because `add` leaves the alias empty, and -h is the one alias in
    // the table.
    t.push_back(Option{Group::Run, "--help", "-h", "", "show this text", flag(&ViewerOptions::help)});
    add(Group::Run, "--version", "", "show the program's name and version", flag(&ViewerOptions::version));

    // --- The scene and the world
    add(Group::Scene, "--stream", "", "stream the scene's pages from disk instead of reading it whole",
        flag(&ViewerOptions::stream));
    // A world brings play and night eyes with it, and in parse_options also a day clock, which
    // runs in real time unless --day-length says otherwise.
    add(Group::Scene, "--world", "FILE", "play the maps of the world file FILE, with a day clock",
        path_option("--world", [](ViewerOptions& o, std::filesystem::path p) {
          o.world = std::move(p);
          o.play = true;
          o.night_eyes = true;
        }));
    add(Group::Scene, "--game", "FOLDER", "play with the gameplay files and scripts of FOLDER",
        path_option("--game", [](ViewerOptions& o, std::filesystem::path p) {
          // Copied before the next line moves p away. This also makes the order on the command
          // line count: a --scripts after --game replaces the folder set here, while one before it
          // is overwritten.
          o.scripts = p;
          o.game = std::move(p);
          o.play = true;
        }));
    add(Group::Scene, "--trial", "FOLDER",
        "a trial run: profile and shots in FOLDER, the window off screen, no sound, after its first "
        "second one frame in four drawn",
        path_option("--trial", [](ViewerOptions& o, std::filesystem::path p) { o.trial = std::move(p); }));
    add(Group::Scene, "--scripts", "FOLDER", "where play looks for changed script files (scenes)",
        path_option("--scripts", [](ViewerOptions& o, std::filesystem::path p) { o.scripts = std::move(p); }));
    add(Group::Scene, "--camera", "X,Y,Z,YAW,PITCH", "the starting camera (angles in radians)",
        with_value("--camera", [](ViewerOptions& o, ClockInputs&, const std::string& v) -> Expected<void, std::string> {
          auto list = parse_list("--camera", v);
          if (!list) return Fail{list.error()};
          if (list->size() != 5) return Fail{std::string("--camera expects x,y,z,yaw,pitch")};
          if (!all_finite(*list)) return Fail{"--camera expects finite x,y,z,yaw,pitch, not " + excerpt(v)};
          // Only the position has ends. The two angles, already known to be finite, may be any
          // size.
          if (!all_within(std::span(*list).first(3), FARTHEST)) {
            return Fail{fmt::format("--camera expects x,y,z from {} to {}, not {}", bound_text(-FARTHEST),
                                    bound_text(FARTHEST), excerpt(v))};
          }
          Camera camera;
          camera.position = {(*list)[0], (*list)[1], (*list)[2]};
          camera.yaw = (*list)[3];
          camera.pitch = (*list)[4];
          o.camera = camera;
          return {};
        }));
    add(Group::Scene, "--move", "METRES", "the capture's camera moves this far a frame along its heading (at most 1000000)",
        f32_option(
            "--move", [](ViewerOptions& o, ClockInputs&, float v) { o.move_step = v; },
            {.low = -FARTHEST, .high = FARTHEST}));
    add(Group::Scene, "--effect", "NAME|FILE[@X,Y,Z]", "add a particle effect at the point (the origin)",
        with_value("--effect", [](ViewerOptions& o, ClockInputs&, const std::string& v) -> Expected<void, std::string> {
          std::string_view name = v;
          std::array<float, 3> position{};
          // Splits at the first "@", so the name ends there. Without an "@" the whole value is the
          // name and the position stays at the zeros it was made with, the origin.
          if (auto parts = split_at(v, false)) {
            name = parts->first;
            auto list = parse_list("--effect", parts->second);
            if (!list) return Fail{list.error()};
            if (list->size() != 3) return Fail{std::string("--effect expects NAME@x,y,z")};
            if (!all_finite(*list)) return Fail{"--effect expects NAME@x,y,z with finite numbers, not " + excerpt(v)};
            if (!all_within(*list, FARTHEST)) {
              return Fail{fmt::format("--effect expects x,y,z from {} to {}, not {}", bound_text(-FARTHEST),
                                      bound_text(FARTHEST), excerpt(v))};
            }
            position = {(*list)[0], (*list)[1], (*list)[2]};
          }
          // Looked up after the point has been checked, so a bad point is reported before any
          // description file is opened.
          auto effect = named_preset<ParticleEffect>("--effect", name, render::particles::EFFECT_NAMES);
          if (!effect) return Fail{effect.error()};
          // Effects add up: each use places one more, and the same preset may be placed at several
          // points.
          o.effects.push_back(PlacedEffect{std::move(*effect), position});
          return {};
        }));
    add(Group::Scene, "--bob", "X,Z,RADIUS[,HEIGHT[,AMPLITUDE]]", "scene instances near (X, Z) float up and down",
        with_value("--bob", [](ViewerOptions& o, ClockInputs&, const std::string& v) -> Expected<void, std::string> {
          auto list = parse_list("--bob", v);
          if (!list) return Fail{list.error()};
          if (list->size() < 3 || list->size() > 5) return Fail{std::string("--bob expects x,z,radius[,height[,amplitude]]")};
          // The two numbers that may be left out keep the defaults of Bob: "10,20,5" sets x, z and
          // radius, and "10,20,5,2" the height too. The checks below run on the filled-in record,
          // so they cover the defaults as well as the given numbers.
          Bob bob{(*list)[0], (*list)[1], (*list)[2]};
          if (list->size() > 3) bob.height = (*list)[3];
          if (list->size() > 4) bob.amplitude = (*list)[4];
          // The height is the centre the instances turn about, so it is a
          // place in the scene as x and z are.
          const std::array<float, 3> centre = {bob.x, bob.z, bob.height};
          if (!all_within(centre, FARTHEST)) {
            return Fail{fmt::format("--bob expects x, z and height from {} to {}, not {}", bound_text(-FARTHEST),
                                    bound_text(FARTHEST), excerpt(v))};
          }
          // Written as "not within" rather than "below or above", since not-a-number fails every
          // comparison and would slip through the second form. The amplitude test below is turned
          // round for the same reason.
          if (!(bob.radius >= 0.0f && bob.radius <= WIDEST_BOB)) {
            return Fail{fmt::format("--bob expects a radius of 0 to {}, not {}", bound_text(WIDEST_BOB), excerpt(v))};
          }
          if (!(std::fabs(bob.amplitude) <= STRONGEST_BOB)) {
            return Fail{fmt::format("--bob expects an amplitude from {} to {}, not {}", bound_text(-STRONGEST_BOB),
                                    bound_text(STRONGEST_BOB), excerpt(v))};
          }
          o.bob = bob;
          return {};
        }));

    // --- The sky and weather
    add(Group::Sky, "--sun", "X,Y,Z", "the sun's direction while no day clock runs",
        with_value("--sun", [](ViewerOptions& o, ClockInputs&, const std::string& v) -> Expected<void, std::string> {
          auto list = parse_list("--sun", v);
          if (!list) return Fail{list.error()};
          if (list->size() != 3) return Fail{std::string("--sun expects x,y,z")};
          const glm::vec3 direction{(*list)[0], (*list)[1], (*list)[2]};
          // A zero or endless vector has no direction to scale to.
          const float largest = std::fmax(std::fabs(direction.x), std::fmax(std::fabs(direction.y), std::fabs(direction.z)));
          // fmax passes over not-a-number when the other side is a number, so `largest` alone
          // would not reveal one; all_finite does. Zero in all three parts gives a largest of 0
          // and is refused, which also keeps the division below from dividing by zero. For
          // 0,3e30,4e30 the largest is 4e30, the vector becomes 0,0.75,1 with length 1.25, and the
          // direction stored is 0,0.6,0.8.
          if (!all_finite(*list) || !(largest > 0.0f)) {
            return Fail{"--sun expects x,y,z pointing somewhere, not " + excerpt(v)};
          }
          // Brought near 1 first: the squares of a long vector's parts would
          // overflow, and those of a short one vanish.
          o.sky.sun_direction = glm::normalize(direction / largest);
          return {};
        }));
    add(Group::Sky, "--time", "HH:MM", "start a day clock at this hour",
        with_value("--time", [](ViewerOptions&, ClockInputs& c, const std::string& v) -> Expected<void, std::string> {
          std::optional<float> hour = parse_clock_time(v);
          if (!hour) return Fail{"--time expects HH:MM, not " + excerpt(v)};
          // Set aside instead of written to the record: that a time is present here is one of the
          // two things that make parse_options build a clock.
          c.time = hour;
          return {};
        }));
    // This, --latitude and --day-length only fill in the clock inputs. Without --time or --world
    // no clock is made and they change nothing.
    add(Group::Sky, "--day", "N", "the clock's day of the year (172)",
        f32_option("--day", [](ViewerOptions&, ClockInputs& c, float v) { c.day = v; }, {.low = 1, .high = 365}));
    add(Group::Sky, "--latitude", "DEGREES", "the clock's latitude (38)",
        f32_option(
            "--latitude", [](ViewerOptions&, ClockInputs& c, float v) { c.latitude = v; }, {.low = -90, .high = 90}));
    add(Group::Sky, "--day-length", "SECONDS", "real seconds for the clock's 24 hours, 0 or less a still clock (still; 86400 with --world)",
        with_value("--day-length", [](ViewerOptions&, ClockInputs& c, const std::string& v) -> Expected<void, std::string> {
          auto number = text::numbers::parse_f32(v);
          if (!number) return Fail{prefixed("--day-length", number.error())};
          // 0 or less keeps the clock still; a shorter day than a second
          // would spin the hour past what a float can hold.
          if (!std::isfinite(*number)) return Fail{fmt::format("--day-length expects a finite number, not {}", excerpt(v))};
          // The gap between still and too fast is what gets refused: 0 and -3 pass, 0.5 fails, 1
          // passes.
          if (*number > 0.0f && *number < SHORTEST_DAY_SECONDS) {
            return Fail{fmt::format("--day-length expects 0 or less for a still clock, or at least {}, not {}",
                                    SHORTEST_DAY_SECONDS, excerpt(v))};
          }
          c.day_length = *number;
          return {};
        }));
    add(Group::Sky, "--night-eyes", "", "at night the eyes adapt to the dark", flag(&ViewerOptions::night_eyes));
    add(Group::Sky, "--weather", "NAME|FILE", "the weather at the start (fair)",
        preset_option<WeatherPreset>("--weather", render::clouds::WEATHER_NAMES, &ViewerOptions::weather));
    // Weather only runs forward.
    add(Group::Sky, "--weathered", "SECONDS", "the weather and the ground's wetness run this long before the start",
        f32_option("--weathered", [](ViewerOptions& o, ClockInputs&, float v) { o.weathered = v; }, {.low = 0}));
    add(Group::Sky, "--strike-at", "N", "the capture forces a lightning strike at frame N",
        u32_option("--strike-at", [](ViewerOptions& o, std::uint32_t n) { o.strike_at = n; }));
    add(Group::Sky, "--ocean", "NAME|FILE", "the ocean in place of the scene's",
        preset_option<OceanPreset>("--ocean", render::ocean::OCEAN_NAMES, &ViewerOptions::ocean));
    add(Group::Sky, "--sea-level", "METRES", "the sea level in place of the scene's (at most 1000000 either way)",
        f32_option(
            "--sea-level", [](ViewerOptions& o, ClockInputs&, float v) { o.sea_level = v; },
            {.low = -FARTHEST, .high = FARTHEST}));
    add(Group::Sky, "--pond", "X0,Z0,X1,Z1,LEVEL[;...]", "add ponds, each a rectangle and its water level",
        with_value("--pond", [](ViewerOptions& o, ClockInputs&, const std::string& v) -> Expected<void, std::string> {
          auto ponds = render::ocean::pond::parse_ponds(v);
          if (!ponds) return Fail{prefixed("--pond", ponds.error())};
          // Every pond of the value is checked before any is stored, and numbers that are infinite
          // or not a number fail the range test too.
          for (const render::ocean::pond::Pond& pond : *ponds) {
            const std::array<float, 5> numbers = {pond.x0, pond.z0, pond.x1, pond.z1, pond.level};
            if (!all_within(numbers, FARTHEST)) {
              return Fail{fmt::format("--pond expects numbers from {} to {}, not {}", bound_text(-FARTHEST),
                                      bound_text(FARTHEST), excerpt(v))};
            }
            // A pond whose corners share an x or a z holds no water.
            if (!(pond.x1 > pond.x0 && pond.z1 > pond.z0)) {
              return Fail{"--pond expects ponds with an area (X0 and X1 apart, and Z0 and Z1), not " + excerpt(v)};
            }
          }
          // Added to the ponds of earlier uses, so ponds may be given in one value or over
          // several.
          o.ponds.insert(o.ponds.end(), ponds->begin(), ponds->end());
          return {};
        }));

    // --- Quality and limits
    add(Group::Quality, "--quality", "low|medium|high", "a whole row of quality settings (high)",
        with_value("--quality", [](ViewerOptions& o, ClockInputs&, const std::string& v) -> Expected<void, std::string> {
          // Takes effect at its place on the command line: a setting that the row covers is
          // overwritten if it was given before --quality, and can be adjusted by an option that
          // comes after it.
          if (!o.render.apply_quality(v)) return Fail{unknown_value("quality", v, QUALITY_NAMES)};
          return {};
        }));
    // The largest error on screen, in pixels: 0 draws the finest detail, and
    // below 0 no cluster is ever fine enough, so nothing but the sky is drawn.
    add(Group::Quality, "--lod", "PIXELS", "the detail threshold: 0 the finest, higher draws coarser (1)",
        f32_option(
            "--lod", [](ViewerOptions& o, ClockInputs&, float v) { o.render.lod_threshold = v; }, {.low = 0}));
    add(Group::Quality, "--scale", "V", "render at V times the picture's size and scale up",
        f32_option(
            "--scale", [](ViewerOptions& o, ClockInputs&, float v) { o.render.render_scale = v; },
            {.low = 0, .above_low = true}));
    // An endless prefetch radius or speck size still has a meaning: everything.
    add(Group::Quality, "--prefetch", "METRES", "stream in pages this far around the camera (inf: all)",
        f32_option(
            "--prefetch", [](ViewerOptions& o, ClockInputs&, float v) { o.render.prefetch_radius = v; },
            {.infinite = true, .low = 0}));
    add(Group::Quality, "--specks", "TEXELS", "leave out objects smaller than this on screen (inf: all)",
        f32_option(
            "--specks", [](ViewerOptions& o, ClockInputs&, float v) { o.render.speck_texels = v; },
            {.infinite = true, .low = 0}));
    // Spelled out because `flag` can only set a bool of ViewerOptions itself to true; this one
    // clears a field inside its render settings. --no-clouds is written this way for the same
    // reason.
    add(Group::Quality, "--no-taa", "", "no temporal anti-aliasing",
        [](ViewerOptions& o, ClockInputs&, Args, std::size_t&) -> Expected<void, std::string> {
          o.render.taa = false;
          return {};
        });
    add(Group::Quality, "--no-clouds", "", "no clouds",
        [](ViewerOptions& o, ClockInputs&, Args, std::size_t&) -> Expected<void, std::string> {
          o.render.clouds = false;
          return {};
        });
    add(Group::Quality, "--limits", "webgpu", "hold the GPU to the WebGPU standard's default limits",
        with_value("--limits", [](ViewerOptions& o, ClockInputs&, const std::string& v) -> Expected<void, std::string> {
          if (v != LIMITS_NAMES[0]) return Fail{unknown_value("limits", v, LIMITS_NAMES)};
          o.limits = render::gpu::webgpu_default_limits();
          return {};
        }));
    add(Group::Quality, "--low-power", "", "ask for the low-power GPU",
        [](ViewerOptions& o, ClockInputs&, Args, std::size_t&) -> Expected<void, std::string> {
          o.power = WGPUPowerPreference_LowPower;
          return {};
        });
    add(Group::Quality, "--geometry-budget-mb", "N", "GPU memory for streamed geometry, in MiB (128)",
        budget_option("--geometry-budget-mb", &ViewerOptions::geometry_budget));
    add(Group::Quality, "--texture-budget-mb", "N", "GPU memory for streamed textures, in MiB (64)",
        budget_option("--texture-budget-mb", &ViewerOptions::texture_budget));

    // --- Automation
    add(Group::Automation, "--tap", "WHAT@SECONDS[-TO]",
        "tap WHAT in the window once the game clock (the frames' summed time since the scene was shown) "
        "reaches SECONDS, held to TO: one slow frame can carry it past several",
        timed_option("--tap", [](ViewerOptions& o, std::string what, float from, float to) {
          o.taps.push_back(Tap{std::move(what), from, to});
        }));
    // The span is read as for --tap, but the end is dropped: from "SCRIPT@2-5" only the 2 is kept,
    // since a script is run and not held.
    add(Group::Automation, "--ui-run", "SCRIPT@SECONDS",
        "run SCRIPT in the web page once the game clock (the frames' summed time since the scene was shown) "
        "reaches SECONDS: one slow frame can carry it past several",
        timed_option("--ui-run", [](ViewerOptions& o, std::string script, float from, float) {
          o.ui_runs.push_back(UiRun{std::move(script), from});
        }));
    add(Group::Automation, "--press", "ACTION@FRAME", "the capture presses ACTION (one its scene's bindings name, or get_out) at that frame",
        with_value("--press", [](ViewerOptions& o, ClockInputs&, const std::string& v) -> Expected<void, std::string> {
          // Split at the first "@", so an action's name cannot contain one; the rest must be a
          // frame number and nothing more.
          auto parts = split_at(v, false);
          if (!parts) return Fail{std::string("--press expects ACTION@FRAME")};
          auto frame = text::numbers::parse_u32(parts->second);
          if (!frame) return Fail{std::string("--press expects ACTION@FRAME")};
          // A press of no action reaches nothing.
          if (parts->first.empty()) return Fail{"--press expects ACTION@FRAME with an action before the @, not " + excerpt(v)};
          o.presses.push_back(Press{std::string(parts->first), *frame});
          return {};
        }));
    add(Group::Automation, "--hold", "KEY@FROM-TO", "the capture holds KEY (one its scene's bindings use) down from frame FROM to frame TO",
        with_value("--hold", [](ViewerOptions& o, ClockInputs&, const std::string& v) -> Expected<void, std::string> {
          const std::string message = "--hold expects KEY@FROM-TO";
          auto parts = split_at(v, false);
          if (!parts) return Fail{message};
          // Looked for only after the "@", so a dash in the key's name does no harm: "a-b@10-20"
          // holds "a-b" from 10 to 20. A single frame has to be written as a span, "10-10", which
          // passes because only an end before the start is refused.
          const std::size_t dash = parts->second.find('-');
          if (dash == std::string_view::npos) return Fail{message};
          auto from = text::numbers::parse_u32(parts->second.substr(0, dash));
          auto to = text::numbers::parse_u32(parts->second.substr(dash + 1));
          // A hold that ends before it starts holds nothing.
          if (!from || !to || *to < *from) return Fail{message};
          if (parts->first.empty()) return Fail{"--hold expects KEY@FROM-TO with a key before the @, not " + excerpt(v)};
          o.holds.push_back(Hold{std::string(parts->first), *from, *to});
          return {};
        }));
    add(Group::Automation, "--mouse", "PIXELS@FRAME", "the capture moves the mouse sideways at that frame",
        frame_step_option("--mouse", &ViewerOptions::mouse_moves));
    add(Group::Automation, "--mouse-down", "PIXELS@FRAME", "the capture moves the mouse up or down at that frame",
        frame_step_option("--mouse-down", &ViewerOptions::mouse_downs));

    // --- Debugging
    add(Group::Debugging, "--debug", "VIEW", "show a debug view in place of the picture (views below)",
        with_value("--debug", [](ViewerOptions& o, ClockInputs&, const std::string& v) -> Expected<void, std::string> {
          const std::uint32_t view = debug_view_from_name(v);
          // The lookup signals an unknown name by this one number, so it must be caught here
          // before it could be stored as a view to draw.
          if (view == UNKNOWN_DEBUG_VIEW) return Fail{unknown_value("debug view", v, DEBUG_VIEW_NAMES)};
          o.render.debug_view = view;
          return {};
        }));
    add(Group::Debugging, "--unpack-textures", "", "flyover and capture treat the GPU as unable to read packed textures",
        flag(&ViewerOptions::unpack_textures));
    return t;
  }();
  return options;
}

// Matches the name or the alias exactly, case included. "--LOD" or "--lod=2" finds nothing here
// and goes on to the did-you-mean hint.
const Option* find_option(std::string_view name) {
  for (const Option& option : table()) {
    // The test for an empty alias matters: without it an empty argument would equal the empty
    // alias of the first entry and be taken for that option.
    if (option.name == name || (!option.alias.empty() && option.alias == name)) return &option;
  }
  return nullptr;
}

// How many single-character edits turn `a` into `b`.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  // One row of the usual table of distances is enough. Before pass i, row[j] is the distance from
  // the first i - 1 characters of a to the first j of b; it starts as j, the insertions needed to
  // build b from nothing.
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // Saved before it is overwritten: it is the previous pass's value, which the next column
      // needs as its diagonal.
      const std::size_t above = row[j];
      // The cheapest of dropping a character of a, adding one of b, or pairing the two, which
      // costs nothing when they are equal. "--lodd" to "--lod" comes to 1.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The known option nearest to an unknown one, when it is near enough to be
// what was meant: a typo, a missing letter, "=5" after the name.
std::optional<std::string_view> nearest_option(std::string_view arg) {
  // No name is this long; a longer argument is no slip of the hand.
  constexpr std::size_t LONGEST = 40;
  if (arg.size() > LONGEST) return std::nullopt;
  // Compared in small letters, so a slip of the shift key costs no edits: "--LOD" is at distance 0
  // from --lod.
  std::string lower(arg);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // A third of the length, but at least 1 and at most 3, so that short arguments are not matched
  // to something quite different. "--lod=5" has 7 characters and may be 2 edits off, just what it
  // takes to drop the "=5".
  const std::size_t close = std::clamp<std::size_t>(lower.size() / 3, 1, 3);
  std::optional<std::string_view> best;
  // Starting one past the limit lets the single comparison below both enforce the limit and find
  // the minimum.
  std::size_t best_distance = close + 1;
  for (const Option& option : table()) {
    const std::size_t distance = edit_distance(lower, option.name);
    // On a tie the option that stands earlier in the table is kept. Aliases are not compared, so
    // the hint is a full name.
    if (distance < best_distance) {
      best = option.name;
      best_distance = distance;
    }
  }
  return best;
}

std::string unknown_argument(std::string_view arg) {
  if (std::optional<std::string_view> near = nearest_option(arg)) {
    return fmt::format("unknown argument: {}; did you mean {}? (see --help)", excerpt(arg), *near);
  }
  return fmt::format("unknown argument: {} (see --help)", excerpt(arg));
}

}  // namespace

// ---------------------------------------------------------------- messages

std::string not_a_preset(std::string_view option, std::string_view value, std::span<const std::string_view> names,
                         std::string_view error) {
  return fmt::format("{}: {} is neither {} nor a file: {}", option, excerpt(value), joined(names), error);
}

// Names the file and not the option, because the fault to report lies in what the file holds.
std::string file_error(std::string_view value, std::string_view error) { return prefixed(excerpt(value), error); }

// i must stand on the option itself. On success it is left on the value; on failure it does not
// move. Whatever comes next counts as the value even when it begins with "-", which is how "--move
// -2" works, and also why "--capture --frames" takes "--frames" as the file.
Expected<std::string, std::string> next_value(std::span<const std::string> args, std::size_t& i, std::string_view name) {
  if (i + 1 >= args.size()) return unexpected(fmt::format("{} needs a value", name));
  ++i;
  return args[i];
}

// ---------------------------------------------------------------- help

namespace {

// Gives "-h, --help" for an option with an alias and "--lod PIXELS" for one with a value.
std::string left_column(const Option& option) {
  std::string column(option.name);
  if (!option.alias.empty()) column = fmt::format("{}, {}", option.alias, option.name);
  if (!option.value.empty()) column = fmt::format("{} {}", column, option.value);
  return column;
}

}  // namespace

std::string usage_text() {
  // Long value forms stand out past the column rather than widen it for all.
  constexpr std::size_t COLUMN = 30;
  // The default scene is read from a fresh ViewerOptions, so the text follows the default when
  // that changes. The numbered fields let the program's name appear twice from one argument.
  std::string out = fmt::format(
      "Usage: {0} [OPTION]... [SCENE]\n"
      "       {0} {1} SITE... [--into FOLDER]\n"
      "\n"
      "Shows the scene file SCENE ({2} when none is given) in a window, or captures,\n"
      "flies or lists it as the options say. Of an option given twice the later value counts.\n",
      PROGRAM_NAME, FETCH_MAPS, ViewerOptions().scene.string());
  // The table is gone through once for each title, so an option is listed under its own group
  // wherever it stands, and in table order within the group.
  for (const auto& [group, title] : GROUP_TITLES) {
    out += fmt::format("\n{}:\n", title);
    for (const Option& option : table()) {
      if (option.group != group) continue;
      // The inner braces take COLUMN as the width to pad to. "--lod PIXELS" has 12 characters and
      // gets 18 spaces more; the 37 of --bob are printed in full and push only that line's meaning
      // to the right.
      out += fmt::format("  {:<{}}  {}\n", left_column(option), COLUMN, option.meaning);
    }
  }
  out += fmt::format("\nWeathers: {}.\n", joined(render::clouds::WEATHER_NAMES));
  out += fmt::format("Oceans: {}.\n", joined(render::ocean::OCEAN_NAMES));
  out += fmt::format("Effects: {}.\n", joined(render::particles::EFFECT_NAMES));
  out += fmt::format("Debug views: {}.\n", joined(DEBUG_VIEW_NAMES));
  out += "\n"
         "The log goes to standard error. A game.txt beside the program makes its folder\n"
         "the working folder, and each of its lines may be one of:\n"
         "  log PATH       write the log to the file PATH instead, emptied at each start\n"
         "  run WORDS      arguments put before those of the command line\n"
         "  maps SITE...   the map sites the windowed game downloads its maps from first\n"
         "  title TEXT     the caption of the error boxes\n";
  return out;
}

// The views point into the table's lasting text, so the caller may keep them. An alias follows
// directly after its option's name.
std::vector<std::string_view> option_names() {
  std::vector<std::string_view> names;
  for (const Option& option : table()) {
    names.push_back(option.name);
    if (!option.alias.empty()) names.push_back(option.alias);
  }
  return names;
}

// Does not look at options.capture: it is for the caller to ask only when the run is no capture.
// The names come in the order of the tests below, not as they were typed.
std::optional<std::string> unused_capture_inputs(const ViewerOptions& options) {
  std::vector<std::string_view> given;
  if (!options.presses.empty()) given.push_back("--press");
  if (!options.holds.empty()) given.push_back("--hold");
  if (!options.mouse_moves.empty()) given.push_back("--mouse");
  if (!options.mouse_downs.empty()) given.push_back("--mouse-down");
  // A step of 0 moves nothing and is the same as no --move, so "--move 0" draws no remark.
  if (options.move_step != 0.0f) given.push_back("--move");
  if (given.empty()) return std::nullopt;
  std::string names;
  for (std::size_t i = 0; i < given.size(); ++i) {
    // Nothing before the first name, " and " before the last, commas between: three names read
    // "--press, --hold and --mouse". With two, the second is the last and gets " and ".
    names += i == 0 ? "" : i + 1 == given.size() ? " and " : ", ";
    names += given[i];
  }
  const bool one = given.size() == 1;
  return fmt::format("{} only {} a capture (--capture): this run leaves {} out", names, one ? "drives" : "drive",
                     one ? "it" : "them");
}

std::string version_text() { return fmt::format("{} {}\n", PROGRAM_NAME, TARNWICK_VERSION); }

// ---------------------------------------------------------------- the parse

Expected<ViewerOptions, std::string> parse_options(std::span<const std::string> args) {
  ViewerOptions options;
  ClockInputs clock;
  // At the top of each pass i stands on an option or a scene, never on a value, because a rule
  // that takes a value has already moved i on to it.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (const Option* option = find_option(arg)) {
      // Stops at the first failure and gives back the message alone; what the earlier options
      // wrote is dropped with the record.
      if (auto done = option->rule(options, clock, args, i); !done) return unexpected(done.error());
      // What follows --help or --version is not read: they answer alone.
      if (options.help || options.version) return options;
    } else if (arg.starts_with('-')) {
      // Any other argument that begins with "-" ends the parse, so a scene file with such a name
      // has to be written with a folder in front, as in "./-name".
      return unexpected(unknown_argument(arg));
    } else {
      // A later scene replaces an earlier one. scene_given is needed because the path has a
      // default, and so cannot show by itself whether one was asked for.
      options.scene = std::filesystem::path(arg);
      options.scene_given = true;
    }
  }

  // A whole scene renders nothing before the frames: no frame at all would
  // save a picture nothing was drawn into.
  if (options.frames == 0 && !options.stream) {
    // Decided after the loop because --stream may follow "--frames 0" on the command line.
    return unexpected(std::string("--frames expects at least 1 for a scene that is not streamed (--stream), not 0"));
  }

  // The day clock runs only when a time or a world was asked for.
  if (clock.time || options.world) {
    TimeOfDay made;
    // Copied after the loop, so a --sun anywhere on the line is part of the base that the clock
    // makes its skies from.
    made.sky = options.sky;
    // The fallbacks here repeat the defaults of TimeOfDay, and 172 and 38 stand in the help text
    // too, so a change has to be made in each place.
    made.day = clock.day.value_or(172.0f);
    made.hour = clock.time.value_or(10.0f);
    made.latitude = clock.latitude.value_or(38.0f);
    made.turn = 0.0f;
    // A given value wins, even 0, so "--world FILE --day-length 0" stands still. Otherwise a world
    // runs in real time, 86400 seconds for a day, and "--time 7:30" alone gives a clock that stays
    // at 7.5.
    made.day_length = clock.day_length.value_or(options.world ? 86'400.0f : 0.0f);
    options.clock = made;
  }
  return options;
}

}  // namespace tarnwick::viewer::options

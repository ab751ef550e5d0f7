/*
 * Turns the text of a vehicle file into a VehicleSpec and checks that its numbers make a usable
 * car. parse starts from a default VehicleSpec, splits each line into words and hands them to
 * section_line (`KEY=VALUE` words) or simple_line (positional values), which overwrite single
 * fields. Helpers report a Failure that holds only a message; parse adds the line number to make a
 * SpecError. Once all lines are read, validate checks the spec as a whole, because its rules
 * compare fields that may come from different lines in any order. torque_at relies on the ordering
 * of torque points that validate enforces.
 */
#include "tarnwick/vehicle/vehicle_spec.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <span>
#include <system_error>

#include <fmt/format.h>

#include "tarnwick/base/excerpt.h"
#include "tarnwick/text/utf8.h"

namespace tarnwick::vehicle {

// These values pass the limits in spec::axle. This axle is not driven while rear_default's is, so
// the two together satisfy validate without a transfer; setting `driven` here as well would make a
// transfer necessary.
AxleSpec AxleSpec::front_default() {
  AxleSpec a;
  a.at = 1.32f;
  a.track = 1.66f;
  a.radius = 0.335f;
  a.inertia = 1.5f;
  a.spring = 118000.0f;
  a.bump = 7600.0f;
  a.rebound = 10500.0f;
  a.bar = 34000.0f;
  a.travel_up = 0.065f;
  a.travel_down = 0.075f;
  a.roll_centre = 0.03f;
  a.brake = 3300.0f;
  a.grip = 1.0f;
  a.driven = false;
  return a;
}

// Differs from front_default in having `driven` set, which supplies the one driven axle that
// validate insists on.
AxleSpec AxleSpec::rear_default() {
  AxleSpec a;
  a.at = 1.36f;
  a.track = 1.64f;
  a.radius = 0.345f;
  a.inertia = 1.9f;
  a.spring = 128000.0f;
  a.bump = 8200.0f;
  a.rebound = 11500.0f;
  a.bar = 20000.0f;
  a.travel_up = 0.07f;
  a.travel_down = 0.08f;
  a.roll_centre = 0.07f;
  a.brake = 2300.0f;
  a.grip = 1.04f;
  a.driven = true;
  return a;
}

// The points must stay in strictly rising rpm, as validate demands and torque_at's search needs.
// The curve peaks at 525 at 6000 rpm.
std::vector<TorquePoint> VehicleSpec::default_torque() {
  return {{1000, 300}, {2000, 385}, {3000, 445}, {4000, 490}, {5000, 518}, {6000, 525},
          {6500, 520}, {7000, 507}, {7500, 488}, {8000, 452}, {8500, 405}, {9000, 330}};
}

// Interpolates linearly between the two curve points around rpm and holds the end values outside
// the curve. With the default points, 2500 rpm lies between {2000, 385} and {3000, 445}, so the
// result is 385 + 500 * 60 / 1000 = 415. The points must rise strictly in rpm: the binary search
// needs the order, and two equal speeds would make the divisor zero.
float VehicleSpec::torque_at(float rpm) const {
  const auto& p = torque;
  if (p.empty()) return 0.0f;
  // An unknown speed has no place on the curve (and would send the search
  // past its end).
  if (std::isnan(rpm)) return rpm;
  // These two returns also keep the index in bounds: past them rpm is strictly between the first
  // and last points, so both p[i - 1] and p[i] exist.
  if (rpm <= p.front().rpm) return p.front().newton_metres;
  if (rpm >= p.back().rpm) return p.back().newton_metres;
  // i = number of points at or below rpm; 1 <= i < n here.
  const auto it = std::upper_bound(p.begin(), p.end(), rpm,
                                   [](float r, const TorquePoint& q) { return r < q.rpm; });
  const std::size_t i = static_cast<std::size_t>(it - p.begin());
  const TorquePoint& a = p[i - 1];
  const TorquePoint& b = p[i];
  return a.newton_metres + (rpm - a.rpm) * (b.newton_metres - a.newton_metres) / (b.rpm - a.rpm);
}

std::string SpecError::to_string() const { return fmt::format("line {}: {}", line, message); }

namespace spec {

// Used for the numbers in validate's messages, so that a limit or a rejected value appears as
// someone would type it, without an exponent. Infinities and NaN come out as words, which matters
// because validate may be reporting exactly those.
std::string format_number(float value) {
  // Fixed notation without a precision is the shortest text that reads back.
  char buf[128];
  // In fixed notation the largest float takes 39 digits and the smallest about 47 characters, so
  // 128 leaves ample room. to_chars writes no terminating zero, hence the string is built from the
  // end pointer.
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (r.ec != std::errc()) return fmt::format("{}", value);
  return std::string(buf, r.ptr);
}

namespace {

using Words = std::span<const std::string_view>;

// Carries no line number, since the helpers below see only words; parse attaches the number when a
// failure reaches it.
struct Failure {
  std::string message;
};

template <class T>
using Result = Expected<T, Failure>;

Unexpected<Failure> fail(std::string message) { return unexpected(Failure{std::move(message)}); }

// Reads a whole word as a finite float. Trailing characters are refused, so `12kg` fails instead
// of reading as 12, and so do an empty word and the `inf` and `nan` spellings that from_chars
// accepts. The error quotes the text as written, including any '+'.
Result<float> number(std::string_view text) {
  std::string_view t = text;
  // The standard reader takes no leading '+'; a sign is still optional.
  if (!t.empty() && t.front() == '+') {
    t.remove_prefix(1);
    // With one '+' removed, a second sign would otherwise be read as the number's own, letting
    // `+-5` through as -5. Emptying the text makes it fail below.
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) t = {};
  }
  float value = 0.0f;
  bool ok = false;
  if (!t.empty()) {
    const auto r = std::from_chars(t.data(), t.data() + t.size(), value, std::chars_format::general);
    // The end pointer is compared before the error code because from_chars stops quietly at the
    // first character that doesn't fit, and still reports success for the part it read.
    if (r.ptr == t.data() + t.size()) {
      if (r.ec == std::errc()) {
        ok = true;
      } else if (r.ec == std::errc::result_out_of_range) {
        // Too small for a float reads as a (signed) zero or a subnormal; too
        // large is an infinity, refused below.
        double d = 0.0;
        const auto rd = std::from_chars(t.data(), t.data() + t.size(), d, std::chars_format::general);
        if (rd.ptr == t.data() + t.size() && (rd.ec == std::errc() || std::fabs(d) < 1.0)) {
          value = static_cast<float>(rd.ec == std::errc() ? d : std::copysign(0.0, d));
          ok = true;
        }
      }
    }
  }
  // from_chars reads `inf` and `nan` successfully, so the finite check is needed as well as ok. It
  // means that later code never gets a non-finite value from a file.
  if (!ok || !std::isfinite(value)) return fail(fmt::format("`{}` is not a number", excerpt(text)));
  return value;
}

// Splits at the first comma only. In `1,2,3` the second half is `2,3`, which number refuses, and a
// missing half as in `1,` is refused as an empty word.
Result<std::pair<float, float>> pair(std::string_view text) {
  const auto comma = text.find(',');
  if (comma == std::string_view::npos) {
    return fail(fmt::format("`{}` should be two numbers with a comma between", excerpt(text)));
  }
  auto a = number(text.substr(0, comma));
  if (!a) return unexpected(a.error());
  auto b = number(text.substr(comma + 1));
  if (!b) return unexpected(b.error());
  return std::pair{*a, *b};
}

// The match is exact and case-sensitive, so `Yes` or `1` is refused.
Result<bool> switch_value(std::string_view text) {
  if (text == "yes" || text == "true" || text == "on") return true;
  if (text == "no" || text == "false" || text == "off") return false;
  return fail(fmt::format("`{}` should be yes or no", excerpt(text)));
}

// parse uses this list to choose between section_line and simple_line. A new section needs an
// entry here as well as a branch in apply_pair or numeric_field; without the entry its lines would
// be treated as an unknown keyword.
constexpr std::string_view SECTIONS[] = {"front", "rear",      "tyre",     "engine",
                                         "gearbox", "diff",    "front_diff", "transfer",
                                         "aero",  "steering", "geometry", "assists"};

bool is_section(std::string_view word) {
  return std::find(std::begin(SECTIONS), std::end(SECTIONS), word) != std::end(SECTIONS);
}

// Both axles take the same keys through apply_axle, so the message names them together, whichever
// one the line was for.
Unexpected<Failure> no_key(std::string_view section, std::string_view key) {
  if (section == "front" || section == "rear") section = "front or rear";
  return fail(fmt::format("a `{}` line has no `{}`", section, key));
}

// A key whose value is a plain number, looked up after the value is read.
float* numeric_field(VehicleSpec& s, std::string_view section, std::string_view key) {
  if (section == "aero") {
    if (key == "drag") return &s.drag;
    if (key == "downforce") return &s.downforce;
    if (key == "balance") return &s.aero_balance;
  } else if (section == "diff" || section == "front_diff") {
    // Both differentials share one set of keys; only the target struct differs.
    DiffSpec& d = section == "diff" ? s.diff : s.front_diff;
    if (key == "preload") return &d.preload;
    if (key == "power") return &d.power;
    if (key == "coast") return &d.coast;
  } else if (section == "geometry") {
    if (key == "anti_dive") return &s.anti_dive;
    if (key == "anti_squat") return &s.anti_squat;
  } else if (section == "steering") {
    if (key == "lock") return &s.steering_lock;
    if (key == "ackermann") return &s.ackermann;
    if (key == "quick") return &s.steering_quickness;
  } else if (section == "gearbox") {
    if (key == "shift") return &s.shift_time;
    if (key == "efficiency") return &s.gearbox_efficiency;
    if (key == "clutch") return &s.clutch_torque;
    if (key == "cruise") return &s.cruise;
  }
  // A null result means that the key is unknown in this section, and apply_pair turns it into a
  // no_key failure. A matched section with an unmatched key also falls through to here.
  return nullptr;
}

// Lets apply_pair reject a bad key before it creates the optional TransferSpec. The final else
// there treats whatever is left as `locker`, so a key added here needs its own branch there.
bool is_transfer_key(std::string_view key) {
  return key == "low" || key == "front" || key == "lock" || key == "locker";
}

// Finds the target field first and reads the value afterwards, so an unknown key is reported even
// when its value is bad too. The fields in the chain take one plain number each; `travel` and
// `driven` have other value forms and are handled after it.
Result<void> apply_axle(AxleSpec& a, std::string_view section, std::string_view key, std::string_view value) {
  float* field = nullptr;
  if (key == "at") field = &a.at;
  else if (key == "track") field = &a.track;
  else if (key == "radius") field = &a.radius;
  else if (key == "inertia") field = &a.inertia;
  else if (key == "spring") field = &a.spring;
  else if (key == "bump") field = &a.bump;
  else if (key == "rebound") field = &a.rebound;
  else if (key == "bar") field = &a.bar;
  else if (key == "roll_centre") field = &a.roll_centre;
  else if (key == "brake") field = &a.brake;
  else if (key == "grip") field = &a.grip;
  if (field) {
    auto v = number(value);
    if (!v) return unexpected(v.error());
    *field = *v;
    return {};
  }
  if (key == "travel") {
    auto p = pair(value);
    if (!p) return unexpected(p.error());
    // The file gives travel as `up,down`, so `travel=0.07,0.08` sets travel_up to 0.07 and
    // travel_down to 0.08.
    a.travel_up = p->first;
    a.travel_down = p->second;
    return {};
  }
  if (key == "driven") {
    auto b = switch_value(value);
    if (!b) return unexpected(b.error());
    a.driven = *b;
    return {};
  }
  return no_key(section, key);
}

// Four keys take a pair of numbers and the others a single one. The pair keys are picked out first
// because number would refuse their comma.
Result<void> apply_tyre(TyreSpec& t, std::string_view key, std::string_view value) {
  if (key == "along" || key == "across" || key == "grip" || key == "peak") {
    auto p = pair(value);
    if (!p) return unexpected(p.error());
    const auto [a, b] = *p;
    if (key == "along") {
      t.along_c = a;
      t.along_e = b;
    } else if (key == "across") {
      t.across_c = a;
      t.across_e = b;
    } else if (key == "grip") {
      t.grip_along = a;
      t.grip_across = b;
    } else {
      t.peak_ratio = a;
      // The angle is written in degrees and stored in radians, the unit validate compares in:
      // `peak=0.1,8` stores a ratio of 0.1 and an angle of about 0.14.
      t.peak_angle = b * DEG_TO_RAD;
    }
    return {};
  }
  float* field = nullptr;
  if (key == "load") field = &t.load;
  else if (key == "sensitivity") field = &t.sensitivity;
  else if (key == "relaxation") field = &t.relaxation;
  if (!field) return no_key("tyre", key);
  auto v = number(value);
  if (!v) return unexpected(v.error());
  *field = *v;
  return {};
}

Result<void> apply_engine(VehicleSpec& s, std::string_view key, std::string_view value) {
  if (key == "friction") {
    auto p = pair(value);
    if (!p) return unexpected(p.error());
    // The pair is the constant part first, then the part per rpm.
    s.engine_friction_constant = p->first;
    s.engine_friction_per_rpm = p->second;
    return {};
  }
  float* field = nullptr;
  if (key == "idle") field = &s.engine_idle;
  else if (key == "limit") field = &s.engine_limit;
  else if (key == "inertia") field = &s.engine_inertia;
  if (!field) return no_key("engine", key);
  auto v = number(value);
  if (!v) return unexpected(v.error());
  *field = *v;
  return {};
}

// Sends one key and value to the code that owns the section. Fields are written straight into the
// spec, so a failure later on the same line leaves earlier keys applied; parse returns only the
// error then, and the half-changed spec is dropped.
Result<void> apply_pair(VehicleSpec& s, std::string_view section, std::string_view key, std::string_view value) {
  if (section == "front") return apply_axle(s.front, section, key, value);
  if (section == "rear") return apply_axle(s.rear, section, key, value);
  if (section == "tyre") return apply_tyre(s.tyre, key, value);
  if (section == "engine") return apply_engine(s, key, value);
  if (section == "assists") {
    // The value is read before the key is looked up, so when both are wrong the message is about
    // the value.
    auto b = switch_value(value);
    if (!b) return unexpected(b.error());
    bool* field = nullptr;
    if (key == "abs") field = &s.abs;
    else if (key == "traction") field = &s.traction;
    else if (key == "stability") field = &s.stability;
    else if (key == "descent") field = &s.descent;
    if (!field) return no_key(section, key);
    *field = *b;
    return {};
  }
  // The remaining sections read the number before they look up the key.
  auto v = number(value);
  if (!v) return unexpected(v.error());
  if (section == "transfer") {
    if (!is_transfer_key(key)) return no_key(section, key);
    // The first transfer key creates the TransferSpec with its defaults and later keys change that
    // same object, so the keys can be spread over several lines. Its mere presence matters to
    // validate, which then demands that both axles are driven.
    if (!s.transfer) s.transfer = TransferSpec{};
    TransferSpec& t = *s.transfer;
    if (key == "low") t.low = *v;
    else if (key == "front") t.front = *v;
    else if (key == "lock") t.lock = *v;
    else t.locker = *v;
    return {};
  }
  // The number is stored as written except for the steering lock, which the file gives in degrees
  // and the spec keeps in radians: 40 becomes about 0.698.
  float* field = numeric_field(s, section, key);
  if (!field) return no_key(section, key);
  *field = (section == "steering" && key == "lock") ? *v * DEG_TO_RAD : *v;
  return {};
}

// Works in two passes: every word must have the `KEY=VALUE` shape before any value is applied. A
// malformed word at the end of a line is therefore reported ahead of an unknown key at its start.
Result<void> section_line(VehicleSpec& s, std::string_view section, Words args) {
  if (args.empty()) return fail("expected `KEY=VALUE` after it");
  struct KeyValue {
    std::string_view key, value;
  };
  std::vector<KeyValue> pairs;
  pairs.reserve(args.size());
  for (std::string_view word : args) {
    const auto eq = word.find('=');
    // Refuses a missing '=', an empty key and an empty value. Only the first '=' splits the word,
    // so `a=b=c` has the value `b=c`, left for the value reader to judge.
    if (eq == std::string_view::npos || eq == 0 || eq + 1 == word.size()) {
      return fail(fmt::format("`{}` should be `KEY=VALUE`", excerpt(word)));
    }
    pairs.push_back({word.substr(0, eq), word.substr(eq + 1)});
  }
  for (const auto& kv : pairs) {
    auto r = apply_pair(s, section, kv.key, kv.value);
    if (!r) return r;
  }
  return {};
}

// Reads args as numbers into out, which has the same length.
Result<void> numbers(Words args, std::span<float> out) {
  // The loop runs over out, so args must hold at least as many words; callers check the count
  // first. On a failure the numbers already read stay in out.
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto v = number(args[i]);
    if (!v) return unexpected(v.error());
    out[i] = *v;
  }
  return {};
}

// Handles the keywords whose values are known by position. Each branch checks the word count
// before it calls numbers, which indexes args without checking. Torque points go into the caller's
// separate list and not into s, so that a file's points replace the default curve instead of
// adding to it.
Result<void> simple_line(VehicleSpec& s, std::string_view keyword, Words args,
                         std::vector<TorquePoint>& torque) {
  auto usage = [&](std::string_view u) { return fail(fmt::format("expected `{} {}`", keyword, u)); };
  if (keyword == "mass") {
    if (args.size() != 1) return usage("KILOGRAMS");
    return numbers(args, std::span(&s.mass, 1));
  }
  if (keyword == "inertia" || keyword == "centre") {
    if (args.size() != 3) return usage(keyword == "inertia" ? "PITCH YAW ROLL" : "X Y Z");
    // Reading into a local array first means that the three fields change together or not at all.
    float v[3];
    auto r = numbers(args, v);
    if (!r) return r;
    if (keyword == "inertia") {
      s.pitch_inertia = v[0];
      s.yaw_inertia = v[1];
      s.roll_inertia = v[2];
    } else {
      s.centre = {v[0], v[1], v[2]};
    }
    return {};
  }
  if (keyword == "torque") {
    if (args.size() != 2) return usage("RPM NEWTON_METRES");
    float v[2];
    auto r = numbers(args, v);
    if (!r) return r;
    torque.push_back({v[0], v[1]});
    return {};
  }
  if (keyword == "final" || keyword == "reverse") {
    if (args.size() != 1) return usage("RATIO");
    return numbers(args, std::span(keyword == "final" ? &s.final_drive : &s.reverse, 1));
  }
  if (keyword == "gears") {
    if (args.empty()) return fail("expected `gears RATIO...`, first gear first");
    // Sized in advance because numbers fills exactly out.size() elements. The whole list replaces
    // the default gears, so a file that names five gears ends up with five.
    std::vector<float> gears(args.size());
    auto r = numbers(args, gears);
    if (!r) return r;
    s.gears = std::move(gears);
    return {};
  }
  if (keyword == "body" || keyword == "tray") {
    const bool body = keyword == "body";
    // The count is tested first, which makes args[3] valid. Words 0 to 2 are the size, word 3 is
    // the literal `at` and words 4 to 6 are the position.
    if (args.size() != 7 || args[3] != "at") {
      return fail(body ? "expected `body SX SY SZ at X Y Z`" : "expected `tray WIDTH DEPTH LENGTH at X Y Z`");
    }
    float size[3], at[3];
    auto r = numbers(args.subspan(0, 3), size);
    if (!r) return r;
    // The tray's size is bounded here because validate does not look at the tray. The check comes
    // before the position is read, so a bad size is reported first.
    if (!body) {
      for (float v : size) {
        if (!(v > 0.05f && v < 10.0f)) return fail("a tray is from 5 cm to 10 m each way");
      }
    }
    r = numbers(args.subspan(4, 3), at);
    if (!r) return r;
    if (body) {
      s.body_size = {size[0], size[1], size[2]};
      s.body_middle = {at[0], at[1], at[2]};
    } else {
      s.tray = TraySpec{size[0], size[1], size[2], {at[0], at[1], at[2]}};
    }
    return {};
  }
  return fail(fmt::format(
      "unknown line `{}`: a vehicle file has mass, inertia, centre, body, front, rear, tyre, engine, "
      "torque, gears, final, reverse, gearbox, diff, front_diff, transfer, aero, steering, geometry "
      "and assists lines",
      excerpt(keyword)));
}

// Length in bytes of the white space (ASCII or Unicode, UTF-8) starting at
// i, or 0.
std::size_t space_at(std::string_view s, std::size_t i) {
  // The caller must pass i below s.size(), as this first byte is read unchecked. The following
  // bytes go through the lambda, which yields 0 past the end, so a sequence cut short matches
  // nothing and counts as ordinary text.
  const auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  auto byte = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  if (c == 0xC2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;  // U+0085, U+00A0
  if (c == 0xE1 && byte(1) == 0x9A && byte(2) == 0x80) return 3;    // U+1680
  if (c == 0xE2 && byte(1) == 0x80) {
    const unsigned b = byte(2);
    if ((b >= 0x80 && b <= 0x8A) || b == 0xA8 || b == 0xA9 || b == 0xAF) return 3;  // U+2000..200A, 2028, 2029, 202F
  }
  if (c == 0xE2 && byte(1) == 0x81 && byte(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && byte(1) == 0x80 && byte(2) == 0x80) return 3;  // U+3000
  return 0;
}

// The words are views into line, so they are valid only as long as the text behind it. The vector
// is cleared and refilled so that parse can reuse its storage from line to line.
void split_words(std::string_view line, std::vector<std::string_view>& words) {
  words.clear();
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size()) {
      const std::size_t n = space_at(line, i);
      if (n == 0) break;
      i += n;
    }
    const std::size_t start = i;
    while (i < line.size() && space_at(line, i) == 0) ++i;
    // Trailing white space leaves i at the end of the line with nothing collected; this test keeps
    // that from adding an empty word.
    if (i > start) words.push_back(line.substr(start, i - start));
  }
}

}  // namespace

// Stops at the first error and returns it with its line number, counted from 1 and including blank
// and comment lines. The order within a line is fixed: comment removed, words split, repeats
// refused, values applied. The finished spec is returned only if validate accepts it.
Expected<VehicleSpec, SpecError> parse(std::string_view text) {
  VehicleSpec s;
  std::vector<TorquePoint> torque;
  // Maps each keyword, or section and key such as `front spring`, to the line where it first
  // appeared, for the message about repeats.
  std::map<std::string, std::uint32_t, std::less<>> given;
  std::vector<std::string_view> words;
  std::uint32_t number_of_line = 0;
  text = text::without_bom(text);
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = last ? text.size() : end + 1;
    ++number_of_line;
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A '#' starts a comment wherever it stands, even inside a word: `mass 1200#kg` reads as `mass
    // 1200`.
    if (const auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    split_words(line, words);
    if (words.empty()) continue;
    const std::string_view keyword = words.front();
    // words is not empty at this point, so the subtraction cannot wrap; a keyword on its own gives
    // an empty span.
    const Words args(words.data() + 1, words.size() - 1);
    auto error = [&](std::string message) {
      return unexpected(SpecError{number_of_line, std::move(message)});
    };

    // Repeats: a simple keyword once a file, a section's key once a file.
    auto enter = [&](std::string key) -> std::optional<SpecError> {
      const auto it = given.find(key);
      if (it != given.end()) {
        return SpecError{number_of_line, fmt::format("`{}` is given twice: first on line {}", excerpt(key), it->second)};
      }
      given.emplace(std::move(key), number_of_line);
      return std::nullopt;
    };
    const bool section = is_section(keyword);
    if (section) {
      for (std::string_view arg : args) {
        const auto eq = arg.find('=');
        // A word without '=' has no key to record. It is passed over here and refused by
        // section_line, which gives the clearer message.
        if (eq == std::string_view::npos) continue;
        if (auto e = enter(fmt::format("{} {}", keyword, arg.substr(0, eq)))) return unexpected(std::move(*e));
      }
    } else if (keyword != "torque") {
      if (auto e = enter(std::string(keyword))) return unexpected(std::move(*e));
    }

    auto r = section ? section_line(s, keyword, args) : simple_line(s, keyword, args, torque);
    if (!r) return error(r.error().message);
  }
  // A file without torque lines keeps the curve the spec started with; a single torque line
  // replaces all of it and then fails validate's two-point minimum.
  if (!torque.empty()) s.torque = std::move(torque);
  if (auto v = validate(s); !v) return unexpected(SpecError{1, v.error()});
  return s;
}

namespace {

using Check = Expected<void, std::string>;

Check refuse(std::string message) { return unexpected(std::move(message)); }

// Both ends of the range are allowed. The message prints the limits through format_number, so they
// read the same way as the numbers in a file.
Check positive_range(std::string_view name, float value, float min, float max) {
  if (std::isfinite(value) && value > 0.0f && value >= min && value <= max) return {};
  return refuse(fmt::format("{} must be from {} to {}, not {}", name, format_number(min), format_number(max),
                            format_number(value)));
}

Check share(std::string_view name, float value) {
  // Written as the condition to accept: comparisons with NaN are false, so NaN falls through to
  // the refusal. within and the negated tests in validate rely on the same rule.
  if (value >= 0.0f && value <= 1.0f) return {};
  return refuse(fmt::format("{} is a share, between 0 and 1, not {}", name, format_number(value)));
}

bool within(float value, float lo, float hi) { return value >= lo && value <= hi; }

// Returns from the enclosing function at the first failed check, so it fits only functions that
// return Check or the same Expected type. The do/while wrapper makes it a single statement, which
// lets it follow a `for` without braces.
#define TARNWICK_CHECK(expr)     \
  do {                           \
    if (auto c_ = (expr); !c_) { \
      return c_;                 \
    }                            \
  } while (false)

Check axle(const AxleSpec& a, std::string_view name) {
  auto label = [&](std::string_view key) { return fmt::format("{} {}", name, key); };
  TARNWICK_CHECK(positive_range(label("at"), a.at, 0.05f, 15.0f));
  TARNWICK_CHECK(positive_range(label("track"), a.track, 0.2f, 5.0f));
  TARNWICK_CHECK(positive_range(label("radius"), a.radius, 0.05f, 2.0f));
  TARNWICK_CHECK(positive_range(label("inertia"), a.inertia, 0.01f, 1000.0f));
  TARNWICK_CHECK(positive_range(label("spring"), a.spring, 1000.0f, 10000000.0f));
  TARNWICK_CHECK(positive_range(label("travel up"), a.travel_up, 0.005f, 1.0f));
  TARNWICK_CHECK(positive_range(label("travel down"), a.travel_down, 0.005f, 1.0f));
  TARNWICK_CHECK(positive_range(label("grip"), a.grip, 0.1f, 3.0f));
  // Zero is accepted for these five, unlike the values above, which is why they go through within
  // and not positive_range.
  const struct {
    std::string_view key;
    float value, max;
  } upto[] = {{"bump", a.bump, 1000000.0f},
              {"rebound", a.rebound, 1000000.0f},
              {"bar", a.bar, 10000000.0f},
              {"brake", a.brake, 100000.0f},
              {"roll_centre", a.roll_centre, 2.0f}};
  for (const auto& u : upto) {
    if (!within(u.value, 0.0f, u.max)) {
      return refuse(fmt::format("{} {} must be from 0 to {}, not {}", name, u.key, format_number(u.max),
                                format_number(u.value)));
    }
  }
  return {};
}

bool point_near(glm::vec3 p) {
  for (int i = 0; i < 3; ++i) {
    // Each coordinate is tested on its own, so the limit is a box reaching 30 m along each axis
    // and not a sphere.
    if (!std::isfinite(p[i]) || !(std::fabs(p[i]) <= 30.0f)) return false;
  }
  return true;
}

Check tyre_shape(std::string_view name, float c, float e) {
  // Both bounds on C are exclusive, and E may be any finite value below 1, negative ones included.
  // The finite test matters for E alone, since it has no lower bound to stop minus infinity.
  if (std::isfinite(e) && e < 1.0f && c > 1.0f && c < 2.0f) return {};
  return refuse(fmt::format("the tyre's shape {}, needs C between 1 and 2 and E below 1, not {} and {}", name,
                            format_number(c), format_number(e)));
}

Check diff(const DiffSpec& d) {
  if (!within(d.preload, 0.0f, 10000.0f) || !within(d.power, 0.0f, 1.0f)) {
    return refuse("the diff's preload is from 0 to 10,000 N m, and its power lock from 0 to 1");
  }
  return share("the diff's coast lock", d.coast);
}

}  // namespace

// Checks a complete spec, whether parsed or built in code, and returns the message of the first
// rule broken. Single values come before the rules that compare them, and NaN is refused
// throughout because each test states what is accepted.
Expected<void, std::string> validate(const VehicleSpec& s) {
  TARNWICK_CHECK(positive_range("mass", s.mass, 50.0f, 100000.0f));
  TARNWICK_CHECK(positive_range("pitch inertia", s.pitch_inertia, 1.0f, 10000000.0f));
  TARNWICK_CHECK(positive_range("yaw inertia", s.yaw_inertia, 1.0f, 10000000.0f));
  TARNWICK_CHECK(positive_range("roll inertia", s.roll_inertia, 1.0f, 10000000.0f));
  TARNWICK_CHECK(positive_range("the body's width", s.body_size.x, 0.1f, 30.0f));
  TARNWICK_CHECK(positive_range("the body's height", s.body_size.y, 0.1f, 30.0f));
  TARNWICK_CHECK(positive_range("the body's length", s.body_size.z, 0.1f, 30.0f));
  if (!point_near(s.centre) || !point_near(s.body_middle)) {
    return refuse("the centre of mass and the body's middle must be within 30 m of the car");
  }
  TARNWICK_CHECK(axle(s.front, "front"));
  TARNWICK_CHECK(axle(s.rear, "rear"));
  // The front axle lies at -front.at and the rear at +rear.at along z. With the default axles the
  // centre's z must be above -1.32 and below 1.36.
  if (!(-s.front.at < s.centre.z && s.centre.z < s.rear.at)) {
    return refuse("the centre of mass must be between the axles");
  }
  // Only the sum has to be positive, so either axle may have a brake value of zero; axle has
  // already refused negative ones.
  if (!(s.front.brake + s.rear.brake > 0.0f)) return refuse("a car needs brakes on at least one axle");

  // A transfer must be present exactly when both axles are driven. One driven axle with a transfer
  // is refused, and so are two without one.
  const bool f = s.front.driven, r = s.rear.driven;
  if (!f && !r) return refuse("one axle must be driven");
  if (!s.transfer) {
    if (f && r) return refuse("four-wheel drive needs a `transfer` line: what joins the two axles");
  } else {
    if (!(f && r)) return refuse("a `transfer` joins two driven axles: drive both");
    const TransferSpec& t = *s.transfer;
    TARNWICK_CHECK(positive_range("the transfer's low range", t.low, 1.0f, 10.0f));
    TARNWICK_CHECK(share("the transfer's front share", t.front));
    if (!within(t.lock, 0.0f, 1000000.0f) || !within(t.locker, 0.0f, 1000000.0f)) {
      return refuse("the transfer's locks carry from 0 to 1,000,000 N m");
    }
  }

  const TyreSpec& ty = s.tyre;
  TARNWICK_CHECK(positive_range("tyre grip along", ty.grip_along, 0.1f, 5.0f));
  TARNWICK_CHECK(positive_range("tyre grip across", ty.grip_across, 0.1f, 5.0f));
  TARNWICK_CHECK(positive_range("the tyre's peak slip ratio", ty.peak_ratio, 0.01f, 0.5f));
  TARNWICK_CHECK(positive_range("the tyre's nominal load", ty.load, 100.0f, 100000.0f));
  TARNWICK_CHECK(positive_range("the tyre's relaxation length", ty.relaxation, 0.01f, 5.0f));
  // Compared in radians against the bounds as the file reader would store
  // them, so that 0.5 and 30 degrees written in a file both pass.
  if (!within(ty.peak_angle, 0.5f * DEG_TO_RAD, 30.0f * DEG_TO_RAD)) {
    return refuse(fmt::format("the tyre's peak slip angle is from 0.5 to 30 degrees, not {}",
                              format_number(ty.peak_angle * RAD_TO_DEG)));
  }
  TARNWICK_CHECK(tyre_shape("along", ty.along_c, ty.along_e));
  TARNWICK_CHECK(tyre_shape("across", ty.across_c, ty.across_e));
  if (!(ty.sensitivity >= 0.0f && ty.sensitivity < 1.0f)) {
    return refuse("the tyre's load sensitivity is between 0 and 1");
  }

  const auto& tq = s.torque;
  if (tq.size() < 2) return refuse("the engine needs at least two `torque` points");
  // Testing the two ends is enough for the whole range, because the loop below makes every point
  // in between rise from the first to the last.
  if (!(tq.front().rpm >= 0.0f) || !(tq.back().rpm <= 30000.0f)) {
    return refuse("the `torque` points are from 0 to 30,000 rpm");
  }
  for (std::size_t i = 1; i < tq.size(); ++i) {
    // Equal speeds are refused as well as falling ones, since torque_at divides by the difference
    // between neighbouring points.
    if (!(tq[i].rpm > tq[i - 1].rpm)) return refuse("the `torque` points must rise in rpm");
  }
  for (const auto& p : tq) {
    if (!within(p.newton_metres, 0.0f, 100000.0f)) return refuse("a `torque` point is from 0 to 100,000 N m");
  }

  TARNWICK_CHECK(positive_range("engine idle", s.engine_idle, 100.0f, 20000.0f));
  TARNWICK_CHECK(positive_range("engine inertia", s.engine_inertia, 0.001f, 100.0f));
  // With an idle of 1000 the limit has to be above 1500; exactly 1500 is refused.
  if (!(s.engine_limit > 1.5f * s.engine_idle && s.engine_limit <= 30000.0f)) {
    return refuse("the engine's limit must be well above its idle, and at most 30,000");
  }
  if (!within(s.engine_friction_constant, 0.0f, 1000.0f) || !within(s.engine_friction_per_rpm, 0.0f, 1.0f)) {
    return refuse("engine friction is from 0 to 1000 N m, and 0 to 1 more a rpm");
  }

  if (s.gears.empty() || s.gears.size() > 10) return refuse("a gearbox has one to ten gears");
  for (float g : s.gears) TARNWICK_CHECK(positive_range("a gear's ratio", g, 0.1f, 50.0f));
  for (std::size_t i = 1; i < s.gears.size(); ++i) {
    // First gear has the largest ratio and each later one must be strictly smaller, so 3.2, 2.1,
    // 1.4 passes and a repeated ratio fails.
    if (!(s.gears[i] < s.gears[i - 1])) {
      return refuse("each gear must be taller than the one below: a smaller ratio");
    }
  }
  TARNWICK_CHECK(positive_range("the final drive", s.final_drive, 0.1f, 50.0f));
  TARNWICK_CHECK(positive_range("the reverse ratio", s.reverse, 0.1f, 50.0f));
  TARNWICK_CHECK(positive_range("the clutch's torque", s.clutch_torque, 1.0f, 1000000.0f));
  if (!within(s.shift_time, 0.0f, 1.0f)) return refuse("a shift takes between 0 and 1 seconds");
  if (!within(s.gearbox_efficiency, 0.5f, 1.0f)) return refuse("the gearbox's efficiency is between 0.5 and 1");
  if (!within(s.cruise, 0.2f, 1.0f)) {
    return refuse("the gearbox's cruise is a share of its change-up speed, 0.2 to 1");
  }
  // Both differentials are checked whichever axle is driven, and their messages do not say which
  // of the two was wrong.
  TARNWICK_CHECK(diff(s.diff));
  TARNWICK_CHECK(diff(s.front_diff));
  if (!within(s.drag, 0.0f, 50.0f) || !within(s.downforce, 0.0f, 50.0f)) {
    return refuse("drag and downforce are from 0 to 50");
  }
  TARNWICK_CHECK(share("aero balance", s.aero_balance));
  // The lock is in radians by now, as apply_pair converts it, so code that fills in a spec
  // directly must use radians too.
  if (!(s.steering_lock > 0.0f && s.steering_lock < 1.2f)) {
    return refuse("the steering lock is above 0 and below 68 degrees");
  }
  TARNWICK_CHECK(share("ackermann", s.ackermann));
  if (!within(s.steering_quickness, 0.1f, 2.0f)) return refuse("how quick the steering is, is from 0.1 to 2");
  TARNWICK_CHECK(share("anti_dive", s.anti_dive));
  TARNWICK_CHECK(share("anti_squat", s.anti_squat));
  return {};
}

#undef TARNWICK_CHECK

}  // namespace spec
}  // namespace tarnwick::vehicle

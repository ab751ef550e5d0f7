#include "gold.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "finite.h"
#include "tarnwick/base/fatal.h"
#include "tarnwick/base/saturate.h"
#include "tarnwick/text/lines.h"

namespace tarnwick::viewer::gameplay::gold {


namespace {

const glm::quat IDENTITY{1.0f, 0.0f, 0.0f, 0.0f};

// The direction a player with this heading faces.
glm::vec3 ahead(float heading) { return {-std::sin(heading), 0.0f, -std::cos(heading)}; }

glm::quat about_y(float angle) { return glm::angleAxis(angle, glm::vec3(0.0f, 1.0f, 0.0f)); }

float horizontal_distance(glm::vec3 a, glm::vec3 b) { return std::hypot(a.x - b.x, a.z - b.z); }

bool in_height_window(float item_y, float player_y) {
  const float dy = item_y - player_y;
  return dy >= HEIGHT_BELOW && dy < HEIGHT_ABOVE;
}

// Where a nugget put into the tray goes, in the world; none without a tray
// or with the player too far from it.
std::optional<glm::vec3> tray_spot(const GoldView& view) {
  if (!view.tray) return std::nullopt;
  const TrayBox& tray = *view.tray;
  const glm::vec3 p = view.to_truck(view.player);
  const float dx = p.x - tray.centre.x;
  const float dz = p.z - tray.centre.z;
  const float hx = tray.size.x / 2.0f;
  const float hz = tray.size.z / 2.0f;
  const float outside = std::hypot(std::max(std::fabs(dx) - hx, 0.0f), std::max(std::fabs(dz) - hz, 0.0f));
  if (!(outside < TRAY_REACH) || !(dz > -TRAY_FRONT_MARGIN - hz)) return std::nullopt;
  const float ix = std::max(hx - TRAY_INSET, 0.0f);
  const float iz = std::max(hz - TRAY_INSET, 0.0f);
  const glm::vec3 spot{tray.centre.x + std::clamp(dx, -ix, ix), tray.centre.y + tray.size.y + 0.5f,
                       tray.centre.z + std::clamp(dz, -iz, iz)};
  return view.to_world(spot);
}

bool chest_near(const std::optional<Chest>& chest, const GoldView& view) {
  return chest && horizontal_distance(view.player, {chest->x, chest->y, chest->z}) < REACH;
}

// The straight-line distance to a nugget within reach; none when it is not.
std::optional<float> nugget_reach(const Nugget& nugget, const GoldView& view, bool has_spot,
                                  const std::optional<Chest>& chest) {
  const auto at = pose(nugget.state, view);
  if (!at || !in_height_window(at->position.y, view.player.y)) return std::nullopt;
  const bool near = horizontal_distance(at->position, view.player) < REACH;
  const bool by_tray = std::holds_alternative<Aboard>(nugget.state) && has_spot;
  const bool by_chest = chest_near(chest, view) && chest->contains(at->position);
  if (!near && !by_tray && !by_chest) return std::nullopt;
  return glm::distance(at->position, view.player);
}

// The nearest nugget within reach; the earlier one on a tie.
std::optional<std::size_t> nearest_reachable(const Gold& gold, const GoldView& view, bool has_spot) {
  std::optional<std::size_t> best;
  float best_distance = 0.0f;
  for (std::size_t i = 0; i < gold.nuggets.size(); ++i) {
    const auto d = nugget_reach(gold.nuggets[i], view, has_spot, gold.chest);
    if (d && (!best || *d < best_distance)) {
      best = i;
      best_distance = *d;
    }
  }
  return best;
}

// The straight-line distance to the detector when it lies within reach.
std::optional<float> detector_reach(const DetectorState& detector, const GoldView& view, bool has_spot) {
  const auto* left = std::get_if<Left>(&detector);
  if (!left) return std::nullopt;
  const auto at = pose(left->state, view);
  if (!at || !in_height_window(at->position.y, view.player.y)) return std::nullopt;
  const bool by_tray = std::holds_alternative<Aboard>(left->state) && has_spot;
  if (!by_tray && !(horizontal_distance(at->position, view.player) < DETECTOR_REACH)) return std::nullopt;
  return glm::distance(at->position, view.player);
}

// Puts the first nugget in the hand at a world position, into the tray or
// loose on the view's map, and queues its model.
bool put_held_at(Gold& gold, const GoldView& view, glm::vec3 p, bool aboard) {
  Nugget* nugget = gold.held_nugget();
  if (!nugget) return false;
  const glm::quat rotation = about_y(static_cast<float>(nugget->seed) * 0.37f + view.heading);
  if (aboard) {
    nugget->state = Aboard{view.to_truck(p), glm::conjugate(view.turn) * rotation};
  } else {
    nugget->state = Loose{std::string(view.map), p, rotation};
  }
  gold.pending.push_back(ItemRecord{ITEM_PLACE, 1, nugget->id, p, rotation,
                                    nugget_box(nugget->seed, nugget->weight), nugget->weight});
  gold.shown.push_back(nugget->id);
  return true;
}

// --- Profile lines -----------------------------------------------------------

// A unit quaternion from four numbers written x, y, z, w. The length is taken
// in double so large numbers do not overflow; a quaternion without a usable
// length reads as no turn.
glm::quat read_turn(const float* n) {
  const double x = n[0], y = n[1], z = n[2], w = n[3];
  const double length = std::sqrt(x * x + y * y + z * z + w * w);
  if (!(length > 0.0) || !std::isfinite(length)) return IDENTITY;
  return glm::quat(static_cast<float>(w / length), static_cast<float>(x / length), static_cast<float>(y / length),
                   static_cast<float>(z / length));
}

// The later words that read as numbers, from word `from` on.
std::vector<float> numbers_from(const std::vector<std::string_view>& words, std::size_t from) {
  std::vector<float> numbers;
  for (std::size_t i = from; i < words.size(); ++i) {
    if (auto n = text::read_f32(words[i])) numbers.push_back(*n);
  }
  return numbers;
}

// Words [from, from + count) when every one of them reads as a number.
std::optional<std::vector<float>> all_numbers(const std::vector<std::string_view>& words, std::size_t from,
                                              std::size_t count) {
  if (words.size() < from + count) return std::nullopt;
  std::vector<float> numbers;
  for (std::size_t i = from; i < from + count; ++i) {
    auto n = text::read_f32(words[i]);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  return numbers;
}

// A map's name may read as a number, so a loose place takes its seven pose
// numbers from the words after the name rather than counting numbers.
// None for a line of none of the forms, which reads as the hand.
std::optional<DetectorState> read_detector(const std::vector<std::string_view>& words) {
  if (words.size() == 1 || (words.size() == 2 && words[1] == "hand")) return Hand{};
  if (words[1] == "aboard") {
    const auto n = numbers_from(words, 1);
    if (n.size() == 7) return Left{Aboard{{n[0], n[1], n[2]}, read_turn(&n[3])}};
  } else if (words[1] == "loose") {
    if (words.size() == 10) {
      if (auto n = all_numbers(words, 3, 7)) {
        return Left{Loose{std::string(words[2]), {(*n)[0], (*n)[1], (*n)[2]}, read_turn(&(*n)[3])}};
      }
    }
  } else if (words[1] == "slung") {
    if (numbers_from(words, 1).empty()) return Slung{};
  }
  return std::nullopt;
}

// The legacy tray spot for the nugget read after `read` others.
Aboard legacy_tray_spot(std::size_t read) {
  const std::size_t e = read % 24;
  const float column = static_cast<float>(e % 4);
  const float layer = e >= 12 ? 1.0f : 0.0f;
  const int k = static_cast<int>(e / 4) - (e < 12 ? 1 : 4);
  return Aboard{{(column - 1.5f) * 0.32f, 1.1f + 0.3f * layer, 1.9f + 0.45f * static_cast<float>(k)}, IDENTITY};
}

std::optional<ItemState> read_nugget_place(const std::vector<std::string_view>& words, std::size_t read) {
  const std::string_view place = words[4];
  if (place == "hand") {
    if (numbers_from(words, 4).empty()) return Hand{};
  } else if (place == "loose") {
    if (words.size() == 13) {
      if (auto n = all_numbers(words, 6, 7)) {
        return Loose{std::string(words[5]), {(*n)[0], (*n)[1], (*n)[2]}, read_turn(&(*n)[3])};
      }
    }
  } else if (place == "aboard") {
    const auto n = numbers_from(words, 4);
    if (n.size() == 7) return Aboard{{n[0], n[1], n[2]}, read_turn(&n[3])};
  } else if (place == "ground") {
    if (words.size() == 10) {
      if (auto n = all_numbers(words, 6, 4)) {
        return Loose{std::string(words[5]), {(*n)[0], (*n)[1] + 0.15f, (*n)[2]}, about_y((*n)[3])};
      }
    }
  } else if (place == "tray" || place == "chest") {
    return legacy_tray_spot(read);
  }
  return std::nullopt;
}

// Whether a pose's numbers are written as numbers that read back.
bool finite_pose(glm::vec3 at, glm::quat turned) { return finite(at) && finite(turned); }

void write_pose(std::string& out, glm::vec3 at, glm::quat turned) {
  fmt::format_to(std::back_inserter(out), "{:.3f} {:.3f} {:.3f} {:.4f} {:.4f} {:.4f} {:.4f}", at.x, at.y, at.z,
                 turned.x, turned.y, turned.z, turned.w);
}

// A nugget's weight as it reads back: the same float, so that it sells for
// the same after any number of saves. Two decimals where they do (as every
// profile wrote it before), else the shortest text that does.
std::string weight_text(float weight) {
  std::string two = fmt::format("{:.2f}", weight);
  if (text::read_f32(two) == weight) return two;
  return text::format_number(weight);
}

std::string vec_text(glm::vec3 v) { return text::format_vec3(v.x, v.y, v.z); }
std::string quat_text(glm::quat q) {
  return fmt::format("[{}, {}, {}, {}]", text::format_number(q.x), text::format_number(q.y),
                     text::format_number(q.z), text::format_number(q.w));
}

}  // namespace

// --- Item states -------------------------------------------------------------

std::string_view state_name(const ItemState& state) {
  static constexpr std::string_view names[] = {"Hand", "Loose", "Aboard"};
  return names[state.index()];
}

std::string_view state_name(const DetectorState& state) {
  static constexpr std::string_view names[] = {"Hand", "Slung", "Left"};
  return names[state.index()];
}

std::string debug_text(const ItemState& state) {
  if (const auto* loose = std::get_if<Loose>(&state)) {
    return fmt::format("Loose {{ map: \"{}\", at: {}, turned: {} }}", loose->map, vec_text(loose->at),
                       quat_text(loose->turned));
  }
  if (const auto* aboard = std::get_if<Aboard>(&state)) {
    return fmt::format("Aboard {{ at: {}, turned: {} }}", vec_text(aboard->at), quat_text(aboard->turned));
  }
  return "Hand";
}

std::string debug_text(const DetectorState& state) {
  if (const auto* left = std::get_if<Left>(&state)) return fmt::format("Left({})", debug_text(left->state));
  return std::string(state_name(state));
}

std::ostream& operator<<(std::ostream& out, const ItemState& state) { return out << debug_text(state); }
std::ostream& operator<<(std::ostream& out, const DetectorState& state) { return out << debug_text(state); }

bool Chest::contains(glm::vec3 point) const {
  const float dx = point.x - x, dy = point.y - y, dz = point.z - z;
  const float c = std::cos(yaw), s = std::sin(yaw);
  const float lx = c * dx - s * dz;
  const float lz = s * dx + c * dz;
  return std::fabs(lx) < 0.26f && std::fabs(lz) < 0.555f && dy > -0.1f && dy < 0.87f;
}

std::optional<Pose> pose(const ItemState& state, const GoldView& view) {
  if (const auto* loose = std::get_if<Loose>(&state)) {
    if (loose->map != view.map) return std::nullopt;
    return Pose{loose->at, loose->turned};
  }
  if (const auto* aboard = std::get_if<Aboard>(&state)) {
    return Pose{view.to_world(aboard->at), view.turn * aboard->turned};
  }
  return std::nullopt;
}

ItemRecord ItemRecord::removal(std::uint32_t id) {
  ItemRecord record;
  record.kind = ITEM_REMOVE;
  record.id = id;
  return record;
}

std::optional<std::string_view> use_action_word(UseAction action) {
  static constexpr std::string_view words[] = {"dig", "pick", "tray", "chest", "untray", "unchest", "drop", "take"};
  const auto index = static_cast<std::size_t>(action);
  if (index >= std::size(words)) return std::nullopt;
  return words[index];
}

// --- Shapes and the generator --------------------------------------------------

float shape_hash(std::uint32_t x) {
  x ^= x >> 15;
  x *= 0x2C1B3C6Du;
  return static_cast<float>((x >> 8) ^ (x >> 20)) * 0x1p-24f;
}

float seed_hash(std::uint32_t seed, std::uint32_t key) { return shape_hash((seed * 0x9E3779B1u) ^ key); }

NuggetShape NuggetShape::from_seed(std::uint32_t seed) {
  const auto h = [seed](std::uint32_t key) { return seed_hash(seed, key); };
  const auto square = [](float v) { return v * v; };
  NuggetShape shape;
  auto& v = shape.values;
  v[0] = 0.8f + 1.9f * square(h(0x5BF2A6A2u));
  v[1] = 0.2f + 0.8f * std::pow(h(0xD606DC37u), 1.4f);
  v[2] = std::max(0.3f, std::clamp(1.45f / v[0], 0.42f, 1.2f) * (0.6f + 0.8f * h(0xE1DE710Du)));
  v[3] = h(0xEDB605E3u) * (h(0x67CA3B78u) - 0.5f) * 1.8f;
  const float c = h(0x73A1D04Eu);
  v[4] = 0.72f * c * c * c;
  v[5] = (h(0xF98D9AB9u) - 0.5f) * 3.4f * square(h(0x7F796524u));
  v[6] = (h(0x05652F8Fu) - 0.5f) * 1.6f * square(h(0x8B50F9FAu));
  v[7] = (h(0xAED7B87Cu) - 0.5f) * 1.3f * square(h(0x34C382E7u));
  v[8] = 0.4f + 1.1f * h(0x113CC465u);
  return shape;
}

float nugget_size(std::uint32_t seed, float weight) {
  const float r = seed_hash(seed, 0x97288ED0u);
  return (0.8f + 0.5f * r) * (0.035f + 0.075f * std::cbrt(weight));
}

glm::vec3 nugget_box(std::uint32_t seed, float weight) {
  const NuggetShape shape = NuggetShape::from_seed(seed);
  const float size = nugget_size(seed, weight);
  return {std::max(size * shape.length() * 0.8f, 0.025f), std::max(size * shape.height() * 0.8f, 0.025f),
          std::max(size * shape.width() * 0.8f, 0.025f)};
}

std::uint64_t random_step(std::uint64_t x) {
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  return x;
}

float random_draw(std::uint64_t& state) {
  state = random_step(state);
  return static_cast<float>(state >> 40) * 0x1p-24f;
}

// --- The gold ------------------------------------------------------------------

namespace {
template <class Nuggets>
auto first_held(Nuggets& nuggets) -> decltype(&nuggets.front()) {
  for (auto& n : nuggets) {
    if (std::holds_alternative<Hand>(n.state)) return &n;
  }
  return nullptr;
}
}  // namespace

Nugget* Gold::held_nugget() { return first_held(nuggets); }
const Nugget* Gold::held_nugget() const { return first_held(nuggets); }

bool Gold::is_shown(std::uint32_t id) const { return std::find(shown.begin(), shown.end(), id) != shown.end(); }
void Gold::forget_shown(std::uint32_t id) { std::erase(shown, id); }

namespace {

// The `count` lowest ids that none of `taken` holds, in order; ids run out
// at the detector's.
std::vector<std::uint32_t> lowest_free_ids(std::vector<std::uint32_t> taken, std::size_t count) {
  std::sort(taken.begin(), taken.end());
  std::vector<std::uint32_t> free;
  free.reserve(count);
  std::uint32_t candidate = 0;
  auto next = taken.begin();
  while (free.size() < count) {
    while (next != taken.end() && *next < candidate) ++next;
    if (next != taken.end() && *next == candidate) {
      ++candidate;
      continue;
    }
    if (candidate >= DETECTOR_ID) fatal("a nugget id is left below the detector's");
    free.push_back(candidate++);
  }
  return free;
}

}  // namespace

std::vector<std::uint32_t> Gold::take_fresh_ids(std::size_t count) {
  std::vector<std::uint32_t> fresh;
  while (fresh.size() < count && next_id < DETECTOR_ID) fresh.push_back(next_id++);
  if (fresh.size() == count) return fresh;
  // Every id below the detector's has been handed out once: reuse the
  // lowest ones that no nugget holds now, with one sort for them all.
  std::vector<std::uint32_t> taken = fresh;
  taken.reserve(fresh.size() + nuggets.size());
  for (const auto& n : nuggets) taken.push_back(n.id);
  const std::vector<std::uint32_t> reused = lowest_free_ids(std::move(taken), count - fresh.size());
  fresh.insert(fresh.end(), reused.begin(), reused.end());
  return fresh;
}

std::uint32_t Gold::take_fresh_id() { return take_fresh_ids(1).front(); }

namespace {

// Reads a detector or nugget line into the gold; whether it was read as it
// stands (a detector line of no form reads as the hand, a nugget line that
// does not fit is dropped).
bool read_gold_line(const std::vector<std::string_view>& words, Gold& gold, std::vector<std::size_t>& renumber) {
  if (words[0] == "detector") {
    const std::optional<DetectorState> detector = read_detector(words);
    gold.detector = detector.value_or(Hand{});
    return detector.has_value();
  }
  if (words.size() < 5) return false;
  auto place = read_nugget_place(words, gold.nuggets.size());
  if (!place) return false;
  const auto id = text::read_unsigned(words[1], UINT32_MAX);
  const auto weight = text::read_f32(words[2]);
  const auto seed = text::read_unsigned(words[3], UINT32_MAX);
  if (!id || !weight || !seed) return false;
  const auto nugget_id = static_cast<std::uint32_t>(*id);
  if (nugget_id >= DETECTOR_ID) {
    renumber.push_back(gold.nuggets.size());
  } else {
    gold.next_id = std::max(gold.next_id, nugget_id + 1);
  }
  gold.nuggets.push_back(Nugget{std::move(*place), nugget_id, *weight, static_cast<std::uint32_t>(*seed)});
  return true;
}

}  // namespace

bool Gold::is_profile_line(std::string_view first_word) { return first_word == "detector" || first_word == "nugget"; }

bool Gold::reads_profile_line(const std::vector<std::string_view>& words) {
  if (words.empty() || !is_profile_line(words[0])) return false;
  Gold scratch;
  std::vector<std::size_t> renumber;
  return read_gold_line(words, scratch, renumber);
}

Gold Gold::from_profile(std::string_view profile) {
  Gold gold;
  std::vector<std::size_t> renumber;  // nuggets whose id is the detector's or above
  for (const std::string_view line : text::split_lines(profile)) {
    const auto words = text::split_words(line);
    if (!words.empty() && is_profile_line(words[0])) read_gold_line(words, gold, renumber);
  }
  const std::vector<std::uint32_t> fresh = gold.take_fresh_ids(renumber.size());
  for (std::size_t k = 0; k < renumber.size(); ++k) gold.nuggets[renumber[k]].id = fresh[k];
  return gold;
}

void Gold::profile_lines(std::string& out) const {
  // A place that is not finite would not read back (the detector would be in
  // the hand, the nugget gone), and its line would make the next start keep
  // the whole profile aside: it is written as it would be read.
  const auto finite = [](const ItemState& state) {
    if (const auto* loose = std::get_if<Loose>(&state)) return finite_pose(loose->at, loose->turned);
    if (const auto* aboard = std::get_if<Aboard>(&state)) return finite_pose(aboard->at, aboard->turned);
    return true;
  };
  const auto* left = std::get_if<Left>(&detector);
  if (left && !finite(left->state)) {
    out += "detector hand\n";
  } else if (left) {
    if (const auto* loose = std::get_if<Loose>(&left->state)) {
      out += "detector loose ";
      out += loose->map;
      out += ' ';
      write_pose(out, loose->at, loose->turned);
      out += '\n';
    } else if (const auto* aboard = std::get_if<Aboard>(&left->state)) {
      out += "detector aboard ";
      write_pose(out, aboard->at, aboard->turned);
      out += '\n';
    } else {
      out += "detector hand\n";
    }
  } else if (std::holds_alternative<Slung>(detector)) {
    out += "detector slung\n";
  } else {
    out += "detector hand\n";
  }
  for (const Nugget& n : nuggets) {
    if (!finite(n.state) || !std::isfinite(n.weight)) continue;
    fmt::format_to(std::back_inserter(out), "nugget {} {} {} ", n.id, weight_text(n.weight), n.seed);
    if (const auto* loose = std::get_if<Loose>(&n.state)) {
      out += "loose ";
      out += loose->map;
      out += ' ';
      write_pose(out, loose->at, loose->turned);
    } else if (const auto* aboard = std::get_if<Aboard>(&n.state)) {
      out += "aboard ";
      write_pose(out, aboard->at, aboard->turned);
    } else {
      out += "hand";
    }
    out += '\n';
  }
}

void Gold::new_scene(std::span<const NamedFile> files, std::uint64_t seed) {
  random = seed | 1;
  for (int i = 0; i < 8; ++i) random = random_step(random);
  buried.clear();
  shown.clear();
  pending.clear();
  chest.reset();

  struct TrackPoint {
    glm::vec3 at;
    glm::vec3 side;
    float left, right;
  };
  std::vector<TrackPoint> track;
  std::size_t slot_count = 0;
  bool has_places = false;
  for (const NamedFile& file : files) {
    const std::size_t dot = file.name.rfind('.');
    const std::string_view extension =
        dot == std::string::npos ? std::string_view(file.name) : std::string_view(file.name).substr(dot + 1);
    const bool places_file = file.name.ends_with(".places");
    for (const std::string_view line : text::split_lines(file.text)) {
      if (places_file && line.starts_with("place ")) has_places = true;
      const auto words = text::split_words(line);
      if (words.empty()) continue;
      const auto n = numbers_from(words, 1);
      if (extension == "slots" && words[0] == "slot" && n.size() == 2) {
        ++slot_count;
      } else if (extension == "items" && words[0] == "chest" && n.size() == 4) {
        chest = Chest{n[0], n[1], n[2], n[3]};
      } else if (extension == "track" && words[0] == "p" && n.size() >= 8) {
        track.push_back({{n[0], n[1], n[2]}, {n[3], 0.0f, n[5]}, n[6], n[7]});
      }
    }
  }
  slots.assign(slot_count, std::nullopt);
  if (has_places || track.empty()) return;

  const std::size_t count = track.size();
  for (std::size_t i = 0; i < BURIED_PER_SCENE; ++i) {
    const float u_index = draw();
    const std::size_t index =
        saturating_cast<std::size_t>(std::floor(static_cast<float>(count) * u_index)) % count;
    const TrackPoint& point = track[index];
    const bool left = draw() < 0.5f;
    const float width = left ? point.left : point.right;
    const float sign = left ? 1.0f : -1.0f;
    const float distance = 22.0f * draw() + width + 5.0f;
    const float length = glm::length(point.side);
    const glm::vec3 dir = length > 0.0f ? point.side / length : glm::vec3(0.0f);
    buried.push_back({point.at.x + distance * sign * dir.x, point.at.y, point.at.z + distance * sign * dir.z});
  }
}

UseAction Gold::use_action(const GoldView& view) const {
  const bool has_spot = tray_spot(view).has_value();
  if (held_nugget()) {
    if (has_spot) return UseAction::Tray;
    if (chest_near(chest, view)) return UseAction::Chest;
    return UseAction::Drop;
  }
  if (detector_in_hand()) {
    for (const glm::vec3& point : buried) {
      if (horizontal_distance(point, view.player) < REACH) return UseAction::Dig;
    }
  }
  const auto detector_distance = detector_reach(detector, view, has_spot);
  if (const auto nearest = nearest_reachable(*this, view, has_spot)) {
    const Nugget& n = nuggets[*nearest];
    const auto d = nugget_reach(n, view, has_spot, chest);
    if (detector_distance && *d > *detector_distance) return UseAction::Take;
    if (std::holds_alternative<Aboard>(n.state)) return UseAction::Untray;
    if (chest && chest->contains(pose(n.state, view)->position)) return UseAction::Unchest;
    return UseAction::Pick;
  }
  return detector_distance ? UseAction::Take : UseAction::None;
}

UseAction Gold::use_here(const GoldView& view) {
  const UseAction action = use_action(view);
  switch (action) {
    case UseAction::Dig: {
      std::erase_if(buried, [&](glm::vec3 p) { return horizontal_distance(p, view.player) < REACH; });
      const float u1 = draw();
      draw();
      const auto seed = static_cast<std::uint32_t>(random >> 40);
      const float weight = 14.5f * std::pow(u1, 5.0f) + 0.5f * u1 + 0.03f;
      nuggets.push_back(Nugget{Hand{}, take_fresh_id(), weight, seed});
      put_held_at(*this, view, view.player + 1.35f * ahead(view.heading) + glm::vec3(0.0f, 1.0f, 0.0f), false);
      return action;
    }
    case UseAction::Tray: {
      const auto spot = tray_spot(view);
      if (!spot || !put_held_at(*this, view, *spot, true)) return UseAction::None;
      return action;
    }
    case UseAction::Chest: {
      const float u = draw();
      if (!chest_near(chest, view)) return UseAction::None;
      const float s = (u - 0.5f) * 0.61f;
      const glm::vec3 p{chest->x + s * std::sin(chest->yaw), chest->y + 0.87f, chest->z + s * std::cos(chest->yaw)};
      return put_held_at(*this, view, p, false) ? action : UseAction::None;
    }
    case UseAction::Drop: {
      const glm::vec3 p = view.player + 0.8f * ahead(view.heading) + glm::vec3(0.0f, 1.4f, 0.0f);
      return put_held_at(*this, view, p, false) ? action : UseAction::None;
    }
    case UseAction::Take:
      detector = Hand{};
      forget_shown(DETECTOR_ID);
      pending.push_back(ItemRecord::removal(DETECTOR_ID));
      return action;
    case UseAction::Pick:
    case UseAction::Untray:
    case UseAction::Unchest: {
      const auto nearest = nearest_reachable(*this, view, tray_spot(view).has_value());
      if (!nearest) return UseAction::None;
      Nugget& n = nuggets[*nearest];
      n.state = Hand{};
      forget_shown(n.id);
      pending.push_back(ItemRecord::removal(n.id));
      if (detector_in_hand()) detector = Slung{};
      return action;
    }
    case UseAction::None:
      break;
  }
  return UseAction::None;
}

UseAction Gold::put_down(const GoldView& view) {
  if (held_nugget()) return use_here(view);
  if (!detector_in_hand()) return UseAction::None;
  ItemState state;
  if (view.tray) {
    if (tray_spot(view)) {
      const TrayBox& tray = *view.tray;
      state = Aboard{{tray.centre.x, tray.centre.y + tray.size.y + 0.4f, tray.centre.z}, IDENTITY};
    }
  }
  if (!std::holds_alternative<Aboard>(state)) {
    state = Loose{std::string(view.map), view.player + 0.9f * ahead(view.heading) + glm::vec3(0.0f, 1.2f, 0.0f),
                  about_y(view.heading)};
  }
  const Pose world = *pose(state, view);
  detector = Left{std::move(state)};
  pending.push_back(ItemRecord{ITEM_PLACE, 1, DETECTOR_ID, world.position, world.rotation, DETECTOR_BOX, DETECTOR_MASS});
  shown.push_back(DETECTOR_ID);
  return UseAction::Drop;
}

bool Gold::swap_detector() {
  if (held_nugget()) return false;
  if (std::holds_alternative<Hand>(detector)) {
    detector = Slung{};
    return true;
  }
  if (std::holds_alternative<Slung>(detector)) {
    detector = Hand{};
    return true;
  }
  return false;
}

UseAction Gold::stow_held_nugget(const GoldView& view) {
  if (!held_nugget()) return UseAction::None;
  if (view.tray) {
    const TrayBox& tray = *view.tray;
    const float u1 = draw();
    const float u2 = draw();
    const glm::vec3 spot{tray.centre.x + std::max(tray.size.x - 0.44f, 0.0f) * (u1 - 0.5f),
                         tray.centre.y + tray.size.y + 0.5f,
                         tray.centre.z + std::max(tray.size.z - 0.44f, 0.0f) * (u2 - 0.5f)};
    put_held_at(*this, view, view.to_world(spot), true);
    return UseAction::Tray;
  }
  put_held_at(*this, view, view.player + glm::vec3(0.0f, 1.0f, 0.0f), false);
  return UseAction::Drop;
}

std::vector<ItemRecord> Gold::nugget_slots(const GoldView& view) {
  std::vector<ItemRecord> records = std::move(pending);
  pending.clear();
  for (const Nugget& n : nuggets) {
    if (is_shown(n.id)) continue;
    if (const auto at = pose(n.state, view)) {
      records.push_back(
          ItemRecord{ITEM_PLACE, 0, n.id, at->position, at->rotation, nugget_box(n.seed, n.weight), n.weight});
      shown.push_back(n.id);
    }
  }
  if (const auto* left = std::get_if<Left>(&detector); left && !is_shown(DETECTOR_ID)) {
    if (const auto at = pose(left->state, view)) {
      records.push_back(ItemRecord{ITEM_PLACE, 0, DETECTOR_ID, at->position, at->rotation, DETECTOR_BOX, DETECTOR_MASS});
      shown.push_back(DETECTOR_ID);
    }
  }
  return records;
}

Tally Gold::chest_contents(std::string_view map) const {
  Tally tally;
  if (!chest) return tally;
  for (const Nugget& n : nuggets) {
    const auto* loose = std::get_if<Loose>(&n.state);
    if (loose && loose->map == map && chest->contains(loose->at)) {
      ++tally.count;
      tally.kilos += n.weight;
    }
  }
  return tally;
}

Tally Gold::sell() {
  Tally tally;
  for (const Nugget& n : nuggets) {
    if (!std::holds_alternative<Aboard>(n.state)) continue;
    ++tally.count;
    tally.kilos += n.weight;
    if (is_shown(n.id)) pending.push_back(ItemRecord::removal(n.id));
  }
  std::erase_if(nuggets, [](const Nugget& n) { return std::holds_alternative<Aboard>(n.state); });
  std::erase_if(shown, [this](std::uint32_t id) {
    if (id == DETECTOR_ID) return false;
    return std::none_of(nuggets.begin(), nuggets.end(), [id](const Nugget& n) { return n.id == id; });
  });
  return tally;
}

std::vector<DisplayRecord> Gold::display_slots(const GoldView& view, bool on_foot) {
  struct Visible {
    glm::quat rotation;
    std::uint32_t id;
    glm::vec3 position;
    float scale;
    std::uint32_t seed;
    float distance;
    bool placed = false;
  };
  std::vector<Visible> visible;
  const float h = view.heading;
  for (const Nugget& n : nuggets) {
    const float scale = nugget_size(n.seed, n.weight);
    if (std::holds_alternative<Hand>(n.state)) {
      if (!on_foot) continue;
      const glm::vec3 position = view.player + glm::vec3(-0.2f * std::cos(h) - 0.55f * std::sin(h), 1.08f,
                                                         0.2f * std::sin(h) - 0.55f * std::cos(h));
      visible.push_back({about_y(h + static_cast<float>(n.seed) * 0.37f), n.id, position, scale, n.seed, 0.0f});
    } else if (const auto at = pose(n.state, view)) {
      visible.push_back({at->rotation, n.id, at->position, scale, n.seed, 0.0f});
    }
  }
  for (auto& v : visible) v.distance = horizontal_distance(v.position, view.player);
  std::stable_sort(visible.begin(), visible.end(), [](const Visible& a, const Visible& b) {
    return std::strong_order(a.distance, b.distance) < 0;
  });
  const std::size_t n = std::min(visible.size(), slots.size());

  std::vector<DisplayRecord> orders;
  std::vector<std::size_t> free;
  const auto show = [](std::size_t slot, const Visible& v) {
    return DisplayRecord{slot, 1, v.rotation, v.position, v.scale, v.seed};
  };
  for (std::size_t s = 0; s < slots.size(); ++s) {
    auto& slot = slots[s];
    Visible* match = nullptr;
    if (slot) {
      for (std::size_t i = 0; i < n; ++i) {
        if (!visible[i].placed && visible[i].id == slot->id) {
          match = &visible[i];
          break;
        }
      }
    }
    if (match) {
      match->placed = true;
      if (slot->position == match->position && slot->rotation == match->rotation) continue;
      *slot = DisplaySlot{match->id, match->position, match->rotation};
      orders.push_back(show(s, *match));
      continue;
    }
    if (slot) {
      DisplayRecord hide;
      hide.slot = s;
      orders.push_back(hide);
    }
    slot.reset();
    free.push_back(s);
  }
  for (std::size_t i = 0; i < n && !free.empty(); ++i) {
    Visible& v = visible[i];
    if (v.placed) continue;
    const std::size_t s = free.back();
    free.pop_back();
    slots[s] = DisplaySlot{v.id, v.position, v.rotation};
    std::erase_if(orders, [s](const DisplayRecord& r) { return r.slot == s; });
    orders.push_back(show(s, v));
  }
  return orders;
}

}  // namespace tarnwick::viewer::gameplay::gold

/*
 * Turns the game file, the scene's text files, the profile and the per-frame readout into changes
 * of a Shell's fields and a queue of commands. start_map queues the opening of a map and shows
 * Loading; load_places then rebuilds what belongs to the scene and goes on to Drive, while
 * restore_previous_map undoes the switch. play_update acts only on Drive and refreshes the walker
 * and truck fields that gold_view, detector_signal and sell read. A shown scene, a return to the
 * truck, a better lap and a sale set profile_due, which profile_text clears as it hands out the
 * text.
 */
#include "shell.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <utility>

#include "profile.h"
#include "tarnwick/base/excerpt.h"
#include "tarnwick/base/fatal.h"
#include "tarnwick/base/log.h"
#include "tarnwick/base/saturate.h"
#include "tarnwick/text/lines.h"

namespace tarnwick::viewer::menus::shell {


// One input may serve several actions: Escape is both menu_back and pause, Enter both menu_accept
// and enter. The Shell constructor parses this text and stops the program when it does not read,
// so a mistake made here shows at the first start.
const std::string_view MENU_BINDINGS =
    "menu_up key ArrowUp\n"
    "menu_up key KeyW\n"
    "menu_up gamepad up\n"
    "menu_up gamepad left_y -1\n"
    "menu_down key ArrowDown\n"
    "menu_down key KeyS\n"
    "menu_down gamepad down\n"
    "menu_down gamepad left_y\n"
    "menu_left key ArrowLeft\n"
    "menu_left key KeyA\n"
    "menu_left gamepad left\n"
    "menu_left gamepad left_x -1\n"
    "menu_right key ArrowRight\n"
    "menu_right key KeyD\n"
    "menu_right gamepad right\n"
    "menu_right gamepad left_x\n"
    "menu_accept key Enter\n"
    "menu_accept key Space\n"
    "menu_accept gamepad south\n"
    "menu_back key Escape\n"
    "menu_back key Backspace\n"
    "menu_back gamepad east\n"
    "pause key Escape\n"
    "pause gamepad start\n"
    "enter key Enter\n"
    "enter key KeyF\n"
    "enter key KeyE\n"
    "enter gamepad south\n"
    "swap key KeyQ\n"
    "swap gamepad west\n"
    "drop key KeyG\n"
    "drop gamepad east\n";

namespace {

// 180 / pi. The truck's stored heading is in degrees, the walker's in radians.
constexpr float DEGREES_PER_RADIAN = 57.29578f;

// The position of the first white-space character of `text` and its byte
// length; none when there is none.
std::optional<std::pair<std::size_t, std::size_t>> first_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (const std::size_t n = text::white_space_length(text, i)) return std::pair{i, n};
  }
  return std::nullopt;
}

// Just one white-space character is dropped between the two, so `rest` may still begin with white
// space until a caller trims it. Both views point into the text that was split.
struct Split {
  std::string_view head;
  std::string_view rest;  // what follows the first white-space character
};

// The text up to its first white-space character, and what follows that
// character; none when it has no white space.
std::optional<Split> split_at_space(std::string_view text) {
  const auto space = first_space(text);
  if (!space) return std::nullopt;
  return Split{text.substr(0, space->first), text.substr(space->first + space->second)};
}

// Where each map name first stands in the game's maps, so that the lines
// about a map find it in a world of many.
using MapPlaces = std::unordered_map<std::string, std::size_t>;

// Takes one line, already trimmed and without its comment. A `map` line adds an entry and notes
// its index in `places`; `about`, `kind` and `length` look their map up there, so they must come
// after its `map` line. The hub is only stored here, as its map may follow later; parse_game_file
// checks it at the end.
Expected<void, std::string> read_game_line(std::string_view line, GameFile& game, MapPlaces& places) {
  std::string_view keyword = line;
  std::string_view rest;
  if (const auto split = split_at_space(line)) {
    keyword = split->head;
    rest = text::trim(split->rest);
  }
  if (keyword == "hub") {
    game.hub = std::string(rest);
    return {};
  }
  if (keyword == "map") {
    // `map creek scenes/creek Dry Creek` gives the name creek, the scene scenes/creek and the
    // title Dry Creek. Without a title the name stands in for it; without a scene the line is an
    // error.
    const auto name = split_at_space(rest);
    if (!name) return unexpected(std::string("expected `map NAME SCENE TITLE`"));
    MapEntry entry;
    entry.name = std::string(name->head);
    if (const auto scene = split_at_space(name->rest)) {
      entry.scene = std::string(scene->head);
      entry.title = std::string(text::trim(scene->rest));
    } else {
      entry.scene = std::string(name->rest);
      entry.title = entry.name;
    }
    // Must run before push_back, while the size is still the new entry's index. For a repeated
    // name try_emplace keeps the first index, which agrees with find_map returning the first
    // match.
    places.try_emplace(entry.name, game.maps.size());
    game.maps.push_back(std::move(entry));
    return {};
  }
  if (keyword == "about" || keyword == "kind" || keyword == "length") {
    // With a name alone the value stays empty, and the field is emptied; a later line for the same
    // field replaces an earlier one.
    std::string_view name = rest;
    std::string_view value;
    if (const auto split = split_at_space(rest)) {
      name = split->head;
      value = text::trim(split->rest);
    }
    const auto place = places.find(std::string(name));
    if (place == places.end()) return unexpected(fmt::format("there is no map `{}` yet", excerpt(name)));
    MapEntry& map = game.maps[place->second];
    std::string& field = keyword == "about" ? map.about : keyword == "kind" ? map.kind : map.length;
    field = std::string(value);
    return {};
  }
  return unexpected(fmt::format("`{}` is not something a game has", excerpt(keyword)));
}

// The player's position is a parameter because play_update passes the truck's centre while
// driving, whereas gold_view passes walker_at.
gameplay::gold::GoldView view_of(const Shell& shell, glm::vec3 player) {
  gameplay::gold::GoldView view;
  view.turn = shell.truck_turn;
  view.map = shell.current_map;
  view.player = player;
  view.heading = shell.walker_heading;
  view.truck = shell.truck_at;
  view.tray = shell.truck_tray;
  return view;
}

void queue_item_records(Shell& shell, std::vector<gameplay::gold::ItemRecord> records) {
  for (auto& record : records) shell.queue(ShellCommand::PlaceItem{record});
}

}  // namespace

std::string_view screen_name(Screen screen) {
  // Indexed by the enum's value, so the names must keep the order of Screen. NO_SCREEN has no name
  // here and must not be passed.
  static constexpr std::string_view names[] = {"title", "drive", "pause", "offer",
                                               "loading", "shed", "sleep", "buyer"};
  return names[static_cast<std::size_t>(screen)];
}

Expected<GameFile, std::string> parse_game_file(std::string_view file) {
  GameFile game;
  MapPlaces places;
  const auto lines = text::split_lines(file);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Blank and comment-only lines are skipped but still counted, so the number in an error is the
    // line's place in the file, from 1.
    const std::string_view line = text::trim(text::drop_comment(lines[i]));
    if (line.empty()) continue;
    if (auto read = read_game_line(line, game, places); !read) {
      return unexpected(text::FileError{i + 1, read.error()}.to_string());
    }
  }
  // Checked after the last line because `hub` may stand above its own `map` line. A file without
  // maps fails here too.
  const bool listed = std::any_of(game.maps.begin(), game.maps.end(), [&](const MapEntry& m) { return m.name == game.hub; });
  if (!listed) return unexpected(fmt::format("the hub, `{}`, is not one of the maps", excerpt(game.hub)));
  return game;
}

std::vector<Place> parse_places_file(std::span<const NamedFile> files) {
  std::vector<Place> places;
  for (const NamedFile& file : files) {
    if (!file.name.ends_with(".places")) continue;
    for (const std::string_view line : text::split_lines(file.text)) {
      const auto words = text::split_words(text::drop_comment(line));
      // `place shed 10 0 -4 6` is a place named shed at (10, 0, -4) with radius 6. A line with
      // another word count or an unreadable number is left out whole, without an error.
      if (words.size() != 6 || words[0] != "place") continue;
      std::array<float, 4> n{};
      bool ok = true;
      for (std::size_t i = 0; i < 4 && ok; ++i) {
        const auto value = text::read_f32(words[2 + i]);
        ok = value.has_value();
        if (ok) n[i] = *value;
      }
      if (ok) places.push_back(Place{std::string(words[1]), n[0], n[1], n[2], n[3]});
    }
  }
  return places;
}

std::optional<Chart> read_chart_line(std::string_view line) {
  const auto words = text::split_words(line);
  if (words.size() != 3 || words[0] != "chart") return std::nullopt;
  const auto half = text::read_f32(words[2]);
  if (!half) return std::nullopt;
  return Chart{std::string(words[1]), *half};
}

float nearest_gold_distance(const gameplay::gold::Gold& gold, std::string_view map, float x, float z, float start) {
  float best = start;
  const auto consider = [&](float d) {
    if (d < best) best = d;
  };
  // Buried points carry no map name, so they count wherever they lie in the list; loose nuggets
  // name their map and are filtered by it.
  for (const glm::vec3& point : gold.buried) consider(std::hypot(point.x - x, point.z - z));
  for (const gameplay::gold::Nugget& nugget : gold.nuggets) {
    const auto* loose = std::get_if<gameplay::gold::Loose>(&nugget.state);
    if (!loose || loose->map != map) continue;
    if (gold.chest && gold.chest->contains(loose->at)) continue;
    consider(std::hypot(loose->at.x - x, loose->at.z - z));
  }
  return best;
}

float detector_strength(float d) {
  // The two slopes meet at 0.88 where d is 1.7. Beyond that, d = 23.35 gives -21.65 / 43.3 + 1 =
  // 0.5 and a tone of 0.44; the clamp holds far larger distances at 0.
  if (1.7f >= d) return (d / -1.7f + 1.0f) * 0.12f + 0.88f;
  return std::min(1.0f, std::max(0.0f, (d - 1.7f) / -43.3f + 1.0f)) * 0.88f;
}

// current_map copies the member `hub`, not the moved-from parameter. Members are initialised in
// the order of their declaration, so `hub` must stay declared before current_map.
Shell::Shell(std::vector<MapEntry> maps_, std::string hub_, std::string_view profile)
    : hub(std::move(hub_)), maps(std::move(maps_)), current_map(hub) {
  auto bindings = game::input::parse_bindings(MENU_BINDINGS);
  if (!bindings) fatal("the menu's actions read");
  menu_bindings = std::move(*bindings);

  gameplay::profile::ProfileLines lines = gameplay::profile::read_profile_lines(profile);
  day = lines.day;
  money = lines.money;
  best_laps = std::move(lines.best_laps);
  truck_left = std::move(lines.truck_left);
  // The name is not looked up among the maps here; start_play does that before it opens the map.
  if (lines.map && *lines.map != hub) profile_map = std::move(lines.map);
  gold = gameplay::gold::Gold::from_profile(profile);
}

const MapEntry* Shell::find_map(std::string_view name) const {
  const auto it = std::find_if(maps.begin(), maps.end(), [&](const MapEntry& m) { return m.name == name; });
  return it == maps.end() ? nullptr : &*it;
}

void Shell::select_map(std::string_view name) {
  if (find_map(name)) current_map = std::string(name);
}

void Shell::start_play() {
  // Read before title_orbit is cleared on the next line, or the turn would always be zero.
  camera_turn = -title_orbit;
  title_orbit = 0.0f;
  screen = Screen::Drive;
  // Taken out so that it is used once; from then on profile_text writes current_map. If the name
  // is a known map, start_map replaces Drive with Loading; otherwise play goes on with the current
  // map.
  const std::optional<std::string> map = std::exchange(profile_map, std::nullopt);
  if (map && find_map(*map)) start_map(*map, false);
}

void Shell::start_map(std::string_view name, bool laps_mode) {
  const MapEntry* map = find_map(name);
  if (!map) return;
  // Kept before current_map and laps change, so that restore_previous_map can bring both back.
  previous_map = current_map;
  previous_laps = laps;
  ShellCommand::OpenMap open{map->name, map->scene, std::nullopt};
  if (map->name != hub) {
    // A choice past the end is held to the last entry: 9 becomes index 3, Storm. The hub gets no
    // choice at all.
    const WeatherChoice& weather = WEATHER_CHOICES[std::min<std::uint64_t>(weather_choice, WEATHER_CHOICES.size() - 1)];
    const TimeChoice& time = TIME_CHOICES[std::min<std::uint64_t>(time_choice, TIME_CHOICES.size() - 1)];
    open.choice = ShellCommand::Choice{weather.preset, time.hour, weather.head_start};
  }
  current_map = map->name;
  queue(std::move(open));
  laps = laps_mode;
  screen = Screen::Loading;
}

void Shell::restore_previous_map() {
  // The kept map is used up here, so a second call changes only the screen.
  if (previous_map) {
    current_map = std::move(*previous_map);
    previous_map.reset();
    laps = previous_laps;
  }
  screen = Screen::Drive;
}

// Relies on current_map and laps as start_map set them: they decide which stored truck pose is
// queued, and whether one is.
void Shell::load_places(std::span<const NamedFile> files) {
  places = parse_places_file(files);
  // The day is widened before the multiplication, so the product wraps at 64 bits, not 32. The
  // same day and the same `random` give the same seed.
  gold.new_scene(files, (static_cast<std::uint64_t>(day) * 0x2545f4914f6cdd1dULL) ^ random);
  item_positions.clear();
  // play_update makes only kinds 0 to 2, so 3 never matches and the detector's drawing is sent
  // anew for the new scene.
  detector_shown.kind = 3;
  chart.reset();
  for (const NamedFile& file : files) {
    // The first readable chart line wins: the break ends its file and this test passes over the
    // files after it.
    if (chart || !file.name.ends_with(".chart")) continue;
    for (const std::string_view line : text::split_lines(file.text)) {
      if ((chart = read_chart_line(line))) break;
    }
  }
  offered_place.reset();
  near_place.reset();
  enter_hold = 0.0f;
  short_press.reset();
  afoot = false;
  if (!laps) {
    if (const auto left = truck_left.find(current_map); left != truck_left.end()) {
      const auto& [x, y, z, heading] = left->second;
      queue(ShellCommand::PlaceTruck{x, y, z, heading});
    }
  }
  profile_due = true;
  // Other screens stay, so a scene shown behind the title does not start play.
  if (screen == Screen::Loading) screen = Screen::Drive;
}

void Shell::enter_place(std::size_t index) {
  if (index < places.size() && places[index].name == "buyer") {
    // Cleared on entry, so an earlier visit's sale is not carried into this one.
    last_sale.reset();
    screen = Screen::Buyer;
  } else if (index < places.size() && places[index].name == "shed") {
    screen = Screen::Shed;
  } else {
    offered_place = index;
    screen = Screen::Offer;
  }
}

void Shell::set_item_positions(std::vector<gameplay::gold::ItemPose> positions) { item_positions = std::move(positions); }

std::optional<float> Shell::detector_signal() const {
  if (!afoot || screen != Screen::Drive || !gold.detector_in_hand()) return std::nullopt;
  // With no gold about, the distance stays at the largest float and the tone is 0, not none.
  const float d = nearest_gold_distance(gold, current_map, walker_at.x, walker_at.z, std::numeric_limits<float>::max());
  return detector_strength(d);
}

gameplay::gold::GoldView Shell::gold_view() const { return view_of(*this, walker_at); }

void Shell::play_update(const PlayReadout* game) {
  if (!game || !game->has_player || screen != Screen::Drive) return;

  // 1. The player and the truck.
  glm::vec3 centre{0.0f};
  for (const glm::vec3& contact : game->wheel_contacts) centre += contact;
  truck_centre = centre * 0.25f;
  // Must be read before afoot is overwritten; step 7 compares the two to find the frame of getting
  // in.
  const bool was_afoot = afoot;
  afoot = game->afoot;
  walker_at = game->walker_at;
  walker_heading = game->walker_heading;
  truck_speed = glm::length(game->truck_velocity);

  // 2. Where the truck is left on this map.
  if (!laps) {
    // Forward (0, 0, -1) gives 0 degrees and (-1, 0, 0) gives 90, the same sense as the walker's
    // heading. Storing the pose does not by itself make the profile due.
    const float heading = std::atan2(-game->truck_forward.x, -game->truck_forward.z) * DEGREES_PER_RADIAN;
    truck_left.insert_or_assign(current_map, std::array<float, 4>{truck_centre.x, truck_centre.y, truck_centre.z, heading});
  }

  // 3. The place the truck stands in.
  near_place.reset();
  if (!afoot) {
    for (std::size_t i = 0; i < places.size(); ++i) {
      const Place& place = places[i];
      // Height is ignored and the rim itself is outside. Where places overlap, the first in the
      // list wins.
      if (std::hypot(place.x - truck_centre.x, place.z - truck_centre.z) < place.radius) {
        near_place = i;
        break;
      }
    }
  }

  // 4. Frames on foot; a trial buries gold in front of the walker.
  if (afoot) {
    // The cap keeps the counter from wrapping round to 6 again, so gold is buried at most once in
    // each spell on foot.
    if (afoot_frames < UINT32_MAX) ++afoot_frames;
    if (afoot_frames == 6 && trial) {
      const glm::vec3 ahead{-std::sin(walker_heading), 0.0f, -std::cos(walker_heading)};
      gold.buried.push_back(walker_at + 3.0f * ahead);
      log::info(TARGET, "trial: gold is buried three paces ahead of the driver");
    }
  } else {
    afoot_frames = 0;
  }

  // 5. The truck's pose. A jump is told at the step's pose, which the items
  // follow: the drawn one jumps a step later.
  const float moved = glm::distance(game->truck_step_at, truck_step_at);
  truck_step_at = game->truck_step_at;
  truck_at = game->truck_at;
  truck_turn = game->truck_turn;
  truck_tray = game->tray;

  // 6. Items follow the world, or the load is placed anew after a jump. The
  // items' poses are the physics' own, so the tray is judged, and models are
  // placed, at the truck's pose of the same step, not the drawn one.
  const gameplay::gold::GoldView view = view_of(*this, afoot ? walker_at : truck_centre);
  gameplay::gold::GoldView stepped = view;
  stepped.truck = game->truck_step_at;
  stepped.turn = game->truck_step_turn;
  if (moved <= gameplay::gold::TRUCK_JUMP) {
    gold.follow_items(stepped, item_positions);
  } else {
    gold.truck_jumped();
  }

  // 7. Back in the truck with a nugget in the hand.
  if (was_afoot && !afoot) {
    if (const gameplay::gold::UseAction stowed = gold.stow_held_nugget(view); stowed != gameplay::gold::UseAction::None) {
      log::info(TARGET, "gold: {}",
                stowed == gameplay::gold::UseAction::Tray ? "into the tray with the driver" : "put down by the truck");
    }
    profile_due = true;
  }

  // 8. Models and display slots.
  queue_item_records(*this, gold.nugget_slots(stepped));
  for (const auto& record : gold.display_slots(view, afoot)) queue(ShellCommand::ShowNugget{record});

  // 9. The detector's drawing.
  ShellCommand::ShowDetector shown{0, {0, 0, 0, 0, 0, 0, 1}};
  // A detector in hand is drawn only on foot; in the truck it is kind 0. One left somewhere
  // without a pose also stays kind 0.
  if (gold.detector_in_hand()) {
    shown.kind = afoot ? 1 : 0;
  } else if (const auto* left = std::get_if<gameplay::gold::Left>(&gold.detector)) {
    if (const auto at = gameplay::gold::pose(left->state, view)) {
      shown.kind = 2;
      shown.pose = {at->position.x, at->position.y, at->position.z, at->rotation.x,
                    at->rotation.y, at->rotation.z, at->rotation.w};
    }
  }
  // The pose counts only for kind 2, so a detector in the hand is sent once, and a lying one again
  // whenever its pose changes.
  if (shown.kind != detector_shown.kind || (shown.kind == 2 && shown.pose != detector_shown.pose)) {
    detector_shown = DetectorShown{shown.kind, shown.pose};
    queue(shown);
  }

  // 10. A better lap.
  if (laps && game->lap_timing && game->lap && game->lap->best) {
    const double t = *game->lap->best;
    const auto best = best_laps.find(current_map);
    // A stored 61.5 is beaten by 61.4998 but not by 61.49995: the gain must be more than 0.0001
    // seconds. The first lap on a map always counts.
    if (best == best_laps.end() || t < best->second - 0.0001) {
      best_laps.insert_or_assign(current_map, t);
      profile_due = true;
    }
  }
}

void Shell::sell() {
  const gameplay::gold::Tally sold = gold.sell();
  if (sold.count == 0) return;
  // Rounded to whole dollars with halves going up, so 1234.5 pays 1235; a negative amount pays 0.
  const std::uint64_t paid = saturating_cast<std::uint64_t>(std::max(std::round(sold.kilos * gameplay::gold::SALE_PRICE), 0.0f));
  // Tests the room left before adding, since an unsigned sum would wrap: with 5 left and 10 paid,
  // money stops at the maximum.
  money = money > UINT64_MAX - paid ? UINT64_MAX : money + paid;
  last_sale = Sale{sold.count, sold.kilos, paid};
  profile_due = true;
  // No screen has this value, so the page's state counts as not yet sent after the sale.
  last_screen = NO_SCREEN;
  queue(ShellCommand::PlayCue{"coins"});
  log::info(TARGET, "gold: sold {} nuggets, {:.2f} kg, for ${}", sold.count, sold.kilos, paid);
  // Queued here because play_update returns early on any screen but Drive and would not send the
  // changed nuggets.
  queue_item_records(*this, gold.nugget_slots(gold_view()));
}

std::optional<std::string> Shell::profile_text() {
  if (!profile_due) return std::nullopt;
  profile_due = false;
  // Saved before play starts (a close on the title), the last map is still
  // the profile's, not the hub the title shows.
  gameplay::profile::ProfileLines lines{day, money, profile_map.value_or(current_map), best_laps, truck_left};
  return gameplay::profile::profile_text(lines, gold);
}

std::ostream& operator<<(std::ostream& out, const ShellCommand& command) {
  // Indexed by the variant's index, so a new command needs its name at the same position here.
  // Commands without a branch below print as the name alone.
  static constexpr std::string_view names[] = {"OpenMap", "Quit",     "GrabMouse", "Sleep", "ShowNugget",
                                               "PlaceItem", "ShowDetector", "PlayCue", "Walk", "PlaceTruck"};
  out << names[command.tag()];
  if (const auto* open = std::get_if<ShellCommand::OpenMap>(&command.value)) {
    out << " { map: \"" << open->map << "\", scene: \"" << open->scene << "\"";
    if (open->choice) {
      out << ", weather: \"" << open->choice->weather << "\", hour: " << open->choice->hour
          << ", head_start: " << open->choice->head_start;
    }
    out << " }";
  } else if (const auto* cue = std::get_if<ShellCommand::PlayCue>(&command.value)) {
    out << "(\"" << cue->cue << "\")";
  } else if (const auto* truck = std::get_if<ShellCommand::PlaceTruck>(&command.value)) {
    out << " { " << truck->x << ", " << truck->y << ", " << truck->z << ", " << truck->heading << " }";
  } else if (const auto* detector = std::get_if<ShellCommand::ShowDetector>(&command.value)) {
    out << " { kind: " << detector->kind << " }";
  } else if (const auto* item = std::get_if<ShellCommand::PlaceItem>(&command.value)) {
    out << " { kind: " << int(item->record.kind) << ", id: " << item->record.id << " }";
  } else if (const auto* nugget = std::get_if<ShellCommand::ShowNugget>(&command.value)) {
    out << " { slot: " << nugget->record.slot << ", visible: " << nugget->record.visible << " }";
  }
  return out;
}

}  // namespace tarnwick::viewer::menus::shell

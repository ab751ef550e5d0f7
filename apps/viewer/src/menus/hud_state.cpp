/*
 * Decides on each call whether the page needs a new state document and, if so, builds it as JSON
 * text. ui_state_json asks time_to_send first, then document joins what the small helpers make of
 * the shell, the gold and, when there is a game, its readouts. Building changes the shell: it
 * empties the nav list, takes the notice and the alert, and notes which unsaved reason went out,
 * so a document that was built but not delivered loses them. The shell also keeps the screen last
 * sent, by which a change of screen is seen.
 */
#include "hud_state.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <string_view>
#include <utility>
#include <vector>

#include "loading.h"
#include "menu_input.h"
#include "page_json.h"
#include "tarnwick/base/log.h"
#include "tarnwick/base/saturate.h"

namespace tarnwick::viewer::menus::shell {

namespace json = page_json;

namespace {

constexpr float DEGREES_PER_RADIAN = 57.29578f;

// Whether this frame sends a document; logs a change of screen.
bool time_to_send(Shell& shell, float dt) {
  shell.stream_timer += dt;
  // NO_SCREEN stands until the first document, so the first call sends whatever the screen is.
  // last_screen is not updated here but by ui_state_json, after this comparison.
  if (shell.last_screen == NO_SCREEN || shell.last_screen != static_cast<std::uint8_t>(shell.screen)) {
    shell.stream_timer = 0.0f;
    log::info(TARGET, "screen: {}", screen_name(shell.screen));
    shell.profile_due = true;
    return true;
  }
  // Only Drive is refreshed by the timer; other screens send again when a nav entry, an alert or a
  // change of the unsaved reason is waiting. A notice alone does not cause a document, it goes
  // with the next one.
  if ((shell.screen == Screen::Drive && shell.stream_timer >= STREAM_INTERVAL) || !shell.nav.empty() || shell.alert ||
      shell.unsaved != shell.unsaved_sent) {
    shell.stream_timer = 0.0f;
    return true;
  }
  return false;
}

void stir_random(Shell& shell, float dt) {
  // The bits of the frame time are mixed into the state; the unsigned product wraps at 64 bits,
  // which is well defined, and the rotation brings its high bits down to the low end.
  const std::uint64_t mixed = (shell.random ^ std::bit_cast<std::uint32_t>(dt)) * 0x9E3779B97F4A7C15u;
  shell.random = std::rotl(mixed, 23);
}

gameplay::gold::Tally tray_tally(const gameplay::gold::Gold& gold) {
  gameplay::gold::Tally tally;
  for (const gameplay::gold::Nugget& nugget : gold.nuggets) {
    // Only nuggets in the Aboard state count as the tray's; one in any other state adds neither to
    // the count nor to the weight.
    if (std::holds_alternative<gameplay::gold::Aboard>(nugget.state)) {
      ++tally.count;
      tally.kilos += nugget.weight;
    }
  }
  return tally;
}

std::string tally_json(const gameplay::gold::Tally& tally) {
  // The order is the meaning here: the count first, then the kilos.
  const std::string pair[] = {json::whole(tally.count), json::number(tally.kilos)};
  return json::array(pair);
}

std::string_view detector_word(const gameplay::gold::DetectorState& detector) {
  if (std::holds_alternative<gameplay::gold::Hand>(detector)) return "hand";
  if (std::holds_alternative<gameplay::gold::Slung>(detector)) return "slung";
  // Any state that is neither Hand nor Slung reads as left.
  return "left";
}

float rounded(float value) { return std::round(value); }
// Two decimals are kept: 0.456 becomes 45.6, rounds to 46 and gives 0.46.
float hundredths(float value) { return std::round(value * 100.0f) / 100.0f; }

// The mean of the four wheels' positions.
glm::vec3 wheel_centre(const PlayReadout& play) {
  glm::vec3 sum{0.0f};
  for (const glm::vec3& wheel : play.wheel_contacts) sum += wheel;
  return sum * 0.25f;
}

std::string offer_json(const Shell& shell, const Place& place) {
  // A place named after a listed map is offered with that map's own description; any other is
  // marked as built, with its name serving as its title too.
  if (const MapEntry* map = shell.find_map(place.name)) return map_json(shell, *map);
  json::Object object;
  object.set("built", json::boolean(true))
      .set("name", json::string(place.name))
      .set("title", json::string(place.name));
  return object.text();
}

std::string at_json(const Shell& shell, const PlayReadout& play) {
  float x = 0.0f, z = 0.0f, heading = 0.0f;
  if (shell.afoot) {
    x = shell.walker_at.x;
    z = shell.walker_at.z;
    // The walker's heading is negated so that it turns the same way as the truck's below.
    heading = rounded(-shell.walker_heading * DEGREES_PER_RADIAN);
  } else {
    const glm::vec3 centre = wheel_centre(play);
    x = centre.x;
    z = centre.z;
    // Zero degrees is along -z and 90 along +x: a forward of (1, 0, 0) gives atan2(1, 0), which is
    // 90. Results run from -180 to 180.
    heading = rounded(std::atan2(play.truck_forward.x, -play.truck_forward.z) * DEGREES_PER_RADIAN);
  }
  json::Object object;
  object.set("afoot", json::boolean(shell.afoot))
      .set("heading", json::number(heading))
      .set("x", json::number(x))
      .set("z", json::number(z));
  return object.text();
}

std::string buyer_json(const Shell& shell, const gameplay::gold::Tally& tray) {
  // Rounded to whole money and held at zero or above before the cast to an unsigned type.
  const std::uint64_t pays = saturating_cast<std::uint64_t>(std::max(std::round(tray.kilos * gameplay::gold::SALE_PRICE), 0.0f));
  // Stays null until there is a last sale to show.
  std::string sold = json::null();
  if (shell.last_sale) {
    json::Object sale;
    sale.set("count", json::whole(shell.last_sale->count))
        .set("kilos", json::number(shell.last_sale->kilos))
        .set("paid", json::whole(shell.last_sale->paid));
    sold = sale.text();
  }
  json::Object object;
  object.set("count", json::whole(tray.count))
      .set("kilos", json::number(tray.kilos))
      .set("pays", json::whole(pays))
      .set("rate", json::number(gameplay::gold::SALE_PRICE))
      .set("sold", std::move(sold));
  return object.text();
}

std::string gear_text(std::int32_t gear) {
  if (gear == -1) return "R";
  if (gear == 0) return "N";
  return std::to_string(gear);
}

std::string_view drive_text(std::uint8_t mode) {
  switch (mode) {
    case 0:
      return "2H";
    case 1:
      return "4H";
    // Every mode other than 0 and 1 reads as 4L.
    default:
      return "4L";
  }
}

std::string hud_json(const CarReadout& car) {
  json::Object object;
  // The sign is dropped, so reversing shows a positive speed: -10 gives 36.
  object.set("speed", json::number(rounded(std::fabs(car.speed) * 3.6f)))
      .set("gear", json::string(gear_text(car.gear)))
      .set("rpm", json::number(rounded(car.rpm)))
      .set("limit", json::number(rounded(car.rev_limit)))
      .set("throttle", json::number(hundredths(car.throttle)))
      .set("brake", json::number(hundredths(car.brake)))
      .set("abs", json::boolean(car.abs))
      .set("traction", json::boolean(car.traction))
      .set("four_wheel_drive", json::boolean(car.four_wheel_drive))
      .set("drive", json::string(drive_text(car.drive_mode)))
      .set("front_locked", json::boolean(car.front_locked))
      .set("rear_locked", json::boolean(car.rear_locked))
      .set("descent", json::boolean(car.descent))
      .set("aired_down", json::boolean(car.aired_down))
      .set("pitch", json::number(rounded(car.pitch)))
      .set("roll", json::number(rounded(car.roll)));
  return object.text();
}

std::string lap_json(const LapRecord& lap) {
  json::Object object;
  // An empty optional is passed as a null pointer and becomes a JSON null, so a missing time is
  // not mistaken for a time of zero.
  object.set("count", json::whole(lap.count))
      .set("time", json::number_or_null(lap.time ? &*lap.time : nullptr))
      .set("last", json::number_or_null(lap.last ? &*lap.last : nullptr))
      .set("best", json::number_or_null(lap.best ? &*lap.best : nullptr))
      .set("valid", json::boolean(lap.valid))
      .set("last_valid", json::boolean(lap.last_valid));
  return object.text();
}

float horizontal_distance(const Place& place, glm::vec3 from) { return std::hypot(place.x - from.x, place.z - from.z); }

// The place to point the player to: the one the truck stands in, else the
// nearest, the Gold Buyer and the shed only with something in the tray.
const Place* place_to_point_to(const Shell& shell, glm::vec3 centre, bool tray_loaded) {
  // The index is checked against the list before use; one past its end falls through to the search
  // for the nearest place.
  if (shell.near_place && *shell.near_place < shell.places.size()) return &shell.places[*shell.near_place];
  const Place* best = nullptr;
  float best_distance = 0.0f;
  for (const Place& place : shell.places) {
    if (!tray_loaded && (place.name == "buyer" || place.name == "shed")) continue;
    const float d = horizontal_distance(place, centre);
    // The comparison is strict, so of two places equally far the earlier in the list wins.
    if (!best || d < best_distance) {
      best = &place;
      best_distance = d;
    }
  }
  return best;
}

std::string near_json(const Shell& shell, const PlayReadout& play, bool tray_loaded) {
  const glm::vec3 centre = wheel_centre(play);
  const Place* place = place_to_point_to(shell, centre, tray_loaded);
  if (!place) return json::null();
  const float d = horizontal_distance(*place, centre);
  const float dx = place->x - centre.x;
  const float dz = place->z - centre.z;
  const float fx = play.truck_forward.x;
  const float fz = play.truck_forward.z;
  // The signed angle from the truck's forward to the place, from their cross and dot products;
  // atan2 needs neither vector normalised. With forward (0, -1) in x and z and the place at dx 1,
  // dz 0, the cross is 1 and the dot 0, giving 90: positive is to the right.
  const float bearing = std::atan2(fx * dz - dx * fz, dx * fx + dz * fz) * DEGREES_PER_RADIAN;
  json::Object object;
  object.set("title", json::string(place_label(*place, shell.maps).title))
      .set("distance", json::number(rounded(std::max(0.0f, d - place->radius))))
      .set("bearing", json::number(rounded(bearing)))
      .set("inside", json::boolean(place->radius > d))
      .set("hold", json::number(std::min(shell.enter_hold / ENTER_HOLD, 1.0f)));
  return object.text();
}

std::string document(Shell& shell, const PageGame* game) {
  const gameplay::gold::Gold& gold = shell.gold;
  const gameplay::gold::Tally tray = tray_tally(gold);
  const gameplay::gold::Nugget* held = gold.held_nugget();
  const std::optional<float> signal = shell.detector_signal();

  const std::vector<std::string_view> nav(shell.nav.begin(), shell.nav.end());
  // A nav list left filled would make time_to_send send a document on every frame and repeat the
  // same entries.
  shell.nav.clear();

  std::string use = json::null();
  if (shell.afoot) {
    // Stays null in the truck, and also on foot when the gold has no use action to name.
    if (const auto word = gameplay::gold::use_action_word(gold.use_action(shell.gold_view()))) use = json::string(*word);
  }
  const bool by_truck =
      shell.afoot && std::hypot(shell.walker_at.x - shell.truck_at.x, shell.walker_at.z - shell.truck_at.z) < BY_TRUCK_DISTANCE;

  json::Object doc;
  doc.set("screen", json::string(screen_name(shell.screen)))
      .set("mode", json::string(shell.laps ? "laps" : "roam"))
      .set("pad", json::boolean(shell.pad))
      .set("nav", json::string_array(nav))
      .set("map", map_json_or_null(shell, shell.current_map))
      .set("hub", json::boolean(shell.current_map == shell.hub))
      .set("day", json::whole(shell.day))
      .set("tray", tally_json(tray))
      .set("chest", tally_json(gold.chest ? gold.chest_contents(shell.current_map) : gameplay::gold::Tally{}))
      .set("money", json::whole(shell.money))
      .set("hand", held ? json::number(held->weight) : json::null())
      .set("holding", json::string(held ? "nugget" : gold.detector_in_hand() ? "detector" : "nothing"))
      .set("detector", json::string(detector_word(gold.detector)))
      .set("signal", signal ? json::number(*signal) : json::null())
      .set("use", std::move(use))
      .set("afoot", json::boolean(shell.afoot))
      .set("by_truck", json::boolean(by_truck));
  // Taking the text out of the shell sends it once; for the alert this also ends the reason
  // time_to_send had to send early.
  if (shell.notice) doc.set("notice", json::string(*std::exchange(shell.notice, std::nullopt)));
  if (shell.alert) doc.set("alert", json::string(*std::exchange(shell.alert, std::nullopt)));
  if (shell.unsaved) doc.set("unsaved", json::string(unsaved_words(*shell.unsaved)));
  // Recorded even when there is no reason, so that the end of the trouble also sends one document,
  // in which the field is absent.
  shell.unsaved_sent = shell.unsaved;

  // The choices of time and weather go along only with a valid offer; time and weather themselves
  // are sent as positions in those two lists.
  if (shell.offered_place && *shell.offered_place < shell.places.size()) {
    std::vector<std::string_view> times, weathers;
    for (const TimeChoice& time : TIME_CHOICES) times.push_back(time.label);
    for (const WeatherChoice& weather : WEATHER_CHOICES) weathers.push_back(weather.label);
    doc.set("offer", offer_json(shell, shell.places[*shell.offered_place]))
        .set("times", json::string_array(times))
        .set("weathers", json::string_array(weathers))
        .set("time", json::whole(shell.time_choice))
        .set("weather", json::whole(shell.weather_choice));
  }
  if (shell.chart) {
    json::Object chart;
    chart.set("file", json::string(shell.chart->file)).set("half", json::number(shell.chart->half));
    doc.set("chart", chart.text()).set("places", places_json(shell.places, shell.maps));
    // The chart can be shown without a game, but the player's position on it needs the game's
    // readout.
    if (game) doc.set("at", at_json(shell, game->play));
  }
  if (shell.screen == Screen::Buyer) doc.set("buyer", buyer_json(shell, tray));
  if (game) {
    doc.set("hud", hud_json(game->car));
    if (shell.laps && game->play.lap) doc.set("lap", lap_json(*game->play.lap));
    doc.set("near", near_json(shell, game->play, tray.count > 0));
  }
  return doc.text();
}

}  // namespace

std::string unsaved_words(std::string_view why) { return fmt::format("Your progress is not being saved ({})", why); }

std::optional<std::string> ui_state_json(Shell& shell, const PageGame* game, float dt) {
  if (!time_to_send(shell, dt)) return std::nullopt;
  stir_random(shell, dt);
  shell.profile_timer += dt;
  if (shell.screen == Screen::Drive && shell.profile_timer >= PROFILE_INTERVAL) {
    shell.profile_timer = 0.0f;
    shell.profile_due = true;
  }
  // Set only once time_to_send has compared the old value; set before, a change of screen would
  // never be noticed.
  shell.last_screen = static_cast<std::uint8_t>(shell.screen);
  return document(shell, game);
}

}  // namespace tarnwick::viewer::menus::shell

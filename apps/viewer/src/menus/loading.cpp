/*
 * Turns the shell's maps and the scene's places into JSON text. Maps are found by name, and each
 * map object joins the map's entry with the stored best lap and a look at the disk for its scene
 * file. The places list takes its titles through the same lookup, and the loading document embeds
 * the current map's object.
 */
#include "loading.h"

#include <cmath>
#include <filesystem>
#include <system_error>

#include "page_json.h"

namespace tarnwick::viewer::menus::shell {

namespace json = page_json;

namespace {

// The pointer leads into the caller's span and lasts no longer than its storage; of two maps with
// one name the first wins.
const MapEntry* first_map(std::span<const MapEntry> maps, std::string_view name) {
  for (const MapEntry& map : maps) {
    if (map.name == name) return &map;
  }
  return nullptr;
}

}  // namespace

// One metadata query; any failure means the map is not there yet.
bool map_here(const MapEntry& map) {
  std::error_code error;
  const auto status = std::filesystem::status(map.scene, error);
  return !error && std::filesystem::exists(status);
}

std::string map_json(const Shell& shell, const MapEntry& map) {
  const auto best = shell.best_laps.find(map.name);
  const double* best_time = best != shell.best_laps.end() ? &best->second : nullptr;
  json::Object object;
  // The disk is asked again at every call, so "built" turns true in the next document after the
  // scene file arrives.
  object.set("about", json::string(map.about))
      .set("best", json::number_or_null(best_time))
      .set("built", json::boolean(map_here(map)))
      .set("kind", json::string(map.kind))
      .set("length", json::string(map.length))
      .set("name", json::string(map.name))
      .set("timed", json::boolean(!map.length.empty() && map.name != shell.hub))
      .set("title", json::string(map.title));
  return object.text();
}

std::string map_json_or_null(const Shell& shell, std::string_view name) {
  const MapEntry* map = first_map(shell.maps, name);
  return map ? map_json(shell, *map) : json::null();
}

PlaceLabel place_label(const Place& place, std::span<const MapEntry> maps) {
  // Maps are tried before the fixed names, so a map named "buyer" would make its place a
  // trailhead. The label holds views, so the texts behind place and maps must outlive it.
  if (const MapEntry* map = first_map(maps, place.name)) return {map->title, "trailhead"};
  if (place.name == "buyer") return {"Gold Buyer", "buyer"};
  if (place.name == "shed") return {"The Shed", "shed"};
  return {place.name, "trailhead"};
}

std::string places_json(std::span<const Place> places, std::span<const MapEntry> maps) {
  std::vector<std::string> objects;
  objects.reserve(places.size());
  for (const Place& place : places) {
    const PlaceLabel label = place_label(place, maps);
    json::Object object;
    object.set("kind", json::string(label.kind))
        .set("title", json::string(label.title))
        .set("x", json::number(place.x))
        .set("z", json::number(place.z));
    objects.push_back(object.text());
  }
  return json::array(objects);
}

std::string loading_state_json(const Shell& shell) {
  json::Object object;
  object.set("hub", json::boolean(shell.current_map == shell.hub))
      .set("map", map_json_or_null(shell, shell.current_map))
      .set("mode", json::string(shell.laps ? "laps" : "roam"))
      .set("nav", "[]")
      .set("pad", json::boolean(false))
      .set("screen", json::string("loading"));
  return object.text();
}

}  // namespace tarnwick::viewer::menus::shell

#pragma once
// The pieces of the page's documents that describe the game's maps and the
// scene's places, and the document of the loading screen, which the app
// sends while the game fetches its maps, before any scene is shown. The
// loading document reaches the page the way the state document does, through
// `window.ui.receive`; the download's progress goes to `window.ui.stream`.

#include <span>
#include <string>

#include "shell.h"

namespace tarnwick::viewer::menus::shell {

// Whether the map's scene file can be found from the working folder: not
// while the map has not been downloaded.
bool map_here(const MapEntry& map);

// The map object: about, best (the player's best lap, or null), built (the
// scene file can be found from the working folder), kind, length, name,
// timed (a length and not the hub) and title.
std::string map_json(const Shell& shell, const MapEntry& map);

// The map object of the first map named `name`; null when no map has it.
std::string map_json_or_null(const Shell& shell, std::string_view name);

// One object a place, in order: its kind ("trailhead", "buyer" or "shed"),
// its title on the chart, x and z.
std::string places_json(std::span<const Place> places, std::span<const MapEntry> maps);

// What the chart calls a place and what kind of place it is: the title of
// the map of its name (a trailhead), the Gold Buyer, the shed, or a
// trailhead under its own name.
struct PlaceLabel {
  std::string_view title;
  std::string_view kind;
};
PlaceLabel place_label(const Place& place, std::span<const MapEntry> maps);

// The loading screen's document: hub, map, mode, an empty nav, pad false and
// screen "loading". Changes nothing in the shell.
std::string loading_state_json(const Shell& shell);

}  // namespace tarnwick::viewer::menus::shell

#pragma once
// The state behind the game's menus and heads-up display: which screen the
// page shows, the game's maps and the current one, the places of the scene
// on screen, the player's progress, and an outbox of ShellCommands that the
// app carries out in its frame. The shell changes nothing outside its own
// fields.
//
// The app calls, every frame and in this order: the page's messages, the
// menu input, the play frame, set_item_positions, play_update,
// detector_signal, the state for the page, profile_text, then drains
// `commands`.

#include <array>
#include <cstdint>
#include <deque>
#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "gold.h"
#include "profile.h"
#include "tarnwick/base/expected.h"
#include "tarnwick/game/input.h"

namespace tarnwick::viewer::menus::shell {

inline constexpr std::string_view TARGET = "tarnwick_viewer::shell";

using gameplay::gold::NamedFile;

// The page's screen.
enum class Screen : std::uint8_t { Title, Drive, Pause, Offer, Loading, Shed, Sleep, Buyer };
// `last_screen` when no state has been sent yet.
inline constexpr std::uint8_t NO_SCREEN = 8;

// "title", "drive", "pause", "offer", "loading", "shed", "sleep", "buyer".
std::string_view screen_name(Screen screen);

// --- Maps, places and charts ---------------------------------------------------

// One map of the game.
struct MapEntry {
  std::string name;   // how menus, the profile and places refer to it
  std::string scene;  // the scene file's path as the game file gives it
  std::string title;  // shown to the player
  std::string about, kind, length;
  friend bool operator==(const MapEntry&, const MapEntry&) = default;
};

// The game file: its maps in file order and the hub, where play begins.
struct GameFile {
  std::string hub;
  std::vector<MapEntry> maps;
  friend bool operator==(const GameFile&, const GameFile&) = default;
};

// Reads the game file's `map`, `hub`, `about`, `kind` and `length` lines; an
// error is "line N: message", or a message about the hub.
Expected<GameFile, std::string> parse_game_file(std::string_view text);

// A place of a scene: a map's name for that map's trailhead, "buyer" for
// the Gold Buyer, "shed" for the shed.
struct Place {
  std::string name;
  float x = 0.0f, y = 0.0f, z = 0.0f;
  float radius = 0.0f;
  friend bool operator==(const Place&, const Place&) = default;
};

// The places of every ".places" file, in file and line order; lines that do
// not fit are skipped.
std::vector<Place> parse_places_file(std::span<const NamedFile> files);

// The chart picture shown by the page.
struct Chart {
  std::string file;
  float half = 0.0f;
  friend bool operator==(const Chart&, const Chart&) = default;
};

// "chart FILE NUMBER", exactly three words; nothing for any other line.
std::optional<Chart> read_chart_line(std::string_view line);

// --- Choices, the sale and the commands ----------------------------------------

struct WeatherChoice {
  std::string_view label;
  std::string_view preset;  // the built-in weather preset's name
  float head_start;         // seconds the new scene's weather runs ahead
};
inline constexpr std::array<WeatherChoice, 4> WEATHER_CHOICES{{
    {"Clear", "clear", 0.0f},
    {"Fair", "fair", 0.0f},
    {"Overcast", "overcast", 0.0f},
    {"Storm", "storm", 900.0f},
}};

struct TimeChoice {
  std::string_view label;
  float hour;
};
inline constexpr std::array<TimeChoice, 4> TIME_CHOICES{{
    {"Dawn", 6.6f},
    {"Day", 11.0f},
    {"Dusk", 17.9f},
    {"Night", 22.5f},
}};

// The last sale at the Gold Buyer.
struct Sale {
  std::uint64_t count = 0;  // nuggets sold
  float kilos = 0.0f;
  std::uint64_t paid = 0;  // whole dollars
  friend bool operator==(const Sale&, const Sale&) = default;
};

// The menu actions, one binding a line.
extern const std::string_view MENU_BINDINGS;

// A request to the app. The variant's index is the command's tag.
struct ShellCommand {
  // The weather and hour a trailhead's map opens with.
  struct Choice {
    std::string_view weather;  // a built-in weather preset's name
    float hour = 0.0f;
    float head_start = 0.0f;
    friend bool operator==(const Choice&, const Choice&) = default;
  };
  struct OpenMap {
    std::string map;
    std::string scene;
    std::optional<Choice> choice;  // none for the hub
    friend bool operator==(const OpenMap&, const OpenMap&) = default;
  };
  struct Quit {
    friend bool operator==(const Quit&, const Quit&) = default;
  };
  struct GrabMouse {
    friend bool operator==(const GrabMouse&, const GrabMouse&) = default;
  };
  struct Sleep {
    friend bool operator==(const Sleep&, const Sleep&) = default;
  };
  struct ShowNugget {
    gameplay::gold::DisplayRecord record;
    friend bool operator==(const ShowNugget&, const ShowNugget&) = default;
  };
  struct PlaceItem {
    gameplay::gold::ItemRecord record;
    friend bool operator==(const PlaceItem&, const PlaceItem&) = default;
  };
  // kind 0 not drawn, 1 in the walker's hand, 2 lying at the pose (position
  // x, y, z, rotation x, y, z, w).
  struct ShowDetector {
    std::uint32_t kind = 0;
    std::array<float, 7> pose{};
    friend bool operator==(const ShowDetector&, const ShowDetector&) = default;
  };
  struct PlayCue {
    std::string_view cue;
    friend bool operator==(const PlayCue&, const PlayCue&) = default;
  };
  struct Walk {
    friend bool operator==(const Walk&, const Walk&) = default;
  };
  // Where the truck was left: x, y, z and the heading in degrees.
  struct PlaceTruck {
    float x = 0.0f, y = 0.0f, z = 0.0f, heading = 0.0f;
    friend bool operator==(const PlaceTruck&, const PlaceTruck&) = default;
  };

  using Variant = std::variant<OpenMap, Quit, GrabMouse, Sleep, ShowNugget, PlaceItem, ShowDetector, PlayCue, Walk,
                               PlaceTruck>;
  Variant value;

  std::size_t tag() const { return value.index(); }
  friend bool operator==(const ShellCommand&, const ShellCommand&) = default;
};

// --- What the shell reads of the game ----------------------------------------

// The lap timing of the player's car.
struct LapRecord {
  std::optional<double> time;  // the running lap's, seconds
  std::optional<double> last;
  std::optional<double> best;
  std::uint32_t count = 0;
  bool valid = false;
  bool last_valid = false;
};

// The game's readout between two frames, as far as the shell uses it. A game
// without a player has no truck.
struct PlayReadout {
  bool has_player = false;
  bool afoot = false;
  glm::vec3 walker_at{0.0f};
  float walker_heading = 0.0f;  // radians; the walker faces (-sin h, 0, -cos h)
  glm::vec3 truck_at{0.0f};
  glm::quat truck_turn{1.0f, 0.0f, 0.0f, 0.0f};
  // The truck's pose at the last physics step, as the placed items' poses
  // are: the drawn one above trails it by up to a step.
  glm::vec3 truck_step_at{0.0f};
  glm::quat truck_step_turn{1.0f, 0.0f, 0.0f, 0.0f};
  glm::vec3 truck_forward{0.0f, 0.0f, -1.0f};
  glm::vec3 truck_velocity{0.0f};
  std::optional<gameplay::gold::TrayBox> tray;                 // in the truck's frame
  std::array<glm::vec3, 4> wheel_contacts{};         // 0 and 1 in front, 0 and 2 on the left
  std::optional<LapRecord> lap;
  bool lap_timing = false;  // the lap timer runs
};

// The last ShowDetector sent; kind 3 when none was.
struct DetectorShown {
  std::uint32_t kind = 3;
  std::array<float, 7> pose{};
};

// The horizontal distance from (x, z) to the nearest gold: the scene's
// buried points and the nuggets lying loose on the map outside the chest;
// `start` when nothing is nearer.
float nearest_gold_distance(const gameplay::gold::Gold& gold, std::string_view map, float x, float z, float start);

// The detector's tone for a distance to the gold: 1 on the gold, 0.88 at
// 1.7 m, falling to 0 at 45 m.
float detector_strength(float distance);

inline constexpr std::uint64_t INITIAL_RANDOM = 0x9e3779b97f4a7c15u;

class Shell {
 public:
  // The shell of a game with these maps and hub, and the player's progress
  // from the profile text (empty when there is none).
  Shell(std::vector<MapEntry> maps, std::string hub, std::string_view profile);

  // --- Maps and choices
  std::string hub;
  std::vector<MapEntry> maps;
  std::string current_map;
  bool laps = false;  // laps mode, else roam mode
  std::optional<std::string> previous_map;
  bool previous_laps = false;
  std::optional<std::string> profile_map;  // the profile's last map when not the hub
  std::uint64_t time_choice = 1;           // index into TIME_CHOICES
  std::uint64_t weather_choice = 1;        // index into WEATHER_CHOICES

  // --- The scene on screen (reset by load_places)
  std::vector<Place> places;
  std::optional<Chart> chart;
  std::optional<std::size_t> near_place;     // the place the truck stands in
  std::optional<std::size_t> offered_place;  // the place whose map Offer shows
  std::vector<gameplay::gold::ItemPose> item_positions;

  // --- Screens and the page
  Screen screen = Screen::Title;
  std::uint8_t last_screen = NO_SCREEN;
  game::input::Bindings menu_bindings;
  std::deque<std::string_view> nav;  // navigation words for the page
  std::deque<ShellCommand> commands;  // the outbox, emptied by the app every frame
  bool pad = false;
  float stream_timer = 0.0f;
  bool profile_due = false;
  float profile_timer = 0.0f;
  float enter_hold = 0.0f;
  bool enter_latch = false;
  // Enter was pressed beside the truck, where holding it gets in: how long
  // it has been down. Let go before the hold's time, it does what the box
  // on foot names; held to it, it gets in alone.
  std::optional<float> short_press;
  float title_orbit = 0.0f;
  float camera_turn = 0.0f;
  float sleep_timer = 0.0f;

  // --- The player and the truck as play_update last read them
  bool afoot = false;
  glm::vec3 walker_at{0.0f};
  float walker_heading = 0.0f;
  glm::vec3 truck_centre{0.0f};
  float truck_speed = 0.0f;
  glm::quat truck_turn{1.0f, 0.0f, 0.0f, 0.0f};
  std::optional<gameplay::gold::TrayBox> truck_tray;
  glm::vec3 truck_at{0.0f};
  glm::vec3 truck_step_at{0.0f};  // at the last physics step, as the items are
  DetectorShown detector_shown;
  std::uint32_t afoot_frames = 0;
  bool trial = false;
  // Why the profile file could not be read, when it was there; the app
  // keeps that file before any new profile is saved.
  std::optional<std::string> profile_unreadable;
  // A word for the player, sent to the page once.
  std::optional<std::string> notice;
  // Why something the player asked for did not happen, sent to the page
  // once (at once, on any screen); the page shows it for a while.
  std::optional<std::string> alert;
  // Why the player's progress could not be saved, from the save that failed
  // until one works again (the app's saves): every document carries its
  // words, which the page shows while they last.
  std::optional<std::string> unsaved;
  // What the last document carried of it: a change goes out at once.
  std::optional<std::string> unsaved_sent;

  // --- Progress, kept in the profile
  std::uint32_t day = 1;
  std::uint64_t money = 0;
  std::optional<Sale> last_sale;
  gameplay::profile::BestLaps best_laps;
  gameplay::profile::TruckLeft truck_left;  // x, y, z, heading in degrees
  gameplay::gold::Gold gold;
  std::uint64_t random = INITIAL_RANDOM;

  // Leaves the title for play: on the map shown, or on the profile's last
  // map when it names another.
  void start_play();
  // Makes the named map current when it is one of the maps; queues nothing.
  void select_map(std::string_view name);
  // Queues the switch to a map in laps or roam mode; nothing when the name
  // is not a map.
  void start_map(std::string_view name, bool laps_mode);
  // After a failed switch: the previous map and mode again, and Drive.
  void restore_previous_map();
  // A scene has been shown: its places, chart and gold from its named text
  // files.
  void load_places(std::span<const NamedFile> files);
  // Enters the place at this index: the Gold Buyer, the shed, or an offer.
  void enter_place(std::size_t index);
  // The placed items' poses of this frame.
  void set_item_positions(std::vector<gameplay::gold::ItemPose> positions);
  // The detector's tone; none unless the walker sweeps it on Drive.
  std::optional<float> detector_signal() const;
  // The per-frame update after the play frame; none while no game runs.
  void play_update(const PlayReadout* game);
  // Sells the tray's nuggets at the Gold Buyer.
  void sell();
  // The profile text when it is due, else none; either way it is no longer
  // due.
  std::optional<std::string> profile_text();

  // The player in play rather than in the menus: the app lets the game hold
  // the mouse only then.
  bool playing() const { return screen == Screen::Drive; }
  // The first map of this name.
  const MapEntry* find_map(std::string_view name) const;
  // The view that the menu input and the sale give the gold: the walker's
  // position and the truck's last pose and tray.
  gameplay::gold::GoldView gold_view() const;

  void queue(ShellCommand::Variant command) { commands.push_back(ShellCommand{std::move(command)}); }
};

std::ostream& operator<<(std::ostream& out, const ShellCommand& command);

}  // namespace tarnwick::viewer::menus::shell

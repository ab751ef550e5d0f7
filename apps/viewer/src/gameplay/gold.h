#pragma once
// Prospecting: the gold buried in the scene on screen, the nuggets the player
// has dug (in the hand, lying on a map, riding in the truck's tray), the
// metal detector, a map's chest, the Gold Buyer's sale and the display slots
// that draw the nuggets in sight. The gold never touches the world: models
// are placed and removed through ItemRecords and DisplayRecords that the
// shell hands to the app.
//
// Units are metres, radians and kilograms; y is up. A player with heading h
// faces (-sin h, 0, -cos h).

#include <array>
#include <cstdint>
#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>
#include <vector>

namespace tarnwick::viewer::gameplay::gold {

// One of a scene's named text files: its name and its text.
struct NamedFile {
  std::string name;
  std::string text;
};

// The item id of the detector (-2 as a signed number). Nugget ids stay
// below it.
inline constexpr std::uint32_t DETECTOR_ID = 0xFFFF'FFFEu;

inline constexpr float REACH = 1.7f;           // dig radius; reach to a nugget and to the chest
inline constexpr float DETECTOR_REACH = 2.2f;  // reach to the detector lying somewhere
inline constexpr float HEIGHT_BELOW = -0.6f;   // an item's height above the player: from (inclusive)
inline constexpr float HEIGHT_ABOVE = 2.1f;    // ... to (exclusive)
inline constexpr float TRAY_REACH = 1.6f;
inline constexpr float TRAY_FRONT_MARGIN = 0.35f;
inline constexpr float TRAY_INSET = 0.22f;
inline constexpr std::size_t BURIED_PER_SCENE = 14;
inline constexpr float TRUCK_JUMP = 4.0f;  // truck movement within a frame that counts as a jump
inline constexpr float SALE_PRICE = 2400.0f;  // dollars per kilogram

inline constexpr glm::vec3 DETECTOR_BOX{0.3f, 0.12f, 1.45f};
inline constexpr float DETECTOR_MASS = 2.2f;

// --- Where an item is ------------------------------------------------------

struct Hand {
  friend bool operator==(const Hand&, const Hand&) = default;
};
// Lying on a map, in world coordinates.
struct Loose {
  std::string map;
  glm::vec3 at{0.0f};
  glm::quat turned{1.0f, 0.0f, 0.0f, 0.0f};
  friend bool operator==(const Loose&, const Loose&) = default;
};
// In the truck's tray, in the truck's frame.
struct Aboard {
  glm::vec3 at{0.0f};
  glm::quat turned{1.0f, 0.0f, 0.0f, 0.0f};
  friend bool operator==(const Aboard&, const Aboard&) = default;
};
using ItemState = std::variant<Hand, Loose, Aboard>;

// Carried on the back: not drawn, not sweeping.
struct Slung {
  friend bool operator==(const Slung&, const Slung&) = default;
};
// Put down somewhere (a Loose or Aboard state).
struct Left {
  ItemState state;
  friend bool operator==(const Left&, const Left&) = default;
};
using DetectorState = std::variant<Hand, Slung, Left>;

// "Hand", "Loose", "Aboard"; "Hand", "Slung", "Left".
std::string_view state_name(const ItemState& state);
std::string_view state_name(const DetectorState& state);
// Debug texts: the name with the fields, e.g.
// Loose { map: "hub", at: [1, 2, 3], turned: [0, 0, 0, 1] }.
std::string debug_text(const ItemState& state);
std::string debug_text(const DetectorState& state);
std::ostream& operator<<(std::ostream& out, const ItemState& state);
std::ostream& operator<<(std::ostream& out, const DetectorState& state);

struct Nugget {
  ItemState state;
  std::uint32_t id = 0;
  float weight = 0.0f;     // kilograms
  std::uint32_t seed = 0;  // 24 significant bits: shape, size variation, turn
  friend bool operator==(const Nugget&, const Nugget&) = default;
};

// A fixed box on a map in which nuggets can be kept.
struct Chest {
  float x = 0.0f, y = 0.0f, z = 0.0f;  // base point
  float yaw = 0.0f;
  // Whether a world point lies inside the box.
  bool contains(glm::vec3 point) const;
  friend bool operator==(const Chest&, const Chest&) = default;
};

// The truck's tray in the truck's frame: floor at centre.y, top at
// centre.y + size.y.
struct TrayBox {
  glm::vec3 size{0.0f};
  glm::vec3 centre{0.0f};
  friend bool operator==(const TrayBox&, const TrayBox&) = default;
};

// The player as every gold operation sees them. `map` must outlive the view.
struct GoldView {
  glm::quat turn{1.0f, 0.0f, 0.0f, 0.0f};  // the truck's rotation
  std::string_view map;                    // the current map
  glm::vec3 player{0.0f};                  // the walker on foot, else the truck's centre
  float heading = 0.0f;                    // the walker's heading
  glm::vec3 truck{0.0f};                   // the truck's position
  std::optional<TrayBox> tray;

  glm::vec3 to_world(glm::vec3 in_truck) const { return truck + turn * in_truck; }
  glm::vec3 to_truck(glm::vec3 world) const { return glm::conjugate(turn) * (world - truck); }
};

struct Pose {
  glm::vec3 position{0.0f};
  glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};
  friend bool operator==(const Pose&, const Pose&) = default;
};

// Where an item is to be seen on the view's map: none in the hand or on
// another map.
std::optional<Pose> pose(const ItemState& state, const GoldView& view);

// --- What goes to the world ------------------------------------------------

inline constexpr std::uint8_t ITEM_PLACE = 0;
inline constexpr std::uint8_t ITEM_REMOVE = 1;

// One change of an item model in the world. A removal carries only kind and
// id.
struct ItemRecord {
  std::uint8_t kind = ITEM_PLACE;
  std::uint8_t snap = 0;  // 1: set the model down on whatever lies below
  std::uint32_t id = 0;
  glm::vec3 position{0.0f};
  glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};
  glm::vec3 size{0.0f};  // full extents of the model's box
  float mass = 0.0f;

  static ItemRecord removal(std::uint32_t id);
  friend bool operator==(const ItemRecord&, const ItemRecord&) = default;
};

// A placed item's pose as the play state reads it back each frame.
struct ItemPose {
  std::uint32_t id = 0;
  glm::vec3 position{0.0f};
  glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};
  friend bool operator==(const ItemPose&, const ItemPose&) = default;
};

// What one display slot shows.
struct DisplaySlot {
  std::uint32_t id = 0;
  glm::vec3 position{0.0f};
  glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};
};

// One show or hide order for a display slot; a hide order carries only the
// slot, visible 0 and seed 0.
struct DisplayRecord {
  std::size_t slot = 0;
  std::uint32_t visible = 0;
  glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};
  glm::vec3 position{0.0f};
  float scale = 0.0f;
  std::uint32_t seed = 0;
  friend bool operator==(const DisplayRecord&, const DisplayRecord&) = default;
};

enum class UseAction : std::uint8_t { Dig, Pick, Tray, Chest, Untray, Unchest, Drop, Take, None };

// "dig", "pick", "tray", "chest", "untray", "unchest", "drop", "take"; none
// for UseAction::None.
std::optional<std::string_view> use_action_word(UseAction action);

// A number and a weight of nuggets.
struct Tally {
  std::uint64_t count = 0;
  float kilos = 0.0f;
  friend bool operator==(const Tally&, const Tally&) = default;
};

// --- Nugget shapes ---------------------------------------------------------

// The shape hash: a 32-bit key to a number in [0, 1).
float shape_hash(std::uint32_t key);
// hash(seed x 0x9E3779B1 XOR key).
float seed_hash(std::uint32_t seed, std::uint32_t key);

// Nine numbers from a seed: relative length, height and width, then six that
// shape the mesh.
struct NuggetShape {
  std::array<float, 9> values{};
  static NuggetShape from_seed(std::uint32_t seed);
  float length() const { return values[0]; }
  float height() const { return values[1]; }
  float width() const { return values[2]; }
};

// The nugget's size: (0.8 + 0.5 r) (0.035 + 0.075 cbrt(weight)).
float nugget_size(std::uint32_t seed, float weight);
// The full extents of a nugget model's box.
glm::vec3 nugget_box(std::uint32_t seed, float weight);

// --- The random generator ----------------------------------------------------

// One xorshift step on 64 bits.
std::uint64_t random_step(std::uint64_t x);
// One step, then the top 24 bits as a number in [0, 1).
float random_draw(std::uint64_t& state);

// --- The gold ----------------------------------------------------------------

struct Gold {
  std::vector<glm::vec3> buried;  // the scene's buried gold
  std::vector<Nugget> nuggets;    // dug or read, in that order; kept across scenes
  std::vector<std::optional<DisplaySlot>> slots;
  std::vector<std::uint32_t> shown;  // item ids with a model in the world
  std::vector<ItemRecord> pending;   // handed out by nugget_slots
  DetectorState detector = Hand{};
  std::uint64_t random = 0;
  std::optional<Chest> chest;
  std::uint32_t next_id = 0;

  // The gold kept in a profile text (its "detector" and "nugget" lines).
  static Gold from_profile(std::string_view text);
  // Whether a line with this first word is the gold's.
  static bool is_profile_line(std::string_view first_word);
  // Whether from_profile reads a line of these words as it stands: a line of
  // the gold's that does not fit falls back or is dropped.
  static bool reads_profile_line(const std::vector<std::string_view>& words);
  // Appends the detector line and the nugget lines.
  void profile_lines(std::string& text) const;

  // Sets the gold up for a newly shown scene from its named text files:
  // display slots, chest, and gold buried along the track unless the scene
  // has places. Nuggets, detector and next_id stay.
  void new_scene(std::span<const NamedFile> files, std::uint64_t seed);

  // What the use action would do here.
  UseAction use_action(const GoldView& view) const;
  // Does it; UseAction::None when nothing was done.
  UseAction use_here(const GoldView& view);
  // The drop action: the held nugget, else the detector in the hand.
  UseAction put_down(const GoldView& view);
  // The detector from the hand onto the back or back; only with no nugget
  // in the hand and the detector not lying somewhere. Whether it changed.
  bool swap_detector();

  // Takes the placed models' poses from the play state.
  void follow_items(const GoldView& view, std::span<const ItemPose> poses);
  // The truck moved more than TRUCK_JUMP in a frame: its load is placed anew.
  void truck_jumped();
  // The player got back into the truck holding a nugget: Tray when it went
  // into the tray, Drop when the truck has none and it went down beside it,
  // None with nothing in the hand.
  UseAction stow_held_nugget(const GoldView& view);
  // The model changes to carry out this frame.
  std::vector<ItemRecord> nugget_slots(const GoldView& view);
  // Nuggets lying loose on the map inside the chest.
  Tally chest_contents(std::string_view map) const;

  // Takes the tray's nuggets out of the gold.
  Tally sell();
  // Assigns the display slots to the nearest visible nuggets; an order for
  // each slot whose content changed.
  std::vector<DisplayRecord> display_slots(const GoldView& view, bool on_foot);

  // One draw of the gold's generator.
  float draw() { return random_draw(random); }
  // The first nugget in the hand, if any.
  Nugget* held_nugget();
  const Nugget* held_nugget() const;
  bool detector_in_hand() const { return std::holds_alternative<Hand>(detector); }
  bool is_shown(std::uint32_t id) const;
  // The item's model is no longer in the world.
  void forget_shown(std::uint32_t id);
  // An id for a new nugget: next_id while it is free, else the lowest id no
  // nugget has.
  std::uint32_t take_fresh_id();
  // `count` ids, as that many calls of take_fresh_id would hand them out to
  // nuggets added one by one.
  std::vector<std::uint32_t> take_fresh_ids(std::size_t count);
};

}  // namespace tarnwick::viewer::gameplay::gold

/*
 * Checks the rules of gold as plain state changes, without a GPU. A test fills a Gold by hand or
 * through new_scene, asks what a use would do with use_action and carries it out with use_here,
 * then reads back nuggets, detector, shown and pending. Item positions go out as place and removal
 * records, gathered in pending and handed over by nugget_slots, while follow_items brings moved
 * poses back in for ids listed in shown. Places in the truck are kept in the truck's own frame, so
 * the view's truck, turn and tray decide where they are in the world. Random results are pinned by
 * setting the seed or the random state first.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <glm/gtc/quaternion.hpp>

#include "gold.h"
#include "shell.h"
#include "tarnwick/render/testing/sample_scene.h"

namespace tarnwick::viewer::gameplay::gold {
namespace {

// Loose enough for the rounding of a quarter turn through floats such as 1.5707964, yet a tenth of
// a millimetre when the numbers are metres. Values that no turn has touched are mostly compared
// exactly instead.
constexpr float EPS = 1e-4f;

void expect_near(glm::vec3 got, glm::vec3 want, float eps = EPS) {
  EXPECT_NEAR(got.x, want.x, eps);
  EXPECT_NEAR(got.y, want.y, eps);
  EXPECT_NEAR(got.z, want.z, eps);
}

// A positive angle turns +z towards +x. So under the quarter turn of at_tray, a point 1 m along
// the truck's own z lies 1 m along world x, and one along its own x lies along world -z.
glm::quat yaw(float angle) { return glm::angleAxis(angle, glm::vec3(0, 1, 0)); }

// A player on foot at `at` on the map "hub", the truck far away without a
// tray.
GoldView walker(glm::vec3 at, float heading = 0.0f) {
  // The tray is not set, so a use here can't choose Tray or Untray, and the truck at (100, 0, 100)
  // is out of reach of the players near the origin. With heading 0 the player faces -z.
  GoldView view;
  view.map = "hub";
  view.player = at;
  view.heading = heading;
  view.truck = {100.0f, 0.0f, 100.0f};
  return view;
}

// A truck at (10, 0, 0) turned a quarter about y, with a tray 1.6 wide, 0.5
// high and 1.8 long whose floor is 0.9 up and whose centre is 1.2 behind the
// truck's origin; the player stands `behind` metres behind the tray's back
// edge.
GoldView at_tray(float behind) {
  // In the truck's frame the tray runs from 0.3 to 2.1 in z, and the player stands at 2.1 +
  // behind. The turn must be set before to_world is called, since it carries that point into the
  // world: with behind = 0.5 the local z is 2.6 and the player ends at x = 12.6, z = 0.
  GoldView view;
  view.map = "hub";
  view.turn = yaw(1.5707964f);
  view.truck = {10.0f, 0.0f, 0.0f};
  view.tray = TrayBox{{1.6f, 0.5f, 1.8f}, {0.0f, 0.9f, 1.2f}};
  view.player = view.to_world({0.0f, 0.0f, 1.2f + 0.9f + behind});
  return view;
}

// The seed is seven times the id, so a test can tell from a display record which nugget it shows:
// seed 14 is nugget 2. A held nugget gets 1000 + id instead, which keeps the two apart for the
// small ids used here.
Nugget loose(std::uint32_t id, glm::vec3 at, float weight = 0.1f, std::string map = "hub") {
  return Nugget{Loose{std::move(map), at, glm::quat(1, 0, 0, 0)}, id, weight, id * 7u};
}

// Here `at` is in the truck's frame, not the world's; the same numbers passed to loose would mean
// a point on the map.
Nugget aboard(std::uint32_t id, glm::vec3 at, float weight = 0.1f) {
  return Nugget{Aboard{at, glm::quat(1, 0, 0, 0)}, id, weight, id * 7u};
}

Nugget held(std::uint32_t id, float weight = 0.1f) { return Nugget{Hand{}, id, weight, 1000u + id}; }

// After the point come the side direction 0 9 2, then the left and right widths 3 and 4. The 9 is
// the direction's height part and must not count: the burying test expects the gold at exactly the
// point's own height. The closing word checks that trailing text does not spoil a line.
std::string track_file(int points) {
  std::string text;
  // Point i gets height i as well as x = 10 i, so a buried position gives away the track point it
  // came from.
  for (int i = 0; i < points; ++i) {
    // along x, the side direction +z (given unnormalised), left 3 m, right 4 m
    text += "p " + std::to_string(i * 10) + " " + std::to_string(i) + " 0 0 9 2 3 4 extra\n";
  }
  return text;
}

TEST(GoldShape, HashAndBox) {
  EXPECT_EQ(shape_hash(0), 0.0f);
  // 1 -> 0x2C1B3C6D after the multiply; (x >> 8) ^ (x >> 20) = 0x2C19FD.
  EXPECT_EQ(shape_hash(1), static_cast<float>(0x2C19FD) / 16777216.0f);
  // Zero makes the hash itself 0, 0xFFFFFF is the largest seed that a dig may give, and 0xFFFFFFFF
  // checks that the ranges hold for the full 32 bits too.
  for (std::uint32_t seed : {0u, 1u, 812u, 0xFFFFFFu, 0xFFFFFFFFu}) {
    const NuggetShape shape = NuggetShape::from_seed(seed);
    EXPECT_GE(shape.length(), 0.8f);
    EXPECT_LT(shape.length(), 2.7f);
    EXPECT_GE(shape.height(), 0.2f);
    EXPECT_LT(shape.height(), 1.0f);
    EXPECT_GE(shape.width(), 0.3f);
    EXPECT_GE(shape.values[8], 0.4f);
    EXPECT_LT(shape.values[8], 1.5f);
    // A weight of zero still has to give a box with thickness: no side may fall under 0.025.
    const glm::vec3 small = nugget_box(seed, 0.0f);
    EXPECT_GE(std::min({small.x, small.y, small.z}), 0.025f);
    const float r = seed_hash(seed, 0x97288ED0u);
    // At weight 8 the part that grows with the weight is exactly 0.075 * 2, as a cube root gives.
    // With r = 0 the size would be 0.8 * 0.185 = 0.148, and a larger r scales it up.
    EXPECT_FLOAT_EQ(nugget_size(seed, 8.0f), (0.8f + 0.5f * r) * (0.035f + 0.075f * 2.0f));
    const glm::vec3 big = nugget_box(seed, 8.0f);
    EXPECT_FLOAT_EQ(big.x, std::max(nugget_size(seed, 8.0f) * shape.length() * 0.8f, 0.025f));
  }
}

TEST(GoldRandom, XorshiftDraws) {
  // From 1 the shifts by 13, 7 and 17 give 8193, then 8257, then 1082269761. random_draw stores
  // that new state in x and returns its top 24 bits as a fraction; the state is still below 2^40
  // here, so the draw is 0.
  std::uint64_t x = 1;
  EXPECT_EQ(random_step(1), ((1ull ^ (1ull << 13)) ^ ((1ull ^ (1ull << 13)) >> 7)) ^
                                (((1ull ^ (1ull << 13)) ^ ((1ull ^ (1ull << 13)) >> 7)) << 17));
  const float u = random_draw(x);
  EXPECT_EQ(x, random_step(1));
  EXPECT_EQ(u, static_cast<float>(x >> 40) / 16777216.0f);
}

TEST(GoldScene, BuriesAlongTheTrackOutsideItsEdges) {
  Gold gold;
  const std::vector<NamedFile> files = {{"ridge.track", track_file(10)}};
  // The seed alone fixes the result: the same files with 42 must give the same points in the same
  // order below, and 44 different ones.
  gold.new_scene(files, 42);
  ASSERT_EQ(gold.buried.size(), BURIED_PER_SCENE);
  for (const glm::vec3& p : gold.buried) {
    // the track point is told by its height; the gold lies beside it
    const float index = p.y;
    // A whole number from 0 to 9 shows that the gold lies at one of the ten points, not between
    // two of them, and that its height was not shifted by the side direction.
    EXPECT_EQ(index, std::floor(index));
    EXPECT_GE(index, 0.0f);
    EXPECT_LE(index, 9.0f);
    EXPECT_FLOAT_EQ(p.x, index * 10.0f);
    if (p.z > 0.0f) {
      // The distance from the centre line is the width on that side plus 5 to 27 m. On the left
      // this gives 8 to 30 m and on the right 9 to 31 m, so gold never lies on the track or right
      // at its edge.
      EXPECT_GE(p.z, 3.0f + 5.0f);  // left width 3
      EXPECT_LT(p.z, 3.0f + 27.0f);
    } else {
      EXPECT_GE(-p.z, 4.0f + 5.0f);  // right width 4
      EXPECT_LT(-p.z, 4.0f + 27.0f);
    }
  }
  Gold again;
  again.new_scene(files, 42);
  EXPECT_EQ(again.buried, gold.buried);
  again.new_scene(files, 44);
  EXPECT_NE(again.buried, gold.buried);
}

TEST(GoldScene, PlacesSlotsAndChest) {
  Gold gold;
  // Fills the state with leftovers of an earlier scene. Loading must drop what belongs to that
  // scene (shown, pending and buried) and keep what the player owns: the nuggets, the detector's
  // state and next_id, without which a new nugget could get the id of an old one.
  gold.nuggets = {held(3)};
  gold.detector = Slung{};
  gold.next_id = 4;
  gold.shown = {3};
  gold.pending = {ItemRecord::removal(3)};
  gold.buried = {{1, 2, 3}};
  const std::vector<NamedFile> files = {
      {"a.slots", "slot 1 2\nslot 3 4\nslot 1\nslot 1 2 3\nslots 1 2\nslot x 1 2\n"},
      {"b.slots", "slot 0 0\r\n"},
      {"nugget.items", "chest 1 2 3 4\nchest 5 6 7 0.5\nchest 1 2 3\n"},
      {"ridge.track", track_file(3)},
      {"ridge.places", "# no place yet\n place shed 1 2 3 4\n"},  // neither begins "place "
  };
  gold.new_scene(files, 7);
  EXPECT_EQ(gold.slots.size(), 4u);  // "slot x 1 2" has two numbers
  ASSERT_TRUE(gold.chest.has_value());
  // The last chest line with four numbers wins: 5 6 7 0.5 replaces 1 2 3 4, and the later line
  // with three numbers changes nothing.
  EXPECT_EQ(*gold.chest, (Chest{5, 6, 7, 0.5f}));
  EXPECT_EQ(gold.buried.size(), BURIED_PER_SCENE);
  EXPECT_TRUE(gold.shown.empty());
  EXPECT_TRUE(gold.pending.empty());
  EXPECT_EQ(gold.nuggets.size(), 1u);
  EXPECT_EQ(gold.detector, DetectorState(Slung{}));
  EXPECT_EQ(gold.next_id, 4u);

  // a places line buries nothing, even with a track
  gold.new_scene(std::vector<NamedFile>{{"ridge.track", track_file(3)}, {"x.places", "place shed 1 2 3 4\n"}}, 7);
  EXPECT_TRUE(gold.buried.empty());
  // The chest and the slots of the scene loaded before must not survive a scene whose files name
  // none.
  EXPECT_FALSE(gold.chest.has_value());
  EXPECT_TRUE(gold.slots.empty());
  // a side direction without length buries on the track point itself
  gold.new_scene(std::vector<NamedFile>{{"t.track", "p 5 1 6 0 3 0 2 2\n"}}, 9);
  // The side direction here is 0 3 0, which has only a height part, so its flat length is zero.
  // Dividing by that length would give NaN, and a NaN position would fail the comparison below, as
  // NaN equals nothing.
  ASSERT_EQ(gold.buried.size(), BURIED_PER_SCENE);
  for (const glm::vec3& p : gold.buried) EXPECT_EQ(p, glm::vec3(5, 1, 6));
}

// The README's world: the sample map keeps its buried gold (it has no
// places), and the town, its hub, has its three places on its ground,
// apart, beside the track, none where the truck starts.
TEST(GoldScene, TheSampleKeepsItsGoldAndTheTownHasItsPlaces) {
  namespace sample = render::testing::sample;
  const auto named = [](const std::vector<asset::GameplayFile>& files) {
    std::vector<NamedFile> out;
    for (const asset::GameplayFile& f : files) out.push_back({f.name, f.text});
    return out;
  };
  const std::vector<NamedFile> sample_files = named(sample::gameplay()), town_files = named(sample::town_gameplay());
  Gold gold;
  gold.new_scene(sample_files, 5);
  EXPECT_EQ(gold.buried.size(), BURIED_PER_SCENE);
  EXPECT_TRUE(menus::shell::parse_places_file(sample_files).empty());
  gold.new_scene(town_files, 5);
  EXPECT_TRUE(gold.buried.empty());

  const std::vector<menus::shell::Place> places = menus::shell::parse_places_file(town_files);
  std::vector<std::string> names;
  for (const auto& p : places) names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string>{"sample", "buyer", "shed"}));
  for (std::size_t i = 0; i < places.size(); ++i) {
    const menus::shell::Place& p = places[i];
    SCOPED_TRACE(p.name);
    EXPECT_FLOAT_EQ(p.y, sample::terrain_height(p.x, p.z));
    // The larger of |x| and |z| is the distance towards the nearest side of the square ground, so
    // adding the radius checks that the whole circle fits on it, not just the centre.
    EXPECT_LT(std::max(std::fabs(p.x), std::fabs(p.z)) + p.radius, sample::TERRAIN_HALF);
    EXPECT_GT(std::hypot(p.x - sample::TRUCK_X, p.z - sample::TRUCK_Z), p.radius);
    // Its circle reaches the track's asphalt, 4.5 m each side of the loop's
    // straights at x = +-16 and of its half circles about (0, 2) and (0, -12).
    const float across = p.z > sample::TRACK_NEAR_END   ? std::fabs(std::hypot(p.x, p.z - sample::TRACK_NEAR_END) - 16.0f)
                         : p.z < sample::TRACK_FAR_END ? std::fabs(std::hypot(p.x, p.z - sample::TRACK_FAR_END) - 16.0f)
                                                       : std::fabs(std::fabs(p.x) - 16.0f);
    // Measures from the circle's edge nearest the centre line. A place on a straight at x = 22
    // would be 6 m across, and with a radius of 2 its edge would come to 4 m, within the asphalt's
    // 4.5.
    EXPECT_LT(across - p.radius, 4.5f);
    // Going only up to i compares each pair once. Two circles that just touch fail as well, since
    // the distance must exceed the sum of the radii.
    for (std::size_t j = 0; j < i; ++j) {
      EXPECT_GT(std::hypot(p.x - places[j].x, p.z - places[j].z), p.radius + places[j].radius) << places[j].name;
    }
  }
}

TEST(GoldUse, DigTakesEveryPointWithinReachAndMakesOneNugget) {
  Gold gold;
  gold.random = 99;
  gold.next_id = 5;
  // The second point is 5 m up but 1.5 m away on the flat, so it is dug as well: height does not
  // count for digging. The third, 3 m away, is beyond reach and must stay.
  gold.buried = {{1.0f, 0.0f, 0.0f}, {0.0f, 5.0f, 1.5f}, {3.0f, 0.0f, 0.0f}};
  const GoldView view = walker({0, 0, 0}, 1.5707964f);  // facing -x
  // Asking must change nothing. Had use_action already taken the points, the use_here after it
  // would find nothing to dig.
  EXPECT_EQ(gold.use_action(view), UseAction::Dig);
  ASSERT_EQ(gold.use_here(view), UseAction::Dig);
  EXPECT_EQ(gold.buried, (std::vector<glm::vec3>{{3.0f, 0.0f, 0.0f}}));
  ASSERT_EQ(gold.nuggets.size(), 1u);
  const Nugget& n = gold.nuggets[0];
  EXPECT_EQ(n.id, 5u);
  EXPECT_EQ(gold.next_id, 6u);
  EXPECT_GE(n.weight, 0.03f);
  EXPECT_LE(n.weight, 15.03f);
  EXPECT_LT(n.seed, 1u << 24);
  const auto* state = std::get_if<Loose>(&n.state);
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->map, "hub");
  // The nugget appears 1.35 m in front of the player and 1 m above the feet; a heading of a
  // quarter turn faces -x, hence the minus sign.
  expect_near(state->at, {-1.35f, 1.0f, 0.0f});
  ASSERT_EQ(gold.pending.size(), 1u);
  const ItemRecord& r = gold.pending[0];
  EXPECT_EQ(r.kind, ITEM_PLACE);
  EXPECT_EQ(r.snap, 1);
  EXPECT_EQ(r.id, 5u);
  EXPECT_EQ(r.position, state->at);
  EXPECT_EQ(r.size, nugget_box(n.seed, n.weight));
  EXPECT_EQ(r.mass, n.weight);
  // The id goes into shown together with its place record. Without it, follow_items would ignore
  // the poses that come back for this nugget.
  EXPECT_EQ(gold.shown, (std::vector<std::uint32_t>{5}));

  // without the detector in the hand there is nothing to dig
  gold.buried = {{0, 0, 0}};
  gold.nuggets.clear();
  gold.detector = Slung{};
  EXPECT_EQ(gold.use_action(view), UseAction::None);
  EXPECT_EQ(gold.use_here(view), UseAction::None);
  EXPECT_EQ(gold.buried.size(), 1u);
}

TEST(GoldUse, ChoosesByWhatIsNear) {
  struct Case {
    const char* name;
    std::vector<Nugget> nuggets;
    DetectorState detector;
    std::optional<Chest> chest;
    std::vector<glm::vec3> buried;
    GoldView view;
    UseAction expected;
  };
  // At 2 m the detector can still be taken, though a nugget 1.7 m away can't be: its reach is
  // longer, and ends before 2.2 m.
  const Left detector_loose_2m{Loose{"hub", {2.0f, 0.0f, 0.0f}, glm::quat(1, 0, 0, 0)}};
  // The rows pin the order of choice as well as the ranges. A held nugget goes before digging, and
  // digging before picking up. Between a nugget and the detector the distance in space decides:
  // the nugget at (0, 1.9, 1) is 2.15 m away and loses to the detector at 2 m, though on the flat
  // it is nearer.
  const Case cases[] = {
      {"nothing", {}, Hand{}, {}, {}, walker({0, 0, 0}), UseAction::None},
      {"held nugget, nothing near", {held(1)}, Hand{}, {}, {{0, 0, 0}}, walker({0, 0, 0}), UseAction::Drop},
      {"held nugget at the tray", {held(1)}, Hand{}, {}, {}, at_tray(0.5f), UseAction::Tray},
      {"held nugget too far behind the tray", {held(1)}, Hand{}, {}, {}, at_tray(1.7f), UseAction::Drop},
      {"held nugget by the chest", {held(1)}, Hand{}, Chest{1, 0, 0, 0}, {}, walker({0, 0, 0}), UseAction::Chest},
      {"held nugget, chest 1.7 away", {held(1)}, Hand{}, Chest{1.7f, 0, 0, 0}, {}, walker({0, 0, 0}), UseAction::Drop},
      {"loose nugget", {loose(1, {1, 0, 1})}, Slung{}, {}, {}, walker({0, 0, 0}), UseAction::Pick},
      {"nugget on another map", {loose(1, {1, 0, 1}, 0.1f, "gully")}, Slung{}, {}, {}, walker({0, 0, 0}), UseAction::None},
      {"nugget just too high", {loose(1, {1, 2.1f, 0})}, Slung{}, {}, {}, walker({0, 0, 0}), UseAction::None},
      {"nugget low", {loose(1, {1, -0.6f, 0})}, Slung{}, {}, {}, walker({0, 0, 0}), UseAction::Pick},
      {"nugget 1.7 away", {loose(1, {1.7f, 0, 0})}, Slung{}, {}, {}, walker({0, 0, 0}), UseAction::None},
      {"nugget in the tray", {aboard(1, {0.3f, 1.0f, 1.5f})}, Slung{}, {}, {}, at_tray(1.0f), UseAction::Untray},
      {"nugget in the chest", {loose(1, {1.5f, 0.2f, 0})}, Slung{}, Chest{1.5f, 0, 0, 0}, {}, walker({0, 0, 0}), UseAction::Unchest},
      {"detector nearer than the nugget", {loose(1, {0, 1.9f, 1.0f})}, detector_loose_2m, {}, {}, walker({0, 0, 0}), UseAction::Take},
      {"nugget nearer than the detector", {loose(1, {0, 0, 1.0f})}, detector_loose_2m, {}, {}, walker({0, 0, 0}), UseAction::Pick},
      {"detector alone", {}, detector_loose_2m, {}, {}, walker({0, 0, 0}), UseAction::Take},
      {"detector 2.2 away", {}, Left{Loose{"hub", {2.2f, 0, 0}, glm::quat(1, 0, 0, 0)}}, {}, {}, walker({0, 0, 0}), UseAction::None},
      {"detector in the tray, 2.4 m away", {}, Left{Aboard{{0, 1.3f, 1.2f}, glm::quat(1, 0, 0, 0)}}, {}, {}, at_tray(1.5f), UseAction::Take},
      {"detector in the hand over gold", {loose(1, {1, 0, 0})}, Hand{}, {}, {{0, 0, 1}}, walker({0, 0, 0}), UseAction::Dig},
  };
  for (const Case& c : cases) {
    Gold gold;
    gold.nuggets = c.nuggets;
    gold.detector = c.detector;
    gold.chest = c.chest;
    gold.buried = c.buried;
    // Both calls run on the same Gold, use_action first, because use_here changes the state and a
    // second question would then get another answer.
    EXPECT_EQ(gold.use_action(c.view), c.expected) << c.name;
    EXPECT_EQ(gold.use_here(c.view), c.expected) << c.name;
  }
}

TEST(GoldUse, TakingANuggetSlingsTheDetector) {
  Gold gold;
  // The nearer nugget is second in the list, so taking simply the first one in reach would fail.
  // The detector starts in the hand, but with nothing buried the use does not turn into digging.
  gold.nuggets = {loose(4, {0, 0, 1.2f}), loose(5, {0, 0, 0.5f})};
  gold.shown = {4, 5};
  ASSERT_EQ(gold.use_here(walker({0, 0, 0})), UseAction::Pick);
  EXPECT_EQ(gold.nuggets[1].state, ItemState(Hand{}));  // the nearer one
  EXPECT_TRUE(std::holds_alternative<Loose>(gold.nuggets[0].state));
  EXPECT_EQ(gold.detector, DetectorState(Slung{}));
  EXPECT_EQ(gold.shown, (std::vector<std::uint32_t>{4}));
  EXPECT_EQ(gold.pending, (std::vector<ItemRecord>{ItemRecord::removal(5)}));
  // one nugget at most in the hand: the use now puts it down
  EXPECT_EQ(gold.use_action(walker({0, 0, 0})), UseAction::Drop);
}

TEST(GoldUse, PutsTheHeldNuggetInTheTrayChestOrGround) {
  {
    Gold gold;
    gold.nuggets = {held(2)};
    // The player's local z of 2.6 is past the tray's back edge at 2.1, so the nugget lands at 2.1
    // - 0.22 = 1.88. In the world that is (11.88, 1.9, 0), the position the record must carry.
    const GoldView view = at_tray(0.5f);
    ASSERT_EQ(gold.use_here(view), UseAction::Tray);
    const auto* state = std::get_if<Aboard>(&gold.nuggets[0].state);
    ASSERT_NE(state, nullptr);
    // behind the tray: clamped to the inset back edge, half a metre over the top
    expect_near(state->at, {0.0f, 0.9f + 0.5f + 0.5f, 1.2f + 0.9f - 0.22f});
    ASSERT_EQ(gold.pending.size(), 1u);
    expect_near(gold.pending[0].position, view.to_world(state->at));
    EXPECT_EQ(gold.shown, (std::vector<std::uint32_t>{2}));
  }
  {
    Gold gold;
    gold.nuggets = {held(2)};
    gold.chest = Chest{1.0f, 0.5f, 0.0f, 0.0f};
    gold.random = 5;
    // The draw is foretold from a copy, taken before use_here moves the real state on. From 5 the
    // new state is still below 2^40, so u is 0 and the nugget falls at z = -0.305, one end of the
    // spread along the chest.
    std::uint64_t copy = gold.random;
    const float u = random_draw(copy);
    ASSERT_EQ(gold.use_here(walker({0, 0, 0})), UseAction::Chest);
    const auto* state = std::get_if<Loose>(&gold.nuggets[0].state);
    ASSERT_NE(state, nullptr);
    expect_near(state->at, {1.0f, 0.5f + 0.87f, (u - 0.5f) * 0.61f});
  }
  {
    Gold gold;
    gold.nuggets = {loose(1, {9, 9, 9}), held(2)};
    // The nugget is let go 0.8 m ahead and 1.4 m up. Its turn comes from its seed, 1002 for id 2,
    // plus the heading.
    ASSERT_EQ(gold.put_down(walker({1, 0, 1}, 3.1415927f)), UseAction::Drop);  // facing +z
    const auto* state = std::get_if<Loose>(&gold.nuggets[1].state);
    ASSERT_NE(state, nullptr);
    expect_near(state->at, {1.0f, 1.4f, 1.8f});
    const glm::quat want = yaw(static_cast<float>(1002u) * 0.37f + 3.1415927f);
    // A quaternion and its negative are the same turn, so the absolute value of the dot product is
    // compared; it is 1 when the turns agree.
    EXPECT_NEAR(std::fabs(glm::dot(state->turned, want)), 1.0f, EPS);
  }
}

TEST(GoldUse, PutsTheDetectorDown) {
  Gold gold;
  ASSERT_EQ(gold.put_down(walker({0, 0, 0})), UseAction::Drop);
  const auto* left = std::get_if<Left>(&gold.detector);
  ASSERT_NE(left, nullptr);
  const auto* state = std::get_if<Loose>(&left->state);
  ASSERT_NE(state, nullptr);
  // The detector lands 0.9 m ahead and 1.2 m up, a little farther and lower than a nugget put down
  // by hand.
  expect_near(state->at, {0.0f, 1.2f, -0.9f});
  ASSERT_EQ(gold.pending.size(), 1u);
  EXPECT_EQ(gold.pending[0].id, DETECTOR_ID);
  EXPECT_EQ(gold.pending[0].size, DETECTOR_BOX);
  EXPECT_EQ(gold.pending[0].mass, DETECTOR_MASS);
  EXPECT_EQ(gold.shown, (std::vector<std::uint32_t>{DETECTOR_ID}));
  // nothing in the hand: nothing to put down
  EXPECT_EQ(gold.put_down(walker({0, 0, 0})), UseAction::None);
  // Swapping moves the detector between hand and sling, so it must refuse while the detector lies
  // on the ground; otherwise it could be fetched from afar.
  EXPECT_FALSE(gold.swap_detector());
  // taking it back
  ASSERT_EQ(gold.use_here(walker({0, 0, 0})), UseAction::Take);
  EXPECT_TRUE(gold.detector_in_hand());
  EXPECT_TRUE(gold.shown.empty());

  // at the tray it goes into the tray, unturned
  Gold truck;
  const GoldView view = at_tray(0.5f);
  ASSERT_EQ(truck.put_down(view), UseAction::Drop);
  ASSERT_TRUE(std::holds_alternative<Left>(truck.detector));
  // Unlike a nugget, which follows the player's place up to the inset edge, the detector goes to
  // the tray's centre, 0.4 m over its top: y = 0.9 + 0.5 + 0.4 = 1.8.
  EXPECT_EQ(std::get<Left>(truck.detector).state, ItemState(Aboard{{0.0f, 0.9f + 0.5f + 0.4f, 1.2f}, glm::quat(1, 0, 0, 0)}));
  expect_near(truck.pending[0].position, view.to_world({0.0f, 1.8f, 1.2f}));
}

TEST(GoldUse, SwapsOnlyWithEmptyHands) {
  Gold gold;
  // A new Gold starts with the detector in the hand, so the first swap slings it. Once a nugget is
  // held the swap is refused, which keeps the hand to one thing.
  EXPECT_TRUE(gold.swap_detector());
  EXPECT_EQ(gold.detector, DetectorState(Slung{}));
  EXPECT_TRUE(gold.swap_detector());
  EXPECT_EQ(gold.detector, DetectorState(Hand{}));
  gold.nuggets = {held(1)};
  EXPECT_FALSE(gold.swap_detector());
  EXPECT_EQ(gold.detector, DetectorState(Hand{}));
}

TEST(GoldItems, FollowTheWorldIntoAndOutOfTheTray) {
  const GoldView view = at_tray(3.0f);
  Gold gold;
  gold.nuggets = {loose(1, {0, 0, 0}), loose(2, {0, 0, 0}), loose(3, {0, 0, 0})};
  gold.detector = Left{Loose{"hub", {0, 0, 0}, glm::quat(1, 0, 0, 0)}};
  gold.shown = {1, 2, DETECTOR_ID};  // 3 has no model
  const glm::quat turned = yaw(0.3f);
  // Poses come in world coordinates. This one is (11, 1.1, -0.5), and follow_items has to turn it
  // back into the truck's frame to find it inside the tray and to store it there.
  const glm::vec3 in_tray = view.to_world({0.5f, 1.1f, 1.0f});
  const float nan = std::nanf("");
  const std::vector<ItemPose> poses = {
      {1, in_tray, turned},                        // falls into the tray
      {2, {50, 1, 50}, turned},                    // lies on the ground
      {3, {7, 7, 7}, turned},                      // not shown: ignored
      {DETECTOR_ID, {nan, 0, 0}, turned},          // not finite: ignored
      {9, {1, 1, 1}, turned},                      // nobody's
  };
  gold.follow_items(view, poses);
  const auto* first = std::get_if<Aboard>(&gold.nuggets[0].state);
  ASSERT_NE(first, nullptr);
  expect_near(first->at, {0.5f, 1.1f, 1.0f});
  // The stored turn is relative to the truck, so the truck's turn is put back in front of it
  // before comparing.
  EXPECT_NEAR(std::fabs(glm::dot(view.turn * first->turned, turned)), 1.0f, EPS);
  EXPECT_EQ(gold.nuggets[1].state, ItemState(Loose{"hub", {50, 1, 50}, turned}));
  EXPECT_EQ(gold.nuggets[2].state, ItemState(Loose{"hub", {0, 0, 0}, glm::quat(1, 0, 0, 0)}));
  EXPECT_EQ(std::get<Left>(gold.detector).state, ItemState(Loose{"hub", {0, 0, 0}, glm::quat(1, 0, 0, 0)}));

  // rolling out of the tray leaves it on the current map, where it stays
  gold.follow_items(view, std::vector<ItemPose>{{1, view.to_world({2.0f, 1.0f, 1.0f}), turned}});
  EXPECT_TRUE(std::holds_alternative<Loose>(gold.nuggets[0].state));
  // Moves the truck 30 m. A nugget still stored as Aboard would move along; this one must keep its
  // place in the world.
  GoldView elsewhere = view;
  elsewhere.truck += glm::vec3(30, 0, 0);
  EXPECT_EQ(pose(gold.nuggets[0].state, elsewhere)->position, view.to_world({2.0f, 1.0f, 1.0f}));
}

TEST(GoldItems, ATruckJumpPlacesTheLoadAgain) {
  Gold gold;
  gold.nuggets = {aboard(1, {0.2f, 1.2f, 1.0f}), aboard(2, {0, 1, 1}), loose(3, {5, 0, 5})};
  gold.detector = Left{Aboard{{0, 1.3f, 1.2f}, glm::quat(1, 0, 0, 0)}};
  gold.shown = {1, 3, DETECTOR_ID};  // 2 has no model yet
  // Nuggets 1 and the detector ride in the truck and have models, so they are removed to be placed
  // again. Nugget 2 has no model to remove, and nugget 3 lies on the ground, where the jump does
  // not concern it.
  gold.truck_jumped();
  EXPECT_EQ(gold.pending, (std::vector<ItemRecord>{ItemRecord::removal(1), ItemRecord::removal(DETECTOR_ID)}));
  EXPECT_EQ(gold.shown, (std::vector<std::uint32_t>{3}));
  GoldView view = at_tray(0.0f);
  view.truck = {-40, 2, 7};
  const auto records = gold.nugget_slots(view);
  ASSERT_EQ(records.size(), 5u);
  // Removals come before places. The same ids appear in both, so a removal carried out last would
  // take away the item just placed.
  EXPECT_EQ(records[0], ItemRecord::removal(1));
  EXPECT_EQ(records[1], ItemRecord::removal(DETECTOR_ID));
  EXPECT_EQ(records[2].id, 1u);
  EXPECT_EQ(records[2].snap, 0);
  expect_near(records[2].position, view.to_world({0.2f, 1.2f, 1.0f}));
  EXPECT_EQ(records[3].id, 2u);
  EXPECT_EQ(records[4].id, DETECTOR_ID);
  EXPECT_EQ(records[4].size, DETECTOR_BOX);
  EXPECT_TRUE(gold.pending.empty());
  EXPECT_TRUE(gold.nugget_slots(view).empty());
}

TEST(GoldItems, StowsTheHeldNugget) {
  Gold gold;
  gold.nuggets = {held(1)};
  gold.random = 11;
  const GoldView view = at_tray(0.0f);
  EXPECT_EQ(gold.stow_held_nugget(view), UseAction::Tray);
  const auto* state = std::get_if<Aboard>(&gold.nuggets[0].state);
  ASSERT_NE(state, nullptr);
  EXPECT_NEAR(state->at.y, 0.9f + 0.5f + 0.5f, EPS);
  // Stowing picks a random spot, so only the bounds are checked: 0.22 m in from each side leaves x
  // within 0.58 and z within 0.68 of the tray's centre.
  EXPECT_LE(std::fabs(state->at.x), (1.6f - 0.44f) / 2.0f + EPS);
  EXPECT_LE(std::fabs(state->at.z - 1.2f), (1.8f - 0.44f) / 2.0f + EPS);

  Gold no_tray;
  no_tray.nuggets = {held(1)};
  EXPECT_EQ(no_tray.stow_held_nugget(walker({3, 1, 4})), UseAction::Drop);
  // Without a tray the nugget is let go 1 m above the player's own position, not ahead as put_down
  // does.
  EXPECT_EQ(std::get<Loose>(no_tray.nuggets[0].state).at, glm::vec3(3, 2, 4));
  // nothing held: nothing happens
  no_tray.pending.clear();
  EXPECT_EQ(no_tray.stow_held_nugget(walker({3, 1, 4})), UseAction::None);
  EXPECT_TRUE(no_tray.pending.empty());
}

TEST(GoldChest, CountsLooseNuggetsInside) {
  Gold gold;
  EXPECT_EQ(gold.chest_contents("hub"), (Tally{0, 0.0f}));
  gold.chest = Chest{10, 0, 0, 1.5707964f};  // turned: its long side along x
  // Only 1 and 6 count: 0.25 + 0.125 = 0.375. Nugget 2 is as far from the centre as nugget 1 but
  // across the short side, 3 is too high, 4 lies on another map and 5 rides in the truck. Nugget 6
  // is slightly under the chest's floor and still counts. The weights are binary fractions, so the
  // sums are exact.
  gold.nuggets = {loose(1, {10.5f, 0.1f, 0.0f}, 0.25f), loose(2, {10.0f, 0.1f, 0.5f}, 1.0f),
                  loose(3, {10.0f, 0.9f, 0.0f}, 1.0f), loose(4, {10.0f, 0.1f, 0.0f}, 0.5f, "gully"),
                  aboard(5, {10, 0.1f, 0}, 1.0f), loose(6, {9.6f, -0.05f, 0.1f}, 0.125f)};
  EXPECT_EQ(gold.chest_contents("hub"), (Tally{2, 0.375f}));
  EXPECT_EQ(gold.chest_contents("gully"), (Tally{1, 0.5f}));
}

TEST(GoldSale, SellsTheTrayOnly) {
  Gold gold;
  gold.chest = Chest{0, 0, 0, 0};
  gold.nuggets = {aboard(1, {0, 1, 1}, 0.25f), loose(2, {0, 0.1f, 0}, 1.0f), aboard(3, {0, 1, 1}, 0.25f), held(4)};
  gold.detector = Left{Aboard{{0, 1, 1}, glm::quat(1, 0, 0, 0)}};
  gold.shown = {1, 2, DETECTOR_ID};  // 3 is not placed
  // Nuggets 1 and 3 are sold. The one in the chest, the held one and the detector stay, even
  // though the detector lies in the tray too.
  EXPECT_EQ(gold.sell(), (Tally{2, 0.5f}));
  // Nugget 3 has no model, so it is sold without a removal record.
  EXPECT_EQ(gold.pending, (std::vector<ItemRecord>{ItemRecord::removal(1)}));
  ASSERT_EQ(gold.nuggets.size(), 2u);
  EXPECT_EQ(gold.nuggets[0].id, 2u);
  EXPECT_EQ(gold.nuggets[1].id, 4u);
  EXPECT_EQ(gold.shown, (std::vector<std::uint32_t>{2, DETECTOR_ID}));
  EXPECT_EQ(gold.sell(), (Tally{0, 0.0f}));
}

TEST(GoldDisplay, NearestNuggetsKeepTheirSlots) {
  Gold gold;
  // Sets two free slots directly, in place of loading a scene with slot lines.
  gold.slots.assign(2, std::nullopt);
  gold.nuggets = {loose(1, {5, 0, 0}), loose(2, {1, 0, 0}), loose(3, {3, 0, 0}), held(4)};
  GoldView view = walker({0, 0, 0});

  // two slots, three nuggets in sight: the two nearest, the last freed slot first
  auto orders = gold.display_slots(view, false);
  ASSERT_EQ(orders.size(), 2u);
  EXPECT_EQ(orders[0].slot, 1u);
  EXPECT_EQ(orders[0].visible, 1u);
  EXPECT_EQ(orders[0].seed, 14u);  // nugget 2
  EXPECT_EQ(orders[0].position, glm::vec3(1, 0, 0));
  EXPECT_FLOAT_EQ(orders[0].scale, nugget_size(14u, 0.1f));
  EXPECT_EQ(orders[1].slot, 0u);
  EXPECT_EQ(orders[1].seed, 21u);  // nugget 3
  // nothing moved: nothing to do
  EXPECT_TRUE(gold.display_slots(view, false).empty());

  // walking towards nugget 1 brings it in; nugget 3's slot goes to it at once,
  // with no hide order
  view.player = {6, 0, 0};
  // From x = 6 the nuggets 1, 3 and 2 are 1, 3 and 5 m away. Nugget 2 drops out and its slot 1
  // goes to nugget 1, while nugget 3 stays in slot 0 and needs no order.
  orders = gold.display_slots(view, false);
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(orders[0].slot, 1u);
  EXPECT_EQ(orders[0].visible, 1u);
  EXPECT_EQ(orders[0].seed, 7u);

  // a slot whose nugget moved is shown again in place
  std::get<Loose>(gold.nuggets[2].state).at = {4, 0, 0};
  orders = gold.display_slots(view, false);
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(orders[0].slot, 0u);
  EXPECT_EQ(orders[0].position, glm::vec3(4, 0, 0));

  // the held nugget is shown only on foot, in front of the walker, in the
  // slot of the farthest nugget
  orders = gold.display_slots(view, true);
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(orders[0].slot, 0u);
  EXPECT_EQ(orders[0].seed, 1004u);
  expect_near(orders[0].position, {6.0f - 0.2f, 1.08f, -0.55f});

  // the nuggets leave the map: every slot is hidden
  view.map = "gully";
  orders = gold.display_slots(view, false);
  ASSERT_EQ(orders.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    // A hide order has its other fields at fixed values, so it can be compared whole.
    EXPECT_EQ(orders[i], (DisplayRecord{i, 0, glm::quat(1, 0, 0, 0), glm::vec3(0), 0.0f, 0}));
  }
}

TEST(GoldItemState, PosesAndNames) {
  GoldView view = at_tray(0.0f);
  EXPECT_FALSE(pose(Hand{}, view).has_value());
  EXPECT_FALSE(pose(Loose{"gully", {1, 2, 3}, glm::quat(1, 0, 0, 0)}, view).has_value());
  EXPECT_EQ(pose(Loose{"hub", {1, 2, 3}, yaw(0.5f)}, view), (Pose{{1, 2, 3}, yaw(0.5f)}));
  const auto in_truck = pose(Aboard{{0, 1, 0}, glm::quat(1, 0, 0, 0)}, view);
  // The point is on the axis of the truck's turn, so the turn leaves it where it is and only the
  // truck's position is added.
  expect_near(in_truck->position, view.truck + glm::vec3(0, 1, 0));
  EXPECT_EQ(debug_text(DetectorState(Slung{})), "Slung");
  // The turn is printed as x, y, z, w, while glm's constructor takes w first: quat(1, 0, 0, 0)
  // reads [0, 0, 0, 1].
  EXPECT_EQ(debug_text(ItemState(Loose{"hub", {1, 2.5f, -3}, glm::quat(1, 0, 0, 0)})),
            "Loose { map: \"hub\", at: [1, 2.5, -3], turned: [0, 0, 0, 1] }");
  EXPECT_EQ(state_name(DetectorState(Left{Aboard{}})), "Left");
  EXPECT_EQ(use_action_word(UseAction::Unchest), "unchest");
  EXPECT_FALSE(use_action_word(UseAction::None).has_value());
}

}  // namespace
}  // namespace tarnwick::viewer::gameplay::gold

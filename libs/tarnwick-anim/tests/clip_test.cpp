// Key decoding, clip sampling, pose blending and joint matrices, checked on
// hand-made cases and against the double-precision reference on random
// skeletons, clips and weights.

#include "tarnwick/anim/clip.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "keys.h"
#include "reference.h"
#include "tarnwick/anim/pose.h"

namespace tarnwick::anim {
namespace {

using testing::Channel;
using testing::make_clip;
using testing::Quat;
using testing::turning_clip;
using testing::Vec3;

constexpr double TOLERANCE = 1e-5;

// Compares component by component in the order x, y, z, w, so the same rotation with the opposite
// sign fails.
void expect_quat(const glm::quat& q, const Quat& want, double tolerance, const std::string& what = "") {
  EXPECT_NEAR(q.x, want[0], tolerance) << what;
  EXPECT_NEAR(q.y, want[1], tolerance) << what;
  EXPECT_NEAR(q.z, want[2], tolerance) << what;
  EXPECT_NEAR(q.w, want[3], tolerance) << what;
}

void expect_vec3(const glm::vec3& v, const Vec3& want, double tolerance, const std::string& what = "") {
  for (int j = 0; j < 3; ++j) EXPECT_NEAR(v[j], want[j], tolerance) << what << " axis " << j;
}

// Maps -0.70710677 to 0.70710677 onto 0 to 16383, and word16 maps the same range onto 0 to 65535.
// For example -0.5 gives 0.14645 * 16383, rounded to 2399. Values outside the range don't fit the
// word.
std::uint16_t word14(double v) { return static_cast<std::uint16_t>(std::lround((v / (2 * 0.70710677) + 0.5) * 16383)); }
std::uint16_t word16(double v) { return static_cast<std::uint16_t>(std::lround((v / (2 * 0.70710677) + 0.5) * 65535)); }

TEST(ClipKeys, RotationWordsDecodeWhereTheMissingIndexSays) {
  // The word 32768 lies half a step above the middle: (32768 / 65535 - 0.5) * 1.41421354 is about
  // 0.0000108. The word 32767 gives the same amount below zero.
  const double tiny = 0.0000107903;  // no word stands for exactly 0
  const double half = 0.70710677;
  // The component left out of the key, found from unit length; here about 0.7071.
  const double m = std::sqrt(1 - half * half - 2 * tiny * tiny);
  struct Case {
    asset::ClipKey key;
    Quat want;
  };
  // The top two bits of the first word give the missing component, 0 for x up to 3 for w, and its
  // low 14 bits hold the first stored one. The stored ones fill the other places in order: with
  // index 1 the words stand for x, z and w, and m goes to y.
  const std::vector<Case> cases = {
      {{16383 | (3 << 14), 32768, 32768}, {half, tiny, tiny, m}},
      {{0 | (3 << 14), 32767, 32768}, {-half, -tiny, tiny, m}},
      {{16383 | (0 << 14), 32767, 32768}, {m, half, -tiny, tiny}},
      {{16383 | (1 << 14), 32768, 32767}, {half, m, tiny, -tiny}},
      {{0 | (2 << 14), 32768, 32768}, {-half, tiny, m, tiny}},
  };
  for (const Case& c : cases) {
    const glm::quat q = clip::decode_rotation(c.key);
    expect_quat(q, reference::normalise(c.want), 1e-6, fmt::format("{} {} {}", c.key[0], c.key[1], c.key[2]));
    EXPECT_NEAR(glm::length(q), 1.0f, 1e-6f);
  }
}

TEST(ClipKeys, TranslationWordsSpanTheTrackBox) {
  asset::ClipTrack track;
  track.translation_min = {-1.0f, -2.0f, -3.0f};
  track.translation_max = {1.0f, 2.0f, 3.0f};
  // The words 0 and 65535 must hit the box's edges exactly, hence a tolerance of 0. The word 32768
  // on an axis from -3 to 3 gives 3 / 65535, just above the middle.
  expect_vec3(clip::decode_translation({0, 65535, 0}, track), {-1, 2, -3}, 0);
  expect_vec3(clip::decode_translation({65535, 0, 32768}, track), {1, -2, 3.0 * (32768 * 2 / 65535.0 - 1)}, 1e-6);
}

TEST(ClipKeys, EncoderAndDecoderAgreeOnRandomRotations) {
  // The fixed seed makes a failure repeat on the same build.
  std::mt19937 rng(7);
  for (int i = 0; i < 500; ++i) {
    const Quat q = testing::random_rotation(rng);
    const glm::quat d = clip::decode_rotation(testing::encode_rotation(q));
    // The dot product of two unit quaternions is 1 or -1 when they stand for the same rotation,
    // and its size is the cosine of half the angle between them. A limit of 1 - 1e-5 allows about
    // half a degree.
    const double same = std::fabs(d.x * q[0] + d.y * q[1] + d.z * q[2] + d.w * q[3]);
    EXPECT_GT(same, 1 - 1e-7 * 100) << i;  // the same rotation, up to sign and quantisation
  }
}

TEST(ClipSampling, PicksTheFramesAndFractionForTheTime) {
  struct Case {
    std::uint32_t frames;
    bool looping;
    float time;
    int f0;
    int f1;
    double a;  // how far from f0 towards f1
  };
  const float nan = std::nanf("");
  // Frames are 1/30 s apart. A looping clip also interpolates from its last frame back to its
  // first: 0.99 s is frame 29.7, so frames 29 and 0 at 0.7. One that doesn't loop is held between
  // its first and last frame, and NaN reads as the start.
  const std::vector<Case> cases = {
      {30, true, 1.0f, 0, 1, 0.0},  // the period is 1 s
      {30, true, 0.99f, 29, 0, 0.7},
      {30, true, -0.25f, 22, 23, 0.5},  // as at 0.75
      {30, true, 0.5f, 15, 16, 0.0},
      {30, true, 2.0f + 1.0f / 60.0f, 0, 1, 0.5},
      {30, true, nan, 0, 1, 0.0},
      {30, false, 5.0f, 29, 29, 0.0},  // held to 29/30 s
      {30, false, -1.0f, 0, 1, 0.0},
      {30, false, 0.5f, 15, 16, 0.0},
      {30, false, nan, 0, 1, 0.0},
      {30, false, INFINITY, 29, 29, 0.0},
      {1, true, 0.7f, 0, 0, 0.0},
      {1, false, 12.0f, 0, 0, 0.0},
      {2, false, 1.0f / 60.0f, 0, 1, 0.5},
  };
  for (const Case& c : cases) {
    // Two joints are built and the second is checked, so a sampler that ignored where a track's
    // keys begin would have to get past this.
    const asset::Clip clip = turning_clip("c", c.frames, c.looping, 2);
    Pose pose(2);
    clip::sample(clip, c.time, pose);
    const std::string what = fmt::format("{} frames, looping {}, time {}", c.frames, c.looping, c.time);
    // Frame f stands at x = f / 10, turned f degrees about y.
    EXPECT_NEAR(pose.translations[1].x, ((1 - c.a) * c.f0 + c.a * c.f1) / 10, 1e-4) << what;
    // A turn of f degrees about y is the quaternion (0, sin(f / 2), 0, cos(f / 2)), hence the
    // halves. The expected value is the normalised weighted sum of two of these, which is how
    // nlerp interpolates.
    const double h0 = glm::radians(double(c.f0)) / 2;
    const double h1 = glm::radians(double(c.f1)) / 2;
    const Quat want = reference::normalise({0, (1 - c.a) * std::sin(h0) + c.a * std::sin(h1), 0,
                                            (1 - c.a) * std::cos(h0) + c.a * std::cos(h1)});
    expect_quat(pose.rotations[1], want, 2e-4, what);
  }
}

TEST(ClipSampling, AClipOfNoFramesSamplesItsFirstKeys) {
  asset::Clip clip = turning_clip("c", 3, true, 1, 20.0);
  // The keys stay in place and the frame count alone is cleared. At 30 frames a second 0.05 s
  // would be frame 1.5, yet the result must be that of frame 0.
  clip.frames = 0;
  Pose pose(1);
  clip::sample(clip, 0.05f, pose);
  expect_vec3(pose.translations[0], {0, 0, 0}, 1e-6);
  expect_quat(pose.rotations[0], {0, 0, 0, 1}, 1e-4);
}

TEST(ClipSampling, KeysOfOppositeSignInterpolateWithoutATurn) {
  // One rotation stored twice: once with w left out, once negated with y
  // left out.
  const Quat r = reference::normalise({0.5, 0.0, 0.5, 0.70710677});
  asset::Clip clip = make_clip("c", 0, 2, false, {Channel{{r, r}, {{0, 0, 0}}}});
  // Index 1 leaves out y, so the words hold x = -0.5, z = -0.5 and w = -0.70710677, the last from
  // the word 0. Their squares add up to 1, which leaves y at about 0: this is r negated.
  clip.rotation_keys[1] = {static_cast<std::uint16_t>(word14(-0.5) | (1 << 14)), word16(-0.5), 0};
  const glm::quat second = clip::decode_rotation(clip.rotation_keys[1]);
  // Guards the premise of the test. If both keys decoded with the same sign, the check below would
  // pass without trying anything.
  ASSERT_LT(glm::dot(second, clip::decode_rotation(clip.rotation_keys[0])), -0.999f) << "the same rotation, negated";
  Pose pose(1);
  // Halfway between the two frames a plain sum of r and -r would nearly cancel out. The result is
  // r only if one of them is turned to the other's side first.
  clip::sample(clip, 1.0f / 60.0f, pose);
  expect_quat(pose.rotations[0], r, 2e-4);
}

TEST(ClipSampling, NeverReadsPastThePoseOrTheKeys) {
  // Three tracks for a pose of two joints: the two joints are written.
  const asset::Clip three = turning_clip("c", 10, true, 3);
  Pose two(2);
  clip::sample(three, 0.1f, two);
  // 0.1 s is frame 3, and frame f stands at f / 10.
  EXPECT_NEAR(two.translations[1].x, 0.3, 1e-4);
  // Tracks whose keys lie past the lists read as no motion; the track that
  // fits is sampled.
  asset::Clip broken = turning_clip("c", 10, true, 2);
  // Only joint 0 is broken, so that joint 1 can show that one bad track doesn't spoil the others.
  broken.tracks[0].first_rotation_key = 1000;
  broken.tracks[0].first_translation_key = 65;
  broken.tracks[0].translation_key_count = 1;
  Pose pose(2);
  // Starts away from zero, so that the check tells a joint written as no motion from one left
  // alone.
  pose.translations[0] = {5, 5, 5};
  clip::sample(broken, 0.1f, pose);
  expect_quat(pose.rotations[0], {0, 0, 0, 1}, 0);
  expect_vec3(pose.translations[0], {0, 0, 0}, 0);
  EXPECT_NEAR(pose.translations[1].x, 0.3, 1e-4);
  // One frame more than the keys hold: the last frame reads as no motion.
  broken = turning_clip("c", 10, false, 1);
  broken.frames = 11;
  // 10 / 30 s is frame 10, the last of the eleven claimed, while the keys end with frame 9.
  clip::sample(broken, 10.0f / 30.0f, pose);
  expect_vec3(pose.translations[0], {0, 0, 0}, 0);
}

TEST(ClipSampling, PlayLengthCountsTheWrapOnlyWhenLooping) {
  // Thirty frames that loop take 30 / 30 s, because the step from the last frame back to the first
  // counts too. Without looping there are 29 steps. With no frames the length must be 0, not one
  // step less than nothing.
  EXPECT_FLOAT_EQ(clip::play_length(turning_clip("c", 30, true, 1)), 1.0f);
  EXPECT_FLOAT_EQ(clip::play_length(turning_clip("c", 30, false, 1)), 29.0f / 30.0f);
  asset::Clip none = turning_clip("c", 1, false, 1);
  none.frames = 0;
  EXPECT_EQ(clip::play_length(none), 0.0f);
}

TEST(ClipSet, FindsClipsByTheGraphsNamesTheLaterOfTwoWinning) {
  // The outer names are those the graph uses. The clips' own names a, b and c tell which one was
  // found.
  const ClipSet set({{"walk", turning_clip("a", 3, true, 1)},
                     {"run", turning_clip("b", 4, true, 1)},
                     {"walk", turning_clip("c", 5, true, 1)}});
  EXPECT_EQ(set.get("walk").name, "c");
  EXPECT_EQ(set.get("run").name, "b");
  EXPECT_EQ(set.find("idle"), nullptr);
  // The earlier `walk` is hidden from lookup by name but stays in the list.
  EXPECT_EQ(set.clips().size(), 3u);
}

// ---- Poses ---------------------------------------------------------------------

asset::Joint joint(std::int32_t parent, const Quat& r, const Vec3& t) {
  // Takes the rotation as x, y, z, w, the order in which rest_rotation reads it back.
  asset::Joint j;
  j.parent = parent;
  j.rotation = {float(r[0]), float(r[1]), float(r[2]), float(r[3])};
  j.translation = {float(t[0]), float(t[1]), float(t[2])};
  return j;
}

TEST(Poses, StartAsIdentityOrAsTheSkeletonsRest) {
  const Pose identity(3);
  ASSERT_EQ(identity.joint_count(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    expect_quat(identity.rotations[i], {0, 0, 0, 1}, 0);
    expect_vec3(identity.translations[i], {0, 0, 0}, 0);
  }
  asset::Skeleton skeleton;
  skeleton.joints = {joint(-1, testing::about(0, 0.5), {1, 2, 3}), joint(0, testing::about(2, -1), {0, 0.5, 0})};
  const Pose rest = Pose::from_skeleton(skeleton);
  ASSERT_EQ(rest.joint_count(), 2u);
  expect_quat(rest.rotations[0], testing::about(0, 0.5), 1e-7);
  expect_vec3(rest.translations[1], {0, 0.5, 0}, 0);
}

TEST(Poses, BlendWeightsAtTheEnds) {
  Pose a(2);
  Pose b(2);
  // glm::quat takes w first. For joint 0 the dot product is 0.8 * -0.6 = -0.48, so blend has to
  // negate b's rotation; joint 1 starts as identity, has a dot product of 0.6 and needs no turn.
  a.rotations[0] = glm::quat(0.8f, 0.6f, 0.0f, 0.0f);
  b.rotations[0] = glm::quat(-0.6f, 0.0f, -0.8f, 0.0f);  // dot with a below 0
  b.rotations[1] = glm::quat(0.6f, 0.0f, 0.8f, 0.0f);
  a.translations[1] = {1, 2, 3};
  b.translations[1] = {-1, 0, 5};
  // These weights must change nothing at all, so the comparison is exact.
  for (float w : {0.0f, -0.5f, std::nanf("")}) {
    Pose c = a;
    c.blend(b, w);
    EXPECT_EQ(c.rotations, a.rotations) << w;
    EXPECT_EQ(c.translations, a.translations) << w;
  }
  Pose c = a;
  // At full weight the translations are multiplied by 0 and 1, so they must equal b's exactly; the
  // rotations still pass through a normalisation and get a small tolerance.
  c.blend(b, 1.0f);
  expect_quat(c.rotations[0], {0, 0.8, 0, 0.6}, 1e-6);  // b's rotation, negated
  expect_quat(c.rotations[1], {0, 0.8, 0, 0.6}, 1e-6);
  expect_vec3(c.translations[1], {-1, 0, 5}, 0);
}

TEST(Poses, AJointWhoseParentIsNotEarlierIsARoot) {
  asset::Skeleton skeleton;
  // The parents are none, an earlier joint, the joint itself and an index past the end. The
  // rotations are identity, so translations simply add up along the chain: joint 1 ends at (1, 0,
  // 0) + (0, 1, 0).
  skeleton.joints = {joint(-1, {0, 0, 0, 1}, {1, 0, 0}), joint(0, {0, 0, 0, 1}, {0, 1, 0}),
                     joint(2, {0, 0, 0, 1}, {0, 0, 1}), joint(7, {0, 0, 0, 1}, {0, 0, 2})};
  const Pose pose = Pose::from_skeleton(skeleton);
  // Nine matrices beforehand, to show that joint_matrices replaces the contents and doesn't
  // append.
  std::vector<glm::mat4> m(9);
  pose.joint_matrices(skeleton, m);
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(glm::vec3(m[1][3]), glm::vec3(1, 1, 0));
  EXPECT_EQ(glm::vec3(m[2][3]), glm::vec3(0, 0, 1)) << "its own parent";
  EXPECT_EQ(glm::vec3(m[3][3]), glm::vec3(0, 0, 2)) << "a parent after it";
  // A pose with fewer joints than the skeleton leaves the rest in place.
  Pose short_pose(1);
  short_pose.joint_matrices(skeleton, m);
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(glm::vec3(m[1][3]), glm::vec3(0, 1, 0));
}

// ---- Against the reference ---------------------------------------------------------

asset::Skeleton random_skeleton(std::mt19937& rng, std::size_t joints) {
  asset::Skeleton s;
  for (std::size_t i = 0; i < joints; ++i) {
    std::int32_t parent = -1;
    // Of ten kinds, 0 to 6 give an earlier parent, 7 and 8 a root, and 9 the joint itself or an
    // index up to three beyond it. Joint 0 has no earlier joint, so for it the first seven also
    // give a root.
    const int kind = std::uniform_int_distribution<int>(0, 9)(rng);
    if (i > 0 && kind < 7) parent = std::uniform_int_distribution<std::int32_t>(0, std::int32_t(i) - 1)(rng);
    if (kind == 9) parent = std::int32_t(i) + std::uniform_int_distribution<std::int32_t>(0, 3)(rng);
    s.joints.push_back(joint(parent, testing::random_rotation(rng), testing::random_vec3(rng, 0.5)));
  }
  return s;
}

// Random words for every key, so that every missing index, both signs and
// keys beyond unit length all occur; per track one key or one per frame.
asset::Clip random_clip(std::mt19937& rng, std::size_t joints) {
  std::uniform_int_distribution<int> word(0, 65535);
  asset::Clip clip;
  clip.frames = std::uniform_int_distribution<std::uint32_t>(1, 40)(rng);
  clip.loops = std::uniform_int_distribution<std::uint32_t>(0, 1)(rng);
  for (std::size_t i = 0; i < joints; ++i) {
    asset::ClipTrack t;
    // About one track in four has a single key, and this is drawn separately for rotations and
    // translations.
    t.rotation_key_count = word(rng) % 4 == 0 ? 1 : clip.frames;
    t.translation_key_count = word(rng) % 4 == 0 ? 1 : clip.frames;
    // Taken before the keys are appended, so each track points at the start of its own run in the
    // shared lists.
    t.first_rotation_key = std::uint32_t(clip.rotation_keys.size());
    t.first_translation_key = std::uint32_t(clip.translation_keys.size());
    for (std::uint32_t k = 0; k < t.rotation_key_count; ++k)
      clip.rotation_keys.push_back({std::uint16_t(word(rng)), std::uint16_t(word(rng)), std::uint16_t(word(rng))});
    for (std::uint32_t k = 0; k < t.translation_key_count; ++k)
      clip.translation_keys.push_back({std::uint16_t(word(rng)), std::uint16_t(word(rng)), std::uint16_t(word(rng))});
    const Vec3 a = testing::random_vec3(rng, 1.0);
    const Vec3 b = testing::random_vec3(rng, 1.0);
    for (int j = 0; j < 3; ++j) {
      // Sorts the two random corners on each axis, so that the box's minimum never exceeds its
      // maximum.
      t.translation_min[j] = float(std::min(a[j], b[j]));
      t.translation_max[j] = float(std::max(a[j], b[j]));
    }
    clip.tracks.push_back(t);
  }
  return clip;
}

reference::Pose to_reference(const Pose& p) {
  reference::Pose r;
  // Writes w last, as the reference's quaternions have it, where glm's constructor would take it
  // first.
  for (const glm::quat& q : p.rotations) r.rotations.push_back({q.x, q.y, q.z, q.w});
  for (const glm::vec3& t : p.translations) r.translations.push_back({t.x, t.y, t.z});
  return r;
}

// A time on a frame boundary may land on either side of it in single and in
// double precision: the same rotation then comes out with either sign.
void expect_pose(const Pose& got, const reference::Pose& want, const std::string& what, bool either_sign = false) {
  // A fatal failure returns from this helper alone and the calling test goes on; it is here to
  // keep the loop from indexing past the shorter list.
  ASSERT_EQ(got.joint_count(), want.rotations.size());
  for (std::size_t i = 0; i < got.joint_count(); ++i) {
    Quat r = want.rotations[i];
    const glm::quat& q = got.rotations[i];
    if (either_sign && q.x * r[0] + q.y * r[1] + q.z * r[2] + q.w * r[3] < 0)
      for (double& c : r) c = -c;
    expect_quat(q, r, TOLERANCE, fmt::format("{} joint {}", what, i));
    expect_vec3(got.translations[i], want.translations[i], TOLERANCE, fmt::format("{} joint {}", what, i));
  }
}

TEST(AgainstTheReference, DecodesEveryRandomKey) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> word(0, 65535);
  asset::ClipTrack track;
  track.translation_min = {-3.0f, 0.25f, -100.0f};
  track.translation_max = {2.0f, 0.5f, 40.0f};
  for (int i = 0; i < 2000; ++i) {
    const asset::ClipKey k{std::uint16_t(word(rng)), std::uint16_t(word(rng)), std::uint16_t(word(rng))};
    expect_quat(clip::decode_rotation(k), reference::decode_rotation(k), TOLERANCE);
    // The error grows with the size of the box. The widest axis runs from -100 to 40, which is 140
    // across, and the tolerance comes to 5.6e-5.
    expect_vec3(clip::decode_translation(k, track), reference::decode_translation(k, track), 4e-5 * 140 / 100);
  }
}

TEST(AgainstTheReference, SamplesBlendsAndChainsRandomPoses) {
  std::mt19937 rng(2024);
  std::uniform_real_distribution<float> times(-3.0f, 3.0f);
  std::uniform_real_distribution<float> weights(0.0f, 1.0f);
  for (int round = 0; round < 40; ++round) {
    const std::size_t joints = std::uniform_int_distribution<std::size_t>(1, 24)(rng);
    const asset::Skeleton skeleton = random_skeleton(rng, joints);
    const asset::Clip a = random_clip(rng, joints);
    const asset::Clip b = random_clip(rng, joints);
    for (int k = 0; k < 6; ++k) {
      // Random times, and the ends of both clips.
      float t = times(rng);
      // For a looping clip this is the point where it wraps to its start. The next case is the
      // time of the last frame, which a clip that doesn't loop holds.
      if (k == 4) t = clip::play_length(a);
      if (k == 5) t = float(a.frames - 1) / 30.0f;
      const std::string what = fmt::format("round {} time {}", round, t);
      Pose pa = Pose::from_skeleton(skeleton);
      Pose pb = Pose::from_skeleton(skeleton);
      reference::Pose ra = to_reference(pa);
      reference::Pose rb = to_reference(pb);
      clip::sample(a, t, pa);
      // The product is formed in single precision here and in the reference call too, so both
      // sample b at the same time.
      clip::sample(b, t * 0.7f, pb);
      reference::sample(a, t, ra);
      reference::sample(b, double(t * 0.7f), rb);
      expect_pose(pa, ra, what + " clip a", true);
      expect_pose(pb, rb, what + " clip b", true);
      // Blend from the library's own samples so that only the blend is compared.
      ra = to_reference(pa);
      rb = to_reference(pb);
      // The first pass of each round blends at full weight, the end of the range that random
      // weights would hardly ever hit.
      const float w = k == 0 ? 1.0f : weights(rng);
      pa.blend(pb, w);
      reference::blend(ra, rb, w);
      expect_pose(pa, ra, what + fmt::format(" blend {}", w));
      std::vector<glm::mat4> matrices;
      pa.joint_matrices(skeleton, matrices);
      // Built from the library's blended pose, so that differences in sampling and blending don't
      // count against the matrices.
      const std::vector<reference::Mat4> want = reference::joint_matrices(to_reference(pa), skeleton);
      ASSERT_EQ(matrices.size(), want.size());
      // glm stores matrices by column, so entry c is column c / 4, row c % 4: entry 13 is column
      // 3, row 1, the y of the translation. The assertion ends the test at the first mismatch,
      // which keeps one wrong parent from flooding the output.
      for (std::size_t j = 0; j < want.size(); ++j)
        for (int c = 0; c < 16; ++c)
          ASSERT_NEAR(matrices[j][c / 4][c % 4], want[j][c], TOLERANCE) << what << " matrix " << j << " entry " << c;
    }
  }
}

}  // namespace
}  // namespace tarnwick::anim

// Graph texts: the parser never fails badly, every graph it accepts keeps
// the promises the runtime relies on, and the runtime, fed the accepted
// graph with clips made to its declarations, stays finite whatever the
// parameters and requests.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarnwick/anim/clip.h"
#include "tarnwick/anim/graph.h"

using namespace tarnwick;
using namespace tarnwick::anim;

namespace {

// Aborting turns a broken promise into a crash that libFuzzer reports, and unlike assert it still
// runs when NDEBUG is defined.
void check(bool ok) {
  if (!ok) std::abort();
}

// The runtime finds clips, parameters and states by name, and ClipSet::get is fatal on an unknown
// clip, so every name used must resolve here first.
void check_promises(const graph::Graph& g) {
  check(!g.states.empty());
  check(g.state(g.start).has_value());
  for (const graph::State& s : g.states) {
    if (const auto* one = std::get_if<graph::OneClip>(&s.motion)) check(g.clip(one->clip) != nullptr);
    if (const auto* b1 = std::get_if<graph::Blend1d>(&s.motion)) {
      check(!b1->entries.empty() && g.param(b1->param) != nullptr);
      for (std::size_t i = 0; i < b1->entries.size(); ++i) {
        check(g.clip(b1->entries[i].clip) != nullptr);
        // Equal positions pass, because ties are legal and keep file order.
        if (i > 0) check(!(b1->entries[i].position < b1->entries[i - 1].position));
      }
    }
    if (const auto* b2 = std::get_if<graph::Blend2d>(&s.motion)) {
      check(!b2->entries.empty() && g.param(b2->param_x) != nullptr && g.param(b2->param_y) != nullptr);
      for (const auto& e : b2->entries) check(g.clip(e.clip) != nullptr);
    }
  }
  for (const graph::Transition& t : g.transitions) {
    // A transition without a from applies in any state, so only a from that is present has to
    // resolve.
    check(g.state(t.to).has_value() && (!t.from || g.state(*t.from).has_value()));
    check(g.param(t.param) != nullptr && !(t.fade < 0.0f));
  }
  for (const graph::Notify& n : g.notifies) check(g.clip(n.clip) != nullptr);
}

// Two joints, a frame count and looping from the declaration.
Clip clip_for(const graph::ClipDecl& decl) {
  Clip c;
  // Name "walk" with source "walk.anim" gives 4 % 7 + 9 % 5 = 8 frames. Counts of 0 and 1 matter
  // because frame_pair then returns early with frame 0.
  c.frames = static_cast<std::uint32_t>(decl.name.size() % 7 + decl.source.size() % 5);  // 0 to 10
  c.loops = decl.looping ? 1 : 0;
  for (std::uint32_t j = 0; j < 2; ++j) {
    asset::ClipTrack t;
    t.first_rotation_key = static_cast<std::uint32_t>(c.rotation_keys.size());
    // Joint 0 has a constant rotation and moving translation, joint 1 the reverse, so sample takes
    // both its single-key and its interpolating branch for each kind.
    t.rotation_key_count = j == 0 ? 1 : c.frames;
    t.first_translation_key = static_cast<std::uint32_t>(c.translation_keys.size());
    t.translation_key_count = j == 0 ? c.frames : 1;
    t.translation_max = {1.0f, 2.0f, 3.0f};
    // At least one key is pushed even for 0 frames, so the frame 0 that sample reads exists.
    for (std::uint32_t k = 0; k < std::max<std::uint32_t>(c.frames, 1); ++k) {
      // The cast wraps to 16 bits: k = 0, j = 1 gives 104729 - 65536 = 39193, whose top two bits
      // (2) pick the component decode rebuilds.
      const auto w = static_cast<std::uint16_t>(k * 7919u + j * 104729u);
      c.rotation_keys.push_back({w, static_cast<std::uint16_t>(w * 3u), static_cast<std::uint16_t>(w * 5u)});
      c.translation_keys.push_back({w, static_cast<std::uint16_t>(w + 1u), static_cast<std::uint16_t>(w * 9u)});
    }
    c.tracks.push_back(t);
  }
  return c;
}

bool finite(const Pose& p) {
  for (const glm::quat& q : p.rotations)
    if (!std::isfinite(q.x) || !std::isfinite(q.y) || !std::isfinite(q.z) || !std::isfinite(q.w)) return false;
  for (const glm::vec3& t : p.translations)
    if (!std::isfinite(t.x) || !std::isfinite(t.y) || !std::isfinite(t.z)) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = graph::parse(text);
  if (!parsed) {
    // A refused text must still carry a message.
    check(!parsed.error().empty());
    return 0;
  }
  check_promises(*parsed);

  std::vector<std::pair<std::string, Clip>> named;
  for (const graph::ClipDecl& decl : parsed->clips) named.emplace_back(decl.name, clip_for(decl));
  const ClipSet clips(std::move(named));
  const Pose rest(2);
  Pose out(2);
  Animator animator(*parsed, 2);

  // Parameter values and fades from the input's own bytes, NaN and
  // infinities included.
  std::size_t at = 0;
  auto next_float = [&] {
    float f = 0.0f;
    if (size >= 4) {
      // The offset stays within 0 to size - 4, so four bytes always fit: size 10 reads at 0, 5, 3,
      // 1. memcpy copes with unaligned offsets.
      std::memcpy(&f, data + at % (size - 3), 4);
      at += 5;
    }
    return f;
  };
  // The animator owns its graph, so this reference stays valid throughout the loop.
  const graph::Graph& g = animator.graph();
  for (int step = 0; step < 24; ++step) {
    if (step % 4 == 0 && !g.params.empty()) animator.set_value(g.params[step % g.params.size()].name, next_float());
    // check_promises has ruled out an empty state list, so the modulo never divides by zero.
    if (step % 6 == 3) animator.play(g.states[static_cast<std::size_t>(step) % g.states.size()].name, next_float());
    (void)graph::update(animator, 1.0f / 60.0f, clips);
    check(animator.current() < g.states.size());
    // Looks ahead by 0, one third or two thirds of a step.
    graph::evaluate(animator, clips, rest, out, (step % 3) * (1.0f / 180.0f));
    check(out.joint_count() == 2 && finite(out));
  }
  return 0;
}

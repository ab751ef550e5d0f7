#pragma once
// Animation graphs: the text file that says how one kind of actor moves
// (parameters, clips, states that play a clip or blend clips along one or
// two parameters, transitions with cross-fades, notifies at moments of a
// clip, the start state), and the Animator that plays one actor's graph a
// fixed step at a time and evaluates its pose.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tarnwick/anim/clip.h"
#include "tarnwick/anim/pose.h"
#include "tarnwick/base/expected.h"

namespace tarnwick::anim::graph {

struct Param {
  std::string name;
  float default_value = 0.0f;  // the value a new Animator starts with
  friend bool operator==(const Param&, const Param&) = default;
};

struct ClipDecl {
  std::string name;    // what states and notifies call the clip
  std::string source;  // kept, not read
  bool looping = true;
  friend bool operator==(const ClipDecl&, const ClipDecl&) = default;
};

struct OneClip {
  std::string clip;
  friend bool operator==(const OneClip&, const OneClip&) = default;
};

struct Blend1dEntry {
  float position = 0.0f;
  std::string clip;
  friend bool operator==(const Blend1dEntry&, const Blend1dEntry&) = default;
};

// Entries sorted by position (ascending, -0 before 0, ties in file order).
struct Blend1d {
  std::string param;
  std::vector<Blend1dEntry> entries;
  friend bool operator==(const Blend1d&, const Blend1d&) = default;
};

struct Blend2dEntry {
  float x = 0.0f;
  float y = 0.0f;
  std::string clip;
  friend bool operator==(const Blend2dEntry&, const Blend2dEntry&) = default;
};

struct Blend2d {
  std::string param_x;
  std::string param_y;
  std::vector<Blend2dEntry> entries;  // in file order
  friend bool operator==(const Blend2d&, const Blend2d&) = default;
};

using StateMotion = std::variant<OneClip, Blend1d, Blend2d>;

struct State {
  std::string name;
  StateMotion motion;
  friend bool operator==(const State&, const State&) = default;
};

enum class Comparison : std::uint8_t { Less, Greater, Equal, NotEqual };

struct Transition {
  std::optional<std::string> from;  // none: from any state
  std::string to;
  std::string param;
  Comparison comparison = Comparison::Less;
  float value = 0.0f;
  float fade = 0.0f;  // seconds, never below 0
  friend bool operator==(const Transition&, const Transition&) = default;
};

struct Notify {
  std::string clip;
  float time = 0.0f;  // seconds into the clip
  std::string event;
  friend bool operator==(const Notify&, const Notify&) = default;
};

// A parsed graph. Lists keep file order; lookups by name take the first
// entry of that name.
struct Graph {
  std::vector<Param> params;
  std::vector<ClipDecl> clips;
  std::vector<State> states;
  std::vector<Transition> transitions;  // tried in this order
  std::vector<Notify> notifies;
  std::string start;
  std::vector<std::string> sources;                        // kept, not read
  std::optional<std::pair<std::string, std::string>> roles;  // kept, not read

  const Param* param(std::string_view name) const;
  const ClipDecl* clip(std::string_view name) const;
  std::optional<std::size_t> state(std::string_view name) const;

  friend bool operator==(const Graph&, const Graph&) = default;
};

// The graph of one file's text, or one message: "line N: ..." for a fault
// found on a line, the bare message for a fault of the whole graph.
Expected<Graph, std::string> parse(std::string_view text);

// ---- Runtime ----------------------------------------------------------------

// A clip a state plays and its weight; the name is a view into the graph.
struct Weight {
  std::string_view clip;
  float weight = 0.0f;
  friend bool operator==(const Weight&, const Weight&) = default;
};
using Weights = std::vector<Weight>;

enum class FadeMode : std::uint8_t {
  FromState,  // the state left behind keeps playing and is blended out
  FromPose,   // the pose at the moment of switching is blended out
  None,
};

class Animator {
 public:
  // Starts in the first state named the graph's start (the first state when
  // none is), at phase 0, with the parameters at their defaults and every
  // pose `joints` identity joints. A graph without states is a broken rule.
  Animator(Graph graph, std::size_t joints);

  const Graph& graph() const { return graph_; }

  // The value of the first parameter of that name; 0 when none has it.
  float value(std::string_view param) const;
  // Sets the first parameter of that name; false when none has it.
  bool set_value(std::string_view param, float value);
  std::span<const float> values() const { return values_; }

  // Switches to the first state of that name with a cross-fade of `fade`
  // seconds; false (and nothing changes) when no state has the name.
  bool play(std::string_view state, float fade);

  // The clips of a state at the current parameter values.
  void weights(std::size_t state, Weights& out) const;
  Weights weights(std::size_t state) const;
  // The weighted play length of a state, at least 1 ms.
  float state_duration(std::size_t state, const ClipSet& clips) const;
  // Whether the graph's clip lines make a state loop.
  bool state_loops(std::size_t state) const;

  std::size_t current() const { return current_; }
  float phase() const { return phase_; }
  FadeMode fade_mode() const { return fade_mode_; }
  std::size_t previous() const { return previous_; }
  float previous_phase() const { return previous_phase_; }
  float fade_elapsed() const { return fade_elapsed_; }
  float fade_time() const { return fade_time_; }
  bool has_pose() const { return has_pose_; }
  const Pose& last_pose() const { return last_pose_; }

 private:
  friend std::vector<std::string> update(Animator&, float, const ClipSet&);
  friend void evaluate(Animator&, const ClipSet&, const Pose&, Pose&, float);

  void switch_to(std::size_t state, float fade);
  template <class F>
  void each_weight(std::size_t state, F&& f) const;

  Graph graph_;
  std::vector<float> values_;
  std::size_t current_ = 0;
  float phase_ = 0.0f;
  FadeMode fade_mode_ = FadeMode::None;
  std::size_t previous_ = 0;
  float previous_phase_ = 0.0f;
  float fade_elapsed_ = 0.0f;
  float fade_time_ = 0.0f;
  Pose scratch_;
  Pose previous_pose_;
  Pose last_pose_;
  Pose frozen_pose_;
  bool has_pose_ = false;
  Weights weights_;  // reused by update and evaluate
};

// Advances the animator by dt seconds: at most one transition, the fade,
// and the current state's phase. Returns the notify events that passed, in
// order. `clips` holds every clip the graph declares.
std::vector<std::string> update(Animator& animator, float dt, const ClipSet& clips);

// Writes into `out` the pose `ahead` seconds after the animator's present
// time, without advancing it.
void evaluate(Animator& animator, const ClipSet& clips, const Pose& rest, Pose& out, float ahead);

// The weight-normalised blend of a weight list's clips, each sampled at the
// same phase of its own play length; the rest pose when no weight is above 0.
void sample_weights(const Weights& weights, float phase, const ClipSet& clips, const Pose& rest, Pose& out,
                    Pose& scratch);

}  // namespace tarnwick::anim::graph

namespace tarnwick::anim {
using graph::Animator;
using graph::Graph;
}  // namespace tarnwick::anim

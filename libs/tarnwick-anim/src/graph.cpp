/*
 * Turns the text of an animation state graph into a checked Graph, then plays it. parse collects
 * declarations line by line and resolves names once the last line is in, so a line may refer to
 * something declared further down. An Animator keeps parameter values, the current state, its
 * phase as a fraction of the state's duration, and any running fade. update picks a transition,
 * advances fade and phase and returns the notifies passed; evaluate then samples a pose from that
 * state. evaluate also stores the pose it made, which switch_to freezes when a new switch
 * interrupts a fade.
 */
#include "tarnwick/anim/graph.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "tarnwick/base/excerpt.h"
#include "tarnwick/base/fatal.h"
#include "tarnwick/text/lines.h"

namespace tarnwick::anim::graph {


// ---- Lookups ------------------------------------------------------------------

const Param* Graph::param(std::string_view name) const {
  // The first of two params with the same name wins, as in Animator::value. The pointer goes into
  // the vector, so it dies when params grows.
  for (const Param& p : params)
    if (p.name == name) return &p;
  return nullptr;
}

const ClipDecl* Graph::clip(std::string_view name) const {
  for (const ClipDecl& c : clips)
    if (c.name == name) return &c;
  return nullptr;
}

std::optional<std::size_t> Graph::state(std::string_view name) const {
  // Gives an index, not a pointer, because the Animator stores it as its current state and indexes
  // graph_.states with it.
  for (std::size_t i = 0; i < states.size(); ++i)
    if (states[i].name == name) return i;
  return std::nullopt;
}

// ---- The file -----------------------------------------------------------------

namespace {

using Words = std::vector<std::string_view>;
using Fault = std::optional<std::string>;

std::string didnt_understand(const Words& words) {
  std::string line;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) line += ' ';
    line += words[i];
  }
  return fmt::format("didn't understand `{}`", excerpt(line));
}

// The total order of 32-bit floats as a signed key: -0 sorts before 0.
std::int32_t total_order(float f) {
  auto bits = std::bit_cast<std::int32_t>(f);
  // A negative float has its lower 31 bits flipped, so that a larger magnitude gives a smaller
  // key. For -0 the bits 0x80000000 become 0xFFFFFFFF, which is -1, while +0 stays 0.
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

// The words are `state`, a name, a kind, then what the kind needs. Nothing is added to the graph
// until the whole line has been read, so a bad number leaves no half-built state.
Fault read_state(Graph& graph, const Words& w) {
  const std::size_t n = w.size();
  if (n < 4) return didnt_understand(w);
  const std::string_view kind = w[2];
  const std::string blend1d_message = "a blend1d lists position and clip, in pairs";
  const std::string blend2d_message = "a blend2d lists x, y and clip, in threes";
  if (n == 4) {
    if (kind == "clip") {
      graph.states.push_back(State{std::string(w[1]), OneClip{std::string(w[3])}});
      return std::nullopt;
    }
    if (kind == "blend1d") return blend1d_message;
    return didnt_understand(w);
  }
  if (kind == "blend1d") {
    // Four words come before the pairs, so a complete line has an even count: 6 words for one
    // entry, 8 for two. Four words alone were dealt with above.
    if (n % 2 != 0) return blend1d_message;
    Blend1d blend{std::string(w[3]), {}};
    for (std::size_t at = 4; at + 1 < n; at += 2) {
      auto position = text::parse_number(w[at]);
      if (!position) return position.error();
      blend.entries.push_back(Blend1dEntry{*position, std::string(w[at + 1])});
    }
    // each_weight looks for neighbours and reads both ends of the list, so it needs ascending
    // positions. Entries at equal positions keep their order in the line.
    std::stable_sort(blend.entries.begin(), blend.entries.end(), [](const Blend1dEntry& a, const Blend1dEntry& b) {
      return total_order(a.position) < total_order(b.position);
    });
    graph.states.push_back(State{std::string(w[1]), std::move(blend)});
    return std::nullopt;
  }
  if (kind == "blend2d") {
    // Five words come before the triples: 8 words hold one entry, 11 hold two. Exactly 5 would
    // pass the remainder test with no entry, hence the separate check.
    if (n == 5 || (n - 5) % 3 != 0) return blend2d_message;
    Blend2d blend{std::string(w[3]), std::string(w[4]), {}};
    for (std::size_t at = 5; at + 2 < n; at += 3) {
      auto x = text::parse_number(w[at]);
      if (!x) return x.error();
      auto y = text::parse_number(w[at + 1]);
      if (!y) return y.error();
      blend.entries.push_back(Blend2dEntry{*x, *y, std::string(w[at + 2])});
    }
    graph.states.push_back(State{std::string(w[1]), std::move(blend)});
    return std::nullopt;
  }
  return didnt_understand(w);
}

Fault read_transition(Graph& graph, const Words& w) {
  // The eight words are `transition`, from, to, param, comparison, value, the literal `fade`, and
  // seconds.
  if (w.size() != 8 || w[6] != "fade") return didnt_understand(w);
  Comparison comparison;
  if (w[4] == "<") {
    comparison = Comparison::Less;
  } else if (w[4] == ">") {
    comparison = Comparison::Greater;
  } else if (w[4] == "==") {
    comparison = Comparison::Equal;
  } else if (w[4] == "!=") {
    comparison = Comparison::NotEqual;
  } else {
    return fmt::format("`{}` is not <, >, == or !=", excerpt(w[4]));
  }
  auto value = text::parse_number(w[5]);
  if (!value) return value.error();
  auto seconds = text::parse_number(w[7]);
  if (!seconds) return seconds.error();
  Transition t;
  // With `*` the field stays empty, which check and update both take to mean that the transition
  // may leave any state.
  if (w[1] != "*") t.from = std::string(w[1]);
  t.to = std::string(w[2]);
  t.param = std::string(w[3]);
  t.comparison = comparison;
  t.value = *value;
  // A negative fade becomes 0, which switch_to treats as an immediate cut.
  t.fade = *seconds < 0.0f ? 0.0f : *seconds;
  graph.transitions.push_back(std::move(t));
  return std::nullopt;
}

// Needs at least one word, as it reads w[0] unasked. A known keyword with the wrong number of
// words falls through to the message at the end, except `state` and `transition`, whose readers
// count for themselves.
Fault read_line(Graph& graph, const Words& w) {
  const std::string_view keyword = w[0];
  const std::size_t n = w.size();
  if (keyword == "param" && n == 3) {
    auto value = text::parse_number(w[2]);
    if (!value) return value.error();
    graph.params.push_back(Param{std::string(w[1]), *value});
    return std::nullopt;
  }
  if (keyword == "clip" && (n == 3 || n == 4)) {
    bool looping = true;
    if (n == 4) {
      if (w[3] == "once") {
        looping = false;
      } else if (w[3] != "loop") {
        return didnt_understand(w);
      }
    }
    graph.clips.push_back(ClipDecl{std::string(w[1]), std::string(w[2]), looping});
    return std::nullopt;
  }
  if (keyword == "state") return read_state(graph, w);
  if (keyword == "transition") return read_transition(graph, w);
  if (keyword == "notify" && n == 4) {
    auto seconds = text::parse_number(w[2]);
    if (!seconds) return seconds.error();
    graph.notifies.push_back(Notify{std::string(w[1]), *seconds, std::string(w[3])});
    return std::nullopt;
  }
  if (keyword == "start" && n == 2) {
    // A later `start` line replaces an earlier one, and `roles` does the same; the other keywords
    // append.
    graph.start = std::string(w[1]);
    return std::nullopt;
  }
  if (keyword == "source" && n == 2) {
    graph.sources.emplace_back(w[1]);
    return std::nullopt;
  }
  if (keyword == "roles" && n == 3) {
    graph.roles = std::pair(std::string(w[1]), std::string(w[2]));
    return std::nullopt;
  }
  return didnt_understand(w);
}

// A clip that no `clip` line names counts as not looping.
bool declared_looping(const Graph& graph, std::string_view clip) {
  const ClipDecl* decl = graph.clip(clip);
  return decl != nullptr && decl->looping;
}

template <class F>
void each_clip(const StateMotion& motion, F&& f) {
  if (const auto* one = std::get_if<OneClip>(&motion)) {
    f(one->clip);
  } else if (const auto* b1 = std::get_if<Blend1d>(&motion)) {
    for (const Blend1dEntry& e : b1->entries) f(e.clip);
  } else if (const auto* b2 = std::get_if<Blend2d>(&motion)) {
    for (const Blend2dEntry& e : b2->entries) f(e.clip);
  }
}

Fault check_state(const Graph& graph, const State& state) {
  const bool blend = !std::holds_alternative<OneClip>(state.motion);
  // A state has one phase, which either wraps at 1 or stops there. Clips that loop and clips that
  // don't would need both at once, so a blend must be all one or all the other.
  if (blend && !graph.clips.empty()) {
    bool all = true;
    bool any = false;
    each_clip(state.motion, [&](const std::string& clip) {
      const bool loops = declared_looping(graph, clip);
      all = all && loops;
      any = any || loops;
    });
    if (!all && any) return fmt::format("state `{}` blends clips that loop with clips that don't", excerpt(state.name));
  }
  std::vector<const std::string*> blended_by;
  if (const auto* b1 = std::get_if<Blend1d>(&state.motion)) blended_by = {&b1->param};
  if (const auto* b2 = std::get_if<Blend2d>(&state.motion)) blended_by = {&b2->param_x, &b2->param_y};
  for (const std::string* param : blended_by)
    if (graph.param(*param) == nullptr)
      return fmt::format("state `{}` blends by `{}`: no `param` line names it", excerpt(state.name), excerpt(*param));
  bool every_clip_declared = true;
  each_clip(state.motion, [&](const std::string& clip) {
    every_clip_declared = every_clip_declared && graph.clip(clip) != nullptr;
  });
  if (!every_clip_declared) return fmt::format("state `{}` uses a clip no `clip` line names", excerpt(state.name));
  return std::nullopt;
}

// Stops at the first fault. A graph that passes has a start state and resolvable names in its
// states, transitions and notifies, which is why update treats an unknown target state as fatal.
Fault check(const Graph& graph) {
  if (graph.states.empty()) return std::string("a graph needs at least one state");
  if (!graph.state(graph.start)) return fmt::format("`start` names no state: `{}`", excerpt(graph.start));
  for (const State& state : graph.states)
    if (auto fault = check_state(graph, state)) return fault;
  for (const Transition& t : graph.transitions) {
    if (!graph.state(t.to) || (t.from && !graph.state(*t.from)))
      return std::string("a transition names a state that doesn't exist");
    if (graph.param(t.param) == nullptr)
      return fmt::format("a transition reads `{}`: no `param` line names it", excerpt(t.param));
  }
  for (const Notify& n : graph.notifies)
    if (graph.clip(n.clip) == nullptr) return fmt::format("notify `{}` names no clip: `{}`", excerpt(n.event), excerpt(n.clip));
  return std::nullopt;
}

}  // namespace

Expected<Graph, std::string> parse(std::string_view source) {
  Graph graph;
  const std::vector<std::string_view> lines = text::split_lines(source);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto line = text::line_words(i, lines[i]);
    if (!line) continue;
    // The first bad line ends the parse and its number goes into the message. Faults from check
    // concern the graph as a whole and carry no line number.
    if (auto fault = read_line(graph, line->words)) return unexpected(fmt::format("line {}: {}", line->number, *fault));
  }
  if (auto fault = check(graph)) return unexpected(std::move(*fault));
  return graph;
}


// ---- Runtime ------------------------------------------------------------------

namespace {

// A fade or phase below this counts as no time at all.
constexpr float SHORTEST_DURATION = 0.001f;
// Closer than this, a comparison counts the value as equal.
constexpr float EQUAL_WITHIN = 0.000001f;
// The raw weight of a blend2d entry the parameters stand on.
constexpr float ON_ENTRY_WEIGHT = 100000000.0f;
// This is a squared distance, so it means within 0.0001. At that limit 1 / d2 is 100000000, the
// same as ON_ENTRY_WEIGHT, so the weight doesn't jump there.
constexpr float ON_ENTRY_DISTANCE2 = 0.00000001f;

// A looping phase of 2.25 becomes 0.25; one that doesn't loop stops at 1.
float wrap_or_cap(float phase, bool loops) { return loops ? std::fmod(phase, 1.0f) : std::min(phase, 1.0f); }

// A NaN value satisfies no comparison, not even `!=`. The tolerance is absolute: from 16 upwards
// neighbouring floats lie further apart than EQUAL_WITHIN, so there `==` holds for identical
// values alone.
bool holds(Comparison comparison, float v, float threshold) {
  if (std::isnan(v)) return false;
  switch (comparison) {
    case Comparison::Less: return v < threshold;
    case Comparison::Greater: return v > threshold;
    case Comparison::Equal: return std::fabs(v - threshold) < EQUAL_WITHIN;
    case Comparison::NotEqual: return std::fabs(v - threshold) >= EQUAL_WITHIN;
  }
  return false;
}

// floor(j) as a count of passes: 0 for a negative value or NaN.
std::uint64_t whole_passes(float j) {
  // Written as a negated comparison so that NaN also ends here.
  if (!(j >= 0.0f)) return 0;
  // As a float this literal rounds to 2^64, which doesn't fit in 64 bits; converting such a value
  // would be undefined behaviour.
  if (j >= 18446744073709551615.0f) return UINT64_MAX;
  return static_cast<std::uint64_t>(std::floor(j));
}

}  // namespace

Animator::Animator(Graph graph, std::size_t joints)
    : graph_(std::move(graph)),
      scratch_(joints),
      previous_pose_(joints),
      last_pose_(joints),
      frozen_pose_(joints) {
  // The body reads graph_, since the parameter has been moved from. A start name that matches no
  // state falls back to state 0, and values_ runs parallel to graph_.params, index for index.
  if (graph_.states.empty()) fatal("an animator needs a graph with at least one state");
  current_ = graph_.state(graph_.start).value_or(0);
  values_.reserve(graph_.params.size());
  for (const Param& p : graph_.params) values_.push_back(p.default_value);
}

float Animator::value(std::string_view param) const {
  for (std::size_t i = 0; i < graph_.params.size(); ++i)
    if (graph_.params[i].name == param) return values_[i];
  return 0.0f;
}

bool Animator::set_value(std::string_view param, float value) {
  for (std::size_t i = 0; i < graph_.params.size(); ++i) {
    if (graph_.params[i].name == param) {
      values_[i] = value;
      return true;
    }
  }
  return false;
}

// Calls f with each clip that plays and its share. It is the common source for weights,
// state_duration and update, so they agree on the mix. The names are views into graph_, and a
// blend without entries calls f not at all.
template <class F>
void Animator::each_weight(std::size_t state, F&& f) const {
  const StateMotion& motion = graph_.states[state].motion;
  if (const auto* one = std::get_if<OneClip>(&motion)) {
    f(std::string_view(one->clip), 1.0f);
  } else if (const auto* b1 = std::get_if<Blend1d>(&motion)) {
    const auto& e = b1->entries;
    if (e.empty()) return;
    const float x = value(b1->param);
    // Outside the listed positions the nearest end plays alone. NaN is sent to the first entry, as
    // it would match no pair below.
    if (std::isnan(x) || x <= e.front().position) {
      f(std::string_view(e.front().clip), 1.0f);
    } else if (x >= e.back().position) {
      f(std::string_view(e.back().clip), 1.0f);
    } else {
      for (std::size_t i = 0; i + 1 < e.size(); ++i) {
        if (e[i].position <= x && e[i + 1].position >= x) {
          // With entries at 0, 2 and 6 and x = 3, t is (3 - 2) / 4 = 0.25, so the entry at 2 gets
          // 0.75 and the one at 6 gets 0.25. The max keeps entries at nearly the same position
          // from dividing by almost nothing.
          const float t = (x - e[i].position) / std::max(e[i + 1].position - e[i].position, EQUAL_WITHIN);
          f(std::string_view(e[i].clip), 1.0f - t);
          f(std::string_view(e[i + 1].clip), t);
          return;
        }
      }
    }
  } else if (const auto* b2 = std::get_if<Blend2d>(&motion)) {
    const float px = value(b2->param_x);
    const float py = value(b2->param_y);
    // Weighs by inverse squared distance. With entries at (0, 0) and (3, 0) and parameters (1, 0),
    // d2 is 1 and 4, the raw weights 1 and 0.25, and the shares 0.8 and 0.2.
    auto raw = [&](const Blend2dEntry& entry) {
      const float d2 = (entry.x - px) * (entry.x - px) + (entry.y - py) * (entry.y - py);
      return d2 < ON_ENTRY_DISTANCE2 ? ON_ENTRY_WEIGHT : 1.0f / d2;
    };
    float sum = 0.0f;
    for (const Blend2dEntry& entry : b2->entries) sum += raw(entry);
    // A NaN parameter makes these shares NaN. state_duration then returns the shortest duration,
    // and sample_weights skips them and leaves the rest pose.
    for (const Blend2dEntry& entry : b2->entries) f(std::string_view(entry.clip), raw(entry) / sum);
  }
}

void Animator::weights(std::size_t state, Weights& out) const {
  out.clear();
  each_weight(state, [&](std::string_view clip, float w) { out.push_back(Weight{clip, w}); });
}

Weights Animator::weights(std::size_t state) const {
  Weights out;
  weights(state, out);
  return out;
}

// The weighted mean of the clips' lengths: 1 s at 0.75 and 2 s at 0.25 give 1.25 s. The lower
// bound lets callers divide by it.
float Animator::state_duration(std::size_t state, const ClipSet& clips) const {
  float d = 0.0f;
  each_weight(state, [&](std::string_view clip, float w) { d += w * clip::play_length(clips.get(clip)); });
  return d > SHORTEST_DURATION ? d : SHORTEST_DURATION;  // also for a NaN sum
}

bool Animator::state_loops(std::size_t state) const {
  bool all = true;
  each_clip(graph_.states[state].motion, [&](const std::string& clip) { all = all && declared_looping(graph_, clip); });
  return all;
}

bool Animator::play(std::string_view state, float fade) {
  const auto index = graph_.state(state);
  if (!index) return false;
  switch_to(*index, fade);
  return true;
}

void Animator::switch_to(std::size_t state, float fade) {
  // Asking for the state already playing neither restarts it nor touches a running fade.
  if (state == current_) return;
  // Between two looping states the phase carries over, so a switch at 0.4 enters the new state at
  // 0.4. It is worked out here because current_ and phase_ are overwritten at the end.
  const float phase = state_loops(current_) && state_loops(state) ? phase_ : 0.0f;
  if (fade_mode_ == FadeMode::None) {
    if (fade > 0.0f) {
      fade_mode_ = FadeMode::FromState;
      previous_ = current_;
      previous_phase_ = phase_;
      fade_elapsed_ = 0.0f;
      fade_time_ = fade;
    }
  } else if (has_pose_) {
    // During a fade the visible pose is a mix that no single state and phase can reproduce, so the
    // new fade starts from the last evaluated pose, held still. If evaluate has not run yet there
    // is no such pose, and the switch is a cut.
    frozen_pose_.copy_from(last_pose_);
    if (fade > 0.0f) {
      fade_mode_ = FadeMode::FromPose;
      previous_ = current_;
      fade_elapsed_ = 0.0f;
      fade_time_ = fade;
    } else {
      fade_mode_ = FadeMode::None;
    }
  } else {
    fade_mode_ = FadeMode::None;
  }
  current_ = state;
  phase_ = phase;
}

std::vector<std::string> update(Animator& a, float dt, const ClipSet& clips) {
  const Graph& graph = a.graph_;

  // The first transition in file order that applies wins, and at most one is taken per update. One
  // that leads to the current state is passed over, so a `*` transition doesn't fire again while
  // its target plays.
  for (const Transition& t : graph.transitions) {
    const std::string& here = graph.states[a.current_].name;
    if (t.from && *t.from != here) continue;
    if (t.to == here) continue;
    if (!holds(t.comparison, a.value(t.param), t.value)) continue;
    const auto to = graph.state(t.to);
    if (!to) fatal("a transition enters `{}`, which no state is called", t.to);
    a.switch_to(*to, t.fade);
    break;
  }

  if (a.fade_mode_ != FadeMode::None) {
    // A fade begun by a transition just above already counts this dt. The phase of the state being
    // left keeps running unwrapped here; evaluate wraps or caps it.
    a.fade_elapsed_ += dt;
    if (a.fade_mode_ == FadeMode::FromState) a.previous_phase_ += dt / a.state_duration(a.previous_, clips);
    if (a.fade_elapsed_ >= a.fade_time_) a.fade_mode_ = FadeMode::None;
  }

  const float d = a.state_duration(a.current_, clips);
  std::string_view dominant;
  float heaviest = -std::numeric_limits<float>::infinity();
  bool any = false;
  a.each_weight(a.current_, [&](std::string_view clip, float w) {
    // On equal weights the later clip wins. The `!any` test lets the first clip in even when its
    // weight is NaN.
    if (!any || w >= heaviest) {
      dominant = clip;
      heaviest = w;
      any = true;
    }
  });
  if (!any) fatal("state `{}` plays no clip", graph.states[a.current_].name);
  const Clip& clip = clips.get(dominant);
  const bool loops = clip.looping();
  const float length = std::max(clip::play_length(clip), SHORTEST_DURATION);

  const float v = a.phase_;
  // t is left unwrapped so that notifies across the loop point can be found. From phase 0.9 with
  // dt / d = 0.2, t is 1.1: a notify at 0.05 is tried at 0.05 and at 1.05, and the second lies in
  // the step.
  const float t = v + dt / d;
  const float i = std::min(t, 1.0f);
  const float j = loops ? t : i;
  std::vector<std::string> events;
  for (const Notify& n : graph.notifies) {
    if (n.clip != dominant) continue;
    float o = n.time / length;
    if (loops) {
      o = std::fmod(o, 1.0f);
      if (o < 0.0f) o += 1.0f;
      const std::uint64_t passes = whole_passes(j);
      for (std::uint64_t p = 0; p <= passes; ++p) {
        const float at = static_cast<float>(p) + o;
        // The start of the step is included and its end is not, so a notify exactly on the border
        // between two updates waits for the next one.
        if (v <= at && at < j) events.push_back(n.event);
        // Every 64-bit p satisfies the loop condition when passes is the maximum, so without this
        // break p would wrap to 0 and go on.
        if (p == UINT64_MAX) break;
      }
    } else {
      o = std::min(o, 1.0f);
      // i never exceeds 1, so a notify at the very end can't satisfy `o < i`. The second test
      // fires it in the update that first brings the phase to 1, and `v < 1.0f` keeps it from
      // firing again.
      if ((o < i && v <= o) || (o >= 1.0f && v < 1.0f && j >= 1.0f)) events.push_back(n.event);
    }
  }
  a.phase_ = loops ? std::fmod(t, 1.0f) : i;
  return events;
}

void sample_weights(const Weights& weights, float phase, const ClipSet& clips, const Pose& rest, Pose& out,
                    Pose& scratch) {
  out.copy_from(rest);
  float sum = 0.0f;
  for (const Weight& w : weights) {
    // Also skips NaN. If no weight is positive, out remains the rest pose.
    if (!(w.weight > 0.0f)) continue;
    const Clip& clip = clips.get(w.clip);
    clip::sample(clip, phase * clip::play_length(clip), scratch);
    if (sum == 0.0f) {
      out.copy_from(scratch);
    } else {
      // Keeps a running average. For weights 0.5, 0.3 and 0.2 the second clip is blended in by 0.3
      // / 0.8 = 0.375 and the third by 0.2 / 1.0, which leaves the translations in the proportions
      // asked for.
      out.blend(scratch, w.weight / (sum + w.weight));
    }
    sum += w.weight;
  }
}

// Samples the pose `ahead` seconds past the last update without advancing phase or fade, so it can
// run several times between updates.
void evaluate(Animator& a, const ClipSet& clips, const Pose& rest, Pose& out, float ahead) {
  const float q = wrap_or_cap(a.phase_ + ahead / a.state_duration(a.current_, clips), a.state_loops(a.current_));
  // weights_ and scratch_ serve both states in turn, so the current state must be fully sampled
  // before the previous one refills them.
  a.weights(a.current_, a.weights_);
  sample_weights(a.weights_, q, clips, rest, out, a.scratch_);
  if (a.fade_mode_ != FadeMode::None) {
    if (a.fade_mode_ == FadeMode::FromPose) {
      a.previous_pose_.copy_from(a.frozen_pose_);
    } else {
      const float pq = wrap_or_cap(a.previous_phase_ + ahead / a.state_duration(a.previous_, clips),
                                   a.state_loops(a.previous_));
      a.weights(a.previous_, a.weights_);
      sample_weights(a.weights_, pq, clips, rest, a.previous_pose_, a.scratch_);
    }
    const float e = a.fade_elapsed_ + ahead;
    float w = e / a.fade_time_;
    // clamp would pass NaN through, so that case shows the pose being faded from. An `ahead` that
    // reaches past the end of the fade shows the new state alone.
    w = std::isnan(w) ? 0.0f : std::clamp(w, 0.0f, 1.0f);
    // The out pose takes the pose faded from and blends towards the state's
    // own; swapping keeps both buffers and copies nothing.
    std::swap(out, a.previous_pose_);
    out.blend(a.previous_pose_, w);
  }
  a.last_pose_.copy_from(out);
  a.has_pose_ = true;
}

}  // namespace tarnwick::anim::graph

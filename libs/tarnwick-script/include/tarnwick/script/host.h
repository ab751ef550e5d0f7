#pragma once
// The per-scene script host: the scripts it has loaded, the limits they run
// under, the timers they set, and the two bounded lists of lines the game's
// log drains. Each step its "scripts" system runs every scripted actor's
// handlers (on_begin once, one per event delivered, on_tick), writes `self`
// back into the World and carries out what the handlers asked for.
//
// Also the records that carry a handler's requests out of its call: script
// events, animation requests, timer requests and the host's timer entries.
// They hold only kept values, entities and numbers, so they outlive the call.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tarnwick/base/expected.h"
#include "tarnwick/base/shared_cell.h"
#include "tarnwick/ecs/entity.h"
#include "tarnwick/script/value.h"
#include "tarnwick/starlark/starlark.h"
#include "tarnwick/world/world.h"

namespace tarnwick::script::host {

using ecs::Entity;
using value::KeptMap;
using value::KeptValue;

using SharedName = std::shared_ptr<const std::string>;

// ---- Events and requests --------------------------------------------------------

// An event for script handlers, sent through the World's queue: the handler
// "on_" + name runs with `self` and the arguments; only the target's when
// there is one, else every scripted actor's.
struct ScriptEvent {
  std::vector<KeptValue> args;
  SharedName name;
  std::optional<Entity> target;
};

// A script's request to its actor's animation, applied by the animation
// system: set a parameter, or fade to a state now.
struct AnimRequest {
  struct Set {
    std::string param;
    float value = 0.0f;
    friend bool operator==(const Set&, const Set&) = default;
  };
  struct Play {
    std::string state;
    float fade = 0.0f;  // seconds
    friend bool operator==(const Play&, const Play&) = default;
  };
  Entity actor;
  std::variant<Set, Play> request;
  friend bool operator==(const AnimRequest&, const AnimRequest&) = default;
};

// A timer set by `after` (repeat false) or `every` (repeat true) during a
// call; `seconds` exactly as the script passed them.
struct TimerSet {
  ScriptEvent event;
  std::int64_t id = 0;
  double seconds = 0.0;
  bool repeat = false;
};
struct TimerCancel {
  std::int64_t id = 0;
};
using TimerRequest = std::variant<TimerSet, TimerCancel>;

// The host's entry for a timer it set in the World.
struct TimerEntry {
  enum class Kind : std::uint8_t { Repeating = 0, Once = 1 };
  Kind kind = Kind::Once;
  std::uint64_t due = 0;  // once timers: the step at which it fires
  Entity owner;
  world::TimerId handle = 0;
};

using Timers = std::map<std::int64_t, TimerEntry>;

// ---- The actor's component and the host's lines ---------------------------------

// Attaches an actor to a script and carries its kept state between steps.
struct Script {
  SharedName name;
  KeptMap properties;  // the declared properties, self.NAME
  KeptMap vars;        // self.vars
  bool begun = false;  // on_begin queued, or the script found loaded without one

  explicit Script(std::string_view script_name) : name(std::make_shared<const std::string>(script_name)) {}
};

// The most lines each of the host's two lists holds; later ones are counted.
inline constexpr std::size_t MAX_SCRIPT_LINES = 10'000;

struct ScriptProblem {
  std::optional<std::uint64_t> step;  // none at load time
  std::string text;
  SharedName script;
  std::optional<Entity> actor;  // the actor whose handler failed
};

// A handler that fails the same way again and again is told once; its
// repeats are counted and told in one line when its error changes, when it
// runs again without one, when its actor or script goes, and after the first
// REPEATS_FIRST_TOLD repeats, then after twice as many each time up to
// REPEATS_TOLD_AT_MOST.
inline constexpr std::uint64_t REPEATS_FIRST_TOLD = 60;
inline constexpr std::uint64_t REPEATS_TOLD_AT_MOST = 3'600;

struct RepeatedFailure {
  std::string text;  // the problem's text
  SharedName script;
  std::uint64_t repeats = 0;    // not told yet
  std::uint64_t last_step = 0;  // of the last repeat
  std::uint64_t tell_at = REPEATS_FIRST_TOLD;
};

struct ScriptLogLine {
  std::string text;
  Entity actor;
  std::uint64_t step = 0;
};

// ---- One handler call ---------------------------------------------------------------

// What the engine functions act through during one handler call: they read
// the World and the timers, and record requests that the host applies after
// the handler returns. Outside a call there is none.
struct HandlerContext {
  world::World* world = nullptr;  // read only while the handler runs
  Entity actor;
  const Timers* timers = nullptr;
  std::int64_t last_timer_id = 0;

  std::vector<ScriptEvent> events;
  std::vector<AnimRequest> animation_requests;
  std::vector<TimerRequest> timer_requests;
  std::vector<std::string> log_lines;
  std::uint64_t dropped_lines = 0;
};

struct HandlerOutcome {
  std::optional<std::array<float, 3>> walk;  // set only when the handler assigned self.walk
  KeptMap properties;
  KeptMap vars;
  std::array<float, 3> position{};
  float yaw = 0.0f;
};

// A handler function with the frozen module that keeps it alive.
struct Handler {
  starlark::Value function;
  starlark::FrozenModule module;
};

struct LoadedScript {
  starlark::FrozenModule module;
  std::map<std::string, Handler, std::less<>> handlers;
};

// Runs one handler of one actor on a heap of its own, under the limits, and
// reads `self` back. Changes nothing in the World; `context` collects the
// requests either way. The error is the text of the call's problem.
Expected<HandlerOutcome, std::string> call_handler(world::World& world, Entity actor, std::array<float, 3> position,
                                                   float yaw, const Timers& timers, std::int64_t last_timer_id,
                                                   std::uint64_t tick_limit, std::uint64_t heap_limit,
                                                   const std::vector<KeptValue>& args, const Handler& handler,
                                                   HandlerContext& context);

// ---- The host -------------------------------------------------------------------------

class ScriptHost {
 public:
  // Globals of the standard built-ins and the engine functions, no scripts,
  // default limits.
  ScriptHost();

  // Appends a problem, or counts it in dropped_lines when the list is full.
  void add_problem(ScriptProblem problem);
  // Adds the line that tells a failure's untold repeats, if it has any.
  void tell_repeats(Entity actor, std::string_view handler, RepeatedFailure& failure);

  // One step of script work over the World; never fails.
  void step(world::World& world);

  std::vector<ScriptProblem> problems;
  std::vector<ScriptLogLine> log_lines;
  starlark::Globals globals;
  std::map<std::string, LoadedScript, std::less<>> scripts;
  Timers timers;
  std::int64_t last_timer_id = 0;
  std::set<std::string, std::less<>> reported_missing;
  // The last failure of each actor's handler, while it keeps failing.
  std::map<std::pair<Entity, std::string>, RepeatedFailure> failing;
  std::uint64_t tick_limit = 100'000;
  std::uint64_t heap_limit = 16'777'216;
  // The longest script text a load reads, in bytes: parsing costs memory in
  // proportion to the text before any limit of the evaluation applies.
  std::uint64_t source_limit = 262'144;
  std::uint64_t dropped_lines = 0;
};

// Loads or reloads the named script from its text. A failure is returned and
// also added to the problems; the script loaded before under the name stays.
Expected<void, ScriptProblem> build_script_host(ScriptHost& host, std::string_view name, std::string_view text);

// Evaluates a parsed script's top level under the limits and freezes it.
Expected<starlark::FrozenModule, starlark::Error> load_script(starlark::Program program, std::uint64_t tick_limit,
                                                              std::uint64_t heap_limit,
                                                              const starlark::Globals& globals);

// Adds the system that steps the host to a tick group of the schedule; it
// borrows the host for the whole step.
void add_host_system(world::Schedule& schedule, std::uint8_t group, std::string_view name,
                     SharedCell<ScriptHost> host);

// The steps a timer of `seconds` waits: the seconds in 1/60,000,000 s ticks,
// rounded half away from zero, then whole steps rounded up; at least 1.
std::uint64_t timer_steps(double seconds);

}  // namespace tarnwick::script::host

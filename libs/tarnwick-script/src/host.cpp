/*
 * Loads Starlark scripts, keeps their `on_` functions as handlers, and runs those handlers for
 * scripted actors once per world step. A step makes one row per actor, queues the calls (on_begin,
 * then events, then on_tick) and runs the queue in order. A call gets a fresh module and a self
 * value built from the actor's components, and its results are written back once the call has
 * succeeded and its numbers have been checked. A failed call keeps its log lines but none of its
 * results, and its error goes to a bounded problem list that folds repeats together.
 */
#include "tarnwick/script/host.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <glm/gtc/quaternion.hpp>
#include <glm/mat3x3.hpp>
#include <unordered_map>

#include "tarnwick/base/excerpt.h"
#include "tarnwick/base/fatal.h"
#include "tarnwick/text/lines.h"
#include "tarnwick/text/utf8.h"
#include "tarnwick/script/actor.h"
#include "tarnwick/script/api.h"
#include "tarnwick/world/transform.h"

namespace tarnwick::script::host {

namespace sl = starlark;
using world::transform::Transform;
using world::transform::Walk;

namespace {

constexpr double SECONDS_PER_STEP = 1.0 / 60.0;
constexpr double TIMER_TICKS_PER_SECOND = 60'000'000.0;
// Must agree with the two constants above: 60,000,000 / 1,000,000 is 60 steps a second, the same
// rate as SECONDS_PER_STEP. If one changes alone, timers and the time passed to on_tick drift
// apart.
constexpr std::uint64_t TIMER_TICKS_PER_STEP = 1'000'000;

// A rotation as Ry(yaw) * Rx(pitch) * Rz(roll).
struct Angles {
  // All three are in radians, as std::atan2 returns them and glm::angleAxis takes them.
  float yaw = 0.0f;
  float pitch = 0.0f;
  float roll = 0.0f;
};

// Reads the angles out of the matrix of Ry * Rx * Rz. Its third column is (sin yaw cos pitch, -sin
// pitch, cos yaw cos pitch), which gives pitch and yaw; the middle row of the first two columns
// holds cos pitch times the sine and cosine of the roll.
Angles yxz_angles(const glm::quat& q) {
  const glm::mat3 m = glm::mat3_cast(q);  // m[column][row]
  const float sin_pitch = -m[2][1];
  Angles a;
  // Both atan2 calls below rely on cos(pitch) being well away from zero; near straight up or down
  // they would get two tiny numbers and return noise. The bound also keeps asin's argument inside
  // -1 to 1 when rounding pushes the sine slightly past it.
  if (std::abs(sin_pitch) < 0.9999995f) {
    a.yaw = std::atan2(m[2][0], m[2][2]);
    a.pitch = std::asin(sin_pitch);
    a.roll = std::atan2(m[0][1], m[1][1]);
  } else {
    // Looking straight up or down: yaw and roll turn about one axis, so the
    // whole turn goes to the yaw.
    a.yaw = std::atan2(-m[0][2], m[0][0]);
    a.pitch = std::copysign(1.5707964f, sin_pitch);
    a.roll = 0.0f;
  }
  return a;
}

// The inverse of yxz_angles, so the order of the three factors must match it. The step depends on
// this when it swaps in a new yaw and expects pitch and roll to come through unchanged.
glm::quat from_yxz(const Angles& a) {
  return glm::angleAxis(a.yaw, glm::vec3(0, 1, 0)) * glm::angleAxis(a.pitch, glm::vec3(1, 0, 0)) *
         glm::angleAxis(a.roll, glm::vec3(0, 0, 1));
}

bool finite(const std::array<float, 3>& v) {
  return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

sl::Error error_text(std::string message) {
  sl::Error e;
  e.message = std::move(message);
  return e;
}

// One entry of a step's call queue. Event arguments are shared by the calls
// of every actor that receives the event; each call makes its own script
// values from them.
struct HandlerCall {
  // A name, not a pointer to the Handler: the step looks up the script and its handler again when
  // the call's turn comes.
  std::string handler;
  Entity actor;
  std::shared_ptr<const std::vector<KeptValue>> args;
};

struct ActorRow {
  Entity entity;
  SharedName name;
  // A copy from the start of the step, so setting the component's own flag later doesn't change
  // what the row says.
  bool begun = false;
  const LoadedScript* loaded = nullptr;  // none while its script is missing
};

// Tells the untold repeats of the failures `gone` picks, and forgets them.
template <class Gone>
void forget_failures(ScriptHost& host, Gone gone) {
  for (auto it = host.failing.begin(); it != host.failing.end();) {
    if (!gone(*it)) {
      ++it;
      continue;
    }
    // Has to come before the erase, which throws away the count.
    host.tell_repeats(it->first.first, it->first.second, it->second);
    it = host.failing.erase(it);
  }
}

}  // namespace

// ---- Loading -----------------------------------------------------------------------

ScriptHost::ScriptHost()
    : globals(sl::GlobalsBuilder().standard().add(api::ENGINE_STATICS.get()).build()) {}

// Once the list holds MAX_SCRIPT_LINES problems, further ones are just counted in dropped_lines,
// which the step also uses for log lines. Many failing actors therefore can't grow the list
// without bound.
void ScriptHost::add_problem(ScriptProblem problem) {
  if (problems.size() >= MAX_SCRIPT_LINES) {
    ++dropped_lines;
    return;
  }
  problems.push_back(std::move(problem));
}

// Reports the repeats counted since the last telling as one line, dated to the latest of them,
// then zeroes the count so that none is told twice. The entry itself stays, because the step goes
// on counting in it; callers that are done with it erase it.
void ScriptHost::tell_repeats(Entity actor, std::string_view handler, RepeatedFailure& failure) {
  if (failure.repeats == 0) return;
  add_problem(ScriptProblem{failure.last_step,
                            fmt::format("{}: the same error {} more time{}", excerpt(handler), failure.repeats,
                                        failure.repeats == 1 ? "" : "s"),
                            failure.script, actor});
  failure.repeats = 0;
}

Expected<sl::FrozenModule, sl::Error> load_script(sl::Program program, std::uint64_t tick_limit,
                                                  std::uint64_t heap_limit, const sl::Globals& globals) {
  sl::Module module;
  {
    // The inner scope ends the evaluator before the module is measured and moved from.
    sl::Evaluator ev(module);
    if (auto r = ev.set_max_ticks(tick_limit); !r) return unexpected(r.error());
    if (auto r = ev.set_max_heap(heap_limit); !r) return unexpected(r.error());
    if (auto r = ev.eval_module(std::move(program), globals); !r) return unexpected(r.error());
  }
  // A load that finished without an error can still be refused here, judged by the larger of the
  // two figures. Using exactly heap_limit bytes is allowed.
  const std::uint64_t used = std::max(module.peak_bytes(), module.allocated_bytes());
  if (used > heap_limit) {
    return unexpected(error_text(fmt::format("loading used {} bytes of memory, more than the {} it may", used,
                                             heap_limit)));
  }
  return std::move(module).freeze();
}

// Everything that can fail runs before the script table is touched, so when a new text doesn't
// load, a script already held under that name stays in use. The problem is both added to the
// host's list and returned to the caller.
Expected<void, ScriptProblem> build_script_host(ScriptHost& host, std::string_view name, std::string_view text) {
  auto shared_name = std::make_shared<const std::string>(name);
  auto loaded = [&]() -> Expected<LoadedScript, std::string> {
    sl::ParseOptions options;
    options.max_source_bytes = static_cast<std::size_t>(host.source_limit);
    auto program = sl::parse(name, text::without_bom(text), sl::Dialect::script_host(), options);
    if (!program) return unexpected(program.error().to_string());
    auto module = load_script(std::move(*program), host.tick_limit, host.heap_limit, host.globals);
    if (!module) return unexpected(module.error().to_string());
    LoadedScript script{*module, {}};
    for (const std::string& top : module->public_names()) {
      // The step looks for "on_" plus the event's name, so an event called `hit` is served by a
      // function called `on_hit`. Other public names are left alone.
      if (!top.starts_with("on_")) continue;
      auto v = module->get(top);
      if (!v) return unexpected(v.error().to_string());
      const std::string_view type = sl::type_name(*v);
      if (type != "function") {
        return unexpected(fmt::format("`{}` is a handler's name, so it must be a function, not {}", excerpt(top), type));
      }
      // Each handler carries the frozen module it came from, so that call_handler can keep that
      // module alive while the function runs.
      script.handlers.emplace(top, Handler{*v, *module});
    }
    return script;
  }();
  if (!loaded) {
    ScriptProblem problem{std::nullopt, std::move(loaded).error(), shared_name, std::nullopt};
    host.add_problem(problem);
    return unexpected(std::move(problem));
  }
  // Forgetting the name lets a later step report it again if the script can't be found then.
  if (auto it = host.reported_missing.find(name); it != host.reported_missing.end()) host.reported_missing.erase(it);
  // The new script's failures are its own.
  forget_failures(host, [&](const auto& f) { return *f.second.script == name; });
  host.scripts.insert_or_assign(std::string(name), std::move(*loaded));
  return {};
}

// ---- One call ----------------------------------------------------------------------

Expected<HandlerOutcome, std::string> call_handler(world::World& world, Entity actor, std::array<float, 3> position,
                                                   float yaw, const Timers& timers, std::int64_t last_timer_id,
                                                   std::uint64_t tick_limit, std::uint64_t heap_limit,
                                                   const std::vector<KeptValue>& args, const Handler& handler,
                                                   HandlerContext& context) {
  // Values made during a call live in this module and go when it does. What has to last is taken
  // out through take_back before the function returns.
  sl::Module module;
  if (!world.alive(actor)) return unexpected(std::string("no such entity"));
  const Script* script = world.get<Script>(actor);
  if (script == nullptr) return unexpected(std::string("missing tarnwick::script::host::Script component"));
  std::array<float, 3> walking{};
  if (const Walk* w = world.get<Walk>(actor)) walking = {w->x, w->y, w->z};

  sl::Heap& heap = module.heap();
  const sl::Value self = actor::ActorValue::make(heap, actor, script->properties, script->vars, position, yaw, walking);

  // The caller owns the context, so log lines gathered before an error can still be read after
  // this function has returned that error.
  context.world = &world;
  context.actor = actor;
  context.timers = &timers;
  context.last_timer_id = last_timer_id;
  {
    sl::Evaluator ev(module);
    if (auto r = ev.set_max_ticks(tick_limit); !r) return unexpected(r.error().to_string());
    if (auto r = ev.set_max_heap(heap_limit); !r) return unexpected(r.error().to_string());
    ev.set_context(&context);
    std::vector<sl::Value> call_args;
    call_args.reserve(args.size() + 1);
    // self goes first, so an event with two arguments calls its handler with three.
    call_args.push_back(self);
    for (const KeptValue& a : args) call_args.push_back(a.to_value(heap));
    module.keep_alive(handler.module);
    if (auto r = ev.call(handler.function, call_args); !r) return unexpected(r.error().to_string());
  }

  // Sits before take_back, so a call that went over the limit loses its results even though the
  // script itself ended normally.
  const std::uint64_t used = std::max(module.peak_bytes(), module.allocated_bytes());
  if (used > heap_limit) {
    return unexpected(fmt::format("the call used {} bytes of memory, more than the {} it may", used, heap_limit));
  }

  auto back = actor::ActorValue::take_back(self);
  if (!back) return unexpected(std::move(back).error());
  // One bad number refuses the whole outcome: a script that changes its vars and also sets an
  // infinite yaw gets neither kept. This stops NaN and infinity from reaching the world's
  // transforms.
  if (back->walk && !finite(*back->walk)) return unexpected(std::string("self.walk must be finite"));
  if (!finite(back->position) || !std::isfinite(back->yaw)) {
    return unexpected(fmt::format("self.position ({}) and self.yaw ({}) must be finite",
                                  text::format_vec3(back->position), text::format_number(back->yaw)));
  }
  return HandlerOutcome{back->walk, std::move(back->properties), std::move(back->vars), back->position, back->yaw};
}

// ---- The step ----------------------------------------------------------------------

std::uint64_t timer_steps(double seconds) {
  const double ticks = std::round(seconds * TIMER_TICKS_PER_SECOND);  // halves away from zero
  // Zero, negative and NaN delays wait one step, and so do infinite ones, including a delay so
  // long that the product overflows. Without this a timer could be due in the very step that sets
  // it.
  if (!std::isfinite(ticks) || ticks < 1.0) return 1;
  // The constant is 2^64, the first double too large for the type. Converting it or anything above
  // would be undefined behaviour, so such values are clamped.
  const std::uint64_t whole = ticks >= 18446744073709551616.0 ? UINT64_MAX : static_cast<std::uint64_t>(ticks);
  // Part of a step counts as a whole one: 0.02 s is 1,200,000 ticks and takes 2 steps, while 0.1 s
  // is 6,000,000 ticks and takes exactly 6.
  const std::uint64_t steps = whole / TIMER_TICKS_PER_STEP + (whole % TIMER_TICKS_PER_STEP != 0 ? 1 : 0);
  return std::max<std::uint64_t>(steps, 1);
}

// The queue is complete before the first handler runs, so an event sent by a handler adds no call
// to the current step.
void ScriptHost::step(world::World& world) {
  const std::uint64_t now = world.step();

  // A one-shot timer due at step 10 is still listed during step 10 and goes at step 11. Repeating
  // timers stay until they are cancelled.
  std::erase_if(timers, [&](const auto& t) { return t.second.kind == TimerEntry::Kind::Once && t.second.due < now; });

  // The scripts are looked up once per actor, and a targeted event goes
  // straight to its actor's row: a step costs in proportion to its actors
  // plus its events, however many of the events each actor gets.
  std::vector<ActorRow> actors;
  std::unordered_map<Entity, std::size_t> row_of;
  world.each<const Script>([&](Entity e, const Script& s) {
    auto it = scripts.find(*s.name);
    // Taken before the push_back, so the size is the index of the row about to be added.
    row_of.emplace(e, actors.size());
    actors.push_back(ActorRow{e, s.name, s.begun, it != scripts.end() ? &it->second : nullptr});
  });

  // Repeats of an actor that is gone, or no longer scripted, are told now.
  forget_failures(*this, [&](const auto& f) { return !row_of.contains(f.first.first); });

  for (const ActorRow& a : actors) {
    if (a.loaded != nullptr) continue;
    // insert reports true just for a name not yet in the set, so a missing script is reported
    // once, however many actors use it and however many steps pass.
    if (reported_missing.insert(*a.name).second) {
      add_problem(ScriptProblem{now, fmt::format("no script named `{}` is loaded", excerpt(*a.name)), a.name, std::nullopt});
    }
  }

  auto has_handler = [](const ActorRow& a, std::string_view handler) {
    return a.loaded != nullptr && a.loaded->handlers.contains(handler);
  };

  std::vector<HandlerCall> queue;
  const auto no_args = std::make_shared<const std::vector<KeptValue>>();
  for (const ActorRow& a : actors) {
    // An actor whose script is missing is passed over before its flag is set, so it still gets
    // on_begin in the first step that finds the script loaded.
    if (a.begun || a.loaded == nullptr) continue;
    // Set at queueing time, whether or not the script has an on_begin and whether or not that call
    // succeeds, so a failing on_begin isn't tried again.
    if (Script* s = world.get<Script>(a.entity)) s->begun = true;
    if (has_handler(a, "on_begin")) queue.push_back(HandlerCall{"on_begin", a.entity, no_args});
  }
  for (ScriptEvent& event : world.read<ScriptEvent>()) {
    const std::string handler = "on_" + *event.name;
    const auto args = std::make_shared<const std::vector<KeptValue>>(std::move(event.args));
    // If the target has no row, or its script lacks the handler, the event makes no call; it
    // doesn't fall through to the other actors.
    if (event.target) {
      auto row = row_of.find(*event.target);
      if (row != row_of.end() && has_handler(actors[row->second], handler)) {
        queue.push_back(HandlerCall{handler, *event.target, args});
      }
      continue;
    }
    for (const ActorRow& a : actors) {
      if (has_handler(a, handler)) queue.push_back(HandlerCall{handler, a.entity, args});
    }
  }
  const auto tick_args =
      std::make_shared<const std::vector<KeptValue>>(std::vector<KeptValue>{KeptValue::float64(SECONDS_PER_STEP)});
  // Queued last, so on_tick sees the vars and position left by this step's on_begin and event
  // calls.
  for (const ActorRow& a : actors) {
    if (has_handler(a, "on_tick")) queue.push_back(HandlerCall{"on_tick", a.entity, tick_args});
  }

  for (const HandlerCall& call : queue) {
    // Components are read when the call runs, not when it was queued, because earlier calls in the
    // queue may have changed them.
    if (!world.alive(call.actor)) continue;
    const Script* script = world.get<Script>(call.actor);
    if (script == nullptr) continue;
    const SharedName script_name = script->name;
    auto loaded = scripts.find(*script_name);
    if (loaded == scripts.end()) continue;
    auto handler = loaded->second.handlers.find(call.handler);
    if (handler == loaded->second.handlers.end()) continue;
    const Handler& function = handler->second;

    const Transform* transform = world.get<Transform>(call.actor);
    const Transform pose = transform != nullptr ? *transform : Transform{};
    const Angles angles = yxz_angles(pose.rotation);
    const std::array<float, 3> position{pose.translation.x, pose.translation.y, pose.translation.z};

    HandlerContext context;
    auto outcome = call_handler(world, call.actor, position, angles.yaw, timers, last_timer_id, tick_limit,
                                heap_limit, *call.args, function, context);

    // Done before the outcome is looked at, so a failed call still shows what it logged on the
    // way.
    for (std::string& text : context.log_lines) {
      if (log_lines.size() >= MAX_SCRIPT_LINES) {
        ++dropped_lines;
        continue;
      }
      log_lines.push_back(ScriptLogLine{std::move(text), call.actor, now});
    }
    if (context.dropped_lines > 0) {
      // Said even when the list is full, so a flood never goes unmentioned.
      log_lines.push_back(
          ScriptLogLine{fmt::format("({} more lines dropped)", context.dropped_lines), call.actor, now});
    }

    std::string text = outcome ? std::string() : fmt::format("{}: {}", excerpt(call.handler), outcome.error());
    // Failures are tracked by actor and handler name together. The empty test saves copying the
    // name into a key when nothing is failing.
    if (auto failed = failing.empty() ? failing.end() : failing.find(std::pair{call.actor, call.handler});
        failed != failing.end()) {
      RepeatedFailure& f = failed->second;
      if (!outcome && f.text == text) {
        ++f.repeats;
        f.last_step = now;
        // The count restarts at each telling while the threshold doubles. From a threshold of 8,
        // say, the next tellings come after 16 and then 32 more repeats, until the cap is reached.
        if (f.repeats >= f.tell_at) {
          tell_repeats(call.actor, call.handler, f);
          f.tell_at = std::min(f.tell_at * 2, REPEATS_TOLD_AT_MOST);
        }
        continue;
      }
      // A success or a different error ends the run. Its untold repeats are told before the entry
      // goes, and a different error is then reported below and starts an entry of its own.
      tell_repeats(call.actor, call.handler, f);
      failing.erase(failed);
    }
    if (!outcome) {
      add_problem(ScriptProblem{now, text, script_name, call.actor});
      failing.emplace(std::pair{call.actor, call.handler}, RepeatedFailure{std::move(text), script_name, 0, now});
      continue;
    }

    Script* kept = world.get<Script>(call.actor);
    if (kept == nullptr) fatal("the actor was just found");
    kept->properties = std::move(outcome->properties);
    kept->vars = std::move(outcome->vars);

    const glm::vec3 new_position(outcome->position[0], outcome->position[1], outcome->position[2]);
    if (Transform* t = world.get<Transform>(call.actor)) {
      t->translation = new_position;
      // Rebuilt just when the script changed the yaw, so an actor that isn't turned keeps its
      // exact rotation and gathers no rounding error from the trip through angles. Pitch and roll
      // are those read before the call.
      if (!(outcome->yaw == angles.yaw)) t->rotation = from_yxz(Angles{outcome->yaw, angles.pitch, angles.roll});
    } else if (new_position != glm::vec3(0.0f) || outcome->yaw != 0.0f) {
      // Reached when an actor without a Transform ends up away from the origin or with a yaw other
      // than zero. A handler that leaves both at zero adds no component.
      Transform made;
      made.rotation = glm::angleAxis(outcome->yaw, glm::vec3(0, 1, 0));
      made.translation = new_position;
      if (!world.insert(call.actor, std::move(made))) fatal("the actor was just found");
    }
    // With no walk in the outcome, a Walk the actor already has stays as it is.
    if (outcome->walk) {
      const auto& w = *outcome->walk;
      if (!world.insert(call.actor, Walk{w[0], w[1], w[2]})) fatal("the actor was just found");
    }

    // Requests leave the context here, past the failure exits, so a failed call sends no events
    // and sets or cancels no timers.
    for (ScriptEvent& event : context.events) world.send(std::move(event));
    for (AnimRequest& request : context.animation_requests) world.send(std::move(request));
    for (TimerRequest& request : context.timer_requests) {
      // Requests are handled in order, so a timer set and then cancelled in one call is found
      // here. An id that isn't in the table, such as a one-shot timer already cleared out, is
      // ignored.
      if (auto* cancel = std::get_if<TimerCancel>(&request)) {
        if (auto it = timers.find(cancel->id); it != timers.end()) {
          (void)world.cancel_timer(it->second.handle);
          timers.erase(it);
        }
        continue;
      }
      auto& set = std::get<TimerSet>(request);
      // The same count serves as first wait and repeat interval: 0.5 s set at step 100 gives 30
      // steps and is due at step 130.
      const std::uint64_t steps = timer_steps(set.seconds);
      const std::uint64_t due = now + steps;
      auto handle = world.set_timer(due, set.repeat, steps, std::move(set.event));
      if (!handle) fatal("a script timer waits at least one step");
      // Later calls receive this number in their context; taking the larger one keeps it from
      // going backwards.
      last_timer_id = std::max(last_timer_id, set.id);
      timers.insert_or_assign(set.id, TimerEntry{set.repeat ? TimerEntry::Kind::Repeating : TimerEntry::Kind::Once,
                                                 due, call.actor, *handle});
    }
  }
}

// The system holds the shared host cell itself, and the borrow lasts until the step returns.
void add_host_system(world::Schedule& schedule, std::uint8_t group, std::string_view name,
                     SharedCell<ScriptHost> host) {
  schedule.add_system(group, name, [host = std::move(host)](world::World& world) {
    auto borrowed = host.borrow();
    borrowed->step(world);
  });
}

}  // namespace tarnwick::script::host

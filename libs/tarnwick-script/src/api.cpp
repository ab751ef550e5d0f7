#include "tarnwick/script/api.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "tarnwick/base/excerpt.h"
#include "tarnwick/script/host.h"
#include "tarnwick/script/value.h"
#include "tarnwick/world/name.h"

namespace tarnwick::script::api {

namespace sl = starlark;
using host::HandlerContext;
using host::ScriptEvent;
using sl::NativeCall;
using sl::NativeParam;
using sl::Value;
using value::EntityValue;
using value::Vec3Value;

namespace {

using Result = Expected<Value, std::string>;

// What one call's `log` keeps: lines, and bytes of a line before the cut.
constexpr std::size_t MAX_CALL_LOG_LINES = 100;
constexpr std::size_t MAX_LOG_LINE_BYTES = 1000;
constexpr double SECONDS_PER_STEP = 1.0 / 60.0;
constexpr float DEFAULT_FADE = 0.2f;

NativeParam param(std::string name, NativeParam::Type type = NativeParam::Type::Any, bool optional = false) {
  NativeParam p;
  p.name = std::move(name);
  p.type = type;
  p.optional = optional;
  return p;
}

NativeParam text_param(std::string name) { return param(std::move(name), NativeParam::Type::Str); }

Expected<HandlerContext*, std::string> context(NativeCall& c) {
  if (auto* ctx = c.context<HandlerContext>()) return ctx;
  return unexpected(std::string("engine functions can only be called from a handler"));
}

std::optional<std::string> bad_event_name(std::string_view name) {
  const bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_';
  });
  if (!plain) return fmt::format("event names are made of letters, digits and _, not `{}`", excerpt(name));
  if (name == "tick" || name == "exit" || name == "begin" || name == "enter") {
    return fmt::format("`{}` is the engine's own, and can't be sent", excerpt(name));
  }
  return std::nullopt;
}

// The event a script asks for: its name checked and its arguments kept. The
// kept copies live outside the interpreter's heap, so the call pays for them
// on its heap and its heap limit bounds them.
Expected<ScriptEvent, std::string> make_event(NativeCall& c, std::string_view name,
                                              std::optional<ecs::Entity> target) {
  if (auto bad = bad_event_name(name)) return unexpected(std::move(*bad));
  auto args = value::keep_arguments(c.rest());
  if (!args) return unexpected(std::move(args).error());
  std::size_t bytes = 0;
  for (const auto& a : *args) bytes += value::kept_bytes(a);
  c.heap().charge(bytes);
  return ScriptEvent{std::move(*args), std::make_shared<const std::string>(name), target};
}

// Whether the calling actor hears the step's input.
bool hears_input(const HandlerContext& ctx) {
  const world::World& w = *ctx.world;
  if (w.has<world::input::Idle>(ctx.actor)) return false;
  if (w.step_actions().flying && w.has<world::input::Played>(ctx.actor)) return false;
  return true;
}

// ---- maths -------------------------------------------------------------------

Result vec3_fn(NativeCall& c) {
  const auto x = value::as_number(c.arg(0)), y = value::as_number(c.arg(1)), z = value::as_number(c.arg(2));
  if (!x || !y || !z) return unexpected(std::string("vec3 takes three numbers"));
  return c.heap().host<Vec3Value>(static_cast<float>(*x), static_cast<float>(*y), static_cast<float>(*z));
}

double sine(double a) { return std::sin(a); }
double cosine(double a) { return std::cos(a); }

template <double (*F)(double)>
Result angle_fn(NativeCall& c) {
  const auto a = value::as_number(c.arg(0));
  if (!a) return unexpected(fmt::format("an angle must be a number, not {}", excerpt(sl::repr(c.arg(0)))));
  return Value::floating(F(*a));
}

Result atan2_fn(NativeCall& c) {
  const auto y = value::as_number(c.arg(0)), x = value::as_number(c.arg(1));
  if (!y || !x) return unexpected(std::string("atan2 takes two numbers"));
  return Value::floating(std::atan2(*y, *x));
}

Result sqrt_fn(NativeCall& c) {
  const auto n = value::as_number(c.arg(0));
  // Written so that NaN is refused too.
  if (!n || !(*n >= 0.0)) {
    return unexpected(fmt::format("sqrt takes a number that isn't negative, not {}", excerpt(sl::repr(c.arg(0)))));
  }
  return Value::floating(std::sqrt(*n));
}

// ---- animation ---------------------------------------------------------------

Result anim_set_fn(NativeCall& c) {
  const auto v = value::as_number(c.arg(1));
  if (!v) return unexpected(fmt::format("an animation parameter is a number, not {}", excerpt(sl::repr(c.arg(1)))));
  auto ctx = context(c);
  if (!ctx) return unexpected(std::move(ctx).error());
  (*ctx)->animation_requests.push_back(
      host::AnimRequest{(*ctx)->actor, host::AnimRequest::Set{std::string(c.arg(0).str()), static_cast<float>(*v)}});
  return Value();
}

Result anim_play_fn(NativeCall& c) {
  float fade = DEFAULT_FADE;
  if (c.has_arg(1)) {
    const auto f = value::as_number(c.arg(1));
    if (!f) return unexpected(std::string("a fade is a number of seconds"));
    fade = static_cast<float>(*f);
  }
  auto ctx = context(c);
  if (!ctx) return unexpected(std::move(ctx).error());
  (*ctx)->animation_requests.push_back(
      host::AnimRequest{(*ctx)->actor, host::AnimRequest::Play{std::string(c.arg(0).str()), fade}});
  return Value();
}

// ---- events and timers -------------------------------------------------------

Result send_fn(NativeCall& c) {
  const Value to = c.arg(0);
  std::optional<ecs::Entity> target;
  if (const auto* e = to.downcast<EntityValue>()) {
    target = e->entity;
  } else if (!to.is_none()) {
    return unexpected(fmt::format("send to an entity or None, not {}", excerpt(sl::repr(to))));
  }
  auto event = make_event(c, c.arg(1).str(), target);
  if (!event) return unexpected(std::move(event).error());
  auto ctx = context(c);
  if (!ctx) return unexpected(std::move(ctx).error());
  (*ctx)->events.push_back(std::move(*event));
  return Value();
}

template <bool Repeat>
Result timer_fn(NativeCall& c) {
  const auto seconds = value::as_number(c.arg(0));
  if (!seconds) return unexpected(fmt::format("a timer's seconds must be a number, not {}", excerpt(sl::repr(c.arg(0)))));
  auto ctx = context(c);
  if (!ctx) return unexpected(std::move(ctx).error());
  HandlerContext& h = **ctx;
  auto event = make_event(c, c.arg(1).str(), h.actor);
  if (!event) return unexpected(std::move(event).error());
  std::int64_t pending = 0;
  for (const auto& r : h.timer_requests) pending += std::holds_alternative<host::TimerSet>(r) ? 1 : 0;
  const std::int64_t id = h.last_timer_id + pending + 1;
  h.timer_requests.push_back(host::TimerSet{std::move(*event), id, *seconds, Repeat});
  return Value::small_int(id);
}

Result cancel_fn(NativeCall& c) {
  auto ctx = context(c);
  if (!ctx) return unexpected(std::move(ctx).error());
  HandlerContext& h = **ctx;
  const std::int64_t id = c.arg(0).as_small_int();
  bool own = false;
  if (auto it = h.timers->find(id); it != h.timers->end()) own = it->second.owner == h.actor;
  for (const auto& r : h.timer_requests) {
    if (const auto* set = std::get_if<host::TimerSet>(&r); set != nullptr && set->id == id) own = true;
  }
  if (own) h.timer_requests.push_back(host::TimerCancel{id});
  return Value::boolean(own);
}

// ---- the World ----------------------------------------------------------------

Result find_fn(NativeCall& c) {
  auto ctx = context(c);
  if (!ctx) return unexpected(std::move(ctx).error());
  const std::string_view wanted = c.arg(0).str();
  std::vector<ecs::Entity> found;
  (*ctx)->world->each<const world::name::Name>([&](ecs::Entity e, const world::name::Name& n) {
    if (n.view() == wanted) found.push_back(e);
  });
  std::vector<Value> items;
  items.reserve(found.size());
  for (ecs::Entity e : found) items.push_back(c.heap().host<EntityValue>(e));
  return c.heap().list(std::move(items));
}

Result input_fn(NativeCall& c) {
  auto ctx = context(c);
  if (!ctx) return unexpected(std::move(ctx).error());
  if (!hears_input(**ctx)) return Value::floating(0.0);
  return Value::floating(double((*ctx)->world->step_actions().value(c.arg(0).str())));
}

Result held_fn(NativeCall& c) {
  auto ctx = context(c);
  if (!ctx) return unexpected(std::move(ctx).error());
  return Value::boolean(hears_input(**ctx) && (*ctx)->world->step_actions().held(c.arg(0).str()));
}

Result pressed_fn(NativeCall& c) {
  auto ctx = context(c);
  if (!ctx) return unexpected(std::move(ctx).error());
  return Value::boolean(hears_input(**ctx) && (*ctx)->world->step_actions().is_pressed(c.arg(0).str()));
}

Result viewer_fn(NativeCall& c) {
  auto ctx = context(c);
  if (!ctx) return unexpected(std::move(ctx).error());
  const glm::vec3 v = (*ctx)->world->step_actions().viewer;
  return c.heap().host<Vec3Value>(v.x, v.y, v.z);
}

Result now_fn(NativeCall& c) {
  auto ctx = context(c);
  if (!ctx) return unexpected(std::move(ctx).error());
  return Value::floating(double((*ctx)->world->step()) * SECONDS_PER_STEP);
}

Result log_fn(NativeCall& c) {
  auto ctx = context(c);
  if (!ctx) return unexpected(std::move(ctx).error());
  HandlerContext& h = **ctx;
  if (h.log_lines.size() >= MAX_CALL_LOG_LINES) {
    ++h.dropped_lines;
    return Value();
  }
  std::string line;
  bool first = true;
  for (Value arg : c.rest()) {
    if (!first) line += ' ';
    first = false;
    line += sl::to_str(arg);
    if (line.size() > MAX_LOG_LINE_BYTES) {
      // Back to the start of the character that byte 1000 falls in.
      std::size_t cut = MAX_LOG_LINE_BYTES;
      while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
      line.resize(cut);
      line += "\u2026";
      break;
    }
  }
  h.log_lines.push_back(std::move(line));
  return Value();
}

sl::NativeSpec spec(std::string name, std::string doc, std::vector<NativeParam> params, bool rest,
                    std::string result, sl::NativeFn fn) {
  return sl::NativeSpec{std::move(name), std::move(doc), std::move(params), rest, std::move(result), std::move(fn)};
}

}  // namespace

std::vector<sl::NativeSpec> engine_functions() {
  const NativeParam number_x = param("x"), number_y = param("y"), number_z = param("z");
  std::vector<sl::NativeSpec> out;
  out.push_back(spec("vec3", " A vector: `vec3(1, 0, 0)`.", {number_x, number_y, number_z}, false, "vec3", vec3_fn));
  out.push_back(spec("sin",
                     " The sine of an angle in radians. Starlark has no maths module, so the engine gives the\n"
                     " few functions games need.",
                     {param("radians")}, false, "float", angle_fn<sine>));
  out.push_back(spec("cos", " The cosine of an angle in radians.", {param("radians")}, false, "float",
                     angle_fn<cosine>));
  out.push_back(spec("atan2", " The angle, in radians, from the +x axis to the point (x, y): `atan2(y, x)`.",
                     {number_y, number_x}, false, "float", atan2_fn));
  out.push_back(spec("anim_set",
                     " Sets a parameter of this actor's animation, which its state machine's transitions and\n"
                     " blends read: `anim_set(\"speed\", 1.4)`.",
                     {text_param("param"), param("value")}, false, "NoneType", anim_set_fn));
  out.push_back(spec("anim_play",
                     " Fades this actor's animation to a state now, whatever its transitions say, over `fade`\n"
                     " seconds: `anim_play(\"sit\", 0.4)`.",
                     {text_param("state"), param("fade", NativeParam::Type::Any, true)}, false, "NoneType",
                     anim_play_fn));
  out.push_back(spec("sqrt", " The square root of a number, which must not be negative.", {param("value")}, false,
                     "float", sqrt_fn));
  out.push_back(spec("send",
                     " Sends an event to an entity, which its script handles in `on_<name>(self, ...)`, or to\n"
                     " every actor whose script handles it, if `to` is `None`. Handlers run next step.",
                     {param("to"), text_param("name")}, true, "NoneType", send_fn));
  out.push_back(spec("after",
                     " Sends an event to this actor after `seconds`, rounded up to whole steps. Returns a\n"
                     " handle to cancel it.",
                     {param("seconds"), text_param("name")}, true, "int", timer_fn<false>));
  out.push_back(spec("every",
                     " Sends an event to this actor every `seconds`, rounded up to whole steps, until\n"
                     " cancelled. Returns a handle to cancel it.",
                     {param("seconds"), text_param("name")}, true, "int", timer_fn<true>));
  out.push_back(spec("cancel",
                     " Stops one of this actor's timers, set by `after` or `every`. Returns whether it is one\n"
                     " of its own.",
                     {param("timer", NativeParam::Type::Int)}, false, "bool", cancel_fn));
  out.push_back(spec("find", " Every entity with this name, in the world's order.", {text_param("name")}, false,
                     "list", find_fn));
  out.push_back(spec("input",
                     " An input action's value this step: 1 held, 0 released, between for a stick. The actor\n"
                     " the player plays hears no input while the player is away from it, flying the camera.",
                     {text_param("action")}, false, "float", input_fn));
  out.push_back(spec("held", " Whether an input action is held this step.", {text_param("action")}, false, "bool",
                     held_fn));
  out.push_back(spec("pressed", " Whether an input action was pressed since the step before.",
                     {text_param("action")}, false, "bool", pressed_fn));
  out.push_back(spec("viewer",
                     " Where the game is watched from this step: the camera, whether the player's or one flown\n"
                     " freely. `viewer() - self.position` is how far off it is, and which way.",
                     {}, false, "vec3", viewer_fn));
  out.push_back(spec("now", " Simulated seconds since the game started.", {}, false, "float", now_fn));
  out.push_back(spec("log",
                     " Writes to the game's log, with the step and the actor. A call keeps its first hundred\n"
                     " lines, of up to a thousand characters each.",
                     {}, true, "NoneType", log_fn));
  return out;
}

sl::Globals build_engine_globals() {
  sl::GlobalsBuilder b;
  for (auto& s : engine_functions()) b.native(std::move(s));
  for (const char* t : {"vec3", "entity", "actor", "vars"}) b.type_name(t);
  return b.build();
}

const sl::Globals& EngineStatics::get() const {
  std::call_once(once_, [this] { built_.emplace(build_()); });
  return *built_;
}

constinit EngineStatics ENGINE_STATICS("ENGINE_STATICS", &build_engine_globals);

}  // namespace tarnwick::script::api

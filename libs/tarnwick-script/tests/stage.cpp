/*
 * Runs scripts for tests in two ways. A Stage puts its script host into its world's schedule as a
 * system, so loading a script, spawning an actor with that script and advancing the world make it
 * run; problems and log lines are then read back from the shared host as text. run_top_level needs
 * no world: it parses and loads a script once and hands back one of its globals.
 */
#include "stage.h"

#include <fmt/format.h>

#include "tarnwick/world/transform.h"

namespace tarnwick::script::testing {

namespace sl = starlark;

Stage::Stage() : cell(SharedCell<ScriptHost>::make()) {
  host::add_host_system(world.schedule(), 0, "scripts", cell);
}

std::optional<std::string> Stage::load(std::string_view name, std::string_view text) {
  auto r = host::build_script_host(*cell.borrow(), name, text);
  if (r) return std::nullopt;
  return r.error().text;
}

ecs::Entity Stage::actor(std::string_view script, bool with_transform) {
  if (with_transform) return world.spawn(host::Script(script), world::transform::Transform{});
  return world.spawn(host::Script(script));
}

void Stage::step(int count) {
  for (int i = 0; i < count; ++i) world.advance(1.0 / 60.0, actions);
}

std::vector<std::string> Stage::problems() const {
  std::vector<std::string> out;
  for (const auto& p : cell.borrow()->problems) {
    // A problem with no step is printed as a load problem, and its script is dereferenced, so it
    // must be set.
    if (!p.step) {
      out.push_back(fmt::format("load {}: {}", *p.script, p.text));
    } else if (p.actor) {
      out.push_back(fmt::format("step {} actor {}: {}", *p.step, p.actor->index, p.text));
    } else {
      out.push_back(fmt::format("step {}: {}", *p.step, p.text));
    }
  }
  return out;
}

std::vector<std::string> Stage::log() const {
  std::vector<std::string> out;
  for (const auto& l : cell.borrow()->log_lines) out.push_back(fmt::format("step {} actor {}: {}", l.step, l.actor.index, l.text));
  return out;
}

std::vector<std::string> Stage::log_texts() const {
  std::vector<std::string> out;
  for (const auto& l : cell.borrow()->log_lines) out.push_back(l.text);
  return out;
}

void Stage::clear_lines() {
  auto h = cell.borrow();
  h->problems.clear();
  h->log_lines.clear();
  h->dropped_lines = 0;
}

TopLevel run_top_level(std::string_view text, std::string_view name, const sl::Globals* globals) {
  static const ScriptHost plain;
  // Given globals replace the host's own, so a caller that still needs vec3 must add the host's
  // globals itself.
  const sl::Globals& g = globals != nullptr ? *globals : plain.globals;
  TopLevel out;
  auto program = sl::parse("test.star", text, sl::Dialect::script_host());
  if (!program) {
    out.error = program.error().message;
    return out;
  }
  auto module = host::load_script(std::move(*program), 100'000, 16'777'216, g);
  if (!module) {
    out.error = module.error().message;
    return out;
  }
  auto v = module->get(name);
  if (!v) {
    out.error = v.error().message;
    return out;
  }
  // The repr is made while the module is alive; only strings leave this function.
  out.repr = sl::repr(*v);
  return out;
}

}  // namespace tarnwick::script::testing

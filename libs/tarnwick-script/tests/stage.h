#pragma once
// The script tests' fixture: a World whose schedule runs the host's
// "scripts" system, actors spawned with scripts, whole steps, and the host's
// problems and log lines as plain text for comparing with tables.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/base/shared_cell.h"
#include "tarnwick/script/host.h"
#include "tarnwick/starlark/starlark.h"
#include "tarnwick/world/world.h"

namespace tarnwick::script::testing {

using host::ScriptHost;

class Stage {
 public:
  Stage();

  // Loads (or reloads) a script; the problem's text on failure.
  std::optional<std::string> load(std::string_view name, std::string_view text);
  // An actor with the script, a Transform at the origin unless told not to.
  ecs::Entity actor(std::string_view script, bool with_transform = true);
  // Runs whole steps with `actions` as the frame's actions.
  void step(int count = 1);

  // "step S actor I: TEXT", "load SCRIPT: TEXT" or "step S: TEXT" (no actor).
  std::vector<std::string> problems() const;
  // "step S actor I: TEXT".
  std::vector<std::string> log() const;
  // The log texts alone.
  std::vector<std::string> log_texts() const;
  // Empties both lists.
  void clear_lines();

  // The host, borrowed for the length of the expression.
  CellBorrow<ScriptHost> host() const { return cell.borrow(); }

  world::World world;
  world::Actions actions;
  SharedCell<ScriptHost> cell;
};

// The value of `name` after a script's top level ran with the host's
// globals (and `extra` globals such as entity values), as its repr; or the
// load's error message.
struct TopLevel {
  std::optional<std::string> repr;
  std::string error;
};
TopLevel run_top_level(std::string_view text, std::string_view name = "r",
                       const starlark::Globals* globals = nullptr);

}  // namespace tarnwick::script::testing

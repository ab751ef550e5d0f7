#pragma once
// A small host for the tests: the standard globals, an `assert` module and a
// test host type.

#include <string>

#include "tarnwick/starlark/starlark.h"

namespace tarnwick::starlark {

const Globals& test_globals();

struct RunResult {
  bool ok = false;
  std::string error;
};

RunResult run_script(const std::string& file, const std::string& text, const Globals& globals, uint64_t ticks,
                     uint64_t heap);

}  // namespace tarnwick::starlark

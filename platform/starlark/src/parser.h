#pragma once

#include <memory>
#include <string_view>

#include "ast.h"
#include "tarnwick/starlark/starlark.h"

namespace tarnwick::starlark {

struct ProgramData {
  std::string file;
  Dialect dialect;
  std::shared_ptr<Heap> constants;         // literal strings and big ints
  std::shared_ptr<FunctionCode> toplevel;  // the module's statements
  bool used = false;
};

// Raises an Error on a syntax error.
std::shared_ptr<ProgramData> parse_program(std::string_view file, std::string_view text, const Dialect& d);

// Deepest nesting of expressions and blocks a script may use.
inline constexpr uint32_t kMaxNesting = 100;

}  // namespace tarnwick::starlark

#pragma once
// The engine functions: the native functions every actor script sees beside
// the language's built-ins. The maths ones work anywhere, also in a script's
// top level; the others act for the actor whose handler runs, through the
// call's HandlerContext: they read the World, and record requests that the
// host applies after the handler returns.

#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "tarnwick/starlark/starlark.h"

namespace tarnwick::script::api {

// The engine functions, each with its name, doc string, parameters and
// declared result type, in the order they are registered.
std::vector<starlark::NativeSpec> engine_functions();

// The globals of the engine functions alone (and the host's type names).
starlark::Globals build_engine_globals();

// The one process-wide set of engine functions, built on first use by any
// thread and shared by every host afterwards.
class EngineStatics {
 public:
  constexpr EngineStatics(std::string_view name, starlark::Globals (*build)()) : name_(name), build_(build) {}
  EngineStatics(const EngineStatics&) = delete;
  EngineStatics& operator=(const EngineStatics&) = delete;

  std::string_view name() const { return name_; }
  const starlark::Globals& get() const;

 private:
  std::string_view name_;
  starlark::Globals (*build_)();
  mutable std::once_flag once_;
  mutable std::optional<starlark::Globals> built_;
};

extern EngineStatics ENGINE_STATICS;

}  // namespace tarnwick::script::api

#pragma once
// The module, globals and evaluator state behind the public handles.

#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "objects.h"
#include "parser.h"

namespace tarnwick::starlark {

struct GlobalsData {
  std::shared_ptr<Heap> heap;
  std::vector<std::pair<std::string, Value>> entries;
  std::unordered_map<std::string, Value> map;
  std::set<std::string> type_names;  // host types that annotations may name
  std::vector<std::shared_ptr<const GlobalsData>> included;
};

struct ModuleData {
  std::shared_ptr<Heap> heap;
  std::shared_ptr<ProgramData> program;
  std::shared_ptr<const GlobalsData> globals;
  std::vector<std::string> names;  // global slots
  std::vector<Value> values;
  std::unordered_map<std::string, uint32_t> slot_of;
  bool frozen = false;
};

// One active call, for error positions and the recursion test.
struct FrameRec {
  const FunctionCode* code = nullptr;  // null for a native function
  const Object* callable = nullptr;
  const std::string* name = nullptr;
  const Pos* pos = nullptr;
  const ProgramData* program = nullptr;
};

inline constexpr size_t kMaxCallDepth = 200;

struct Evaluator::State {
  Evaluator* ev = nullptr;
  std::shared_ptr<ModuleData> module;
  Heap* heap = nullptr;
  uint64_t ticks = 0;
  uint64_t max_ticks = UINT64_MAX;
  uint64_t max_heap = 0;
  std::vector<FrameRec> frames;
  // Where the outermost evaluation began on the C++ stack.
  const char* stack_base = nullptr;
};

// Stack one evaluation may use, whatever the script's shape.
inline constexpr size_t kMaxStackBytes = size_t(1) << 21;
[[noreturn, gnu::cold]] void fail_stack();
inline void check_stack(const Evaluator::State& st) {
  char probe = 0;
  const char* here = &probe;
  if (st.stack_base && st.stack_base > here && size_t(st.stack_base - here) > kMaxStackBytes) [[unlikely]] {
    fail_stack();
  }
}

[[noreturn, gnu::cold]] void fail_ticks(uint64_t max_ticks);

// Recursive walks over values (equality, order, hashing, printing, type
// checks) charge one tick per 4096 steps to the evaluation running on this
// thread, if any.
void note_work();
Evaluator::State* set_work_state(Evaluator::State* st);

inline void Ctx::tick() {
  if (++st->ticks > st->max_ticks) fail_ticks(st->max_ticks);
}

// Resolves names and checks annotations; raises an Error on the first problem.
void resolve_program(ProgramData& prog, ModuleData& module, const GlobalsData& globals);

// Runs a module's top level.
void exec_toplevel(Ctx& cx, ModuleData& module);
// Calls any callable value.
Value call_value(Ctx& cx, Value fn, Args& args);

// Whether a value matches an annotation.
bool type_matches(const TypeExpr& t, Value v, int depth = 0);
std::string type_text(const TypeExpr& t);

// Fills an error's position from the innermost frame that has one.
void locate(Error& e, const Evaluator::State& st);

Span to_span(const ProgramData* prog, const Pos& p);

}  // namespace tarnwick::starlark

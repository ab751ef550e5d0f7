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
  // Work not yet turned into a tick (always below kUnitsPerTick).
  uint64_t units = 0;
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

// Work that grows with the size of what an operation touches is charged to the
// tick budget before it is done, so that no tick buys much more time than a
// statement does (a fraction of a microsecond here, and a hundred times that
// under the sanitizers), whatever the script asks for. The measure is the
// unit, of the order of 20 ns: one
// value visited (compared, hashed, printed, tested, copied or iterated over),
// kBytesPerUnit bytes of text compared, searched or hashed, kCharBytesPerUnit
// bytes of text decoded character by character, or kLimbsPerUnit big-int limbs
// copied or compared. Quadratic big-int work counts its limb products.
inline constexpr uint64_t kUnitsPerTick = 16;
inline constexpr uint64_t kBytesPerUnit = 16;
inline constexpr uint64_t kCharBytesPerUnit = 4;
inline constexpr uint64_t kLimbsPerUnit = 16;
inline constexpr uint64_t kLimbProductsPerUnit = 8;

// Turns whole ticks' worth of units into ticks; raises the tick-limit error
// when they go past the budget.
[[gnu::cold]] void settle_units(Evaluator::State& st);
inline void charge_units(Evaluator::State& st, uint64_t n) {
  if (__builtin_add_overflow(st.units, n, &st.units)) st.units = UINT64_MAX;
  if (st.units >= kUnitsPerTick) [[unlikely]] settle_units(st);
}

// The evaluation running on this thread, which value walks and other code
// without a Ctx charge (none outside evaluations: the host's own reads of
// values are free).
extern thread_local Evaluator::State* g_work_state;
Evaluator::State* set_work_state(Evaluator::State* st);
inline void charge_work(uint64_t units) {
  if (Evaluator::State* st = g_work_state) charge_units(*st, units);
}
inline void note_work() { charge_work(1); }
inline void charge_bytes(uint64_t n) {
  if (n >= kBytesPerUnit) charge_work(n / kBytesPerUnit);
}
inline void charge_chars(uint64_t n) {
  if (n >= kCharBytesPerUnit) charge_work(n / kCharBytesPerUnit);
}
inline void charge_limbs(uint64_t n) {
  if (n >= kLimbsPerUnit) charge_work(n / kLimbsPerUnit);
}
// a * b limb products (multiplication, division, base conversion).
inline void charge_limb_products(uint64_t a, uint64_t b) {
  unsigned __int128 p = (unsigned __int128)a * b / kLimbProductsPerUnit;
  charge_work(p > UINT64_MAX ? UINT64_MAX : uint64_t(p));
}

inline void Ctx::tick() {
  if (++st->ticks > st->max_ticks) fail_ticks(st->max_ticks);
}
inline void Ctx::work(uint64_t n) { charge_units(*st, n); }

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

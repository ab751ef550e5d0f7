// Hostile programs under the script host's limits: each ends with the tick or
// the heap error, and the process's memory stays within a small multiple of
// the heap limit while it runs (every allocation of the program is counted).

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "hostile_programs.h"
#include "tarnwick/starlark/starlark.h"

namespace {

std::atomic<size_t> g_live{0};
std::atomic<size_t> g_peak{0};

void* counted_alloc(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  size_t now = g_live.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) + malloc_usable_size(p);
  size_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  return p;
}

void counted_free(void* p) {
  if (!p) return;
  g_live.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

void* operator new(size_t n) { return counted_alloc(n); }
void* operator new[](size_t n) { return counted_alloc(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  try {
    return counted_alloc(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  try {
    return counted_alloc(n);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, size_t) noexcept { counted_free(p); }
void operator delete[](void* p, size_t) noexcept { counted_free(p); }

namespace tarnwick::starlark {
namespace {

const Globals& standard_globals() {
  static const Globals g = [] {
    GlobalsBuilder b;
    b.standard();
    return b.build();
  }();
  return g;
}

// Values may live past the limit only as short-lived copies inside one
// operation; this bounds them all.
constexpr size_t kMemoryBound = 3 * hostile::kHeap;

class Hostile : public ::testing::TestWithParam<hostile::Program> {};

TEST_P(Hostile, EndsAtALimitWithinItsMemory) {
  const hostile::Program& p = GetParam();
  size_t before = g_live.load();
  g_peak.store(before);
  std::string error;
  {
    auto prog = parse(p.name + ".star", p.source, Dialect::script_host());
    ASSERT_TRUE(prog) << prog.error().to_string();
    Module m;
    Evaluator ev(m);
    ASSERT_TRUE(ev.set_max_ticks(hostile::kTicks));
    ASSERT_TRUE(ev.set_max_heap(hostile::kHeap));
    auto r = ev.eval_module(std::move(*prog), standard_globals());
    ASSERT_FALSE(r) << "the program finished";
    error = r.error().message;
    EXPECT_LE(m.peak_bytes(), hostile::kHeap);
  }
  bool ticks = error.find("ran past its limit of 100000 ticks") != std::string::npos;
  bool heap = error.find("more than its limit of 16777216 bytes") != std::string::npos;
  EXPECT_TRUE(ticks || heap) << error;
  EXPECT_LE(g_peak.load() - before, kMemoryBound);
}

INSTANTIATE_TEST_SUITE_P(Programs, Hostile, ::testing::ValuesIn(hostile::programs()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tarnwick::starlark

namespace tarnwick::starlark {
namespace {

// Texts of the largest size a script may have by default, in the shapes that
// make the most syntax tree per byte.
struct Shape {
  std::string name;
  std::string head, unit, tail;
};

void PrintTo(const Shape& s, std::ostream* os) { *os << s.name; }

std::string fill(const Shape& s, size_t size) {
  std::string out = s.head;
  while (out.size() + s.unit.size() + s.tail.size() <= size) out += s.unit;
  return out + s.tail;
}

class LoadingMemory : public ::testing::TestWithParam<Shape> {};

// The memory a parse takes (its tree included) stays within a fixed multiple
// of the text's length.
TEST_P(LoadingMemory, StaysProportionalToTheSource) {
  const size_t size = ParseOptions{}.max_source_bytes;
  std::string text = fill(GetParam(), size);
  ASSERT_LE(text.size(), size);
  ASSERT_GT(text.size(), size - 256);
  size_t before = g_live.load();
  g_peak.store(before);
  auto prog = parse("big.star", text, Dialect::script_host());
  ASSERT_TRUE(prog) << prog.error().to_string();
  EXPECT_LE(g_peak.load() - before, 140 * text.size());
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, LoadingMemory,
    ::testing::Values(Shape{"statements", "", "x\n", ""}, Shape{"semicolons", "", "x;", "x\n"},
                      Shape{"call_chains", "", "f" + [] {
                                                 std::string s;
                                                 for (int i = 0; i < 99; ++i) s += "()";
                                                 return s;
                                               }() + "\n",
                            ""},
                      Shape{"call_lines", "", "f()\n", ""}, Shape{"negations", "", std::string(90, '-') + "x\n", ""},
                      Shape{"empty_tuples", "x = [", "(),", "]\n"}, Shape{"arguments", "f(", "x,", "x)\n"},
                      Shape{"slices", "x = [", "x[::],", "]\n"},
                      Shape{"comprehensions", "x = [", "[x for x in x],", "]\n"},
                      Shape{"strings", "x = [", "'',", "]\n"}, Shape{"f_strings", "x = [", "f'{x}',", "]\n"},
                      Shape{"lambdas", "x = [", "lambda:0,", "]\n"}, Shape{"defs", "", "def f():\n pass\n", ""},
                      Shape{"ifs", "", "if x:x\n", ""}, Shape{"dicts", "x = [", "{x:x},", "]\n"}),
    [](const auto& info) { return info.param.name; });

TEST(Loading, ASourcePastTheSizeTheHostSetsIsRefused) {
  const std::string text = "x = 1\ny = 2\n";
  ParseOptions exact;
  exact.max_source_bytes = text.size();
  EXPECT_TRUE(parse("s.star", text, Dialect::script_host(), exact));
  ParseOptions less;
  less.max_source_bytes = text.size() - 1;
  auto refused = parse("s.star", text, Dialect::script_host(), less);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "s.star:1:1: the script is 12 bytes long, more than the 11 it may be");
  // The default applies without options.
  std::string big(ParseOptions{}.max_source_bytes + 1, '\n');
  EXPECT_FALSE(parse("big.star", big, Dialect::script_host()));
}

}  // namespace
}  // namespace tarnwick::starlark

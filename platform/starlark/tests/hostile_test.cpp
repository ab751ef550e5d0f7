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

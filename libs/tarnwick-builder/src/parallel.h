#pragma once
// Data-parallel helpers over the oneTBB pool. None of their results depends
// on how the pool splits the work, so a build gives the same bytes at any
// thread count.

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_scan.h>
#include <oneapi/tbb/parallel_sort.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <numeric>
#include <utility>
#include <vector>

namespace tarnwick::builder::detail {

// Leaves new elements of trivial types unwritten, so a large scratch array
// costs nothing until the pool's workers fill it (its pages are then first
// touched in parallel, not by one thread clearing them).
template <class T>
struct DefaultInit : std::allocator<T> {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = DefaultInit<U>;
  };
  DefaultInit() = default;
  template <class U>
  DefaultInit(const DefaultInit<U>&) noexcept {}
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    if constexpr (sizeof...(Args) == 0)
      ::new (static_cast<void*>(p)) U;
    else
      ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
template <class T>
using Scratch = std::vector<T, DefaultInit<T>>;

// Runs f(i) for i in 0..n on the pool; results land by index. `grain` is the
// least run of indices one task takes.
template <class F>
void parallel_map(std::size_t n, const F& f, std::size_t grain = 1) {
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, grain), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i != r.end(); ++i) f(i);
  });
}

// Runs f(i) for i in 0..n on the pool, each index its own task, taken
// heaviest first by `cost(i)`: a few long jobs then start at once instead of
// one of them being left for the end, and the short ones fill the gaps.
// Results land by index, so the order taken can't show.
template <class Cost, class F>
void parallel_map_heaviest_first(std::size_t n, const Cost& cost, const F& f) {
  if (n == 0) return;
  std::vector<std::uint64_t> weight(n);
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) weight[i] = static_cast<std::uint64_t>(cost(i));
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return weight[a] > weight[b]; });
  std::atomic<std::size_t> next{0};
  const auto workers =
      std::min<std::size_t>(n, static_cast<std::size_t>(std::max(tbb::this_task_arena::max_concurrency(), 1)));
  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, workers, 1),
      [&](const tbb::blocked_range<std::size_t>&) {
        for (std::size_t k = next.fetch_add(1, std::memory_order_relaxed); k < n;
             k = next.fetch_add(1, std::memory_order_relaxed))
          f(order[k]);
      },
      tbb::simple_partitioner());
}

// out[i] = count(0) + ... + count(i - 1); returns the sum of all n.
template <class T, class Count, class Out>
T exclusive_sums(std::size_t n, const Count& count, Out& out) {
  out.resize(n);
  return tbb::parallel_scan(
      tbb::blocked_range<std::size_t>(0, n, 4096), T{0},
      [&](const tbb::blocked_range<std::size_t>& r, T sum, bool final) {
        for (std::size_t i = r.begin(); i != r.end(); ++i) {
          const T c = static_cast<T>(count(i));
          if (final) out[i] = sum;
          sum += c;
        }
        return sum;
      },
      [](T a, T b) { return a + b; });
}

// Sorts on the pool. The order must be total over the values that differ:
// equal elements are alike in every byte, so their order can't show.
// A sample sort: splitters from an even sample deal the values into
// buckets, chunk by chunk, and the buckets are sorted at once. Unlike a
// quicksort's first partitions, no pass over all the values runs on one
// thread.
template <class V, class Less>
void parallel_sort(V& values, const Less& less) {
  using T = typename V::value_type;
  const std::size_t n = values.size();
  if (n < (std::size_t{1} << 16)) {
    std::sort(values.begin(), values.end(), less);
    return;
  }
  constexpr std::size_t buckets = 256, oversample = 16, chunks = 256;
  std::vector<T> sample(buckets * oversample);
  for (std::size_t i = 0; i < sample.size(); ++i) sample[i] = values[i * n / sample.size()];
  std::sort(sample.begin(), sample.end(), less);
  std::vector<T> splitters(buckets - 1);
  for (std::size_t b = 0; b + 1 < buckets; ++b) splitters[b] = sample[(b + 1) * oversample];
  const std::size_t chunk = (n + chunks - 1) / chunks;
  Scratch<std::uint8_t> bucket_of(n);
  std::vector<std::size_t> at(chunks * buckets, 0);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, chunks, 1), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t c = r.begin(); c != r.end(); ++c) {
      std::size_t* count = &at[c * buckets];
      for (std::size_t i = c * chunk, end = std::min(n, i + chunk); i < end; ++i) {
        const auto b = static_cast<std::size_t>(
            std::upper_bound(splitters.begin(), splitters.end(), values[i], less) - splitters.begin());
        bucket_of[i] = static_cast<std::uint8_t>(b);
        ++count[b];
      }
    }
  });
  // Bucket by bucket, then chunk by chunk: each chunk's values keep their
  // place inside the bucket's run.
  std::vector<std::size_t> bucket_start(buckets + 1, 0);
  std::size_t sum = 0;
  for (std::size_t b = 0; b < buckets; ++b) {
    bucket_start[b] = sum;
    for (std::size_t c = 0; c < chunks; ++c) {
      const std::size_t k = at[c * buckets + b];
      at[c * buckets + b] = sum;
      sum += k;
    }
  }
  bucket_start[buckets] = sum;
  Scratch<T> dealt(n);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, chunks, 1), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t c = r.begin(); c != r.end(); ++c) {
      std::size_t* next = &at[c * buckets];
      for (std::size_t i = c * chunk, end = std::min(n, i + chunk); i < end; ++i) dealt[next[bucket_of[i]]++] = values[i];
    }
  });
  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, buckets, 1),
      [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t b = r.begin(); b != r.end(); ++b) {
          auto first = dealt.begin() + static_cast<std::ptrdiff_t>(bucket_start[b]);
          auto last = dealt.begin() + static_cast<std::ptrdiff_t>(bucket_start[b + 1]);
          std::sort(first, last, less);
          std::copy(first, last, values.begin() + static_cast<std::ptrdiff_t>(bucket_start[b]));
        }
      },
      tbb::simple_partitioner());
}
template <class V>
void parallel_sort(V& values) {
  parallel_sort(values, std::less<>());
}

// The values kept by `keep`, in their order.
template <class V, class Keep>
V parallel_filter(const V& values, const Keep& keep) {
  Scratch<std::size_t> at;
  const std::size_t total = exclusive_sums<std::size_t>(values.size(), [&](std::size_t i) { return keep(i) ? 1 : 0; }, at);
  V out(total);
  parallel_map(
      values.size(),
      [&](std::size_t i) {
        if ((i + 1 < values.size() ? at[i + 1] : total) != at[i]) out[at[i]] = values[i];
      },
      4096);
  return out;
}

}  // namespace tarnwick::builder::detail

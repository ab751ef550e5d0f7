#pragma once
// Data-parallel helpers over the oneTBB pool. None of their results depends
// on how the pool splits the work, so a build gives the same bytes at any
// thread count.

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_scan.h>
#include <oneapi/tbb/parallel_sort.h>

#include <cstddef>
#include <vector>

namespace tarnwick::builder::detail {

// Runs f(i) for i in 0..n on the pool; results land by index. `grain` is the
// least run of indices one task takes.
template <class F>
void parallel_map(std::size_t n, const F& f, std::size_t grain = 1) {
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, grain), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i != r.end(); ++i) f(i);
  });
}

// out[i] = count(0) + ... + count(i - 1); returns the sum of all n.
template <class T, class Count>
T exclusive_sums(std::size_t n, const Count& count, std::vector<T>& out) {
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
template <class T>
void parallel_sort(std::vector<T>& values) {
  tbb::parallel_sort(values.begin(), values.end());
}
template <class T, class Less>
void parallel_sort(std::vector<T>& values, const Less& less) {
  tbb::parallel_sort(values.begin(), values.end(), less);
}

// The values kept by `keep`, in their order.
template <class T, class Keep>
std::vector<T> parallel_filter(const std::vector<T>& values, const Keep& keep) {
  std::vector<std::size_t> at;
  const std::size_t total = exclusive_sums<std::size_t>(values.size(), [&](std::size_t i) { return keep(i) ? 1 : 0; }, at);
  std::vector<T> out(total);
  parallel_map(
      values.size(),
      [&](std::size_t i) {
        if ((i + 1 < values.size() ? at[i + 1] : total) != at[i]) out[at[i]] = values[i];
      },
      4096);
  return out;
}

}  // namespace tarnwick::builder::detail

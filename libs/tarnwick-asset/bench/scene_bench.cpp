// Opening a 64 MiB scene by its index and reading every stored page
// (inflate + vertex decode), against libdeflate inflating the same blocks
// alone. The decode's throughput should stay at or above 70 % of the bare
// inflate's; the "decode_vs_inflate" counter prints the ratio.

#include <benchmark/benchmark.h>
#include <libdeflate.h>

#include <time.h>

#include <cstring>
#include <random>

#include "tarnwick/asset/file.h"
#include "tarnwick/asset/testing/writer.h"
#include "tarnwick/base/short_run.h"

namespace {

using namespace tarnwick::asset;
namespace t = tarnwick::asset::testing;

struct BigScene {
  Bytes file;
  std::uint64_t decoded_bytes = 0;
  std::vector<std::span<const std::uint8_t>> blocks;
  std::vector<PageEntry> entries;
};

// Pages of one pool slot each: smooth vertex channels (as real meshes have)
// and triangle words of small corner numbers, until the file reaches 64 MiB
// (4 MiB in a short run).
const BigScene& big_scene() {
  static const BigScene scene = [] {
    std::mt19937 rng(11);
    SceneFile s;
    const std::uint32_t vertices = 8000, words = 8768;  // 131072 bytes
    std::uint64_t file_estimate = 0;
    const std::uint64_t file_size = tarnwick::bench_pick(64u << 20, 4u << 20);
    while (file_estimate < file_size) {
      Bytes page(std::size_t{vertices} * 12 + std::size_t{words} * 4);
      std::uint16_t ch[6] = {};
      for (std::uint32_t i = 0; i < vertices; ++i) {
        for (int k = 0; k < 6; ++k) {
          ch[k] = static_cast<std::uint16_t>(ch[k] + static_cast<int>(rng() % 64) - 31);
          std::memcpy(page.data() + 12 * i + 2 * k, &ch[k], 2);
        }
      }
      for (std::uint32_t w = 0; w < words; ++w) {
        std::uint32_t v = (rng() % 120) | (rng() % 120) << 8 | (rng() % 120) << 16 | (rng() % 120) << 24;
        std::memcpy(page.data() + std::size_t{vertices} * 12 + 4 * w, &v, 4);
      }
      PageEntry e;
      e.vertex_count = vertices;
      e.word_count = words;
      file_estimate += t::page_block(page, e).size();
      s.index.pages.push_back(e);
      s.pages.push_back(std::move(page));
    }
    BigScene out;
    out.file = t::write_scene(s);
    out.entries = s.index.pages;
    for (const PageEntry& e : s.index.pages) {
      out.decoded_bytes += e.decoded_size();
      out.blocks.push_back(std::span<const std::uint8_t>(out.file).subspan(
          static_cast<std::size_t>(s.index.data_start + e.block_offset), e.block_length));
    }
    return out;
  }();
  return scene;
}

// Thread CPU time: the two figures are compared, and other work on the
// machine should not move either of them.
double cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double inflate_all(const BigScene& s, libdeflate_decompressor* d, Bytes& buffer) {
  const double start = cpu_seconds();
  for (std::size_t i = 0; i < s.blocks.size(); ++i) {
    std::size_t actual = 0;
    buffer.resize(static_cast<std::size_t>(s.entries[i].decoded_size()));
    if (libdeflate_deflate_decompress(d, s.blocks[i].data(), s.blocks[i].size(), buffer.data(), buffer.size(),
                                      &actual) != LIBDEFLATE_SUCCESS)
      std::abort();
    benchmark::DoNotOptimize(buffer.data());
  }
  return cpu_seconds() - start;
}

double open_and_decode(const BigScene& s) {
  const double start = cpu_seconds();
  auto index = file::read_index(s.file);
  if (!index) std::abort();
  for (std::uint32_t p = 0; p < index->pages.size(); ++p) {
    const PageEntry& e = index->pages[p];
    auto page = file::read_entry(
        *index, p, std::span<const std::uint8_t>(s.file).subspan(index->data_start + e.block_offset, e.block_length));
    if (!page) std::abort();
    benchmark::DoNotOptimize(page->data());
  }
  return cpu_seconds() - start;
}

void BM_OpenByIndexAndDecodeAllPages(benchmark::State& state) {
  const BigScene& s = big_scene();
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  Bytes buffer;
  double decode_seconds = 0, inflate_seconds = 0;
  for (auto _ : state) {
    decode_seconds += open_and_decode(s);
    state.PauseTiming();
    inflate_seconds += inflate_all(s, d, buffer);
    state.ResumeTiming();
  }
  libdeflate_free_decompressor(d);
  const double bytes = static_cast<double>(s.decoded_bytes) * static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["file_MiB"] = static_cast<double>(s.file.size()) / (1 << 20);
  state.counters["decode_MiBps"] = bytes / decode_seconds / (1 << 20);
  state.counters["inflate_MiBps"] = bytes / inflate_seconds / (1 << 20);
  state.counters["decode_vs_inflate"] = inflate_seconds / decode_seconds;
}
BENCHMARK(BM_OpenByIndexAndDecodeAllPages)->Unit(benchmark::kMillisecond)->MinTime(tarnwick::bench_pick(2.0, 0.01));

void BM_InflatePagesAlone(benchmark::State& state) {
  const BigScene& s = big_scene();
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  Bytes buffer;
  for (auto _ : state) inflate_all(s, d, buffer);
  libdeflate_free_decompressor(d);
  state.SetBytesProcessed(static_cast<std::int64_t>(s.decoded_bytes) * state.iterations());
}
BENCHMARK(BM_InflatePagesAlone)->Unit(benchmark::kMillisecond)->MinTime(tarnwick::bench_pick(2.0, 0.01));

}  // namespace

namespace {

void BM_DecodeVerticesAlone(benchmark::State& state) {
  const BigScene& s = big_scene();
  std::vector<Bytes> inflated;
  for (std::size_t i = 0; i < 16; ++i) {
    auto b = file::inflate(s.blocks[i]);
    inflated.push_back(std::move(*b));
  }
  for (auto _ : state)
    for (std::size_t i = 0; i < inflated.size(); ++i) {
      Bytes out = file::decode_page_vertices(inflated[i], s.entries[i]);
      benchmark::DoNotOptimize(out.data());
    }
  state.SetBytesProcessed(static_cast<std::int64_t>(inflated.size() * s.entries[0].decoded_size()) * state.iterations());
}
BENCHMARK(BM_DecodeVerticesAlone);

}  // namespace

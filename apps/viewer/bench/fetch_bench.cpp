// Checking a 256 MiB part file against its piece list, as a resumed
// download does before it fetches anything: each million-byte piece read
// from the file and its SHA-256 compared with the list. `bytes_per_second`
// is ours; `peer_bytes_per_second` is OpenSSL's SHA-256 of the same bytes
// already in memory, and `of_peer` our share of it (at least 0.8 wanted).
// Its short form (TARNWICK_BENCH_SHORT) checks a 16 MiB file briefly.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "fetch.h"
#include "tarnwick/base/short_run.h"

using namespace tarnwick::viewer::maps::fetch;
namespace fs = std::filesystem;

namespace {

const std::size_t FILE_SIZE = tarnwick::bench_pick<std::size_t>(256u << 20, 16u << 20);
const double MIN_SECONDS = tarnwick::bench_pick(2.0, 0.05);
constexpr std::uint64_t PIECE = 1'000'000;

struct PartFile {
  PartFile() {
    std::string dir = (fs::temp_directory_path() / "tarnwick-fetch-bench-XXXXXX").string();
    if (!mkdtemp(dir.data())) std::abort();
    path = fs::path(dir) / "map.tarnwick.part";
    bytes.resize(FILE_SIZE);
    std::mt19937_64 random(7);
    for (std::size_t i = 0; i < FILE_SIZE; i += 8) {
      const std::uint64_t word = random();
      std::memcpy(bytes.data() + i, &word, 8);
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
    ::close(fd);
    for (std::uint64_t offset = 0; offset < FILE_SIZE; offset += PIECE) {
      const std::uint64_t length = std::min<std::uint64_t>(PIECE, FILE_SIZE - offset);
      pieces.push_back(Piece{sha256(std::span(bytes).subspan(offset, length)), offset, length});
    }
  }
  ~PartFile() {
    std::error_code ignored;
    fs::remove_all(path.parent_path(), ignored);
  }
  fs::path path;
  std::vector<std::uint8_t> bytes;
  std::vector<Piece> pieces;
};

PartFile& part_file() {
  static PartFile file;
  return file;
}

// OpenSSL's SHA-256 of the bytes in memory, the best of three, in bytes a second.
double peer_speed(const std::vector<std::uint8_t>& bytes) {
  double best = 0;
  for (int i = 0; i < 3; ++i) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    const auto start = std::chrono::steady_clock::now();
    SHA256(bytes.data(), bytes.size(), digest);
    benchmark::DoNotOptimize(digest);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best = std::max(best, static_cast<double>(bytes.size()) / took.count());
  }
  return best;
}

void CheckPartFile(benchmark::State& state) {
  PartFile& file = part_file();
  const int fd = ::open(file.path.c_str(), O_RDONLY);
  if (fd < 0) std::abort();
  std::size_t good = 0;
  std::chrono::duration<double> checking{0};
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    good = 0;
    for (const Piece& p : file.pieces) {
      const auto bytes = read_piece(fd, p.offset, p.length);
      if (bytes && sha256(*bytes) == p.sha256) ++good;
    }
    checking += std::chrono::steady_clock::now() - start;
  }
  ::close(fd);
  if (good != file.pieces.size()) state.SkipWithError("a piece failed its digest");
  const double checked = static_cast<double>(state.iterations()) * FILE_SIZE;
  state.SetBytesProcessed(static_cast<std::int64_t>(checked));
  const double peer = peer_speed(file.bytes);
  state.counters["peer_bytes_per_second"] = peer;
  state.counters["of_peer"] = checked / checking.count() / peer;
}
BENCHMARK(CheckPartFile)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(MIN_SECONDS);

void PeerSha256InMemory(benchmark::State& state) {
  PartFile& file = part_file();
  unsigned char digest[SHA256_DIGEST_LENGTH];
  for (auto _ : state) {
    SHA256(file.bytes.data(), file.bytes.size(), digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * FILE_SIZE));
}
BENCHMARK(PeerSha256InMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(MIN_SECONDS);

}  // namespace

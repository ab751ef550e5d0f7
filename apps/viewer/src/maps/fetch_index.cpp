#include "fetch_index.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <system_error>

#include "fetch_transport.h"
#include "tarnwick/base/read_file.h"
#include "tarnwick/text/utf8.h"

namespace tarnwick::viewer::maps::fetch {

namespace fs = std::filesystem;

namespace {

PieceIndex::Record record_of(const Piece& p, std::uint32_t source) {
  return PieceIndex::Record{p.sha256, p.offset, static_cast<std::uint32_t>(p.length), source};
}

// Hands the lines of the open file (cut at '\n', a byte-order mark first
// dropped) to `line` in turn as they are read, so that only one line is
// held at a time. False when the file can't be read, holds more than
// `most` bytes, or `line` gives false.
bool read_lines(int fd, std::uint64_t most, const std::function<bool(std::string_view)>& line) {
  std::string held;  // a line that the chunk before cut
  bool first = true;
  const auto take = [&](std::string_view text) {
    if (std::exchange(first, false)) text = text::without_bom(text);
    return line(text);
  };
  char chunk[1 << 16];
  std::uint64_t total = 0;
  while (true) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    if (total > most) return false;
    std::string_view rest(chunk, static_cast<std::size_t>(n));
    for (std::size_t end; (end = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(end + 1)) {
      std::string_view whole = rest.substr(0, end);
      if (!held.empty()) whole = held.append(whole);
      if (!take(whole)) return false;
      held.clear();
    }
    held.append(rest);
  }
  return take(held);
}

}  // namespace

PieceIndex PieceIndex::of_folder(const fs::path& folder) {
  PieceIndex index;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(".chunks")) continue;
    const fs::path source = folder / name.substr(0, name.size() - std::string_view(".chunks").size());
    // Only a regular file is read: a FIFO would hold the read.
    auto list = open_regular_file(it->path());
    std::error_code size_error;
    const std::uintmax_t size = fs::file_size(source, size_error);
    if (!list || size_error) continue;
    index.add_list(source, list->fd(), size);
  }
  index.sort_from(0);
  return index;
}

void PieceIndex::add_list(const fs::path& source, int fd, std::uint64_t size) {
  const std::size_t before = records_.size();
  const std::uint32_t id = source_number(source);
  PieceListReader reader;
  // The records go in as the list is read: neither the list's text nor its
  // pieces are held whole. No download writes a list larger than a site's.
  const bool read = read_lines(fd, PIECE_LIST_LIMIT, [&](std::string_view line) {
    if (!text::valid_utf8(line)) return false;
    const std::optional<Piece> p = reader.read(line);
    const bool fits = !p || records_.size() < MOST_RECORDS;
    if (p && fits) records_.push_back(record_of(*p, id));
    return fits && !reader.broken();
  });
  if (!read || !reader.valid() || reader.total() != size) records_.resize(before);
}

void PieceIndex::replace(const fs::path& source, std::span<const Piece> pieces) {
  const std::uint32_t id = source_number(source);
  std::erase_if(records_, [id](const Record& r) { return r.source == id; });
  const std::size_t kept = records_.size();
  // Pieces past what the index holds are left out; the records kept are still in order.
  if (pieces.size() > MOST_RECORDS - kept) return;
  // Grown at most once, and to no more than it needs or twice what it held.
  if (const std::size_t needed = kept + pieces.size(); needed > records_.capacity()) {
    records_.reserve(std::max(needed, std::min(2 * records_.capacity(), MOST_RECORDS)));
  }
  for (const Piece& p : pieces) records_.push_back(record_of(p, id));
  sort_from(kept);
}

std::span<const PieceIndex::Record> PieceIndex::find(const Digest& digest) const {
  const auto [first, last] = std::equal_range(records_.begin(), records_.end(), Record{digest},
                                              [](const Record& a, const Record& b) { return a.digest < b.digest; });
  return {first, last};
}

std::uint32_t PieceIndex::source_number(const fs::path& source) {
  const auto found = std::find(sources_.begin(), sources_.end(), source);
  if (found != sources_.end()) return static_cast<std::uint32_t>(found - sources_.begin());
  sources_.push_back(source);
  return static_cast<std::uint32_t>(sources_.size() - 1);
}

void PieceIndex::sort_from(std::size_t first) {
  const auto by_digest = [](const Record& a, const Record& b) { return a.digest < b.digest; };
  const auto middle = records_.begin() + static_cast<std::ptrdiff_t>(first);
  std::sort(middle, records_.end(), by_digest);
  std::inplace_merge(records_.begin(), middle, records_.end(), by_digest);
}

}  // namespace tarnwick::viewer::maps::fetch

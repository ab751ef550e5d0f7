#include "fetch_index.h"

#include <algorithm>
#include <string>
#include <system_error>

#include "files.h"

namespace tarnwick::viewer::maps::fetch {

namespace fs = std::filesystem;

PieceIndex PieceIndex::of_folder(const fs::path& folder) {
  PieceIndex index;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(".chunks")) continue;
    const fs::path source = folder / name.substr(0, name.size() - std::string_view(".chunks").size());
    auto text = common::files::read_text(it->path(), common::files::LIST_LIMIT);
    std::error_code size_error;
    const std::uintmax_t size = fs::file_size(source, size_error);
    if (!text || size_error) continue;
    auto pieces = parse_pieces(*text);
    if (!pieces || pieces->back().offset + pieces->back().length != size) continue;
    index.append(source, *pieces);
  }
  index.sort_from(0);
  return index;
}

void PieceIndex::replace(const fs::path& source, std::span<const Piece> pieces) {
  const std::uint32_t id = source_number(source);
  std::erase_if(records_, [id](const Record& r) { return r.source == id; });
  const std::size_t kept = records_.size();
  append(source, pieces);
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

void PieceIndex::append(const fs::path& source, std::span<const Piece> pieces) {
  const std::uint32_t id = source_number(source);
  for (const Piece& p : pieces) {
    // A digest written otherwise can match no piece read.
    if (auto digest = digest_of_hex(p.sha256)) {
      records_.push_back(Record{*digest, p.offset, static_cast<std::uint32_t>(p.length), id});
    }
  }
}

void PieceIndex::sort_from(std::size_t first) {
  const auto by_digest = [](const Record& a, const Record& b) { return a.digest < b.digest; };
  const auto middle = records_.begin() + static_cast<std::ptrdiff_t>(first);
  std::sort(middle, records_.end(), by_digest);
  std::inplace_merge(records_.begin(), middle, records_.end(), by_digest);
}

}  // namespace tarnwick::viewer::maps::fetch

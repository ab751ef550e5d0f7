/*
 * Turns lines of the maps list and of piece lists into values, and computes, writes and reads
 * SHA-256 digests. Maps-list lines are cut by fields_of and built by entry_of: read_map_line
 * checks the fields in between and reports the first fault, while refused_name builds the entry
 * unchecked so that it can hand back the bad name. Piece lines go through piece_of_line, and
 * PieceListReader adds the rules that span lines by carrying a running total. LineFields and
 * MapLineFault hold views into the caller's line, so that text must outlive them.
 */
#include "fetch_formats.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>

#include "tarnwick/text/lines.h"

namespace tarnwick::viewer::maps::fetch {

namespace {

bool name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// A maps-list line, trimmed, split at single spaces into at most four
// fields: VERSION and MEGABYTES are none where the line ends before them,
// and the fourth, the title, is the rest.
struct LineFields {
  std::string_view name;
  std::optional<std::string_view> version, megabytes;
  std::string_view title;
};

LineFields fields_of(std::string_view line) {
  std::string_view rest = text::trim(line);
  // The next field, up to a space; none once the line has ended.
  bool ended = false;
  // Two spaces in a row give an empty field, not none: "a  5" yields "a", "" and "5". The flag
  // `ended` tells such an empty field from a line that has run out.
  auto next = [&]() -> std::optional<std::string_view> {
    if (ended) return std::nullopt;
    const size_t space = rest.find(' ');
    const std::string_view field = rest.substr(0, space);
    ended = space == std::string_view::npos;
    rest.remove_prefix(ended ? rest.size() : space + 1);
    return field;
  };
  LineFields fields;
  // The first call can be dereferenced unchecked, since `ended` is still false; an empty line
  // gives an empty name.
  fields.name = *next();
  fields.version = next();
  fields.megabytes = next();
  // Extra spaces before the title are dropped here, whereas before VERSION or MEGABYTES they make
  // an empty field.
  fields.title = text::trim(rest);
  return fields;
}

// The first character of `word` that no name holds, or an empty view.
std::string_view first_bad_char(std::string_view word) {
  for (size_t at = 0; at < word.size(); ++at) {
    if (name_char(word[at])) continue;
    // Takes the character's whole UTF-8 length, so that a message doesn't show half of it. A
    // length of 0 is raised to 1, because callers read an empty result as "no bad character".
    const size_t length = text::utf8_length(word, at);
    return word.substr(at, std::max<size_t>(length, 1));
  }
  return {};
}

// The entry of fields with a number for MEGABYTES, whatever the names hold.
std::optional<MapEntry> entry_of(const LineFields& fields) {
  if (fields.name.empty() || !fields.version || fields.version->empty() || !fields.megabytes) return std::nullopt;
  // The limit keeps the number within the 32 bits it is cast to below.
  const auto size = text::read_unsigned(*fields.megabytes, UINT32_MAX);
  if (!size) return std::nullopt;
  return MapEntry{std::string(fields.name), std::string(*fields.version), std::string(fields.title),
                  static_cast<std::uint32_t>(*size)};
}

// A maps-list line's entry, its names not yet checked.
std::optional<MapEntry> split_map_line(std::string_view line) { return entry_of(fields_of(line)); }

// The piece a line of a piece list holds: OFFSET LENGTH SHA256, any further
// fields ignored.
std::optional<Piece> piece_of_line(std::string_view line) {
  std::string_view rest = line;
  const auto offset_word = text::next_word(rest);
  const auto length_word = text::next_word(rest);
  const auto digest_word = text::next_word(rest);
  // Testing the third word is enough: a line that ran out sooner has no third word either, so the
  // dereferences below find values.
  if (!digest_word) return std::nullopt;
  const auto offset = text::read_unsigned(*offset_word);
  const auto length = text::read_unsigned(*length_word);
  const auto digest = digest_of_hex(*digest_word);
  if (!offset || !length || !digest) return std::nullopt;
  return Piece{*digest, *offset, *length};
}

}  // namespace

bool valid_name(std::string_view s) { return !s.empty() && first_bad_char(s).empty(); }

// None doesn't mean that the line is usable: one that entry_of can't build, such as one with a bad
// number, gives none as well.
std::optional<std::string> refused_name(std::string_view line) {
  const auto entry = split_map_line(line);
  if (!entry) return std::nullopt;
  if (!valid_name(entry->name)) return entry->name;
  if (!valid_name(entry->version)) return entry->version;
  return std::nullopt;
}

Expected<MapEntry, MapLineFault> read_map_line(std::string_view line) {
  using Is = MapLineFault::Is;
  const auto broken = [](Is is, std::string_view field = {}, std::string_view word = {},
                         std::string_view character = {}) {
    return unexpected(MapLineFault{is, field, word, character});
  };
  const std::string_view trimmed = text::trim(line);
  if (trimmed.empty()) return broken(Is::Blank);
  if (trimmed.starts_with('#')) return broken(Is::Comment);
  const LineFields fields = fields_of(line);
  // A name or version field, in the order of the line.
  const auto named = [](std::string_view field, std::string_view word) -> std::optional<MapLineFault> {
    if (word.empty()) return MapLineFault{Is::TwoSpaces, field, word, {}};
    const std::string_view bad = first_bad_char(word);
    if (!bad.empty()) return MapLineFault{Is::BadChar, field, word, bad};
    return std::nullopt;
  };
  if (auto fault = named("NAME", fields.name)) return unexpected(*fault);
  if (!fields.version) return broken(Is::EndsEarly, "VERSION");
  if (auto fault = named("VERSION", *fields.version)) return unexpected(*fault);
  if (!fields.megabytes) return broken(Is::EndsEarly, "MEGABYTES");
  // Must come before entry_of, or "a 1  5" would be reported as a bad number instead of as two
  // spaces.
  if (fields.megabytes->empty()) return broken(Is::TwoSpaces, "MEGABYTES");
  // The name, version and field count have been checked by now, so a failure here can only come
  // from the number.
  auto entry = entry_of(fields);
  if (!entry) return broken(Is::BadNumber, "MEGABYTES", *fields.megabytes);
  return std::move(*entry);
}

std::optional<MapEntry> parse_map_line(std::string_view line) {
  auto entry = read_map_line(line);
  if (!entry) return std::nullopt;
  return std::move(*entry);
}

std::optional<Piece> PieceListReader::read(std::string_view line) {
  if (broken_ || text::trim(line).empty()) return std::nullopt;
  // The offset must equal total_, which rules out gaps and overlaps: after a first piece "0 100",
  // the next must start at 100. The last test compares the length with the room left above total_,
  // so that the addition below can't wrap.
  const std::optional<Piece> p = piece_of_line(line);
  // A piece is held in memory while it is checked: none may be longer
  // than a range.
  if (!p || p->offset != total_ || p->length == 0 || p->length > MAX_RANGE ||
      p->length > std::numeric_limits<std::uint64_t>::max() - total_) {
    // Stays set, so every later line gives none too.
    broken_ = true;
    return std::nullopt;
  }
  total_ += p->length;
  return p;
}

std::optional<std::vector<Piece>> parse_pieces(std::string_view text) {
  std::vector<Piece> pieces;
  // Held at once rather than doubled on the way.
  pieces.reserve((text.size() + 1) / SHORTEST_PIECE_LINE);
  PieceListReader reader;
  for_each_line(text, [&](std::string_view line) {
    // A broken line doesn't stop the loop, it only adds nothing; valid() afterwards tells a broken
    // or empty list from a good one.
    if (auto p = reader.read(line)) pieces.push_back(*p);
  });
  if (!reader.valid()) return std::nullopt;
  return pieces;
}

namespace {
constexpr char HEX[] = "0123456789abcdef";
}  // namespace

Digest sha256(std::span<const std::uint8_t> bytes) {
  // SHA256 writes this many bytes through a bare pointer, so the array must be exactly that long.
  static_assert(std::tuple_size_v<Digest> == SHA256_DIGEST_LENGTH);
  Digest digest{};
  SHA256(bytes.data(), bytes.size(), digest.data());
  return digest;
}

std::string hex_of(const Digest& digest) {
  std::string out(2 * digest.size(), '0');
  for (size_t i = 0; i < digest.size(); ++i) {
    // High half first: the byte 0xA3 becomes "a3", the order digest_of_hex reads.
    out[2 * i] = HEX[digest[i] >> 4];
    out[2 * i + 1] = HEX[digest[i] & 0x0F];
  }
  return out;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) { return hex_of(sha256(bytes)); }

std::optional<Digest> sha256_of_file(int fd) {
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  std::vector<std::uint8_t> stretch(1 << 20);
  for (off_t at = 0;;) {
    // pread takes its own offset, so the descriptor's file position neither matters nor moves. A
    // short read is fine, as `at` advances by what came.
    const ssize_t n = ::pread(fd, stretch.data(), stretch.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    if (EVP_DigestUpdate(context.get(), stretch.data(), static_cast<size_t>(n)) != 1) return std::nullopt;
    at += n;
  }
  Digest digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1 || length != digest.size()) return std::nullopt;
  return digest;
}

std::optional<Digest> digest_of_hex(std::string_view hex) {
  Digest digest{};
  // This check also keeps the index 2 * i + 1 below within the text.
  if (hex.size() != 2 * digest.size()) return std::nullopt;
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (size_t i = 0; i < digest.size(); ++i) {
    const int high = nibble(hex[2 * i]), low = nibble(hex[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // "a3" gives 10 << 4 | 3 = 163.
    digest[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return digest;
}

}  // namespace tarnwick::viewer::maps::fetch

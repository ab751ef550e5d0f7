#include "fetch.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/sha.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <new>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

#include "files.h"
#include "tarnwick/asset/file.h"
#include "tarnwick/base/excerpt.h"
#include "tarnwick/base/read_file.h"
#include "tarnwick/base/replace_file.h"
#include "tarnwick/text/utf8.h"
#include "tarnwick/text/lines.h"

extern char** environ;

namespace tarnwick::viewer::maps::fetch {

namespace fs = std::filesystem;

namespace {

std::string system_text(int error) { return std::strerror(error); }

// A file descriptor closed when dropped.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

bool name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool valid_name(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!name_char(c)) return false;
  }
  return true;
}

// Decimal digits with an optional leading '+', within the type's range.
template <class T>
std::optional<T> parse_unsigned(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  T value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const T digit = static_cast<T>(c - '0');
    if (value > (std::numeric_limits<T>::max() - digit) / 10) return std::nullopt;
    value = static_cast<T>(value * 10 + digit);
  }
  return value;
}

// Splits a whole file's text into its lines at '\n'.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  text = text::without_bom(text);
  while (true) {
    const size_t newline = text.find('\n');
    f(text.substr(0, newline));
    if (newline == std::string_view::npos) return;
    text.remove_prefix(newline + 1);
  }
}

std::string_view as_text(const Bytes& bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::string trim_trailing_slashes(std::string_view site) {
  while (site.ends_with('/')) site.remove_suffix(1);
  return std::string(site);
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

// Outside text (a site's titles and names, the sites given) as a message
// repeats it: in part, its control characters escaped.
std::string shown(std::string_view text) { return text::escape_controls(excerpt(text)); }

// What the messages and the progress call a map: its title, or its name
// when it has none.
std::string shown_title(const MapEntry& map) { return shown(map.title.empty() ? map.name : map.title); }

// Items as a message names them: the first few, each in part.
std::string named_items(const std::vector<std::string>& items) {
  constexpr std::size_t NAMED = 4;
  std::vector<std::string> named;
  for (std::size_t i = 0; i < items.size() && i < NAMED; ++i) named.push_back(shown(items[i]));
  std::string out = join(named, " and ");
  if (items.size() > NAMED) out += fmt::format(" and {} more", items.size() - NAMED);
  return out;
}

double megabytes(std::uint64_t bytes) { return static_cast<double>(bytes) / 1'000'000.0; }

// The failures of an answer of another length than the range asked for.
std::string sent_more(std::uint64_t asked) { return fmt::format("asked for {} bytes and was sent more", asked); }
std::string sent_other(std::uint64_t asked, std::uint64_t sent) {
  return fmt::format("asked for {} bytes and was sent {}", asked, sent);
}

std::string file_error(const fs::path& path, int error) { return fmt::format("{}: {}", path_excerpt(path), system_text(error)); }

// Writes all of `bytes` at `offset`, retrying short and interrupted writes.
Expected<void, std::string> write_at(int fd, const fs::path& path, std::span<const std::uint8_t> bytes,
                                     std::uint64_t offset) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(file_error(path, errno));
    }
    if (n == 0) return unexpected(file_error(path, EIO));
    bytes = bytes.subspan(static_cast<size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

// Replaces the file whole through a temporary of its own: whatever stands
// at the name (a link, a FIFO) is replaced, never written through.
Expected<void, std::string> write_file(const fs::path& path, std::string_view text) {
  if (auto written = replace_file(path, text); !written) {
    return unexpected(fmt::format("{}: {}", path_excerpt(path), written.error()));
  }
  return {};
}

// The part file of a download, open for reading and writing.
struct OpenPart {
  Fd fd;
  bool existed = false;  // an earlier run's, to carry on from
};

// The part file that an earlier run left, when it is a regular file under
// this one name; else a new empty one, made exclusively. Anything else at
// the name (a link, a FIFO, a device, a file with other names too) is not
// this program's: the name is removed, which never touches what it leads
// to, and never opened through. A folder there is left alone and fails.
Expected<OpenPart, std::string> open_part(const fs::path& path) {
  constexpr int TRIES = 16;  // another process racing for the name
  for (int attempt = 0; attempt < TRIES; ++attempt) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) {
        return unexpected(fmt::format("{}: a folder stands where the download keeps its part file: move it away",
                                      path_excerpt(path)));
      }
      if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return unexpected(file_error(path, errno));
        continue;
      }
      // O_NONBLOCK: a FIFO put here since the look above can't hold the open.
      Fd fd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
      if (!fd) {
        if (errno == ENOENT || errno == ELOOP || errno == ENXIO) continue;
        return unexpected(file_error(path, errno));
      }
      struct stat opened {};
      if (::fstat(fd.get(), &opened) != 0) return unexpected(file_error(path, errno));
      if (!S_ISREG(opened.st_mode) || opened.st_nlink != 1) continue;  // swapped since: look again
      return OpenPart{std::move(fd), true};
    }
    if (errno != ENOENT) return unexpected(file_error(path, errno));
    Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0644));
    if (fd) return OpenPart{std::move(fd), false};
    if (errno != EEXIST) return unexpected(file_error(path, errno));
  }
  return unexpected(file_error(path, EEXIST));
}

// Whether `path` still names the open file, so that moving it into place
// moves what was written.
Expected<void, std::string> still_named(int fd, const fs::path& path) {
  struct stat opened {}, named {};
  if (::fstat(fd, &opened) != 0) return unexpected(file_error(path, errno));
  if (::lstat(path.c_str(), &named) != 0) return unexpected(file_error(path, errno));
  if (opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) {
    return unexpected(fmt::format("{}: replaced by another file while the download ran", path_excerpt(path)));
  }
  return {};
}

// Every piece of every file in the folder that has a piece list beside it
// (NAME.chunks beside NAME) which still describes it, by digest. Built once
// a run and kept as each map is finished: a record is 48 bytes (the
// digest's bytes, where the piece lies and a source number), so memory
// grows with the pieces alone.
class PieceIndex {
 public:
  struct Record {
    Digest digest{};
    std::uint64_t offset = 0;
    std::uint32_t length = 0;  // at most MAX_RANGE
    std::uint32_t source = 0;
  };
  static_assert(sizeof(Record) == 48 && MAX_RANGE <= UINT32_MAX);

  static PieceIndex of_folder(const fs::path& folder) {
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

  // What is known of `source` becomes these pieces (none: it holds no
  // known pieces any more).
  void replace(const fs::path& source, std::span<const Piece> pieces) {
    const std::uint32_t id = source_number(source);
    std::erase_if(records_, [id](const Record& r) { return r.source == id; });
    const std::size_t kept = records_.size();
    append(source, pieces);
    sort_from(kept);
  }

  // Every record of the digest.
  std::span<const Record> find(const Digest& digest) const {
    const auto [first, last] = std::equal_range(records_.begin(), records_.end(), Record{digest},
                                                [](const Record& a, const Record& b) { return a.digest < b.digest; });
    return {first, last};
  }

  const fs::path& source(std::uint32_t number) const { return sources_[number]; }

 private:
  std::uint32_t source_number(const fs::path& source) {
    const auto found = std::find(sources_.begin(), sources_.end(), source);
    if (found != sources_.end()) return static_cast<std::uint32_t>(found - sources_.begin());
    sources_.push_back(source);
    return static_cast<std::uint32_t>(sources_.size() - 1);
  }

  void append(const fs::path& source, std::span<const Piece> pieces) {
    const std::uint32_t id = source_number(source);
    for (const Piece& p : pieces) {
      // A digest written otherwise can match no piece read.
      if (auto digest = digest_of_hex(p.sha256)) {
        records_.push_back(Record{*digest, p.offset, static_cast<std::uint32_t>(p.length), id});
      }
    }
  }

  // Sorts the records from `first` on and merges them with those before.
  void sort_from(std::size_t first) {
    const auto by_digest = [](const Record& a, const Record& b) { return a.digest < b.digest; };
    const auto middle = records_.begin() + static_cast<std::ptrdiff_t>(first);
    std::sort(middle, records_.end(), by_digest);
    std::inplace_merge(records_.begin(), middle, records_.end(), by_digest);
  }

  std::vector<fs::path> sources_;
  std::vector<Record> records_;  // by digest
};

struct MapFiles {
  fs::path scene, version, local_list, part;
  fs::path part_mark;  // what the part was begun as
  std::string remote;
};

// What a part file was begun as: the map's version and how it comes. A
// whole file carries on only from a part begun for the same version and as
// a whole file, as its bytes can't be checked one by one; a part by pieces
// is checked piece by piece whatever it was.
std::string part_mark(std::string_view version, bool whole) {
  return fmt::format("{} {}\n", version, whole ? "whole" : "pieces");
}

bool marked(const fs::path& mark_file, std::string_view mark) {
  auto text = common::files::read_text(mark_file, common::files::DESCRIPTION_LIMIT);
  return text && *text == mark;
}

// Forgets what the part was begun as, once it is in place or dropped.
void drop_part_mark(const MapFiles& files) {
  std::error_code ec;
  fs::remove(files.part_mark, ec);
}

// A part file as the scene container's reader sees it.
class PartBytes final : public asset::file::SceneBytes {
 public:
  PartBytes(int fd, std::uint64_t length) : fd_(fd), length_(length) {}
  std::uint64_t length() const override { return length_; }
  std::optional<std::span<const std::uint8_t>> read(std::uint64_t offset, std::uint64_t count) override {
    auto bytes = read_piece(fd_, offset, count);
    if (!bytes) return std::nullopt;
    held_ = std::move(*bytes);
    return std::span<const std::uint8_t>(held_);
  }

 private:
  int fd_;
  std::uint64_t length_;
  Bytes held_;
};

// Whether a whole file is a scene file as the game opens it: the header,
// the index, and every block the index names within the file. A site's
// empty, cut or wrong file is not recorded as the map.
Expected<void, std::string> check_scene(int fd, const fs::path& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return unexpected(file_error(path, errno));
  const auto length = static_cast<std::uint64_t>(st.st_size);
  PartBytes bytes(fd, length);
  auto index = asset::file::read_index(bytes);
  std::optional<asset::SceneError> error;
  if (!index) {
    error = index.error();
  } else if (asset::file::named_end(*index) > length) {
    error = asset::SceneError(asset::SceneErrorKind::Truncated);
  }
  if (!error) return {};
  return unexpected(fmt::format("the site's file ({} bytes) is no scene file the game can open: {}; it is not kept",
                                length, error->message()));
}

// The bytes of a size, as a message gives them.
std::string size_text(std::uint64_t bytes) {
  return bytes < 1'000'000 ? fmt::format("{} bytes", bytes) : fmt::format("{:.0f} MB", megabytes(bytes));
}

// Whether the folder has room for a map of `size` bytes, counting what its
// part file already holds; a folder whose free space can't be read is
// given the benefit of the doubt.
Expected<void, std::string> room_for(const fs::path& folder, const fs::path& part, std::uint64_t size) {
  std::error_code ec;
  const fs::space_info space = fs::space(folder, ec);
  if (ec) return {};
  std::uint64_t free = space.available;
  struct stat st {};
  if (::lstat(part.c_str(), &st) == 0 && S_ISREG(st.st_mode)) free += static_cast<std::uint64_t>(st.st_blocks) * 512u;
  if (size <= free) return {};
  return unexpected(fmt::format("the map takes {} and {} has {} free", size_text(size), path_excerpt(folder),
                                size_text(free)));
}

// The sound limit of a piece list's total: twice the size the maps list
// gives, and room for a small map whose size rounds down.
std::uint64_t largest_listed_file(std::uint32_t megabytes) {
  return 2ull * megabytes * 1'000'000ull + MAX_RANGE;
}

// The largest whole file that the maps list's size allows: MEGABYTES is
// whole decimal megabytes, however the site rounded, so a file reaches up
// to the next megabyte.
std::uint64_t largest_whole_file(std::uint32_t megabytes) { return (std::uint64_t{megabytes} + 1) * 1'000'000ull; }

Expected<std::uint64_t, std::string> download_by_pieces(FetchTransport& transport, FetchReporter& reporter,
                                                        const MapEntry& map, const MapFiles& files,
                                                        const fs::path& folder, std::optional<PieceIndex>& index,
                                                        const std::vector<Piece>& pieces, std::string_view list_text) {
  const std::uint64_t total = pieces.back().offset + pieces.back().length;
  const std::string title = shown_title(map);
  auto opened = open_part(files.part);
  if (!opened) return unexpected(opened.error());
  const bool part_existed = opened->existed;
  Fd part = std::move(opened->fd);
  // A whole file's part is no longer carried on once this one has changed it.
  if (const std::string mark = part_mark(map.version, false); !marked(files.part_mark, mark)) {
    if (auto written = write_file(files.part_mark, mark); !written) return unexpected(written.error());
  }
  if (::ftruncate(part.get(), static_cast<off_t>(total)) != 0) return unexpected(file_error(files.part, errno));

  if (!index) index = PieceIndex::of_folder(folder);
  std::map<std::uint32_t, Fd> sources;  // each opened once for this map
  // The piece, read from a file on disk that holds it, written into the part.
  const auto copied = [&](const Piece& p, const Digest& digest) -> Expected<bool, std::string> {
    for (const PieceIndex::Record& found : index->find(digest)) {
      if (found.length != p.length) continue;
      auto source = sources.find(found.source);
      if (source == sources.end()) {
        // Only a regular file is read: a FIFO under a map's name would hold the read.
        auto opened = open_regular_file(index->source(found.source));
        source = sources.emplace(found.source, Fd(opened ? opened->release() : -1)).first;
      }
      if (!source->second) continue;
      auto bytes = read_piece(source->second.get(), found.offset, found.length);
      if (!bytes || sha256(*bytes) != digest) continue;
      if (auto written = write_at(part.get(), files.part, *bytes, p.offset); !written) {
        return unexpected(written.error());
      }
      return true;
    }
    return false;
  };

  std::uint64_t done = 0;
  std::vector<size_t> missing;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const Piece& p = pieces[i];
    const std::optional<Digest> digest = digest_of_hex(p.sha256);
    if (digest && part_existed) {
      auto bytes = read_piece(part.get(), p.offset, p.length);
      if (bytes && sha256(*bytes) == *digest) {
        done += p.length;
        continue;
      }
    }
    if (digest) {
      auto copy = copied(p, *digest);
      if (!copy) return unexpected(copy.error());
      if (*copy) {
        done += p.length;
        continue;
      }
    }
    missing.push_back(i);
  }
  sources.clear();

  std::uint64_t to_fetch = 0;
  for (size_t i : missing) to_fetch += pieces[i].length;
  reporter.say(fmt::format("  {}: {:.0f} MB to download, {:.0f} MB already here", title, megabytes(to_fetch),
                           megabytes(done)));

  // Runs of neighbouring missing pieces, each within the largest range.
  std::vector<std::pair<size_t, size_t>> runs;  // first and last piece index
  for (size_t i : missing) {
    if (!runs.empty() && runs.back().second + 1 == i &&
        pieces[i].offset + pieces[i].length - pieces[runs.back().first].offset <= MAX_RANGE) {
      runs.back().second = i;
    } else {
      runs.emplace_back(i, i);
    }
  }

  std::uint64_t fetched = 0;
  for (const auto& run : runs) {
    // Named copies: a lambda can't capture a structured binding in every compiler we build with.
    const std::size_t first = run.first;
    const std::size_t last = run.second;
    const std::uint64_t start = pieces[first].offset;
    const std::uint64_t end = pieces[last].offset + pieces[last].length;
    reporter.progress(title, fetched, to_fetch);
    // Each piece is written as soon as its bytes have come and passed their
    // digest, so a range that stops keeps every whole piece before it.
    std::size_t next = first;
    Bytes piece;
    bool mismatch = false;
    auto received = transport.receive_range(
        files.remote, ByteRange{start, end}, [&](std::span<const std::uint8_t> bytes) -> std::optional<std::string> {
          // After a piece that missed its digest the answer is only counted:
          // one longer than asked for (a site that ignores ranges) says so.
          while (!bytes.empty() && !mismatch) {
            if (next > last) return sent_more(end - start);
            const Piece& p = pieces[next];
            const std::size_t take =
                static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), p.length - piece.size()));
            piece.insert(piece.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
            bytes = bytes.subspan(take);
            if (piece.size() < p.length) continue;
            if (sha256_hex(piece) != p.sha256) {
              mismatch = true;
              break;
            }
            if (auto written = write_at(part.get(), files.part, piece, p.offset); !written) return written.error();
            fetched += p.length;
            piece.clear();
            ++next;
          }
          return std::nullopt;
        });
    if (!received) return unexpected(received.error());
    if (mismatch) {
      return unexpected(
          fmt::format("{}'s list of pieces is not the list of the map on the site: try again in a minute", title));
    }
  }
  if (to_fetch > 0) reporter.progress(title, fetched, to_fetch);
  if (auto ours = still_named(part.get(), files.part); !ours) return unexpected(ours.error());
  part.reset();

  if (auto finished = finish_map(files.part, files.scene, files.version, map.version); !finished) {
    return unexpected(finished.error());
  }
  drop_part_mark(files);
  // The file at the scene's name is now this one, whatever its list says.
  index->replace(files.scene, {});
  if (auto written = write_file(files.local_list, list_text); !written) return unexpected(written.error());
  index->replace(files.scene, pieces);
  return fetched;
}

Expected<std::uint64_t, std::string> download_whole(FetchTransport& transport, FetchReporter& reporter,
                                                    const MapEntry& map, const MapFiles& files,
                                                    std::optional<PieceIndex>& index) {
  const std::string title = shown_title(map);
  reporter.say(fmt::format("  {}: {} MB to download", title, map.megabytes));
  reporter.progress(title, 0, std::uint64_t{map.megabytes} * 1'000'000u);
  auto opened = open_part(files.part);
  if (!opened) return unexpected(opened.error());
  Fd part = std::move(opened->fd);
  // A part of another version, or one that came by pieces, would join
  // two files into one: the download starts afresh.
  if (const std::string mark = part_mark(map.version, true); !opened->existed || !marked(files.part_mark, mark)) {
    if (::ftruncate(part.get(), 0) != 0) return unexpected(file_error(files.part, errno));
    if (auto written = write_file(files.part_mark, mark); !written) return unexpected(written.error());
  }
  const std::uint64_t most = largest_whole_file(map.megabytes);
  const auto downloaded = transport.download(files.remote, files.part, part.get(), most);
  if (!downloaded && downloaded.error() != too_large_answer(most)) return unexpected(downloaded.error());
  struct stat st {};
  if (downloaded && ::fstat(part.get(), &st) != 0) return unexpected(file_error(files.part, errno));
  if (!downloaded || static_cast<std::uint64_t>(st.st_size) > most) {
    // Not the file the list describes: nothing of it is kept.
    ::unlink(files.part.c_str());
    drop_part_mark(files);
    return unexpected(fmt::format("the site's file is larger than {} bytes, more than its listed size of {} MB allows",
                                  most, map.megabytes));
  }
  if (auto ours = still_named(part.get(), files.part); !ours) return unexpected(ours.error());
  if (auto scene = check_scene(part.get(), files.part); !scene) {
    // The site's answer as it stands: carrying it on later would only add to it.
    ::unlink(files.part.c_str());
    drop_part_mark(files);
    return unexpected(scene.error());
  }
  part.reset();
  if (auto finished = finish_map(files.part, files.scene, files.version, map.version); !finished) {
    return unexpected(finished.error());
  }
  drop_part_mark(files);
  if (index) index->replace(files.scene, {});
  std::error_code ec;
  fs::remove(files.local_list, ec);
  const std::uintmax_t size = fs::file_size(files.scene, ec);
  return ec ? std::uint64_t{0} : static_cast<std::uint64_t>(size);
}

// The lock of one download into the folder, held while the Fd stays open:
// an flock on LOCK_FILE, which every download of this program takes (the
// game's maps thread too), in any process. Another download's lock is
// waited for, at most `wait` when given; none when the folder can't be
// written at all, as nothing can be written there either.
Expected<Fd, std::string> lock_folder(const fs::path& folder, FetchReporter& reporter,
                                      std::optional<std::chrono::milliseconds> wait) {
  const fs::path path = folder / LOCK_FILE;
  Fd fd;
  constexpr int TRIES = 16;  // another process racing for the name
  for (int attempt = 0; attempt < TRIES && !fd; ++attempt) {
    // A link, a FIFO or a device at the name is not this program's lock:
    // the name is removed, never what it leads to. A regular file there is
    // never removed, as another download may hold its lock.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      if (S_ISDIR(st.st_mode)) {
        return unexpected(fmt::format("{}: a folder stands where the download keeps its lock: move it away",
                                      path_excerpt(path)));
      }
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) return unexpected(file_error(path, errno));
      continue;
    }
    // O_NONBLOCK: a FIFO put at the name since the look above can't hold the open.
    fd = Fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644));
    if (!fd && errno != ELOOP && errno != ENXIO) {
      // Where nothing can be written, no download can write either.
      if (errno == EACCES || errno == EROFS || errno == EPERM) return Fd();
      return unexpected(file_error(path, errno));
    }
    struct stat opened {};
    if (fd && (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode))) fd.reset();
  }
  if (!fd) return unexpected(file_error(path, EEXIST));
  const auto take = [&](int how) {
    while (::flock(fd.get(), how) != 0) {
      if (errno != EINTR) return false;
    }
    return true;
  };
  if (take(LOCK_EX | LOCK_NB)) return fd;
  if (errno != EWOULDBLOCK) return unexpected(file_error(path, errno));
  reporter.say(fmt::format("Another download into {} is under way: waiting for it to end...", path_excerpt(folder)));
  if (!wait) {
    if (take(LOCK_EX)) return fd;
    return unexpected(file_error(path, errno));
  }
  const auto until = std::chrono::steady_clock::now() + *wait;
  while (true) {
    if (take(LOCK_EX | LOCK_NB)) return fd;
    if (errno != EWOULDBLOCK) return unexpected(file_error(path, errno));
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return unexpected(
      fmt::format("Another download into {} is still under way: try again once it has ended.", path_excerpt(folder)));
}

// The files whose temporaries this program leaves when it ends while
// writing them: a map's version file, its piece list and what its part
// was begun as.
std::vector<std::string> written_files(const MapEntry& map) {
  return {map.name + ".version", map.name + ".tarnwick.chunks", map.name + ".tarnwick.part.version"};
}

// Removes the temporaries of writes that an earlier run did not finish:
// only those of the listed maps' files, never another file of the folder
// that happens to look like one.
void remove_own_leftovers(const fs::path& folder, const std::vector<MapEntry>& maps) {
  std::unordered_set<std::string> ours;
  for (const MapEntry& map : maps) {
    for (std::string& name : written_files(map)) ours.insert(std::move(name));
  }
  std::unordered_set<std::string> found;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const auto temporary = temporary_of(name);
    if (temporary && ours.contains(std::string(temporary->file_name))) found.emplace(temporary->file_name);
  }
  for (const std::string& name : found) remove_leftovers(folder, name);
}

bool up_to_date(const MapEntry& map, const MapFiles& files) {
  std::error_code ec;
  const fs::file_status scene = fs::status(files.scene, ec);
  if (ec || !fs::exists(scene)) return false;
  auto version = common::files::read_text(files.version, common::files::DESCRIPTION_LIMIT);
  return version && text::trim(*version) == map.version;
}

}  // namespace

// --- Formats -------------------------------------------------------------------

namespace {

// A maps-list line split at single spaces into at most four fields (the
// fourth is the title), its names not yet checked.
std::optional<MapEntry> split_map_line(std::string_view line) {
  std::string_view rest = text::trim(line);
  auto take_field = [&rest]() -> std::optional<std::string_view> {
    const size_t space = rest.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    std::string_view field = rest.substr(0, space);
    rest.remove_prefix(space + 1);
    return field;
  };
  const auto name = take_field();
  const auto version = name ? take_field() : std::nullopt;
  if (!version || name->empty() || version->empty()) return std::nullopt;
  const size_t space = rest.find(' ');
  const auto size = parse_unsigned<std::uint32_t>(rest.substr(0, space));
  if (!size) return std::nullopt;
  const std::string_view title = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
  return MapEntry{std::string(*name), std::string(*version), std::string(text::trim(title)), *size};
}

// The name or version that makes a line of a map's form unusable: one that
// could lead a file out of the folder.
std::optional<std::string> refused_name(std::string_view line) {
  const auto entry = split_map_line(line);
  if (!entry) return std::nullopt;
  if (!valid_name(entry->name)) return entry->name;
  if (!valid_name(entry->version)) return entry->version;
  return std::nullopt;
}

}  // namespace

std::optional<MapEntry> parse_map_line(std::string_view line) {
  auto entry = split_map_line(line);
  if (!entry || !valid_name(entry->name) || !valid_name(entry->version)) return std::nullopt;
  return entry;
}

std::optional<std::vector<Piece>> parse_pieces(std::string_view text) {
  std::vector<Piece> pieces;
  std::uint64_t next = 0;
  bool valid = true;
  for_each_line(text, [&](std::string_view line) {
    if (!valid) return;
    const std::vector<std::string_view> fields = text::split_words(line);
    if (fields.empty()) return;
    const auto offset = fields.size() >= 3 ? parse_unsigned<std::uint64_t>(fields[0]) : std::nullopt;
    const auto length = fields.size() >= 3 ? parse_unsigned<std::uint64_t>(fields[1]) : std::nullopt;
    // A piece is held in memory while it is checked: none may be longer
    // than a range.
    if (!offset || !length || *offset != next || *length == 0 || *length > MAX_RANGE ||
        *length > std::numeric_limits<std::uint64_t>::max() - next) {
      valid = false;
      return;
    }
    pieces.push_back(Piece{std::string(fields[2]), *offset, *length});
    next += *length;
  });
  if (!valid || pieces.empty()) return std::nullopt;
  return pieces;
}

// --- Files -----------------------------------------------------------------------

std::optional<Bytes> read_piece(int fd, std::uint64_t offset, std::uint64_t length) {
  // A file too short to hold the piece fails before anything is allocated.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  if (S_ISREG(st.st_mode) &&
      (offset > static_cast<std::uint64_t>(st.st_size) || length > static_cast<std::uint64_t>(st.st_size) - offset)) {
    return std::nullopt;
  }
  if (length > std::numeric_limits<size_t>::max() || offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return std::nullopt;
  }
  Bytes bytes;
  try {
    bytes.resize(static_cast<size_t>(length));
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  } catch (const std::length_error&) {
    return std::nullopt;
  }
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) return std::nullopt;
    got += static_cast<size_t>(n);
  }
  return bytes;
}

namespace {
constexpr char HEX[] = "0123456789abcdef";
}  // namespace

Digest sha256(std::span<const std::uint8_t> bytes) {
  static_assert(std::tuple_size_v<Digest> == SHA256_DIGEST_LENGTH);
  Digest digest{};
  SHA256(bytes.data(), bytes.size(), digest.data());
  return digest;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  const Digest digest = sha256(bytes);
  std::string out(2 * digest.size(), '0');
  for (size_t i = 0; i < digest.size(); ++i) {
    out[2 * i] = HEX[digest[i] >> 4];
    out[2 * i + 1] = HEX[digest[i] & 0x0F];
  }
  return out;
}

std::optional<Digest> digest_of_hex(std::string_view hex) {
  Digest digest{};
  if (hex.size() != 2 * digest.size()) return std::nullopt;
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (size_t i = 0; i < digest.size(); ++i) {
    const int high = nibble(hex[2 * i]), low = nibble(hex[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    digest[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return digest;
}

Expected<void, std::string> finish_map(const fs::path& part, const fs::path& scene, const fs::path& version_file,
                                       std::string_view version) {
  // The version file goes first and comes back last, so a map interrupted
  // anywhere in between counts as not done. The scene is replaced in one
  // step, never removed first: an interruption leaves the old scene or the
  // new one whole.
  std::error_code ec;
  fs::remove(version_file, ec);
  if (::rename(part.c_str(), scene.c_str()) != 0) return unexpected(file_error(scene, errno));
  return write_file(version_file, std::string(version) + "\n");
}

// --- curl ------------------------------------------------------------------------

std::string too_large_answer(std::uint64_t most) {
  return fmt::format("the answer holds more than {} bytes, the most it may", most);
}

namespace {

// Where curl's standard output goes, a chunk at a time as it comes; an
// error text stops curl and is the transfer's failure.
using OutputSink = FetchTransport::Receiver;

// Why a run of curl failed, and whether trying again may help.
struct CurlFailure {
  std::string text;
  bool passing = false;  // a stall, a time-out, a dropped line, a site busy for now
};

// The HTTP status of curl's "-f" failure, or 0.
int http_status(std::string_view error) {
  constexpr std::string_view SAID = "returned error: ";
  const std::size_t at = error.find(SAID);
  if (at == std::string_view::npos) return 0;
  const auto status = text::read_unsigned(error.substr(at + SAID.size(), 3), 999);
  return status ? static_cast<int>(*status) : 0;
}

// The failures that curl's own --retry takes as passing, and a line that
// dropped or ended early.
bool passing_failure(int exit_code, std::string_view error) {
  switch (exit_code) {
    case 6:   // the host could not be resolved
    case 18:  // the answer ended early
    case 28:  // timed out or stalled
    case 52:  // an empty reply
    case 55:  // a send failure
    case 56:  // a receive failure
      return true;
    case 22: {
      const int status = http_status(error);
      return status == 408 || status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
    }
    default:
      return false;
  }
}

// Runs curl with its fixed arguments and then `extra`, its output given to
// `sink`. curl's own word that the file is larger than its --max-filesize
// is too_large_answer(most). curl never retries by itself: a retry writes
// the whole answer again after what was sent, so the caller retries.
Expected<void, CurlFailure> run_curl_into(const std::vector<std::string>& extra, std::uint64_t most,
                                          const OutputSink& sink) {
  // No URL patterns ({a,b}, [1-9]) in a site, and only http and https, a
  // redirect's target included.
  std::vector<std::string> args = {"curl", "-s", "-S", "-f", "-L", "--globoff", "--proto", "=http,https",
                                   "--proto-redir", "=http,https", "--connect-timeout", "15"};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto not_run = [](int error) { return unexpected(CurlFailure{"curl could not be run: " + system_text(error)}); };

  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return not_run(errno);
  Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return not_run(errno);
  Fd err_read(err_pipe[0]), err_write(err_pipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), STDERR_FILENO);
  // The program ignores SIGPIPE for itself; curl gets the usual default.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, "curl", &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) return not_run(spawned);
  out_write.reset();
  err_write.reset();

  // Both pipes are read as they fill, so curl never blocks on either.
  std::optional<std::string> stopped;
  std::string err;
  pollfd fds[2] = {{out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}};
  int open_pipes = 2;
  std::uint8_t chunk[1 << 16];
  while (open_pipes > 0 && !stopped) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (pollfd& p : fds) {
      if (p.fd < 0 || p.revents == 0) continue;
      const ssize_t n = ::read(p.fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        p.fd = -1;
        --open_pipes;
      } else if (&p == &fds[0]) {
        stopped = sink(std::span<const std::uint8_t>(chunk, static_cast<size_t>(n)));
        if (stopped) break;
      } else {
        err.append(reinterpret_cast<const char*>(chunk), static_cast<size_t>(n));
      }
    }
  }
  // Past what the sink takes, nothing more of the transfer is wanted.
  if (stopped) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return not_run(errno);
  }
  if (stopped) return unexpected(CurlFailure{std::move(*stopped)});
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  // CURLE_FILESIZE_EXCEEDED: the announced size is past --max-filesize.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 63) return unexpected(CurlFailure{too_large_answer(most)});

  std::string text(text::trim(text::utf8_lossy(err)));
  const bool passing = WIFEXITED(status) && passing_failure(WEXITSTATUS(status), text);
  if (text.empty()) {
    // curl said nothing: its exit is all there is to tell.
    text = WIFEXITED(status) ? fmt::format("curl ended with exit code {}", WEXITSTATUS(status))
                             : fmt::format("curl was ended by signal {}", WTERMSIG(status));
  }
  return unexpected(CurlFailure{std::move(text), passing});
}

}  // namespace

Expected<Bytes, std::string> run_curl(const std::vector<std::string>& extra, std::uint64_t most) {
  Bytes out;
  auto ran = run_curl_into(extra, most, [&](std::span<const std::uint8_t> bytes) -> std::optional<std::string> {
    if (bytes.size() > most - out.size()) return too_large_answer(most);
    out.insert(out.end(), bytes.begin(), bytes.end());
    return std::nullopt;
  });
  if (!ran) return unexpected(std::move(ran.error().text));
  return out;
}

Expected<void, std::string> FetchTransport::receive_range(const std::string& address, ByteRange range,
                                                          const Receiver& receive) {
  const std::uint64_t length = range.end - range.start;
  auto answer = fetch_range(address, range, length);
  if (!answer) return unexpected(std::move(answer.error()));
  if (answer->size() != length) return unexpected(sent_other(length, answer->size()));
  if (auto stopped = receive(*answer)) return unexpected(std::move(*stopped));
  return {};
}

std::uint64_t CurlTransport::transfer_seconds(std::uint64_t bytes) const {
  // At half the lowest speed: a link that only now and then dips below it
  // is live, and is not cut off.
  constexpr std::uint64_t CONNECT_SECONDS = 15;
  constexpr std::uint64_t MOST_SECONDS = std::uint64_t{1} << 31;  // what any curl reads
  const std::uint64_t speed = std::max<std::uint32_t>(lowest_speed, 1);
  const std::uint64_t moving = bytes / speed;
  if (moving >= MOST_SECONDS / 2) return MOST_SECONDS;
  return std::min(MOST_SECONDS, CONNECT_SECONDS + stall_seconds + 2 * (moving + 1));
}

std::vector<std::string> CurlTransport::limits(std::uint64_t bytes) const {
  return {"--speed-limit", std::to_string(lowest_speed), "--speed-time", std::to_string(stall_seconds), "-m",
          std::to_string(transfer_seconds(bytes))};
}

Expected<Bytes, std::string> CurlTransport::fetch_range(const std::string& address, std::optional<ByteRange> range,
                                                        std::uint64_t most) {
  Bytes out;
  if (range) {
    auto received = receive_range(address, *range, [&](std::span<const std::uint8_t> bytes) {
      out.insert(out.end(), bytes.begin(), bytes.end());
      return std::optional<std::string>();
    });
    if (!received) return unexpected(std::move(received.error()));
    return out;
  }
  std::vector<std::string> args = limits(most);
  args.insert(args.end(), {"--max-filesize", std::to_string(most), address});
  for (std::uint32_t attempt = 0;; ++attempt) {
    // A retry is a new answer: nothing of the last one is kept.
    out.clear();
    auto ran = run_curl_into(args, most, [&](std::span<const std::uint8_t> bytes) -> std::optional<std::string> {
      if (bytes.size() > most - out.size()) return too_large_answer(most);
      out.insert(out.end(), bytes.begin(), bytes.end());
      return std::nullopt;
    });
    if (ran) return out;
    if (!ran.error().passing || attempt >= retries) return unexpected(std::move(ran.error().text));
    std::this_thread::sleep_for(std::chrono::seconds(retry_seconds));
  }
}

Expected<void, std::string> CurlTransport::receive_range(const std::string& address, ByteRange range,
                                                         const Receiver& receive) {
  const std::uint64_t length = range.end - range.start;
  std::uint64_t received = 0;
  for (std::uint32_t attempt = 0;; ++attempt) {
    // A retry asks for the bytes not yet received, so none comes twice.
    std::vector<std::string> args = limits(length - received);
    args.insert(args.end(), {"-r", fmt::format("{}-{}", range.start + received, range.end - 1), address});
    auto ran = run_curl_into(args, length, [&](std::span<const std::uint8_t> bytes) -> std::optional<std::string> {
      if (bytes.size() > length - received) return sent_more(length);
      received += bytes.size();
      return receive(bytes);
    });
    if (ran || (ran.error().passing && received == length)) break;
    if (!ran.error().passing || attempt >= retries) return unexpected(std::move(ran.error().text));
    std::this_thread::sleep_for(std::chrono::seconds(retry_seconds));
  }
  if (received != length) return unexpected(sent_other(length, received));
  return {};
}

namespace {

// curl's word that a part file cannot be carried on from: the site refused
// the range (416: the part is at or past the file's end), or it ignores
// ranges altogether (curl's "Cannot resume").
bool resume_refused(const std::string& error) {
  return http_status(error) == 416 || error.find("curl: (33)") != std::string::npos;
}

}  // namespace

Expected<void, std::string> CurlTransport::download(const std::string& address, const fs::path& path, int fd,
                                                    std::uint64_t most) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return unexpected(file_error(path, errno));
  std::uint64_t had = static_cast<std::uint64_t>(st.st_size);
  // A part larger than the file may be is no beginning of it.
  if (had > most) {
    if (::ftruncate(fd, 0) != 0) return unexpected(file_error(path, errno));
    had = 0;
  }
  // curl writes to its standard output, which this process puts in the
  // file it opened: curl never opens the path, so never follows what
  // stands there. Nothing is retried here: a stalled download carries on
  // at the next start.
  const auto transfer = [&](std::uint64_t from) -> Expected<std::uint64_t, std::string> {
    std::vector<std::string> args = limits(most - from);
    args.insert(args.end(), {"--max-filesize", std::to_string(most)});
    if (from > 0) args.insert(args.end(), {"-C", std::to_string(from)});
    args.push_back(address);
    std::uint64_t offset = from;
    auto ran = run_curl_into(args, most, [&](std::span<const std::uint8_t> bytes) -> std::optional<std::string> {
      if (bytes.size() > most - offset) return too_large_answer(most);
      if (auto written = write_at(fd, path, bytes, offset); !written) return written.error();
      offset += bytes.size();
      return std::nullopt;
    });
    if (!ran) return unexpected(std::move(ran.error().text));
    return offset - from;
  };
  auto received = transfer(had);
  // A part that cannot be carried on from would fail the same way at every
  // later start, and one that a site ignoring ranges calls complete may be
  // a download by pieces, zeros where pieces are missing: either is
  // dropped and the whole file fetched afresh.
  if (had > 0 && (received ? *received == 0 : resume_refused(received.error()))) {
    if (::ftruncate(fd, 0) != 0) return unexpected(file_error(path, errno));
    received = transfer(0);
  }
  if (!received) return unexpected(received.error());
  return {};
}

// --- Reporters -------------------------------------------------------------------

std::string progress_bar(std::uint64_t done, std::uint64_t total) {
  const long cells =
      total == 0 ? 30 : std::lround(static_cast<double>(done) / static_cast<double>(total) * 30.0);
  const size_t filled = static_cast<size_t>(std::clamp(cells, 0l, 30l));
  return fmt::format("    [{}{}] {:4.0f} of {:.0f} MB", std::string(filled, '#'), std::string(30 - filled, '.'),
                     megabytes(done), megabytes(total));
}

void ConsoleReporter::write(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), out_);
  std::fflush(out_);
}

void ConsoleReporter::say(std::string_view line) {
  std::string text;
  if (line_open_) text += '\n';
  line_open_ = false;
  // A site's words never reach the terminal as codes of its own.
  text += bound_lines(text::escape_controls(line), LINE_BYTES);
  text += '\n';
  write(text);
}

void ConsoleReporter::progress(std::string_view, std::uint64_t done, std::uint64_t total) {
  write("\r" + progress_bar(done, total));
  line_open_ = true;
}

// --- The check -------------------------------------------------------------------

bool fetch_maps(FetchTransport& transport, const std::vector<std::string>& sites, const fs::path& folder,
                FetchReporter& reporter, std::optional<std::chrono::milliseconds> lock_wait) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    reporter.say(fmt::format("{}: {}", path_excerpt(folder), ec.message()));
    return false;
  }
  // One download at a time: another run's files are never written at once.
  auto lock = lock_folder(folder, reporter, lock_wait);
  if (!lock) {
    reporter.say(lock.error());
    return false;
  }

  std::string site;
  std::vector<MapEntry> maps;
  std::vector<std::string> silent;   // the sites as given that gave no list
  std::vector<std::string> refused;  // why each site that answered gave none
  for (const std::string& given : sites) {
    // curl would read such a site as one of its options.
    if (given.starts_with('-')) {
      refused.push_back(fmt::format("{} is no site's address, as an address never begins with '-'", shown(given)));
      continue;
    }
    const std::string base = trim_trailing_slashes(given);
    if (base.empty()) {
      refused.push_back(fmt::format("\"{}\" is no site's address", shown(given)));
      continue;
    }
    auto list = transport.fetch_range(base + "/scenes/maps.txt", std::nullopt, MAPS_LIST_LIMIT);
    if (list && list->size() > MAPS_LIST_LIMIT) list = unexpected(too_large_answer(MAPS_LIST_LIMIT));
    if (!list && list.error() == too_large_answer(MAPS_LIST_LIMIT)) {
      refused.push_back(fmt::format("{}'s maps list is larger than {} bytes, the most a maps list may hold",
                                    shown(given), MAPS_LIST_LIMIT));
      continue;
    }
    if (!list || !text::valid_utf8(as_text(*list))) {
      silent.push_back(given);
      continue;
    }
    std::vector<MapEntry> listed;
    std::vector<std::string> refused_names;
    for_each_line(as_text(*list), [&](std::string_view line) {
      if (auto entry = parse_map_line(line)) {
        listed.push_back(std::move(*entry));
      } else if (auto name = refused_name(line)) {
        refused_names.push_back(std::move(*name));
      }
    });
    if (!listed.empty()) {
      site = base;
      maps = std::move(listed);
      break;
    }
    if (refused_names.empty()) {
      silent.push_back(given);
    } else {
      refused.push_back(fmt::format("{} lists only maps whose names were refused, as a name and a version hold only "
                                    "letters, digits, '-' and '_': {}",
                                    shown(given), named_items(refused_names)));
    }
  }
  if (maps.empty()) {
    std::vector<std::string> clauses;
    if (!silent.empty()) clauses.push_back(named_items(silent) + " did not answer");
    constexpr std::size_t NAMED = 4;
    for (std::size_t i = 0; i < refused.size() && i < NAMED; ++i) clauses.push_back(refused[i]);
    if (refused.size() > NAMED) clauses.push_back(fmt::format("{} more sites' lists were refused", refused.size() - NAMED));
    reporter.say(fmt::format("The maps could not be checked: {}.", join(clauses, "; ")));
    return false;
  }

  // A version file, piece list or part mark whose writing an earlier run did not finish.
  remove_own_leftovers(folder, maps);

  reporter.say("Checking the maps...");
  bool all_ok = true;
  std::uint64_t downloaded_total = 0;
  std::optional<PieceIndex> index;  // read from disk at the first map that comes by pieces
  for (const MapEntry& map : maps) {
    // NAME holds only letters, digits, '-' and '_', so every file stays in the folder.
    MapFiles files{folder / (map.name + ".tarnwick"), folder / (map.name + ".version"),
                   folder / (map.name + ".tarnwick.chunks"), folder / (map.name + ".tarnwick.part"),
                   folder / (map.name + ".tarnwick.part.version"), site + "/scenes/" + map.name + ".tarnwick"};
    if (up_to_date(map, files)) continue;

    std::optional<std::vector<Piece>> pieces;
    auto list = transport.fetch_range(files.remote + ".chunks", std::nullopt, PIECE_LIST_LIMIT);
    if (list && list->size() > PIECE_LIST_LIMIT) list = unexpected(too_large_answer(PIECE_LIST_LIMIT));
    if (!list && list.error() == too_large_answer(PIECE_LIST_LIMIT)) {
      reporter.say(fmt::format("  {}: its list of pieces is larger than {} bytes, the most a list of pieces may hold, "
                               "so the whole file comes instead",
                               shown_title(map), PIECE_LIST_LIMIT));
    }
    if (list && text::valid_utf8(as_text(*list))) pieces = parse_pieces(as_text(*list));
    // A list far larger than the map it describes would size the part file at the site's will.
    if (pieces && pieces->back().offset + pieces->back().length > largest_listed_file(map.megabytes)) pieces.reset();

    // Nothing is written for a map the folder has no room for.
    const std::uint64_t size =
        pieces ? pieces->back().offset + pieces->back().length : std::uint64_t{map.megabytes} * 1'000'000u;
    auto room = room_for(folder, files.part, size);
    auto result = !room     ? Expected<std::uint64_t, std::string>(unexpected(std::move(room.error())))
                  : pieces ? download_by_pieces(transport, reporter, map, files, folder, index, *pieces, as_text(*list))
                           : download_whole(transport, reporter, map, files, index);
    if (!result) {
      reporter.say(fmt::format("  {} could not be fetched: {}", shown_title(map), result.error()));
      all_ok = false;
    } else {
      downloaded_total += *result;
    }
  }

  if (downloaded_total > 0) {
    reporter.say(fmt::format("Downloaded {:.0f} MB.", megabytes(downloaded_total)));
  } else if (all_ok) {
    reporter.say("The maps are up to date.");
  }
  return all_ok;
}

int fetch_maps_command(const std::vector<std::string>& args) {
  ConsoleReporter console;
  fs::path folder = "assets";
  std::vector<std::string> sites;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--into") {
      if (i + 1 == args.size() || args[i + 1].empty()) {
        console.say("--into expects a folder");
        if (i + 1 < args.size()) console.say("An empty argument names no folder.");
        return 2;
      }
      folder = args[++i];
    } else if (args[i].empty() || args[i].starts_with('-')) {
      console.say("--fetch-maps expects the site the maps are on");
      console.say(args[i].empty() ? std::string("An empty argument is no site.")
                                  : fmt::format("{} is no site: a site's address never begins with '-', and the only "
                                                "option is --into.",
                                                shown(args[i])));
      return 2;
    } else {
      sites.push_back(args[i]);
    }
  }
  if (sites.empty()) {
    console.say("--fetch-maps expects the site the maps are on");
    return 2;
  }
  CurlTransport curl;
  return fetch_maps(curl, sites, folder, console) ? 0 : 1;
}

}  // namespace tarnwick::viewer::maps::fetch

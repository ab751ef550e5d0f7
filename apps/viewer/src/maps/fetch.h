#pragma once
// The map download: every map the first site that answers lists is checked
// against the files in the target folder, and what is missing or out of
// date is fetched by running curl. With a piece list only the pieces not
// already on disk are fetched (each checked by its SHA-256), an interrupted
// download resumes piece by piece, and unchanged pieces are copied from
// files already here; without one the whole file comes, curl resuming it.
// Started by "--fetch-maps" as the program's first argument, and by the
// windowed game's maps thread.

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/base/expected.h"

namespace tarnwick::viewer::maps::fetch {

// Neighbouring missing pieces are fetched together in ranges of at most
// this many bytes, held in memory while they are checked: a list with a
// longer piece is refused.
inline constexpr std::uint64_t MAX_RANGE = 16u << 20;

// The file in the target folder whose lock a download holds while it runs:
// one download at a time into a folder.
inline constexpr std::string_view LOCK_FILE = ".maps.lock";

using Bytes = std::vector<std::uint8_t>;
// A SHA-256 digest as its 32 bytes.
using Digest = std::array<std::uint8_t, 32>;

// One line of a site's maps list: NAME VERSION MEGABYTES TITLE.
struct MapEntry {
  std::string name;     // the local and remote file names
  std::string version;  // compared with the version file
  std::string title;    // what messages and progress show; may be empty
  std::uint32_t megabytes = 0;
  friend bool operator==(const MapEntry&, const MapEntry&) = default;
};

// One line of a piece list: OFFSET LENGTH SHA256.
struct Piece {
  std::string sha256;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  friend bool operator==(const Piece&, const Piece&) = default;
};

// Bytes [start, end) of a file.
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

// Where the download's progress goes.
class FetchReporter {
 public:
  virtual ~FetchReporter() = default;
  virtual void say(std::string_view line) = 0;
  virtual void progress(std::string_view title, std::uint64_t done, std::uint64_t total) = 0;
};

// The most bytes read into memory of each kind of answer: past them the
// transfer stops and fails with too_large_answer().
inline constexpr std::uint64_t MAPS_LIST_LIMIT = std::uint64_t{1} << 20;
inline constexpr std::uint64_t PIECE_LIST_LIMIT = std::uint64_t{64} << 20;

// The failure of an answer that holds more than `most` bytes.
std::string too_large_answer(std::uint64_t most);

// How remote files are read.
class FetchTransport {
 public:
  // Takes the bytes of an answer in order as they come; an error text stops
  // the transfer and is its failure.
  using Receiver = std::function<std::optional<std::string>(std::span<const std::uint8_t>)>;

  virtual ~FetchTransport() = default;
  // The whole file, of at most `most` bytes, or the bytes of the range (of
  // exactly its length); an error text otherwise.
  virtual Expected<Bytes, std::string> fetch_range(const std::string& address, std::optional<ByteRange> range,
                                                   std::uint64_t most) = 0;
  // The bytes of the range handed to `receive` as they come, each byte once
  // and in order, however the transfer is retried; fails unless exactly the
  // range's length came. By default the range is fetched whole first.
  virtual Expected<void, std::string> receive_range(const std::string& address, ByteRange range,
                                                    const Receiver& receive);
  // Downloads the file into the open regular file `fd` (named `path`),
  // carrying on from the bytes it holds when the site allows it, else
  // afresh; a file of more than `most` bytes fails with too_large_answer().
  virtual Expected<void, std::string> download(const std::string& address, const std::filesystem::path& path, int fd,
                                               std::uint64_t most) = 0;
};

// The transport of the program: curl, one transfer at a time, only over
// http and https, redirects included. A transfer slower than
// `lowest_speed` bytes a second for `stall_seconds` has stalled and ends
// with curl's word for it; a live one of N bytes is given at most
// transfer_seconds(N), the time N bytes take at half the lowest speed and
// more, so nothing runs for ever. A list or a range that stalls or meets a
// passing failure of the site is tried again up to `retries` times,
// `retry_seconds` apart: a list afresh, a range for the bytes not yet
// received. A whole-file download is not: the next start carries it on.
class CurlTransport final : public FetchTransport {
 public:
  Expected<Bytes, std::string> fetch_range(const std::string& address, std::optional<ByteRange> range,
                                           std::uint64_t most) override;
  Expected<void, std::string> receive_range(const std::string& address, ByteRange range,
                                            const Receiver& receive) override;
  Expected<void, std::string> download(const std::string& address, const std::filesystem::path& path, int fd,
                                       std::uint64_t most) override;

  // The longest a transfer of `bytes` may take, in whole seconds.
  std::uint64_t transfer_seconds(std::uint64_t bytes) const;

  std::uint32_t stall_seconds = 30;
  std::uint32_t lowest_speed = 1000;
  std::uint32_t retries = 3;
  std::uint32_t retry_seconds = 2;

 private:
  std::vector<std::string> limits(std::uint64_t bytes) const;
};

// The command's reporter: lines and a redrawn progress bar on standard
// output (or another stream).
class ConsoleReporter final : public FetchReporter {
 public:
  explicit ConsoleReporter(std::FILE* out = stdout) : out_(out) {}
  void say(std::string_view line) override;
  void progress(std::string_view title, std::uint64_t done, std::uint64_t total) override;

 private:
  void write(std::string_view text);
  std::FILE* out_;
  bool line_open_ = false;
};

// The progress bar as the console draws it, after a carriage return.
std::string progress_bar(std::uint64_t done, std::uint64_t total);

// Checks every map that the first answering site lists and fetches what is
// missing or out of date into `folder`; true when every listed map is here
// and up to date. While another download into the folder runs, it waits
// for it to end: as long as it takes, or at most `lock_wait`, then it
// gives up and gives false.
bool fetch_maps(FetchTransport& transport, const std::vector<std::string>& sites, const std::filesystem::path& folder,
                FetchReporter& reporter, std::optional<std::chrono::milliseconds> lock_wait = std::nullopt);

// "--fetch-maps SITE... [--into FOLDER]": prints its progress on standard
// output and gives 0 when every map is here, 1 when not, 2 on a usage error.
int fetch_maps_command(const std::vector<std::string>& args);

// Runs curl with its fixed arguments and then `extra`; gives its standard
// output, or the reason it failed (curl's own standard error, or
// too_large_answer() once the output passes `most` bytes, curl then ended).
Expected<Bytes, std::string> run_curl(const std::vector<std::string>& extra,
                                      std::uint64_t most);

// One maps-list line, or none when it breaks the format.
std::optional<MapEntry> parse_map_line(std::string_view line);

// A piece list: every piece starting where the one before ended, none
// empty; none for a list that breaks any rule or has no pieces.
std::optional<std::vector<Piece>> parse_pieces(std::string_view text);

// Exactly `length` bytes of the open file from `offset`, or none on any
// failure (a short file included).
std::optional<Bytes> read_piece(int fd, std::uint64_t offset, std::uint64_t length);

// SHA-256 as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::span<const std::uint8_t> bytes);
// SHA-256 as its bytes.
Digest sha256(std::span<const std::uint8_t> bytes);
// The digest that 64 lower-case hexadecimal digits write, or none for any
// other text (which no computed digest can match).
std::optional<Digest> digest_of_hex(std::string_view hex);

// Puts a finished download in place of the scene file, then writes the
// version file: until that last step the map counts as not done.
Expected<void, std::string> finish_map(const std::filesystem::path& part, const std::filesystem::path& scene,
                                       const std::filesystem::path& version_file, std::string_view version);

}  // namespace tarnwick::viewer::maps::fetch

#pragma once
// How the download reads remote files: the transport interface, which the
// program fills with curl and tests with fakes, and the limits of what an
// answer may hold.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "fetch_formats.h"
#include "tarnwick/base/expected.h"

namespace tarnwick::viewer::maps::fetch {

// Bytes [start, end) of a file.
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

// The most bytes read into memory of each kind of answer: past them the
// transfer stops and fails with too_large_answer().
inline constexpr std::uint64_t MAPS_LIST_LIMIT = std::uint64_t{1} << 20;
inline constexpr std::uint64_t PIECE_LIST_LIMIT = std::uint64_t{64} << 20;

// The failure of an answer that holds more than `most` bytes.
std::string too_large_answer(std::uint64_t most);

// The failures of an answer of another length than the range asked for.
std::string sent_more(std::uint64_t asked);
std::string sent_other(std::uint64_t asked, std::uint64_t sent);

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

}  // namespace tarnwick::viewer::maps::fetch

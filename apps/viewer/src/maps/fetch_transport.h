#pragma once
// How the download reads remote files: the transport interface, which the
// program fills with curl and tests with fakes, and the limits of what an
// answer may hold.

#include <cstdint>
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

// What a receiver makes of the bytes it was handed: it wants more, or it
// has all it wants and the answer may stop.
enum class Flow { More, Enough };

// Bytes of a whole file from `from` on, in the file that `validator` (its
// ETag or Last-Modified) names; empty when the site gave none that can be
// trusted.
struct FileBytes {
  std::uint64_t from = 0;
  std::string validator;
};
// Where a whole-file download carries on, while the site's file is still
// the one the validator names.
using Resume = FileBytes;
// What the answer of a whole-file download holds, told before its first
// byte: from 0 for the whole file.
using Answer = FileBytes;

// Where a site's file ends against the end a list gives it, as the answer
// to the list's last byte and the one after it shows: at that end (the
// last byte alone came), past it (both came) or before it (the range was
// refused, or nothing of it came); and the file's size, when the answer
// states one.
struct FileEnd {
  enum class Is { There, Past, Before };
  Is is = Is::Before;
  std::optional<std::uint64_t> stated_size;
  std::uint64_t came = 0;  // the bytes its answers brought

  // Where a file of `size` bytes ends against `end`, the size as stated.
  static FileEnd of_size(std::uint64_t size, std::uint64_t end) {
    return FileEnd{size == end ? Is::There : size > end ? Is::Past : Is::Before, size};
  }
};

// How remote files are read.
class FetchTransport {
 public:
  // Takes the bytes of an answer in order as they come; an error text stops
  // the transfer and is its failure, Enough stops it as done.
  using Receiver = std::function<Expected<Flow, std::string>(std::span<const std::uint8_t>)>;
  // Takes the answer of a download before its bytes; an error text stops it.
  using AnswerReceiver = std::function<std::optional<std::string>(const Answer&)>;
  // Takes the whole file's size that a range's answer states, before its
  // bytes; an error text stops the transfer.
  using SizeReceiver = std::function<std::optional<std::string>(std::uint64_t file_size)>;

  virtual ~FetchTransport() = default;
  // Why `address` is no address the transport can ask, found before any
  // request; none when it is one, or when that can't be told. By default
  // every address is one.
  virtual std::optional<std::string> address_fault(const std::string& address);
  // The whole file, of at most `most` bytes, or the bytes of the range (of
  // exactly its length); an error text otherwise.
  virtual Expected<Bytes, std::string> fetch_range(const std::string& address, std::optional<ByteRange> range,
                                                   std::uint64_t most) = 0;
  // The bytes of the file from the range's start handed to `receive` as
  // they come, each byte once and in order, however the transfer is
  // retried; fails unless at least the range's length came. A site that
  // ignores ranges sends the whole file: its bytes before the range are
  // passed over, and those after it are handed on until the receiver has
  // Enough. Each answer that states the whole file's size tells it to
  // `sized` (when given) first, a refusal of a range past the file's end
  // too; a whole file's answer that states none and is read to its end
  // tells its length, the size it proves, at its end. Adds to `came` the
  // bytes its answers brought, those passed over or past the range
  // included, whether the transfer succeeds or fails. By default the range
  // is fetched whole first, and no size is told.
  virtual Expected<void, std::string> receive_range(const std::string& address, ByteRange range,
                                                    const SizeReceiver& sized, const Receiver& receive,
                                                    std::uint64_t& came);
  // Where the file ends against `end` (at least 1): its bytes end - 1 and
  // end are asked for, and, when one byte comes and no size is stated, the
  // bytes from end on, which must be refused. A site that ignores ranges
  // proves it by the length of the whole file it sends, of which at most
  // end + 1 bytes are read.
  // By default only the size an answer to the last byte states is told: a
  // site that states none fails.
  virtual Expected<FileEnd, std::string> file_end(const std::string& address, std::uint64_t end);
  // Downloads the file: carried on from `resume` when the site's file is
  // still the one it names, else whole; a site that refuses to carry it on
  // fails it (refused_range() in curl's words). `begin` is told what the
  // answer is before its first byte (or at its end, when it holds none),
  // then its bytes go to `receive`; a file of more than `most` bytes fails
  // with too_large_answer().
  virtual Expected<void, std::string> download(const std::string& address, const std::optional<Resume>& resume,
                                               std::uint64_t most, const AnswerReceiver& begin,
                                               const Receiver& receive) = 0;
};

}  // namespace tarnwick::viewer::maps::fetch

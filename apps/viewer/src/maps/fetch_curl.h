#pragma once
// The program's transport over curl: the requests of lists, ranges and
// downloads, their limits, and when they are tried again.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fetch_curl_run.h"
#include "fetch_transport.h"

namespace tarnwick::viewer::maps::fetch {

// The transport of the program: curl, one transfer at a time, only over
// http and https, redirects included, no user's curl settings read. A
// transfer slower than `lowest_speed` bytes a second for `stall_seconds`
// has stalled and ends with curl's word for it; a live one of N bytes is
// given at most transfer_seconds(N), the time N bytes take at half the
// lowest speed and more, so nothing runs for ever. A site that answers a
// range with the whole file sends the bytes before the range too: a range
// is given the time of the file's bytes up to its end until its answer
// shows itself the range's own, and a whole file's answer is read on to
// the range's end, the one request of it. An answer sent compressed
// (Content-Encoding) is stopped at its head. A list or a range that
// stalls or meets a passing failure of the site is tried again up to
// `retries` times, `retry_seconds` apart: a list afresh, a range for the
// bytes not yet received. A whole-file download is not: the next start
// carries it on.
class CurlTransport final : public FetchTransport {
 public:
  // curl's word when it reads the address as malformed (its exit code 3:
  // a raw space, a port past 65535): curl is run with no protocol allowed,
  // so it reads the address and asks nothing of anyone.
  std::optional<std::string> address_fault(const std::string& address) override;
  Expected<Bytes, std::string> fetch_range(const std::string& address, std::optional<ByteRange> range,
                                           std::uint64_t most) override;
  Expected<void, std::string> receive_range(const std::string& address, ByteRange range, const SizeReceiver& sized,
                                            const Receiver& receive, std::uint64_t& came) override;
  Expected<void, std::string> download(const std::string& address, const std::optional<Resume>& resume,
                                       std::uint64_t most, const AnswerReceiver& begin,
                                       const Receiver& receive) override;
  Expected<FileEnd, std::string> file_end(const std::string& address, std::uint64_t end) override;

  // The longest a transfer of `bytes` may take, in whole seconds.
  std::uint64_t transfer_seconds(std::uint64_t bytes) const;

  // The part of a transfer's time that its connection may take.
  std::uint32_t connect_seconds = CONNECT_TIMEOUT;
  std::uint32_t stall_seconds = 30;
  std::uint32_t lowest_speed = 1000;
  std::uint32_t retries = 3;
  std::uint32_t retry_seconds = 2;

 private:
  std::vector<std::string> limits(std::uint64_t bytes) const;
  // The answer to the bytes from `first` to `last` (to the file's end when
  // none), asked to learn whether the file ends at `end`: how many came, read
  // no further than one past what a file ending there would send, whether
  // the whole file came instead, whether the range was refused (416), and
  // the size the site states. An answer stating a size other than `end` is
  // read no further.
  struct EndAnswer {
    bool whole = false;
    bool refused = false;
    std::uint64_t came = 0;
    std::optional<std::uint64_t> stated_size;
  };
  Expected<EndAnswer, std::string> ask_at_end(const std::string& address, std::uint64_t first,
                                              std::optional<std::uint64_t> last, std::uint64_t end);
  // What a download tries after a transfer that the site would not carry
  // on from its part: nothing more, the part's last byte (the part as long
  // as the site's file), or the whole file.
  enum class NextTry { None, FromLastByte, Afresh };
  // One transfer of a download; `next` says what follows it.
  Expected<void, std::string> transfer(const std::string& address, const std::optional<Resume>& resume,
                                       std::uint64_t most, const AnswerReceiver& begin, const Receiver& receive,
                                       NextTry& next);
};

}  // namespace tarnwick::viewer::maps::fetch

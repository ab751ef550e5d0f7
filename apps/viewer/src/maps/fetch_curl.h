#pragma once
// The program's transport: curl run as a child process, one transfer at a
// time, its limits, and its failures sorted into passing and lasting ones.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fetch_transport.h"

namespace tarnwick::viewer::maps::fetch {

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

// Runs curl with its fixed arguments and then `extra`; gives its standard
// output, or the reason it failed (curl's own standard error, or
// too_large_answer() once the output passes `most` bytes, curl then ended).
Expected<Bytes, std::string> run_curl(const std::vector<std::string>& extra,
                                      std::uint64_t most);

}  // namespace tarnwick::viewer::maps::fetch

#pragma once
// curl run as a child process, one transfer at a time: its fixed
// arguments, the pipes of its output, its errors and the headers of its
// answer, all read as they fill, and its failures sorted into passing and
// lasting ones.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fetch_headers.h"
#include "fetch_transport.h"

namespace tarnwick::viewer::maps::fetch {

// Where curl's output goes: the head of its answer, when the headers are
// read, before its first byte (or at its end, when it holds none); then
// its bytes as they come. An error text stops curl and is the transfer's
// failure; Enough stops it as done.
struct OutputSink {
  std::function<std::optional<std::string>(const AnswerHead&)> head;
  FetchTransport::Receiver bytes;
  // Asked once the head is given: the most seconds the transfer may take
  // from curl's start, for an answer that needs fewer than curl was given
  // before it was known (none leaves curl's own). Past them curl is ended,
  // and the transfer fails as one that timed out, which may pass.
  std::function<std::optional<std::uint64_t>()> seconds = nullptr;
};

// The failure of a transfer ended past the seconds its answer was given.
std::string took_too_long(std::uint64_t seconds);

// The most seconds curl takes to connect (--connect-timeout).
inline constexpr std::uint32_t CONNECT_TIMEOUT = 15;

// Why a run of curl failed, and whether trying again may help.
struct CurlFailure {
  std::string text;
  bool passing = false;  // a stall, a time-out, a dropped line, a site busy for now
  // The head of the answer that failed (an HTTP error's too), when its
  // headers were read and came whole.
  std::optional<AnswerHead> head = std::nullopt;
};

// The HTTP status of curl's "-f" failure, or 0.
int http_status(std::string_view error);

// Whether curl's failure is the site refusing a range it was asked for: a
// 4xx answer, but for a file that is not there (404) and a site busy for
// now (408, 429).
bool refused_range(std::string_view error);

// curl's words for an error status the site answered `address` with
// ("The requested URL returned error: 404"), which name no address, with
// the address asked; any other failure as it is.
std::string naming_address(std::string failure, const std::string& address);

// curl's exit code as its words give it ("curl: (N) ..."), or none.
std::optional<int> curl_exit_code(std::string_view error);

// Whether a transfer's failure, in curl's words ("curl: (N) ..."), may pass
// by itself: a stall, a time-out, a dropped line, a site busy for now.
bool passing_failure(std::string_view error);

// Runs curl with its fixed arguments and then `extra`, its output given to
// `sink`; the headers of its answer are read when the sink takes them.
// curl's own word that the file is larger than its --max-filesize is
// too_large_answer(most). curl never retries by itself: a retry writes the
// whole answer again after what was sent, so the caller retries.
Expected<void, CurlFailure> run_curl_into(const std::vector<std::string>& extra, std::uint64_t most,
                                          const OutputSink& sink);

// A sink that keeps the whole answer in `out`, and stops it past `most` bytes.
OutputSink collect_into(Bytes& out, std::uint64_t most);

// Runs curl with its fixed arguments and then `extra`; gives its standard
// output, or the reason it failed (curl's own standard error, or
// too_large_answer() once the output passes `most` bytes, curl then ended).
Expected<Bytes, std::string> run_curl(const std::vector<std::string>& extra, std::uint64_t most);

}  // namespace tarnwick::viewer::maps::fetch

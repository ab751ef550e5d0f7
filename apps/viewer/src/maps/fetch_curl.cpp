#include "fetch_curl.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "fetch_parts.h"
#include "tarnwick/text/lines.h"
#include "tarnwick/text/utf8.h"

extern char** environ;

namespace tarnwick::viewer::maps::fetch {

namespace fs = std::filesystem;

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
  FileDescriptor out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return not_run(errno);
  FileDescriptor err_read(err_pipe[0]), err_write(err_pipe[1]);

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

// A sink that keeps the whole answer in `out`, and stops it past `most` bytes.
OutputSink collect_into(Bytes& out, std::uint64_t most) {
  return [&out, most](std::span<const std::uint8_t> bytes) -> std::optional<std::string> {
    if (bytes.size() > most - out.size()) return too_large_answer(most);
    out.insert(out.end(), bytes.begin(), bytes.end());
    return std::nullopt;
  };
}

}  // namespace

Expected<Bytes, std::string> run_curl(const std::vector<std::string>& extra, std::uint64_t most) {
  Bytes out;
  auto ran = run_curl_into(extra, most, collect_into(out, most));
  if (!ran) return unexpected(std::move(ran.error().text));
  return out;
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
    auto ran = run_curl_into(args, most, collect_into(out, most));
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

}  // namespace tarnwick::viewer::maps::fetch

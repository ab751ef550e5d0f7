#include "fetch_curl_run.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "fetch_parts.h"
#include "fetch_reporters.h"
#include "fetch_stop.h"
#include "tarnwick/text/lines.h"
#include "tarnwick/text/utf8.h"

extern char** environ;

namespace tarnwick::viewer::maps::fetch {

int http_status(std::string_view error) {
  constexpr std::string_view SAID = "returned error: ";
  const std::size_t at = error.find(SAID);
  if (at == std::string_view::npos) return 0;
  const auto status = text::read_unsigned(error.substr(at + SAID.size(), 3), 999);
  return status ? static_cast<int>(*status) : 0;
}

bool refused_range(std::string_view error) {
  const int status = http_status(error);
  return status >= 400 && status < 500 && status != 404 && status != 408 && status != 429;
}

namespace {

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

// curl's descriptor for the headers it writes out, when they are read.
constexpr int HEAD_FD = 3;

// Reads what is there of a non-blocking pipe into `to`; false at its end.
bool drain(int fd, HeadReader& to) {
  char chunk[4096];
  while (true) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      to.add(std::string_view(chunk, static_cast<size_t>(n)));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return n < 0 && errno == EAGAIN;
    }
  }
}

// curl started, and the reading ends of its pipes.
struct CurlChild {
  pid_t pid = -1;
  FileDescriptor out, err;
  FileDescriptor head;  // none unless the headers are read
};

// Starts curl with `args`, its input nothing, its output, its errors and,
// with `head`, the headers of its answer each in a pipe of its own; the
// system's error when it can't be.
Expected<CurlChild, int> start_curl(std::vector<std::string>& args, bool head) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out_pipe[2], err_pipe[2], head_pipe[2] = {-1, -1};
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return unexpected(errno);
  CurlChild child{-1, FileDescriptor(out_pipe[0]), FileDescriptor(), FileDescriptor()};
  FileDescriptor out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return unexpected(errno);
  child.err = FileDescriptor(err_pipe[0]);
  FileDescriptor err_write(err_pipe[1]);
  if (head && ::pipe2(head_pipe, O_CLOEXEC) != 0) return unexpected(errno);
  child.head = FileDescriptor(head_pipe[0]);
  FileDescriptor head_write(head_pipe[1]);
  if (head && ::fcntl(child.head.get(), F_SETFL, O_NONBLOCK) != 0) return unexpected(errno);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), STDERR_FILENO);
  if (head) posix_spawn_file_actions_adddup2(&actions, head_write.get(), HEAD_FD);
  // The program ignores SIGPIPE for itself; curl gets the usual default.
  // SIGXFSZ stays ignored: curl writes only to pipes, and were a write of
  // its own past a file-size limit, it fails with curl's words, not a kill.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  const int spawned = ::posix_spawnp(&child.pid, "curl", &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) return unexpected(spawned);
  return child;
}

// Tells the sink the head of the answer, once.
std::optional<std::string> give_head(const HeadReader& heads, const OutputSink& sink, bool& given) {
  given = true;
  const auto head = heads.final_head();
  if (!head) return std::string("curl gave no headers of the answer");
  return sink.head(*head);
}

// What came of reading curl until its pipes closed or the sink stopped it.
struct Reading {
  std::optional<std::string> stopped;  // the sink's failure
  bool enough = false;                 // the sink had all it wanted
  bool head_given = false;
  bool stopped_outside = false;  // a signal asked the download to stop
  std::optional<std::uint64_t> timed_out;  // the seconds the answer was given, once past them
  std::string err;  // curl's standard error
};

using Clock = std::chrono::steady_clock;

// How long poll may wait for curl: until the deadline, when there is one.
int poll_wait(const std::optional<Clock::time_point>& deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<std::int64_t>(left, 0, 60'000));
}

// Reads every pipe as it fills, so curl never blocks on one. curl writes
// an answer's headers before its bytes: they are all there once its first
// byte is.
Reading read_curl(const CurlChild& child, const OutputSink& sink, HeadReader& heads, Clock::time_point started) {
  Reading reading;
  reading.head_given = !sink.head;
  pollfd fds[4] = {{child.head ? child.head.get() : -1, POLLIN, 0}, {child.out.get(), POLLIN, 0},
                   {child.err.get(), POLLIN, 0}, {stop_descriptor(), POLLIN, 0}};
  int open_pipes = child.head ? 3 : 2;
  std::uint8_t chunk[1 << 16];
  std::optional<std::uint64_t> given;  // the seconds the answer was given, by its head
  std::optional<Clock::time_point> deadline;
  while (open_pipes > 0 && !reading.stopped && !reading.enough) {
    if (stop_asked()) {
      reading.stopped_outside = true;
      break;
    }
    if (deadline && Clock::now() >= *deadline) {
      reading.timed_out = given;
      break;
    }
    if (::poll(fds, 4, poll_wait(deadline)) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (pollfd& p : fds) {
      if (p.fd < 0 || p.revents == 0 || &p == &fds[3]) continue;
      if (&p == &fds[0]) {
        if (!drain(p.fd, heads)) {
          p.fd = -1;
          --open_pipes;
        }
        continue;
      }
      const ssize_t n = ::read(p.fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        p.fd = -1;
        --open_pipes;
      } else if (&p == &fds[1]) {
        if (!reading.head_given) {
          if (fds[0].fd >= 0) drain(fds[0].fd, heads);
          if ((reading.stopped = give_head(heads, sink, reading.head_given))) break;
          if (sink.seconds && (given = sink.seconds())) deadline = started + std::chrono::seconds(*given);
        }
        auto taken = sink.bytes(std::span<const std::uint8_t>(chunk, static_cast<size_t>(n)));
        if (!taken) reading.stopped = std::move(taken.error());
        reading.enough = taken && *taken == Flow::Enough;
        if (reading.stopped || reading.enough) break;
      } else {
        reading.err.append(reinterpret_cast<const char*>(chunk), static_cast<size_t>(n));
      }
    }
  }
  return reading;
}

// Why curl, ended with `status`, failed: its own word on standard error.
CurlFailure failure_of(int status, const std::string& err, std::uint64_t most) {
  // CURLE_FILESIZE_EXCEEDED: the announced size is past --max-filesize.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 63) return CurlFailure{too_large_answer(most)};
  std::string text(text::trim(text::utf8_lossy(err)));
  const bool passing = WIFEXITED(status) && passing_failure(WEXITSTATUS(status), text);
  if (text.empty()) {
    // curl said nothing: its exit is all there is to tell.
    text = WIFEXITED(status) ? fmt::format("curl ended with exit code {}", WEXITSTATUS(status))
                             : fmt::format("curl was ended by signal {}", WTERMSIG(status));
  }
  return CurlFailure{std::move(text), passing};
}

}  // namespace

Expected<void, CurlFailure> run_curl_into(const std::vector<std::string>& extra, std::uint64_t most,
                                          const OutputSink& sink) {
  // "-q" first: no curlrc of the user's (its retries, ranges or output)
  // changes a transfer. No URL patterns ({a,b}, [1-9]) in a site, and only
  // http and https, a redirect's target included.
  std::vector<std::string> args = {"curl", "-q", "-s", "-S", "-f", "-L", "--globoff", "--proto", "=http,https",
                                   "--proto-redir", "=http,https", "--connect-timeout",
                                   std::to_string(CONNECT_TIMEOUT)};
  if (sink.head) args.insert(args.end(), {"-D", fmt::format("/dev/fd/{}", HEAD_FD)});
  args.insert(args.end(), extra.begin(), extra.end());
  const auto not_run = [](int error) {
    return unexpected(CurlFailure{"curl could not be run: " + system_text(error)});
  };
  const auto stopped = [] { return unexpected(CurlFailure{stopped_transfer()}); };
  if (stop_asked()) return stopped();
  const auto started = Clock::now();
  auto child = start_curl(args, static_cast<bool>(sink.head));
  if (!child) return not_run(child.error());

  HeadReader heads;
  Reading reading = read_curl(*child, sink, heads, started);
  // Past what the sink takes, or its time, or once a stop is asked, nothing
  // more of the transfer is wanted.
  if (reading.stopped || reading.enough || reading.timed_out || reading.stopped_outside) ::kill(child->pid, SIGKILL);
  int status = 0;
  while (::waitpid(child->pid, &status, 0) < 0) {
    if (errno != EINTR) return not_run(errno);
  }
  if (reading.stopped_outside) return stopped();
  if (reading.stopped) return unexpected(CurlFailure{std::move(*reading.stopped)});
  if (reading.enough) return {};
  if (reading.timed_out) return unexpected(CurlFailure{took_too_long(*reading.timed_out), true, heads.final_head()});
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // A Ctrl-C reaches curl too, in the terminal's process group: its end is the stop's.
    if (stop_asked()) return stopped();
    CurlFailure failure = failure_of(status, reading.err, most);
    if (sink.head) failure.head = heads.final_head();
    return unexpected(std::move(failure));
  }
  // An answer without bytes is told at its end.
  if (!reading.head_given) {
    if (auto failed = give_head(heads, sink, reading.head_given)) return unexpected(CurlFailure{std::move(*failed)});
  }
  return {};
}

std::string took_too_long(std::uint64_t seconds) {
  return fmt::format("the answer took longer than the {} s its bytes may take", seconds);
}

OutputSink collect_into(Bytes& out, std::uint64_t most) {
  return {nullptr, [&out, most](std::span<const std::uint8_t> bytes) -> Expected<Flow, std::string> {
            if (bytes.size() > most - out.size()) return unexpected(too_large_answer(most));
            out.insert(out.end(), bytes.begin(), bytes.end());
            return Flow::More;
          }};
}

Expected<Bytes, std::string> run_curl(const std::vector<std::string>& extra, std::uint64_t most) {
  Bytes out;
  auto ran = run_curl_into(extra, most, collect_into(out, most));
  if (!ran) return unexpected(std::move(ran.error().text));
  return out;
}

std::optional<int> curl_exit_code(std::string_view error) {
  constexpr std::string_view SAID = "curl: (";
  if (!error.starts_with(SAID)) return std::nullopt;
  const auto code = text::read_unsigned(error.substr(SAID.size(), error.find(')') - SAID.size()), 999);
  if (!code) return std::nullopt;
  return static_cast<int>(*code);
}

std::string naming_address(std::string failure, const std::string& address) {
  if (curl_exit_code(failure) != 22 || http_status(failure) == 0) return failure;
  return fmt::format("{} (asked for {})", failure, shown(address));
}

bool passing_failure(std::string_view error) {
  const std::optional<int> code = curl_exit_code(error);
  return code && passing_failure(*code, error);
}

}  // namespace tarnwick::viewer::maps::fetch

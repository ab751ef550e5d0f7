// The randomized download test's runs of the program, and how each ends:
// by itself, killed, or at a file operation that fails (tests/maps/faults).

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include "tarnwick/base/timeout_scale.h"

#include "random_check.h"

namespace tarnwick::viewer::maps::fetch::randomized {

// The most operations of each kind a run has made so far, to aim a fault within.
std::uint64_t Scenario::within(const std::string& kind, std::uint64_t otherwise) {
  const auto found = most_operations_.find(kind);
  return std::max<std::uint64_t>(found == most_operations_.end() ? otherwise : found->second, 2) + 1;
}

std::string Scenario::operation_at() {
  // Often aimed at the few steps that put a map in place: its marks, the
  // file itself, its version and its list.
  if (dice_.chance(0.4)) {
    const std::string aim = dice_.pick(std::vector<std::string>{
        "rename:.version", "rename:.part.version", "rename:.tarnwick", "rename:.chunks", "unlink:.version",
        "unlink:.chunks", "unlink:.part", "unlink:.tmp", "write:.tmp", "open:.tmp"});
    return fmt::format("{} {}", aim, dice_.between(1, 3));
  }
  const std::string kind =
      dice_.pick(std::vector<std::string>{"any", "any", "any", "pwrite", "write", "rename", "rename", "unlink", "open",
                                          "truncate"});
  const std::uint64_t n = dice_.between(1, within(kind, kind == "any" ? 80 : kind == "pwrite" ? 40 : 8));
  return fmt::format("{} {}", kind, n);
}

Ending Scenario::choose_ending() {
  Ending e;
  e.kind = static_cast<Ending::Kind>(dice_.weighted({0.4, 0.3, 0.08, 0.14, 0.08}));
  switch (e.kind) {
    case Ending::ByItself: break;
    case Ending::KillAtOperation:
      e.at = dice_.pick(std::vector<std::string>{"kill-before", "kill-mid", "kill-after"}) + " " + operation_at();
      break;
    case Ending::KillAtMoment: e.moment = std::chrono::milliseconds(dice_.between(0, 1500)); break;
    case Ending::FailAtOperation:
      e.at = dice_.pick(std::vector<std::string>{"fail-EIO", "fail-ENOSPC"}) + " " + operation_at();
      break;
    case Ending::FullDisk:
      if (dice_.chance(0.7)) e.at = "full " + operation_at();
      if (e.at.empty() || dice_.chance(0.4)) e.room = dice_.between(0, 3'000'000);
      break;
  }
  return e;
}

Ran Scenario::run_program(const std::string& url, const Ending& ending) {
  const fs::path out = logs_ / "out", err = logs_ / "err", operations = logs_ / "operations";
  fs::create_directories(logs_);
  fs::remove(operations);
  const std::vector<std::string> args = {"--fetch-maps", url, "--into", folder_.string()};
  const pid_t pid = detail::start_program(TARNWICK_PROGRAM, args, cwd_, out, err, [&] {
    ::setpgid(0, 0);
    for (const std::string& name : QUIET) ::unsetenv(name.c_str());
    ::setenv("LD_PRELOAD", TARNWICK_FILE_FAULTS, 1);
    ::setenv("TARNWICK_FAULTS_FOLDER", folder_.c_str(), 1);
    ::setenv("TARNWICK_FAULTS_LOG", operations.c_str(), 1);
    if (!ending.at.empty()) ::setenv("TARNWICK_FAULTS_AT", ending.at.c_str(), 1);
    if (ending.room) ::setenv("TARNWICK_FAULTS_ROOM", std::to_string(*ending.room).c_str(), 1);
  });
  ::setpgid(pid, pid);  // also here, so that a kill right away reaches the group
  Ran ran;
  struct rusage usage {};
  const auto started = Clock::now();
  const auto limit = started + scaled_timeout(std::chrono::seconds(120));
  while (::wait4(pid, &ran.status, WNOHANG, &usage) != pid) {
    const auto now = Clock::now();
    const bool moment = ending.kind == Ending::KillAtMoment && now >= started + ending.moment;
    if (moment || now >= limit) {
      ::kill(-pid, SIGKILL);
      ::wait4(pid, &ran.status, 0, &usage);
      ran.killed = true;
      ran.hung = !moment;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ::kill(-pid, SIGKILL);  // any curl of a run killed at a file operation
  ran.peak_kib = usage.ru_maxrss;
  ran.out = read_file(out);
  for (const std::string& line : lines_of(read_file(operations))) {
    if (line.starts_with("fired ")) {
      ran.fired = line.substr(6);
    } else {
      ran.operations.push_back(line);
    }
  }
  return ran;
}

void Scenario::count_operations(const Ran& ran) {
  std::map<std::string, std::uint64_t> counts;
  for (const std::string& line : ran.operations) {
    std::istringstream in(line);
    std::uint64_t n;
    std::string kind;
    in >> n >> kind;
    ++counts[kind];
    ++counts["any"];
  }
  for (const auto& [kind, count] : counts) most_operations_[kind] = std::max(most_operations_[kind], count);
}

}  // namespace tarnwick::viewer::maps::fetch::randomized

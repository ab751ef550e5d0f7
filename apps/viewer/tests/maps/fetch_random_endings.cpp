// The randomized download test's runs of the program, and how each ends:
// by itself, killed, at a file operation that fails (tests/maps/faults), or
// under a file-size limit.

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

constexpr double IMMUTABLE_VERSION = 0.1;  // of the runs that update a map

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
  if (endings_) return endings_->every;
  Ending e;
  // Now and then the version file of a map to be updated can't be removed
  // or replaced, as one made immutable.
  std::vector<std::string> updated;
  for (const SiteMap* m : listed()) {
    const auto version = regular_file(folder_ / (m->name + ".version"));
    if (version && trimmed(*version) != m->version_text()) updated.push_back(m->name);
  }
  if (!updated.empty() && dice_.chance(IMMUTABLE_VERSION)) {
    e.kind = Ending::FailAtOperation;
    e.at = fmt::format("immutable unlink:{}.version 1", dice_.pick(updated));
    return e;
  }
  e.kind = static_cast<Ending::Kind>(dice_.weighted({0.38, 0.28, 0.08, 0.14, 0.06, 0.06}));
  switch (e.kind) {
    case Ending::ByItself: break;
    case Ending::KillAtOperation:
      e.at = dice_.pick(std::vector<std::string>{"kill-before", "kill-mid", "kill-after"}) + " " + operation_at();
      break;
    case Ending::KillAtMoment: e.request = dice_.between(1, within("map request", 3)); break;
    case Ending::FailAtOperation:
      switch (dice_.weighted({0.4, 0.4, 0.2})) {
        case 0: e.at = "fail-EIO " + operation_at(); break;
        case 1: e.at = "fail-ENOSPC " + operation_at(); break;
        // A file that can't be removed or replaced, as one made immutable would be.
        default: e.at = "immutable " + operation_at();
      }
      break;
    case Ending::FullDisk:
      if (dice_.chance(0.7)) e.at = "full " + operation_at();
      if (e.at.empty() || dice_.chance(0.4)) e.room = dice_.between(0, 3'000'000);
      break;
    case Ending::FileSizeLimit:
      // Often below every map, so that even the lists and version files meet it.
      e.file_size = dice_.chance(0.25) ? dice_.between(4'096, 65'536) : dice_.between(65'536, 2'000'000);
      break;
  }
  return e;
}

namespace {

// How many of `operations` ("N KIND NAME[>NEW NAME]") the fault `at`
// ("ACTION KIND[:END] N") counts.
std::uint64_t aimed_at(const std::vector<std::string>& operations, const std::string& at) {
  std::istringstream aim(at);
  std::string action, kind;
  aim >> action >> kind;
  std::string end;
  if (const std::size_t colon = kind.find(':'); colon != std::string::npos) {
    end = kind.substr(colon + 1);
    kind.resize(colon);
  }
  std::uint64_t count = 0;
  for (const std::string& line : operations) {
    std::istringstream in(line);
    std::uint64_t n;
    std::string its_kind, name;
    in >> n >> its_kind;
    std::getline(in >> std::ws, name);
    if (const std::size_t arrow = name.find('>'); arrow != std::string::npos) name = name.substr(arrow + 1);
    if ((kind == "any" || kind == its_kind) && name.ends_with(end)) ++count;
  }
  return count;
}

}  // namespace

Ran Scenario::run_program(const std::string& run, const std::string& url, const Ending& ending) {
  const fs::path out = logs_ / "out", err = logs_ / "err", operations = logs_ / "operations";
  fs::create_directories(logs_);
  fs::remove(operations);
  const std::vector<std::string> args = {"--fetch-maps", url, "--into", folder_.string()};
  const pid_t pid = detail::start_program(TARNWICK_PROGRAM, args, cwd_, out, err, [&] {
    ::setpgid(0, 0);
    for (const std::string& name : NO_DISPLAY) ::unsetenv(name.c_str());
    ::setenv("LD_PRELOAD", faults_.c_str(), 1);
    ::setenv("TARNWICK_FAULTS_FOLDER", folder_.c_str(), 1);
    ::setenv("TARNWICK_FAULTS_LOG", operations.c_str(), 1);
    if (!ending.at.empty()) ::setenv("TARNWICK_FAULTS_AT", ending.at.c_str(), 1);
    const bool in_place = !endings_ || endings_->in_place;
    if (ending.room && in_place) ::setenv("TARNWICK_FAULTS_ROOM", std::to_string(*ending.room).c_str(), 1);
    if (ending.kind == Ending::FileSizeLimit) {
      // The library tells whether the limit met the writes that reached past it.
      ::setenv("TARNWICK_FAULTS_FILE_SIZE", std::to_string(ending.file_size).c_str(), 1);
      // As `ulimit -f` would set it; the hard limit is left for the fault library's log.
      struct rlimit size {};
      ::getrlimit(RLIMIT_FSIZE, &size);
      size.rlim_cur = ending.file_size;
      if (in_place) ::setrlimit(RLIMIT_FSIZE, &size);
    }
  });
  ::setpgid(pid, pid);  // also here, so that a kill right away reaches the group
  Ran ran;
  struct rusage usage {};
  const auto limit = Clock::now() + scaled_timeout(std::chrono::seconds(120));
  while (::wait4(pid, &ran.status, WNOHANG, &usage) != pid) {
    const auto now = Clock::now();
    const bool moment = ending.kind == Ending::KillAtMoment && site_.map_requests(run) >= ending.request;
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
    } else if (line == "loaded") {
      ran.loaded = true;
    } else if (line == "room reported") {
      ran.room_reported = true;
    } else if (line.starts_with("past limit ")) {
      ran.past_limit = line.substr(11);
    } else if (line.starts_with("limit met ")) {
      ran.limit_met = line.substr(10);
    } else {
      ran.operations.push_back(line);
    }
  }
  if (!ending.at.empty()) ran.aimed = aimed_at(ran.operations, ending.at);
  return ran;
}

void Scenario::count_operations(const Ran& ran, const std::vector<std::string>& requests) {
  std::map<std::string, std::uint64_t> counts;
  for (const std::string& request : requests) {
    if (request.substr(0, request.find(' ')).ends_with(".tarnwick")) ++counts["map request"];
  }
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

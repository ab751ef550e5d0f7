// The download's promises, tried at random against the local map site.
// Between runs of the program the site changes (new versions that change,
// grow or shrink pieces; stale, cut or lying lists and totals; validators
// dropped, weakened or changed; If-Range or ranges ignored; busy answers;
// a map's file sent compressed; maps added and dropped), and each run ends
// at a random point: by itself,
// killed with SIGKILL at a file operation in its folder or at a moment, with
// a file operation that fails or a version file that can't be removed, on
// a full disk (tests/maps/faults, a library preloaded into the program), or
// under a file-size limit. After every run:
//   - every map with a version file is the file the site served under that
//     version, byte for byte;
//   - nothing proven here was asked of the site again: a map up to date, a
//     whole file checked by an earlier run, a piece of the site's list whose
//     bytes are here (in the part, at its place in the map, in a file whose
//     list is beside it, or in a map recorded by pieces, whose list belongs
//     beside it), one byte, or the list's last byte and the one after
//     it, to learn where the site's file ends aside;
//   - a run that ended by itself leaves no temporary of the download's, and
//     no run changes anything outside its folder;
//   - a site that ignores ranges is asked for each map's file once a run
//     (a busy answer's retry aside); a map's file sent compressed is asked
//     once, nothing of it is kept (a whole file's part stays as it was),
//     and a run that ends by itself says so;
//   - a run that ended by itself, after a site that ignores ranges was
//     asked for a range past a map's start, says that it serves none, even
//     when the map fails; and after a site that gives no validator sent a
//     map's whole file, it leaves no part of it (but one checked whole);
//   - the console's progress bars never go back nor pass their total, and
//     a part the words say the next start carries on is there;
//   - the run's peak memory stayed under 300 MB;
//   - against an honest site a run that ends by itself finishes every map,
//     and a run that says all is here (exit 0) has every map at its version.
// A run whose fault library did not load, whose fault never came though
// the run made the operation it was aimed at, whose file-size limit let a
// write past it, or whose folder's room was never reported though a map's
// bytes were written, breaks a promise too.
// A short series runs from a new seed each time; TARNWICK_FETCH_RANDOM=SEED
// or SEED:COUNT runs COUNT scenarios from SEED (scenario i has seed SEED+i).
// A scenario that fails prints its steps and how to run it alone again:
// everything it does comes from its seed (the site's file times; its kills
// at a moment, made while the site holds a request; the faults' counts of
// writes, by the bytes they carry), so it takes the same steps again.

#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <regex>

#include "random_check.h"

namespace tarnwick::viewer::maps::fetch::randomized {

namespace {

// `text` with the process ids in the names of temporaries (".NAME.PID.N.tmp") taken out.
std::string without_pids(const std::string& text) {
  static const std::regex temporary(R"(\.[0-9]+\.([0-9]+)\.tmp)");
  return std::regex_replace(text, temporary, ".PID.$1.tmp");
}

}  // namespace

// The faults of the first run that broke a promise, with the steps that
// led there; empty when every run kept them.
std::string Scenario::run() {
  fs::remove_all(site_root_);
  fs::create_directories(folder_);
  plant_outside();
  for (std::size_t r = 1; r <= RUNS; ++r) {
    step_ = fmt::format("run {}:", r);
    if (r == 1) {
      const std::size_t first_maps = dice_.between(1, 3);
      for (std::size_t i = 0; i < first_maps; ++i) add_map();
    } else {
      change_site();
      meddle();
    }
    publish();
    const SiteFlags flags = choose_flags();
    const Ending ending = choose_ending();
    step_ += fmt::format(" site {}; end {};", flags.text(), ending.text());
    const Proven proven = proven_here();
    step_ += proven.text();
    const auto outside = outside_now();
    const auto site_files = site_now();
    const std::string run_name = fmt::format("s{}r{}", seed_, r);
    const Ran ran = run_program(run_name, site_.address(run_name, flags, ending.request), ending);
    const std::vector<std::string> requests = site_.requests_of(run_name);
    count_operations(ran, requests);
    std::vector<std::string> faults = check(flags, ending, proven, ran, requests);
    if (outside_now() != outside) faults.push_back("something outside the folder changed");
    if (site_now() != site_files) faults.push_back("the site's files changed");
    describe(ran, requests);
    steps_.push_back(step_);
    largest_peak_kib_ = std::max(largest_peak_kib_, ran.peak_kib);
    if (!faults.empty()) return report(r, faults);
    remember_records();
  }
  return {};
}

void Scenario::describe(const Ran& ran, const std::vector<std::string>& requests) {
  if (!ran.fired.empty()) step_ += " fired at: " + ran.fired + ";";
  step_ += " " + (ran.killed ? std::string("killed by the test") : how_ended(ran.status)) + ";";
  std::string asked;
  for (const std::string& r : requests) {
    if (r.find(".tarnwick ") != std::string::npos) asked += (asked.empty() ? "" : ", ") + r.substr(8);
  }
  step_ += " asked: " + (asked.empty() ? "no map file" : asked) + ";";
  // In the order of their names, process ids aside, which the file
  // system's own order is not.
  std::map<std::pair<std::string, std::string>, std::string> files;
  for (const auto& entry : fs::directory_iterator(folder_)) {
    const std::string name = entry.path().filename().string();
    files[{without_pids(name), name}] = entry.is_regular_file() ? std::to_string(entry.file_size()) : "?";
  }
  std::string listing;
  for (const auto& [name, size] : files) {
    listing += fmt::format("{}{}({})", listing.empty() ? "" : " ", name.second, size);
  }
  step_ += " folder: " + listing;
  // What it said, without its progress bars.
  std::vector<std::string> said;
  for (const std::string& line : lines_of(ran.out)) {
    if (line.find('\r') == std::string::npos && !trimmed(line).empty()) said.push_back(trimmed(line));
  }
  if (said.size() > 6) said.erase(said.begin(), said.end() - 6);
  for (const std::string& line : said) step_ += "\n      said: " + line;
}

std::vector<std::string> Scenario::steps() const {
  static const std::regex port(R"(127\.0\.0\.1:[0-9]+)");
  std::vector<std::string> steps;
  for (std::string step : steps_) {
    for (std::size_t at; (at = step.find(dir_.path().string())) != std::string::npos;) {
      step.replace(at, dir_.path().string().size(), "DIR");
    }
    steps.push_back(std::regex_replace(without_pids(step), port, "127.0.0.1:PORT"));
  }
  return steps;
}

std::string Scenario::report(std::size_t run, const std::vector<std::string>& faults) {
  std::string text = fmt::format("scenario {} broke a promise at run {}:\n", seed_, run);
  for (const std::string& f : faults) text += "  - " + f + "\n";
  text += "steps:\n";
  for (const std::string& s : steps_) text += "  " + s + "\n";
  text += fmt::format("replay: {}={}:1 {} --gtest_filter=FetchRandom.*\n", SERIES_VARIABLE, seed_,
                      fs::read_symlink("/proc/self/exe").string());
  return text;
}

namespace {

// The scenarios to run: from the environment, else a short series from a new seed.
struct Series {
  std::uint64_t seed = 0;
  std::size_t count = SHORT_SERIES;
};

Series series() {
  Series s;
  const char* given = std::getenv(SERIES_VARIABLE);
  if (given == nullptr || *given == '\0') {
    s.seed = std::random_device()() % 1'000'000'000u;
    return s;
  }
  const std::string text = given;
  const std::size_t colon = text.find(':');
  s.seed = std::stoull(text.substr(0, colon));
  if (colon != std::string::npos) s.count = std::stoul(text.substr(colon + 1));
  return s;
}

TEST(FetchRandom, TheDownloadsPromisesHoldWhateverTheSiteDoesAndWhereverARunEnds) {
  TARNWICK_EXPECT_TEST_GROUP(TestNeed::Program);
  const Series s = series();
  std::printf("[ seed     ] %s=%llu:%zu\n", SERIES_VARIABLE, static_cast<unsigned long long>(s.seed), s.count);
  std::fflush(stdout);
  ::testing::Test::RecordProperty("seed", std::to_string(s.seed));
  Site site;
  std::size_t passed = 0, shown = 0;
  long peak_kib = 0;
  for (std::size_t i = 0; i < s.count; ++i) {
    Scenario scenario(s.seed + i, site);
    const std::string broken = scenario.run();
    peak_kib = std::max(peak_kib, scenario.largest_peak_kib());
    if (broken.empty()) {
      ++passed;
      continue;
    }
    if (shown++ < 5) {
      ADD_FAILURE() << broken;
    } else {
      ADD_FAILURE() << broken.substr(0, broken.find("steps:"));
    }
  }
  std::printf("[ scenarios] %zu of %zu kept every promise; the largest peak of a run was %ld KiB\n", passed, s.count,
              peak_kib);
}

// A failure's seed replays it: the same scenario, run again from its seed
// against a site of its own, takes the same steps, in the site's changes
// and answers, the ends of its runs, what they asked, left and said.
TEST(FetchRandom, AScenarioRunAgainFromItsSeedTakesTheSameSteps) {
  TARNWICK_EXPECT_TEST_GROUP(TestNeed::Program);
  const std::uint64_t seed = series().seed;
  std::printf("[ seed     ] %s=%llu:1\n", SERIES_VARIABLE, static_cast<unsigned long long>(seed));
  std::vector<std::string> first, again;
  for (std::vector<std::string>* steps : {&first, &again}) {
    Site site;
    Scenario scenario(seed, site);
    scenario.run();
    *steps = scenario.steps();
  }
  ASSERT_EQ(first.size(), again.size()) << "scenario " << seed;
  for (std::size_t i = 0; i < first.size(); ++i) EXPECT_EQ(first[i], again[i]) << "scenario " << seed;
}

// A run whose fault library is not there says so, rather than passing as a
// run that no fault reached.
TEST(FetchRandom, ARunWithoutItsFaultLibraryBreaksAPromise) {
  TARNWICK_EXPECT_TEST_GROUP(TestNeed::Program);
  const TempDir missing;
  Site site;
  Scenario scenario(series().seed, site, missing / "file_faults.so");
  EXPECT_THAT(scenario.run(), ::testing::HasSubstr("the fault library was not loaded")) << "scenario " << series().seed;
}

// A run whose ending by a file-size limit or by a full folder never took
// effect says so, rather than passing as a run that the limit or the room
// never reached: with the limit and the room left out of the runs, each
// scenario breaks that promise; with them in place, it keeps every one.
TEST(FetchRandom, AnEndingThatNeverTookEffectBreaksAPromise) {
  TARNWICK_EXPECT_TEST_GROUP(TestNeed::Program);
  struct Case {
    std::string what;
    Ending ending;
    std::string broken;  // what a run the ending never reached breaks
  };
  Ending limit;
  limit.kind = Ending::FileSizeLimit;
  limit.file_size = 4'096;  // below every map
  Ending full;
  full.kind = Ending::FullDisk;
  full.room = 0;
  const std::vector<Case> cases = {
      {"a file-size limit", limit, "yet the limit never refused a write"},
      {"a full folder", full, "yet that room was never reported to it"},
  };
  const std::uint64_t seed = series().seed;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const bool in_place : {true, false}) {
      Site site;
      Scenario scenario(seed, site, TARNWICK_FILE_FAULTS, Endings{c.ending, in_place});
      const std::string broken = scenario.run();
      if (in_place) {
        EXPECT_EQ(broken, "") << "scenario " << seed;
      } else {
        EXPECT_THAT(broken, ::testing::HasSubstr(c.broken)) << "scenario " << seed;
      }
    }
  }
}

}  // namespace
}  // namespace tarnwick::viewer::maps::fetch::randomized

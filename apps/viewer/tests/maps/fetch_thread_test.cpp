// Another download into the folder, waited for, and the windowed game's
// maps thread.

#include "memory_check.h"
#include "tarnwick/base/captured_stderr.h"

namespace tarnwick::viewer::maps::fetch {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A lock held on the folder's lock file, as another download holds it.
struct HeldLock {
  // flock locks belong to the open file description, so this one conflicts with a lock the code
  // under test takes through its own open, even within the same process. O_CREAT makes the lock
  // file but not its folder, which must exist already.
  explicit HeldLock(const fs::path& folder) : fd(::open((folder / LOCK_FILE).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    // LOCK_NB turns a lock held elsewhere into an exception at once, where a blocking call would
    // hang the test.
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) throw std::runtime_error("the lock could not be held");
  }
  ~HeldLock() { release(); }
  // Closing the descriptor drops the lock, as no other one shares it. The -1 makes a second call
  // do nothing, so the destructor can follow an early release without closing a number that was
  // since given to another file.
  void release() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int fd;
};

// A reporter that lets another download end once it is told to wait.
struct WaitingReporter final : FetchReporter {
  explicit WaitingReporter(HeldLock& held) : lock(held) {}
  void say(std::string_view line) override {
    // Copied, as the view need not outlive the call.
    told.emplace_back(line);
    // The release happens inside the call, with no second thread: a fetch that waited before
    // telling of it would never see the lock go.
    if (line.starts_with("Another download")) lock.release();
  }
  void progress(std::string_view, std::uint64_t, std::uint64_t) override {}
  // Must outlive the reporter, so the tests declare the lock first.
  HeldLock& lock;
  std::vector<std::string> told;
};

TEST_F(Check, AnotherDownloadIntoTheFolderIsWaitedFor) {
  fs::create_directories(folder);
  const std::string bytes = scene_bytes(2000, 28);
  site.publish(SITE, "m 1 0 M", "m", bytes, 0);
  HeldLock other(folder);
  WaitingReporter waiting(other);
  EXPECT_TRUE(fetch_maps(site, {SITE}, folder, waiting));
  EXPECT_THAT(waiting.told, ElementsAre("Another download into " + folder.string() +
                                            " is under way: waiting for it to end...",
                                        "Checking the maps...", "  M: 0 MB to download", "Downloaded 0 MB."));
  EXPECT_EQ(read_file(folder / "m.tarnwick"), bytes);
}

TEST_F(Check, AWaitWithItsLimitPassedGivesUpBeforeAsking) {
  fs::create_directories(folder);
  site.publish(SITE, "m 1 0 M", "m", scene_bytes(2000, 29), 0);
  HeldLock other(folder);
  // A limit of zero, with the lock held until the test's end, makes the outcome independent of
  // timing.
  EXPECT_FALSE(fetch_maps(site, {SITE}, folder, reporter, std::chrono::milliseconds(0)));
  EXPECT_THAT(reporter.told,
              ElementsAre("Another download into " + folder.string() + " is under way: waiting for it to end...",
                          "Another download into " + folder.string() +
                              " is still under way: try again once it has ended."));
  // No request at all, not even for the list: the lock comes before the site.
  EXPECT_TRUE(site.requests.empty());
  EXPECT_FALSE(fs::exists(folder / "m.tarnwick"));
}

// --- The maps thread ---------------------------------------------------------------

struct ThrowingSite final : FetchTransport {
  Expected<Bytes, std::string> fetch_range(const std::string&, std::optional<ByteRange>, std::uint64_t) override {
    // The text is looked for in the log, behind "the check stopped: ".
    throw std::runtime_error("out of file handles");
  }
  Expected<void, std::string> download(const std::string&, const std::optional<Resume>&, std::uint64_t,
                                       const AnswerReceiver&, const Receiver&) override {
    return {};
  }
};

TEST(MapsThread, SendsProgressThenFinishedAndLogsTheLines) {
  TempDir dir;
  MemorySite site;
  const std::string bytes = map_bytes(2500, 8);
  site.publish(SITE, "m 1 0 Red Canyon", "m", bytes, 1000);
  auto channel = maps::maps_channel();

  tarnwick::CapturedStderr captured;
  // Called directly, not on a thread of its own, so all its messages are in the channel before the
  // drain below. The folder does not exist yet; the run makes it.
  maps::maps_thread_main(site, {SITE}, dir / "assets", channel.sender);
  const std::string log = captured.end();

  using maps::MapsProgress;
  EXPECT_THAT(channel.receiver.drain(),
              ElementsAre(MapsProgress{MapsProgress::Progress{"Red Canyon", 0, 2500}},
                          MapsProgress{MapsProgress::Progress{"Red Canyon", 2500, 2500}},
                          MapsProgress{MapsProgress::Finished{true}}));
  // The first drain took the messages out, and nothing follows Finished.
  EXPECT_TRUE(channel.receiver.drain().empty());
  EXPECT_THAT(log, HasSubstr("INFO  tarnwick_viewer::desktop::native] maps: Checking the maps...\n"));
  // 2500 bytes show as 0 MB. The indent that map lines start with is gone from the log.
  EXPECT_THAT(log, HasSubstr("] maps: Red Canyon: 0 MB to download, 0 MB already here\n"));
  EXPECT_EQ(read_file(dir / "assets" / "m.tarnwick"), bytes);
}

TEST(MapsThread, ControlCharactersReachNeitherTheLogNorTheLoadingScreen) {
  auto channel = maps::maps_channel();
  maps::ChannelReporter reporter(channel.sender);
  tarnwick::CapturedStderr captured;
  reporter.say("  \x1b[2JRed\rCanyon: 1 MB to download ");
  const std::string log = captured.end();
  reporter.progress("\x1b]0;owned\x07Red\xC2\x9B", 1, 2);
  EXPECT_THAT(log, HasSubstr("] maps: \\x1b[2JRed\\rCanyon: 1 MB to download\n"));
  EXPECT_THAT(channel.receiver.drain(),
              ElementsAre(maps::MapsProgress{maps::MapsProgress::Progress{"\\x1b]0;owned\\x07Red\\u009b", 1, 2}}));
}

TEST(MapsThread, AnotherDownloadThatDoesNotEndIsNotWaitedForForever) {
  TempDir dir;
  MemorySite site;
  site.publish(SITE, "m 1 0 M", "m", scene_bytes(2000, 30), 0);
  fs::create_directories(dir / "assets");
  HeldLock other(dir / "assets");
  auto channel = maps::maps_channel();
  tarnwick::CapturedStderr captured;
  maps::maps_thread_main(site, {SITE}, dir / "assets", channel.sender, std::chrono::milliseconds(0));
  const std::string log = captured.end();
  // Finished is sent even when the lock was never gained, without any Progress before it.
  EXPECT_THAT(channel.receiver.drain(), ElementsAre(maps::MapsProgress{maps::MapsProgress::Finished{false}}));
  EXPECT_THAT(log, HasSubstr("] maps: Another download into " + (dir / "assets").string() +
                             " is still under way: try again once it has ended.\n"));
  EXPECT_FALSE(fs::exists(dir / "assets" / "m.tarnwick"));
}

TEST(MapsThread, AnythingThrownEndsInFinishedFalse) {
  TempDir dir;
  ThrowingSite site;
  auto channel = maps::maps_channel();
  tarnwick::CapturedStderr captured;
  maps::maps_thread_main(site, {SITE}, dir / "assets", channel.sender);
  const std::string log = captured.end();
  EXPECT_THAT(channel.receiver.drain(), ElementsAre(maps::MapsProgress{maps::MapsProgress::Finished{false}}));
  EXPECT_THAT(log, HasSubstr("ERROR tarnwick_viewer::desktop::native] maps: the check stopped: out of file handles"));
}

TEST(MapsThread, RunsOnItsOwnThreadIntoAssets) {
  TempDir dir;
  // The thread's folder is "assets" in the working folder; an unreachable
  // site makes it finish at once.
  const Outcome o = in_child([&] {
    if (chdir(dir.path().c_str()) != 0) return 90;
    auto channel = maps::maps_channel();
    maps::start_maps_thread({"http://127.0.0.1:1"}, channel.sender);
    // At most 500 rounds of 10 ms, about 5 s, before the child gives up with 2.
    for (int i = 0; i < 500; ++i) {
      for (const auto& m : channel.receiver.drain()) {
        // Exit codes tell the outcomes apart: 0 is the expected Finished{false}, 1 a
        // Finished{true}, 2 no Finished in time and 90 a failed chdir. Progress messages are
        // passed over.
        if (const auto* f = std::get_if<maps::MapsProgress::Finished>(&m.value)) return f->all_here ? 1 : 0;
      }
      usleep(10'000);
    }
    return 2;
  });
  EXPECT_EQ(o.exit_code, 0) << o.err;
  // The folder is made even though the site never answered.
  EXPECT_TRUE(fs::is_directory(dir / "assets"));
  EXPECT_THAT(o.err, HasSubstr("maps: The maps could not be checked: http://127.0.0.1:1 did not answer."));
}

}  // namespace
}  // namespace tarnwick::viewer::maps::fetch

// One download into a folder at a time: two runs of the program into one
// folder take turns, the second waiting while the first is held mid-range,
// whatever becomes of the lock file meanwhile; and a folder whose file
// system keeps no locks is said and gone on with.

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <thread>

#include "fetch.h"
#include "map_site.h"
#include "tarnwick/base/timeout_scale.h"

namespace tarnwick::viewer::maps::fetch {
namespace {

using namespace testing_support;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string WAITING = "Another download into maps is under way: waiting for it to end...\n";

// Whether `done` comes to hold within the tests' time limit, asked every 20 ms.
bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + scaled_timeout(std::chrono::seconds(30));
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Whether the file at `path` is locked by another: a download's own open
// of it, a description of its own, can't take the lock.
bool locked_by_another(const fs::path& path) {
  FileDescriptor named(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return named && ::flock(named.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

// Run as root, a program writes to files whatever their modes say: the
// runs here start without that power, as any user's do.
void as_a_user() {
  if (::geteuid() == 0 && ::prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) != 0) _exit(94);
}

class LockTest : public ::testing::Test {
 protected:
  void publish(const std::string& line, const std::string& name, const std::string& bytes, std::size_t piece) {
    publish_map(dir / "site", line, name, bytes, piece);
  }
  // How two runs of the command into cwd/maps went, and whether the
  // second said that it waited.
  struct Turns {
    Outcome first, second;
    bool waited = false;
  };
  // Runs the command into cwd/maps twice: the second starts once the site
  // holds the first's range and `meanwhile` has run, and the site lets the
  // range go once the second has said that it waits (or after the time
  // limit, when it never does).
  Turns take_turns(MapSite& site, const std::function<void()>& meanwhile) {
    const std::vector<std::string> args = {"--fetch-maps", site.url(), "--into", "maps"};
    StartedProgram first(TARNWICK_PROGRAM, args, cwd, NO_DISPLAY, as_a_user);
    EXPECT_TRUE(asked(site, "/scenes/canyon.tarnwick bytes=")) << "the first run never asked for its range";
    meanwhile();
    StartedProgram second(TARNWICK_PROGRAM, args, cwd, NO_DISPLAY, as_a_user);
    Turns turns;
    turns.waited = eventually([&] { return second.out().find(WAITING) != std::string::npos; });
    fs::remove(held);
    turns.first = first.wait();
    turns.second = second.wait();
    return turns;
  }
  // Whether the site is asked for something that begins with `request`;
  // every request seen is kept in `requests`.
  bool asked(MapSite& site, std::string_view request) {
    return eventually([&] {
      bool found = false;
      for (std::string& r : site.take_requests()) {
        found = found || r.starts_with(request);
        requests.push_back(std::move(r));
      }
      return found;
    });
  }

  TempDir dir;
  fs::path cwd = dir / "cwd";
  fs::path maps = cwd / "maps";
  fs::path held = dir / "held";  // while it stands, the site holds its answers of map files
  std::vector<std::string> requests;
  std::string canyon = map_bytes(8 * PIECE, 35);
  std::string gully = scene_bytes(1'000'000, 36);
};

// The first run is held in its range by the site until the second has said
// that it waits: the two surely overlap.
TEST_F(LockTest, TwoCommandsIntoOneFolderTakeTurns) {
  publish("canyon 7 2 Red Canyon", "canyon", canyon, PIECE);
  publish("gully 3 1 Gully", "gully", gully, 0);
  write_file(held, "");
  MapSite site(dir / "site", {"--hold", held.string()});
  fs::create_directories(cwd);

  const auto [a, b, waited] = take_turns(site, [] {});

  EXPECT_TRUE(waited) << b.out;
  EXPECT_EQ(a.exit_code, 0) << a.out << a.err;
  EXPECT_THAT(a.out, StartsWith("Checking the maps...\n  Red Canyon: 2 MB to download, 0 MB already here\n"));
  EXPECT_EQ(b.exit_code, 0) << b.out << b.err;
  EXPECT_EQ(b.out, WAITING + "Checking the maps...\nThe maps are up to date.\n");
  EXPECT_EQ(a.err + b.err, "");
  EXPECT_EQ(digest(read_file(maps / "canyon.tarnwick")), digest(canyon));
  EXPECT_EQ(read_file(maps / "canyon.version"), "7\n");
  EXPECT_EQ(digest(read_file(maps / "gully.tarnwick")), digest(gully));
  EXPECT_EQ(read_file(maps / "gully.version"), "3\n");
  // Each map came once.
  asked(site, "/scenes/gully.tarnwick");
  std::size_t ranges = 0, wholes = 0;
  for (const std::string& r : requests) {
    ranges += r.starts_with("/scenes/canyon.tarnwick bytes=");
    wholes += r == "/scenes/gully.tarnwick -";
  }
  EXPECT_EQ(ranges, 1u);
  EXPECT_EQ(wholes, 1u);
}

// The lock file made read-only by its owner, or removed while the first run
// holds it: the second still waits, and the map recorded is the site's. The
// read-only file is itself locked, through a descriptor for reading: the
// folder's own lock alone would make the second wait too.
TEST_F(LockTest, ALockFileMadeReadOnlyOrRemovedIsStillWaitedFor) {
  const fs::path lock = maps / LOCK_FILE;
  const struct {
    std::string what;
    std::function<void()> before;         // before the first run
    std::function<void()> while_running;  // while the site holds the first run
  } cases[] = {
      {"made read-only",
       [&] {
         write_file(lock, "");
         fs::permissions(lock, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
       },
       [&] { EXPECT_TRUE(locked_by_another(lock)) << "the first run holds no lock on the read-only file"; }},
      {"removed", [] {}, [&] { fs::remove(lock); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir / "site");
    fs::remove_all(cwd);
    requests.clear();
    publish("canyon 2 2 Red Canyon", "canyon", canyon, PIECE);
    publish("gully 3 1 Gully", "gully", gully, 0);
    fs::create_directories(maps);
    c.before();
    write_file(held, "");
    MapSite site(dir / "site", {"--hold", held.string()});

    std::string next = canyon;
    next.replace(7 * PIECE, PIECE, seeded_bytes(PIECE, 37));
    const auto [a, b, waited] = take_turns(site, [&] {
      c.while_running();
      // The list moves on to version 3, its last piece changed.
      write_file(dir / "site" / "scenes" / "maps.txt", "");
      publish("canyon 3 2 Red Canyon", "canyon", next, PIECE);
      publish("gully 3 1 Gully", "gully", gully, 0);
    });

    EXPECT_TRUE(waited) << b.out;
    // The first run's range came from the new file: its map fails with
    // clear words and nothing of it is recorded.
    EXPECT_EQ(a.exit_code, 1) << a.out << a.err;
    EXPECT_THAT(a.out, HasSubstr("\n  Red Canyon could not be fetched: Red Canyon's list of pieces is not the list of "
                                 "the map on the site: try again in a minute\n"));
    // The second, after it, keeps the pieces the first wrote and fetches the changed one.
    EXPECT_EQ(b.exit_code, 0) << b.out << b.err;
    EXPECT_THAT(b.out, StartsWith(WAITING + "Checking the maps...\n  Red Canyon: 0 MB to download, 2 MB already here\n"));
    EXPECT_EQ(a.err + b.err, "");
    EXPECT_EQ(digest(read_file(maps / "canyon.tarnwick")), digest(next));
    EXPECT_EQ(read_file(maps / "canyon.version"), "3\n");
    EXPECT_EQ(digest(read_file(maps / "gully.tarnwick")), digest(gully));
    EXPECT_FALSE(fs::exists(maps / "canyon.tarnwick.part"));
    asked(site, "/scenes/canyon.tarnwick bytes=1750000");
    std::vector<std::string> ranges;
    for (const std::string& r : requests) {
      if (r.starts_with("/scenes/canyon.tarnwick bytes=")) ranges.push_back(r);
    }
    EXPECT_THAT(ranges, ElementsAre("/scenes/canyon.tarnwick bytes=0-1999999",
                                    "/scenes/canyon.tarnwick bytes=1750000-1999999"));
  }
}

// --- In this process ------------------------------------------------------------------

// A site that never answers: the check ends as soon as its locks are taken.
struct NoSite final : FetchTransport {
  Expected<Bytes, std::string> fetch_range(const std::string&, std::optional<ByteRange>, std::uint64_t) override {
    return unexpected(std::string("curl: (7) Failed to connect"));
  }
  Expected<void, std::string> download(const std::string&, const std::optional<Resume>&, std::uint64_t,
                                       const AnswerReceiver&, const Receiver&) override {
    return unexpected(std::string("curl: (7) Failed to connect"));
  }
};

// The lock file removed or replaced while a download waits for its lock:
// once the other ends, the download locks the file at the name, which the
// next download will lock too.
TEST(FolderLock, ALockFileRemovedOrReplacedWhileAwaitedIsLockedAgainAtItsName) {
  const struct {
    std::string what;
    std::function<void(const fs::path&)> change;
  } cases[] = {
      {"removed", [](const fs::path& lock) { fs::remove(lock); }},
      {"replaced",
       [](const fs::path& lock) {
         write_file(lock.string() + ".new", "");
         fs::rename(lock.string() + ".new", lock);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path lock = dir / LOCK_FILE;
    FileDescriptor other(::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);

    // Told to wait, the test changes the file and lets the other download end;
    // told that no site answered, it tries the lock at the name.
    struct Reporter final : FetchReporter {
      Reporter(const std::function<void(const fs::path&)>& change, const fs::path& lock, FileDescriptor& other)
          : change(change), lock(lock), other(other) {}
      void say(std::string_view line) override {
        told.emplace_back(line);
        if (line.starts_with("Another download")) {
          change(lock);
          other.reset();
        } else {
          taken = locked_by_another(lock);
        }
      }
      void progress(std::string_view, std::uint64_t, std::uint64_t) override {}
      const std::function<void(const fs::path&)>& change;
      const fs::path& lock;
      FileDescriptor& other;
      std::vector<std::string> told;
      bool taken = false;
    } reporter(c.change, lock, other);
    NoSite site;
    EXPECT_FALSE(fetch_maps(site, {"https://maps.example"}, dir.path(), reporter));
    EXPECT_THAT(reporter.told, ElementsAre(HasSubstr("is under way: waiting for it to end..."),
                                           "https://maps.example's maps list did not come: curl: (7) Failed to connect",
                                           "The maps could not be checked: https://maps.example did not answer."));
    EXPECT_TRUE(reporter.taken) << "the file at the lock's name was not locked";
  }
}

// The lock call replaced for one test.
struct LockCallFor final {
  explicit LockCallFor(LockCall call) { lock_call = call; }
  ~LockCallFor() { lock_call = was; }
  LockCall was = lock_call;
};

// A folder whose file system takes no locks is said and the download goes
// on; one that locks its files alone, as a network folder may, goes on
// without a word.
TEST(FolderLock, AFolderThatTakesNoLocksIsSaidAndTheMapsStillCome) {
  const struct {
    std::string what;
    LockCall call;
    bool said;  // that the folder can't be locked
  } cases[] = {
      {"no locks at all",
       [](int, int) {
         errno = ENOLCK;
         return -1;
       },
       true},
      {"no locks on folders",
       [](int fd, int operation) {
         struct stat st {};
         if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
           errno = EBADF;
           return -1;
         }
         return ::flock(fd, operation);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string scene = scene_bytes(3000, 38);
    publish_map(dir / "site", "m 1 0 M", "m", scene, 0);
    MapSite site(dir / "site");
    const fs::path folder = dir / "maps";
    LockCallFor replaced(c.call);
    RecordingReporter reporter;
    CurlTransport curl;
    EXPECT_TRUE(fetch_maps(curl, {site.url()}, folder, reporter));
    std::vector<std::string> expected = {"Checking the maps...", "  M: 0 MB to download", "Downloaded 0 MB."};
    if (c.said) {
      expected.insert(expected.begin(), folder.string() +
                                            " can't be locked (No locks available), so a download into it at the "
                                            "same time as this one would not wait for it: going on without a lock.");
    }
    EXPECT_EQ(reporter.lines(), expected);
    EXPECT_EQ(read_file(folder / "m.tarnwick"), scene);
    EXPECT_EQ(read_file(folder / "m.version"), "1\n");
  }
}

}  // namespace
}  // namespace tarnwick::viewer::maps::fetch

#include "tarnwick/base/file_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

// Which locks were held ("file and folder", "folder alone", ...), "busy",
// "unlockable: " or "failed: " and the text.
std::string outcome(const Expected<FolderLock, LockFailure>& taken) {
  if (taken) {
    if (taken->file && taken->folder) return "file and folder";
    if (taken->folder) return "folder alone";
    return taken->file ? "file alone" : "nothing";
  }
  switch (taken.error().refusal) {
    case LockRefusal::Busy:
      return "busy";
    case LockRefusal::Unlockable:
      return "unlockable: " + taken.error().text;
    case LockRefusal::Failed:
      break;
  }
  return "failed: " + taken.error().text;
}

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs `body` in a child process, as an ordinary user when the tests run as
// root (who may write anywhere), and gives what it said.
std::string as_a_user(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    const std::string said = body();
    if (::write(fds[1], said.data(), said.size()) != static_cast<ssize_t>(said.size())) ::_exit(3);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string said;
  char buffer[256];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child failed";
  return said;
}

class FileLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "file-lock-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    // A user other than the folder's owner may go in.
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  fs::path dir_;
};

TEST_F(FileLockTest, WhatStandsAtTheNameIsLockedOrSaid) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& folder, const fs::path& lock)> put;
    std::string said;
    bool a_file_after;  // a regular file at the name afterwards
  };
  const auto folder_all = [](const fs::path& folder) { fs::permissions(folder, fs::perms::all); };
  const auto read_only = [](const fs::path& path) {
    fs::permissions(path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read |
                              (fs::is_directory(path) ? fs::perms::owner_exec | fs::perms::group_exec |
                                                            fs::perms::others_exec
                                                      : fs::perms::none));
  };
  const std::vector<Case> cases = {
      {"nothing", [&](const fs::path& folder, const fs::path&) { folder_all(folder); }, "file and folder", true},
      {"a file, whose bytes stay",
       [&](const fs::path& folder, const fs::path& lock) {
         folder_all(folder);
         std::ofstream(lock) << "kept";
       },
       "file and folder", true},
      {"a file that can only be read",
       [&](const fs::path& folder, const fs::path& lock) {
         folder_all(folder);
         std::ofstream(lock) << "kept";
         read_only(lock);
       },
       "file and folder", true},
      {"a file that can only be read, in a folder that can only be read",
       [&](const fs::path& folder, const fs::path& lock) {
         std::ofstream(lock) << "kept";
         read_only(lock);
         read_only(folder);
       },
       "file and folder", true},
      // No lock file can be made, but the folder's own lock holds.
      {"nothing, in a folder that can only be read",
       [&](const fs::path& folder, const fs::path&) { read_only(folder); }, "folder alone", false},
      {"a link to a file, which stays as it was",
       [&](const fs::path& folder, const fs::path& lock) {
         folder_all(folder);
         std::ofstream(folder / "target") << "kept";
         fs::create_symlink("target", lock);
       },
       "file and folder", true},
      {"a link to nothing, which stays nothing",
       [&](const fs::path& folder, const fs::path& lock) {
         folder_all(folder);
         fs::create_symlink("target", lock);
       },
       "file and folder", true},
      {"a FIFO",
       [&](const fs::path& folder, const fs::path& lock) {
         folder_all(folder);
         ASSERT_EQ(::mkfifo(lock.c_str(), 0644), 0);
       },
       "file and folder", true},
      {"a folder, which stays", [&](const fs::path& folder, const fs::path& lock) {
         folder_all(folder);
         fs::create_directory(lock);
       },
       "failed: Is a directory", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir_ / "save";
    fs::create_directory(folder);
    const fs::path lock = folder / "game.lock";
    c.put(folder, lock);
    EXPECT_EQ(as_a_user([&] { return outcome(lock_folder(folder, "game.lock")); }), c.said);
    struct stat after {};
    EXPECT_EQ(::lstat(lock.c_str(), &after) == 0 && S_ISREG(after.st_mode), c.a_file_after);
    // What was there is kept: a file's bytes, a link's target, a folder.
    if (c.name.starts_with("a file") || c.name.starts_with("a link to a file")) {
      EXPECT_EQ(read(c.name.starts_with("a file") ? lock : folder / "target"), "kept");
    }
    if (c.name.starts_with("a link to nothing")) {
      EXPECT_FALSE(fs::exists(folder / "target"));
    }
    if (c.name.starts_with("a folder,")) {
      EXPECT_TRUE(fs::is_directory(lock));
    }
    fs::permissions(folder, fs::perms::all);
    fs::remove_all(folder);
  }
}

TEST_F(FileLockTest, AMissingFolderIsNoPlaceForALock) {
  EXPECT_EQ(outcome(lock_folder(dir_ / "missing", "game.lock")), "failed: No such file or directory");
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

TEST_F(FileLockTest, OneHolderAtATimeUntilItLetsGo) {
  const auto take = [&] { return lock_folder(dir_, "game.lock"); };
  auto first = take();
  ASSERT_EQ(outcome(first), "file and folder");
  // Another open of the file, in this process or another, is another taker.
  EXPECT_EQ(outcome(take()), "busy");
  EXPECT_EQ(as_a_user([&] { return outcome(take()); }), "busy");

  FolderLock moved = std::move(*first);
  EXPECT_FALSE(first->held());
  EXPECT_EQ(outcome(take()), "busy");
  moved.release();
  EXPECT_FALSE(moved.held());
  EXPECT_EQ(outcome(take()), "file and folder") << "let go";
  EXPECT_TRUE(fs::is_regular_file(dir_ / "game.lock")) << "the file stays";
}

// The lock file taken from its holder (removed by a clean-up, replaced, a
// link put in its place): a second taker makes or locks what stands at the
// name now, and still meets the holder's lock on the folder. Once the
// holder lets go, the file at the name is the lock.
TEST_F(FileLockTest, ALockFileTakenFromItsHolderLetsNoSecondTakerIn) {
  const fs::path lock = dir_ / "game.lock";
  const struct {
    std::string what;
    std::function<void()> change;
  } cases[] = {
      {"removed", [&] { fs::remove(lock); }},
      {"replaced",
       [&] {
         std::ofstream(dir_ / "new") << "";
         fs::rename(dir_ / "new", lock);
       }},
      {"a link put in its place",
       [&] {
         fs::remove(lock);
         fs::create_symlink("elsewhere", lock);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(lock);
    auto first = lock_folder(dir_, "game.lock");
    ASSERT_EQ(outcome(first), "file and folder");
    c.change();
    EXPECT_EQ(outcome(lock_folder(dir_, "game.lock")), "busy");
    first->release();
    EXPECT_EQ(outcome(lock_folder(dir_, "game.lock")), "file and folder");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(lock)));
  }
}

// Each lock is the taker's to take: one that waits for another holder, or
// a file system that keeps no locks of a kind. Where it keeps neither kind
// the folder can't be locked; any other failure is said.
TEST_F(FileLockTest, EachLockIsTakenByTheTaker) {
  const auto no_locks_on = [](bool folders, bool files, int error) {
    return [=](int fd, const fs::path& path) {
      return (fs::is_directory(path) ? folders : files) ? error : take_lock_now(fd, path);
    };
  };
  const struct {
    std::string what;
    TakeLock take;
    std::string said;
  } cases[] = {
      {"no locks at all", no_locks_on(true, true, ENOLCK), "unlockable: No locks available"},
      {"no locks on folders", no_locks_on(true, false, EBADF), "file alone"},
      {"no locks on files", no_locks_on(false, true, EOPNOTSUPP), "folder alone"},
      {"an I/O error on the folder", no_locks_on(true, false, EIO), "failed: Input/output error"},
      {"an I/O error on the file", no_locks_on(false, true, EIO), "failed: Input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(outcome(lock_folder(dir_, "game.lock", c.take)), c.said);
  }

  // A taker that waits for the holder takes the lock once the holder lets go.
  auto held = lock_folder(dir_, "game.lock");
  ASSERT_EQ(outcome(held), "file and folder");
  std::vector<std::string> waited;
  const auto waits = [&](int fd, const fs::path& path) {
    const int error = take_lock_now(fd, path);
    if (error != EWOULDBLOCK) return error;
    waited.push_back(path.filename().string());
    held->release();
    return take_lock_now(fd, path);
  };
  EXPECT_EQ(outcome(lock_folder(dir_, "game.lock", waits)), "file and folder");
  EXPECT_EQ(waited, std::vector<std::string>{"game.lock"}) << "the file's lock is taken first";
}

TEST_F(FileLockTest, AHolderThatEndsLetsGoAndItsChildrenNeverHold) {
  const auto take = [&] { return lock_folder(dir_, "game.lock"); };
  // A holder killed outright.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    auto held = take();
    const char said = held ? 'y' : 'n';
    (void)::write(ready[1], &said, 1);
    ::pause();
    ::_exit(0);
  }
  char said = 0;
  ASSERT_EQ(::read(ready[0], &said, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);
  ASSERT_EQ(said, 'y');
  EXPECT_EQ(outcome(take()), "busy");
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);

  // A program started while the lock is held does not keep it past its
  // holder.
  auto held = take();
  ASSERT_EQ(outcome(held), "file and folder");
  // Once the child has become the program, the end of a pipe it held
  // closes with its other descriptors of this process's.
  int exec_done[2];
  ASSERT_EQ(::pipe2(exec_done, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(exec_done[1]);
  char none = 0;
  EXPECT_EQ(::read(exec_done[0], &none, 1), 0);
  ::close(exec_done[0]);
  held->release();
  EXPECT_EQ(outcome(take()), "file and folder");
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST(LockRefusal, ByTheSystemsError) {
  const struct {
    int error_number;
    LockRefusal refusal;
  } cases[] = {
      {EWOULDBLOCK, LockRefusal::Busy},   {ENOLCK, LockRefusal::Unlockable}, {EOPNOTSUPP, LockRefusal::Unlockable},
      {EBADF, LockRefusal::Unlockable},   {EACCES, LockRefusal::Unlockable}, {EROFS, LockRefusal::Unlockable},
      {EINVAL, LockRefusal::Unlockable},  {EIO, LockRefusal::Failed},        {ENOSPC, LockRefusal::Failed},
      {ENOENT, LockRefusal::Failed},
  };
  for (const auto& c : cases) EXPECT_EQ(lock_refusal(c.error_number), c.refusal) << std::strerror(c.error_number);
}

}  // namespace
}  // namespace tarnwick

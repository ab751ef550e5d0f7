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

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

// "held", "busy", "unlockable" or "failed: " and the text.
std::string outcome(const Expected<FileLock, LockFailure>& taken) {
  if (taken) return taken->held() ? "held" : "held nothing";
  switch (taken.error().refusal) {
    case LockRefusal::Busy:
      return "busy";
    case LockRefusal::Unlockable:
      return "unlockable";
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
      {"nothing", [&](const fs::path& folder, const fs::path&) { folder_all(folder); }, "held", true},
      {"a file, whose bytes stay",
       [&](const fs::path& folder, const fs::path& lock) {
         folder_all(folder);
         std::ofstream(lock) << "kept";
       },
       "held", true},
      {"a file that can only be read",
       [&](const fs::path& folder, const fs::path& lock) {
         folder_all(folder);
         std::ofstream(lock) << "kept";
         read_only(lock);
       },
       "held", true},
      {"a file that can only be read, in a folder that can only be read",
       [&](const fs::path& folder, const fs::path& lock) {
         std::ofstream(lock) << "kept";
         read_only(lock);
         read_only(folder);
       },
       "held", true},
      {"nothing, in a folder that can only be read",
       [&](const fs::path& folder, const fs::path&) { read_only(folder); }, "unlockable", false},
      {"a link to a file, which stays as it was",
       [&](const fs::path& folder, const fs::path& lock) {
         folder_all(folder);
         std::ofstream(folder / "target") << "kept";
         fs::create_symlink("target", lock);
       },
       "held", true},
      {"a link to nothing, which stays nothing",
       [&](const fs::path& folder, const fs::path& lock) {
         folder_all(folder);
         fs::create_symlink("target", lock);
       },
       "held", true},
      {"a FIFO",
       [&](const fs::path& folder, const fs::path& lock) {
         folder_all(folder);
         ASSERT_EQ(::mkfifo(lock.c_str(), 0644), 0);
       },
       "held", true},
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
    EXPECT_EQ(as_a_user([&] { return outcome(try_lock_file(lock)); }), c.said);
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
  EXPECT_EQ(outcome(try_lock_file(dir_ / "missing" / "game.lock")), "failed: No such file or directory");
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

TEST_F(FileLockTest, OneHolderAtATimeUntilItLetsGo) {
  const fs::path lock = dir_ / "game.lock";
  auto first = try_lock_file(lock);
  ASSERT_EQ(outcome(first), "held");
  // Another open of the file, in this process or another, is another taker.
  EXPECT_EQ(outcome(try_lock_file(lock)), "busy");
  EXPECT_EQ(as_a_user([&] { return outcome(try_lock_file(lock)); }), "busy");

  FileLock moved = std::move(*first);
  EXPECT_FALSE(first->held());
  EXPECT_EQ(outcome(try_lock_file(lock)), "busy");
  moved.release();
  EXPECT_FALSE(moved.held());
  EXPECT_EQ(outcome(try_lock_file(lock)), "held") << "let go";
  EXPECT_TRUE(fs::is_regular_file(lock)) << "the file stays";
}

TEST_F(FileLockTest, AHolderThatEndsLetsGoAndItsChildrenNeverHold) {
  const fs::path lock = dir_ / "game.lock";
  // A holder killed outright.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    auto held = try_lock_file(lock);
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
  EXPECT_EQ(outcome(try_lock_file(lock)), "busy");
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);

  // A program started while the lock is held does not keep it past its
  // holder.
  auto held = try_lock_file(lock);
  ASSERT_EQ(outcome(held), "held");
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
  EXPECT_EQ(outcome(try_lock_file(lock)), "held");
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
      {EIO, LockRefusal::Failed},         {ENOSPC, LockRefusal::Failed},     {ENOENT, LockRefusal::Failed},
  };
  for (const auto& c : cases) EXPECT_EQ(lock_refusal(c.error_number), c.refusal) << std::strerror(c.error_number);
}

}  // namespace
}  // namespace tarnwick

/*
 * Checks that a file is replaced as a whole by writing a temporary beside it and renaming that
 * over the path. The temporary's name holds the file name, the writer's process number and a
 * counter, which lets a later run find what ended processes left. Tests call replace_file for the
 * whole job, or stage_replace and then finish to look at the state in between. After each step
 * they compare contents and the full list of names in a fresh folder, so a stray temporary or a
 * write through a link shows up.
 */
#include "tarnwick/base/replace_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <string>

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

class ReplaceFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "replace-file-XXXXXX").string();
    // mkdtemp fills in the X characters in place, so dir_ can be set only afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path write(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // Opens the path anew on each call, so after a rename it sees the new file. A missing file reads
  // as an empty string, so an empty result alone does not prove that the file exists.
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Lists links, FIFOs and hidden names too, without following links or entering folders. A set is
  // used because directory order is unspecified.
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir_)) out.insert(entry.path().filename());
    return out;
  }
  // The name this process's write of `file_name` tries n-th.
  fs::path temporary(const std::string& file_name, std::uint32_t n) const {
    // Uses the number of the calling process, so the temporary of a forked child must be named
    // with the child's number instead.
    return dir_ / temporary_name(file_name, ::getpid(), n);
  }
  fs::path dir_;
};

TEST_F(ReplaceFile, TemporaryNamesReadBackAndNoOtherNameDoes) {
  EXPECT_EQ(temporary_name("profile.txt", 4711, 3), ".profile.txt.4711.3.tmp");
  const auto of = temporary_of(".profile.txt.4711.3.tmp");
  ASSERT_TRUE(of);
  EXPECT_EQ(of->writer, 4711);
  EXPECT_EQ(of->file_name, "profile.txt");
  // The file name may itself hold dots, so the two numbers are the last fields before .tmp.
  // Refused are a missing leading dot or suffix, an empty file name, a number that is missing or
  // not numeric, and a process number of 0 or below.
  for (const char* other : {"profile.txt", ".profile.txt.tmp", "profile.txt.4711.3.tmp", ".profile.txt.x.3.tmp",
                            ".profile.txt.4711.x.tmp", ".profile.txt.0.3.tmp", ".profile.txt.-2.3.tmp",
                            "..4711.3.tmp", ".4711.3.tmp", ".profile.txt.4711.3", ".profile.txt.4711..tmp"}) {
    EXPECT_FALSE(temporary_of(other)) << other;
  }
}

TEST_F(ReplaceFile, ReplacesWholeAndLeavesNothingBeside) {
  const fs::path path = dir_ / "profile.txt";
  // The first write of the first round creates the file; later ones replace it. Going from 15
  // bytes to none would show old bytes left behind if the file were overwritten without being cut.
  for (const Durability durability : {Durability::Cached, Durability::Synced}) {
    ASSERT_TRUE(replace_file(path, "first\n", durability));
    EXPECT_EQ(read(path), "first\n");
    ASSERT_TRUE(replace_file(path, "second, longer\n", durability));
    EXPECT_EQ(read(path), "second, longer\n");
    ASSERT_TRUE(replace_file(path, "", durability));
    EXPECT_EQ(read(path), "");
    EXPECT_EQ(names(), std::set<std::string>{"profile.txt"});
  }
}

TEST_F(ReplaceFile, WhatIsPutInTheWayIsNeverWrittenThrough) {
  const fs::path outside = write(dir_ / "outside", "someone else's");
  const fs::path path = dir_ / "profile.txt";
  struct Case {
    const char* name;
    // Puts something at `at`, a name the write goes through.
    std::function<void(const fs::path& at)> plant;
  };
  const Case plants[] = {
      {"a link to another file", [&](const fs::path& at) { fs::create_symlink(outside, at); }},
      {"a link to a missing file", [&](const fs::path& at) { fs::create_symlink(dir_ / "missing", at); }},
      {"a FIFO", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
      {"a file", [&](const fs::path& at) { write(at, "a stray file"); }},
  };
  for (const Case& c : plants) {
    SCOPED_TRACE(c.name);
    // At the first two names a write tries, and at the file's own name:
    // the write takes the next free name, and its rename replaces what was
    // at the file's name (a link is replaced, not followed).
    c.plant(temporary("profile.txt", 0));
    // The round before left a regular file here, and a link or FIFO cannot be made at a name that
    // exists. In the first round there is nothing to remove, which is no error.
    fs::remove(path);
    c.plant(path);
    // With counters 0 and 1 both taken, the write has to go on to 2.
    ASSERT_EQ(::symlink(outside.c_str(), temporary("profile.txt", 1).c_str()), 0);
    ASSERT_TRUE(replace_file(path, "the profile\n"));
    EXPECT_EQ(read(path), "the profile\n");
    // symlink_status does not follow links, so a link still standing at the path would show as a
    // link and not as the file behind it.
    EXPECT_EQ(fs::symlink_status(path).type(), fs::file_type::regular);
    EXPECT_EQ(read(outside), "someone else's");
    EXPECT_FALSE(fs::exists(dir_ / "missing"));
    // The planted entries are still there, so the write removed neither of them, and its own
    // temporary is gone.
    EXPECT_EQ(names(), (std::set<std::string>{"outside", "profile.txt", temporary("profile.txt", 0).filename(),
                                              temporary("profile.txt", 1).filename()}));
    // Frees both names, since planting a link or FIFO there in the next round would fail
    // otherwise.
    fs::remove(temporary("profile.txt", 0));
    fs::remove(temporary("profile.txt", 1));
  }
}

TEST_F(ReplaceFile, AFailedWriteLeavesTheOldAsItWasAndNoTemporary) {
  struct Case {
    const char* name;
    std::function<fs::path()> make;  // the path written
    std::string error;
  };
  // The first case fails at the rename, as a file cannot replace a folder, and the others before a
  // temporary exists. Taking counters 0 to 63 is enough to make the write give up, so it tries at
  // most 64 names; allowing more would make the last case succeed.
  const Case cases[] = {
      {"a folder in the way",
       [&] {
         fs::create_directories(dir_ / "in-the-way" / "inside");
         return dir_ / "in-the-way";
       },
       "Is a directory"},
      {"no folder", [&] { return dir_ / "missing" / "file"; }, "No such file or directory"},
      {"every name taken",
       [&] {
         for (std::uint32_t n = 0; n < 64; ++n) ::mkfifo(temporary("crowded", n).c_str(), 0600);
         return dir_ / "crowded";
       },
       "File exists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = c.make();
    // Taken after make, which itself adds entries, so that only changes by the write count.
    const std::set<std::string> before = names();
    const auto written = replace_file(path, "bytes");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), c.error);
    EXPECT_EQ(names(), before);
  }
  EXPECT_TRUE(fs::is_directory(dir_ / "in-the-way" / "inside"));
}

// A staged replace leaves the old file until it is finished; dropped
// first, or left by a process that ended, its temporary goes (the latter
// at the next remove_leftovers), and the old file stays as it was.
TEST_F(ReplaceFile, AStagedReplaceTakesEffectOnlyWhenFinished) {
  const fs::path path = dir_ / "pieces.list";
  enum class End { Finished, Dropped, ProcessEnded };
  const struct {
    const char* name;
    End end;
  } cases[] = {{"finished", End::Finished}, {"dropped", End::Dropped}, {"its process ended", End::ProcessEnded}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(path, "old\n");
    if (c.end == End::ProcessEnded) {
      // The child reports through its exit status, because a failed check in it would not reach
      // the parent's test result.
      const ::pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        // _exit runs no destructors, so the staged object cannot clean up and its temporary stays,
        // as after a crash.
        auto staged = stage_replace(path, "new\n");
        ::_exit(staged && fs::exists(staged->temporary()) ? 0 : 1);  // ends before any finish or drop
      }
      int status = 0;
      // Waiting also reaps the child. Until then its number still names a process, and
      // remove_leftovers spares the files of running writers.
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      EXPECT_EQ(names(), (std::set<std::string>{"pieces.list", temporary_name("pieces.list", child, 0)}));
      EXPECT_EQ(read(dir_ / temporary_name("pieces.list", child, 0)), "new\n");
      EXPECT_EQ(remove_leftovers(dir_, "pieces.list"), 1u);
    } else {
      // This object lives only in the else block, so in the dropped case its destructor takes the
      // temporary away before the checks after the block.
      auto staged = stage_replace(path, "new\n");
      ASSERT_TRUE(staged);
      EXPECT_EQ(staged->temporary(), temporary("pieces.list", 0));
      EXPECT_EQ(read(staged->temporary()), "new\n");
      EXPECT_EQ(read(path), "old\n");
      if (c.end == End::Finished) {
        ASSERT_TRUE(staged->finish());
        EXPECT_FALSE(staged->finish()) << "a second finish has nothing to rename";
      }
    }
    EXPECT_EQ(read(path), c.end == End::Finished ? "new\n" : "old\n");
    EXPECT_EQ(names(), std::set<std::string>{"pieces.list"});
  }
}

// A finish that fails leaves the path as it was and takes the temporary away.
TEST_F(ReplaceFile, AStagedReplaceThatCannotFinishLeavesNoTemporary) {
  const fs::path path = dir_ / "in-the-way";
  auto staged = stage_replace(path, "bytes");
  ASSERT_TRUE(staged);
  // The folder is made between staging and finishing, so staging succeeds and only the rename can
  // fail.
  fs::create_directories(path / "inside");
  const auto finished = staged->finish();
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error(), "Is a directory");
  // The staged object is still in scope, so it was the failed finish and not the destructor that
  // removed the temporary.
  EXPECT_EQ(names(), std::set<std::string>{"in-the-way"});
  EXPECT_TRUE(fs::is_directory(path / "inside"));
}

TEST_F(ReplaceFile, LeftoversOfEndedWritersAloneAreRemoved) {
  // A process that has ended: its number names no running process.
  const ::pid_t ended = ::fork();
  ASSERT_GE(ended, 0);
  if (ended == 0) ::_exit(0);
  // The child must be reaped, as an ended child that was not waited for keeps its process number.
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  const auto leftover = [&](const std::string& file, ::pid_t pid, std::uint32_t n) {
    return temporary_name(file, pid, n);
  };
  const fs::path outside = write(dir_ / "outside", "kept");
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    bool removed;
  };
  const auto file = [&](const fs::path& at) { write(at, "half a fi"); };
  // An entry goes only if its name reads as a temporary, its writer has ended and it is a regular
  // file. The other cases each break one of these: a running writer, a link, folder or FIFO under
  // a fitting name, or a name of another form.
  const Case cases[] = {
      {leftover("a.bin", ended, 0), file, true},
      {leftover("b.bin", ended, 7), file, true},
      {leftover("a.bin", ::getpid(), 0), file, false},  // this run may yet rename it
      {leftover("a.bin", 1, 0), file, false},           // a process still running
      {leftover("link", ended, 0), [&](const fs::path& at) { fs::create_symlink(outside, at); }, false},
      {leftover("folder", ended, 0), [](const fs::path& at) { fs::create_directory(at); }, false},
      {leftover("fifo", ended, 0), [](const fs::path& at) { ::mkfifo(at.c_str(), 0600); }, false},
      {".notes.tmp", file, false},
      {"a.bin", file, false},
  };
  for (const Case& c : cases) c.make(dir_ / c.name);
  fs::create_directory(dir_ / "sub");
  write(dir_ / "sub" / leftover("a.bin", ended, 1), "half");

  // Two entries can be removed, a.bin with counter 0 and b.bin with counter 7. The call with a
  // name takes the second and leaves the first for the call without one, so the order of the calls
  // matters.
  EXPECT_EQ(remove_leftovers(dir_, "b.bin"), 1u) << "only the name given";
  EXPECT_EQ(remove_leftovers(dir_), 1u);
  // The status is taken without following links, so the planted link itself is checked and not its
  // target.
  for (const Case& c : cases) EXPECT_EQ(fs::exists(fs::symlink_status(dir_ / c.name)), !c.removed) << c.name;
  EXPECT_TRUE(fs::exists(dir_ / "sub" / leftover("a.bin", ended, 1))) << "only the folder given";
  EXPECT_EQ(read(outside), "kept");
  // A folder that does not exist counts as nothing removed and is not an error.
  EXPECT_EQ(remove_leftovers(dir_ / "missing"), 0u);
}

}  // namespace
}  // namespace tarnwick

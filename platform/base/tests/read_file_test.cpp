/*
 * Checks that files are read only when they are regular and within a byte limit, and that refusals
 * carry a fixed error text. Each test works in a fresh temporary folder, which it fills with
 * files, links and FIFOs. The three read functions are run on the same paths and must agree on
 * success, while open_regular_file is tested alone for the size, the descriptor and the handling
 * of links.
 */
#include "tarnwick/base/read_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

class ReadFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "read-file-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer,
    // and the real folder name is known only after the call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  // remove_all deletes links themselves and not what they point to, so the links to /dev/zero do
  // no harm here.
  void TearDown() override { fs::remove_all(dir_); }
  fs::path write(const std::string& name, const std::string& bytes) {
    const fs::path path = dir_ / name;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes it,
    // so the bytes are in the file before the path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  fs::path dir_;
};

TEST_F(ReadFile, OnlyRegularFilesUpToTheLimit) {
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path link_to_device = dir_ / "zero-link";
  fs::create_symlink("/dev/zero", link_to_device);
  const fs::path link_to_file = dir_ / "file-link";
  fs::create_symlink(write("target", "linked"), link_to_file);
  const std::string not_regular(NOT_A_REGULAR_FILE);
  struct Case {
    fs::path path;
    std::uint64_t limit;
    // An empty string here still means success, as for the empty file; only nullopt means that an
    // error is expected.
    std::optional<std::string> bytes;  // else the error
    std::string error;
  };
  // The limit is inclusive: 5 bytes under a limit of 5 are read, 6 are refused with both numbers
  // in the error. An empty file passes even a limit of 0. Links are followed by default, so a link
  // is judged by what it leads to.
  const Case cases[] = {
      {write("empty", ""), 0, "", ""},
      {write("at-limit", "12345"), 5, "12345", ""},
      {write("over-limit", "123456"), 5, std::nullopt, "too large: 6 bytes, the most is 5"},
      {link_to_file, 6, "linked", ""},
      // None of these is waited on or read: a FIFO with no writer, devices
      // that never end, a folder.
      {fifo, 1 << 20, std::nullopt, not_regular},
      {"/dev/zero", 1 << 20, std::nullopt, not_regular},
      {link_to_device, 1 << 20, std::nullopt, not_regular},
      {dir_, 1 << 20, std::nullopt, not_regular},
      {dir_ / "missing", 1 << 20, std::nullopt, "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto read = read_file_string(c.path, c.limit);
    if (c.bytes) {
      // This has to be an ASSERT, because the next line dereferences the result.
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(*read, *c.bytes);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), c.error);
    }
    // The bytes and the text are read alike.
    auto bytes = read_file(c.path, c.limit);
    EXPECT_EQ(bytes.has_value(), read.has_value());
    auto binary = read_file_bytes(c.path, c.limit);
    ASSERT_EQ(binary.has_value(), read.has_value());
    if (binary) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(binary->data()), binary->size()), *read);
    }
  }
}

TEST_F(ReadFile, AFileWithoutASizeIsStillBounded) {
  // /proc files report no size; what they hold is read, up to the limit.
  auto whole = read_file_string("/proc/self/status", 1 << 20);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_NE(whole->find("Name:"), std::string::npos);
  // The length of this file varies between runs, so only the start and end of the error are
  // compared and the byte count between them is left open.
  auto cut = read_file_string("/proc/self/status", 10);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().starts_with("too large: ")) << cut.error();
  EXPECT_TRUE(cut.error().ends_with(", the most is 10")) << cut.error();
}

TEST_F(ReadFile, OpensARegularFileAndTellsItsSize) {
  auto file = open_regular_file(write("six", "sixsix"));
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->size(), 6u);
  char first[3] = {};
  // The descriptor must still stand at the start of the file, so finding the size may not move it.
  // The buffer has no terminating NUL, hence the explicit length in the next check.
  EXPECT_EQ(::read(file->fd(), first, 3), 3);
  EXPECT_EQ(std::string(first, 3), "six");
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // An ordinary blocking open of a FIFO for reading waits until a writer appears. No writer ever
  // comes here, so a version that blocks would hang the test.
  auto refused = open_regular_file(fifo);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), NOT_A_REGULAR_FILE);
}

TEST_F(ReadFile, ALinkIsFollowedOnlyWhenLinksAre) {
  const fs::path six = write("six", "sixsix");
  const fs::path link = dir_ / "link", fifo_link = dir_ / "fifo-link";
  fs::create_symlink(six, link);
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir_ / "fifo", fifo_link);
  // Links::Refused turns away a link even when its target is a regular file, but does not affect a
  // path that is no link. The FIFO behind a link is refused both ways: once for what it is, once
  // for being reached through a link.
  const struct {
    fs::path path;
    Links links;
    std::optional<std::uint64_t> size;  // none: not a regular file
  } cases[] = {
      {link, Links::Followed, 6},
      {link, Links::Refused, std::nullopt},
      {six, Links::Refused, 6},
      {fifo_link, Links::Followed, std::nullopt},
      {fifo_link, Links::Refused, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.filename().string() + (c.links == Links::Refused ? ", links refused" : ", links followed"));
    auto file = open_regular_file(c.path, c.links);
    ASSERT_EQ(file.has_value(), c.size.has_value());
    if (file) {
      EXPECT_EQ(file->size(), *c.size);
    } else {
      // A refused link gives the same text as a FIFO, so callers cannot tell the two apart by the
      // error.
      EXPECT_EQ(file.error(), NOT_A_REGULAR_FILE);
    }
  }
}

}  // namespace
}  // namespace tarnwick

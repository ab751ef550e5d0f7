// The page loader: reading a load's bytes from the scene file or the shared
// file after it, the results' channel, and the loader thread's answer.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>

#include "child.h"
#include "page_loader.h"
#include "tarnwick/asset/testing/writer.h"

namespace tarnwick::viewer::scene {
namespace {

using render::streaming::LoadRequest;
using render::streaming::LoadResult;
using testing_support::TempDir;
using testing_support::write_file;
using ::testing::HasSubstr;

std::string counting(std::size_t n, char first) {
  std::string s(n, '\0');
  std::iota(s.begin(), s.end(), first);
  return s;
}

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

LoadRequest level(std::uint64_t start, std::uint64_t end, std::uint32_t key = 7) {
  return LoadRequest{std::nullopt, start, end, key, false};
}

TEST(ReadSharedPages, ReadsTheSceneFileThenTheSharedFileAfterIt) {
  TempDir dir;
  const std::string scene = counting(100, 'A');
  const std::string shared = counting(40, 'a');
  write_file(dir / "map.tarnwick", scene);
  write_file(dir / "shared.tarnwick", shared);
  struct Case {
    std::uint64_t start, end;
    std::string bytes;
  };
  const Case cases[] = {
      {0, 4, scene.substr(0, 4)},
      {96, 100, scene.substr(96, 4)},
      // At exactly the scene's length the shared file starts.
      {100, 103, shared.substr(0, 3)},
      {130, 140, shared.substr(30, 10)},
      {5, 5, ""},
  };
  for (const Case& c : cases) {
    auto read = read_shared_pages(dir / "map.tarnwick", level(c.start, c.end));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, bytes_of(c.bytes)) << c.start;
  }
}

TEST(ReadSharedPages, APageIsInflated) {
  TempDir dir;
  const std::vector<std::uint8_t> page = bytes_of(counting(300, ' '));
  const asset::Bytes block = asset::testing::deflate_raw(page);
  write_file(dir / "map.tarnwick", "head" + std::string(block.begin(), block.end()));
  const LoadRequest request{std::nullopt, 4, 4 + block.size(), 3, true};
  auto read = read_shared_pages(dir / "map.tarnwick", request);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, page);
}

TEST(ReadSharedPages, FailuresNameWhatWentWrong) {
  TempDir dir;
  write_file(dir / "map.tarnwick", counting(10, 'A'));
  struct Case {
    std::filesystem::path scene;
    LoadRequest request;
    std::string error;
  };
  const Case cases[] = {
      {dir / "missing.tarnwick", level(0, 4), (dir / "missing.tarnwick").string() + ": No such file or directory"},
      {dir / "map.tarnwick", level(6, 14), (dir / "map.tarnwick").string() + ": the file ends before byte 14"},
      {dir / "map.tarnwick", level(10, 12), (dir / "shared.tarnwick").string() + ": No such file or directory"},
      // Bytes the file holds whole that do not inflate are damaged, not cut
      // short: the error says which page and where.
      {dir / "map.tarnwick", LoadRequest{std::nullopt, 2, 10, 1, true},
       (dir / "map.tarnwick").string() + ": page 1 is damaged: its compressed bytes 2 to 10 of the file do not inflate"},
      // A damaged length is refused before any memory is asked for it:
      // 2^62 bytes could never be allocated.
      {dir / "map.tarnwick", LoadRequest{std::nullopt, 6, 6 + 0xFFFFFFFFull, 1, true},
       (dir / "map.tarnwick").string() + ": the file ends before byte 4294967301"},
      {dir / "map.tarnwick", level(6, 6 + (std::uint64_t{1} << 62)),
       (dir / "map.tarnwick").string() + ": the file ends before byte " + std::to_string(6 + (std::uint64_t{1} << 62))},
      {dir / "map.tarnwick", level(8, 4), (dir / "map.tarnwick").string() + ": the file ends before byte 18446744073709551615"},
  };
  for (const Case& c : cases) {
    auto read = read_shared_pages(c.scene, c.request);
    ASSERT_FALSE(read) << c.error;
    EXPECT_THAT(read.error(), HasSubstr(c.error));
  }
}

TEST(PageLoader, OpensWithNothingInFlightAndHandsResultsOverInOrder) {
  PageLoader loader = PageLoader::open("scenes/map.tarnwick");
  EXPECT_EQ(loader.in_flight, 0u);
  EXPECT_EQ(*loader.scene_path, "scenes/map.tarnwick");
  EXPECT_FALSE(loader.results_rx.try_receive());

  const ResultSender copy = loader.results_tx;
  EXPECT_TRUE(copy.send(LoadResult{1, std::vector<std::uint8_t>{9}}));
  EXPECT_TRUE(loader.results_tx.send(LoadResult{2, std::nullopt}));
  auto first = loader.results_rx.try_receive();
  auto second = loader.results_rx.try_receive();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->key, 1u);
  EXPECT_EQ(first->bytes, std::vector<std::uint8_t>{9});
  EXPECT_EQ(second->key, 2u);
  EXPECT_FALSE(second->bytes);
  EXPECT_FALSE(loader.results_rx.try_receive());
}

TEST(PageLoader, ResultsAfterTheReceiverWasDroppedAreDiscarded) {
  std::optional<PageLoader> loader = PageLoader::open("map.tarnwick");
  const ResultSender sender = loader->results_tx;
  loader.reset();
  EXPECT_FALSE(sender.send(LoadResult{4, std::vector<std::uint8_t>{1, 2}}));
}

TEST(PageRequestThread, SendsTheBytesOrNoneWithTheKey) {
  TempDir dir;
  write_file(dir / "map.tarnwick", counting(20, 'A'));
  PageLoader loader = PageLoader::open(dir / "map.tarnwick");
  page_request_thread_main(level(2, 5, 11), loader.results_tx, loader.scene_path);
  page_request_thread_main(level(15, 30, 12), loader.results_tx, loader.scene_path);
  auto read = loader.results_rx.try_receive();
  auto failed = loader.results_rx.try_receive();
  ASSERT_TRUE(read && failed);
  EXPECT_EQ(read->key, 11u);
  EXPECT_EQ(read->bytes, bytes_of("CDE"));
  EXPECT_EQ(failed->key, 12u);
  EXPECT_FALSE(failed->bytes);
}

}  // namespace
}  // namespace tarnwick::viewer::scene

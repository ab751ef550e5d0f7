// The README's worked example of a map site, run as it is written there:
// its shell lines make a site of the two maps that `scripts/run` leaves
// (small scenes here, so that it takes seconds) and serve it with Python's
// http.server, and its command brings the maps from it, then finds them up
// to date. Only the port is changed, to a free one.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <regex>

#include "site_check.h"

namespace tarnwick::viewer::maps::fetch {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The indented blocks of the README's section on map sites, each as the
// lines a user pastes.
std::vector<std::string> readme_map_site_blocks() {
  const std::string readme = read_file(fs::path(TARNWICK_SOURCE_DIR) / "README.md");
  const std::size_t from = readme.find("The maps from a map site");
  const std::size_t to = readme.find("\n## ", from);
  std::vector<std::string> blocks;
  bool in_block = false;
  std::string previous = "";
  for (const std::string& line : lines_of(readme.substr(from, to - from))) {
    if (line.starts_with("    ") && (in_block || previous.empty())) {
      if (!in_block) blocks.emplace_back();
      blocks.back() += line.substr(4) + "\n";
      in_block = true;
    } else {
      in_block = false;
    }
    previous = line;
  }
  return blocks;
}

// The first block that holds `words`, or none.
std::string block_with(const std::vector<std::string>& blocks, std::string_view words) {
  for (const std::string& block : blocks) {
    if (block.find(words) != std::string::npos) return block;
  }
  return "";
}

// A port of 127.0.0.1 that no one listens on now.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

TEST(ReadmeSite, TheExampleMakesASiteTheMapsComeFromWhole) {
  TARNWICK_EXPECT_TEST_GROUP(TestNeed::Program);
  const std::vector<std::string> blocks = readme_map_site_blocks();
  const std::string port = std::to_string(free_port());
  const std::regex example_port("\\b8000\\b");
  const std::string make_site = std::regex_replace(block_with(blocks, "python3 -m http.server"), example_port, port);
  const std::string fetch = std::regex_replace(block_with(blocks, "--fetch-maps http://"), example_port, port);
  ASSERT_THAT(make_site, HasSubstr("python3 -m http.server " + port)) << ::testing::PrintToString(blocks);
  ASSERT_THAT(fetch, HasSubstr("tarnwick --fetch-maps http://127.0.0.1:" + port)) << ::testing::PrintToString(blocks);

  // What `bash scripts/run` leaves, as the example starts from it.
  TempDir root;
  const std::string sample = scene_bytes(2'300'000, 120), town = scene_bytes(400'000, 121);
  write_file(root / "out" / "sample.tarnwick", sample);
  write_file(root / "out" / "town.tarnwick", town);
  fs::create_directories(root / "build" / "apps" / "viewer");
  fs::create_symlink(TARNWICK_PROGRAM, root / "build" / "apps" / "viewer" / "tarnwick");

  // The site's lines end by serving it, until the server is ended; its
  // "Serving HTTP on" line, unbuffered, says it listens.
  TempDir streams;
  const fs::path served = streams / "out", server_err = streams / "err";
  const pid_t server = testing_support::detail::start_program("/bin/bash", {"-e", "-c", make_site}, root.path(),
                                                              served, server_err, [] {
    ::setpgid(0, 0);
    ::setenv("PYTHONUNBUFFERED", "1", 1);
  });
  ::setpgid(server, server);
  struct Ended {
    ~Ended() {
      ::kill(-group, SIGTERM);
      ::waitpid(group, nullptr, 0);
      ::kill(-group, SIGKILL);
    }
    pid_t group;
  } server_ended{server};
  const auto give_up = std::chrono::steady_clock::now() + scaled_timeout(std::chrono::seconds(30));
  bool serving = false;
  while (!serving && std::chrono::steady_clock::now() < give_up && ::waitpid(server, nullptr, WNOHANG) == 0) {
    serving = read_file(served).find("Serving HTTP on 127.0.0.1 port " + port) != std::string::npos;
    if (!serving) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(serving) << read_file(served) << read_file(server_err);

  // The site as the lines made it: the list and the piece lists the
  // download reads, a piece of a million bytes.
  const fs::path scenes = root / "out" / "site" / "scenes";
  EXPECT_EQ(read_file(scenes / "maps.txt"), "sample 1 3 Sample\ntown 1 1 Town\n");
  EXPECT_EQ(read_file(scenes / "sample.tarnwick.chunks"), piece_list(sample, 1'000'000));
  EXPECT_EQ(read_file(scenes / "town.tarnwick.chunks"), piece_list(town, 1'000'000));

  const auto run_fetch = [&] {
    return in_child([&] {
      if (::chdir(root.path().c_str()) != 0) return 97;
      ::execl("/bin/bash", "bash", "-e", "-c", fetch.c_str(), static_cast<char*>(nullptr));
      return 98;
    });
  };
  const Outcome first = run_fetch();
  EXPECT_EQ(first.exit_code, 0) << first.out << first.err;
  EXPECT_THAT(said_lines(first.out), ElementsAre("Checking the maps...", "  Sample: 2 MB to download, 0 MB already here",
                                "  Town: 0 MB to download, 0 MB already here", "Downloaded 3 MB."));
  const fs::path assets = root / "out" / "assets";
  EXPECT_EQ(digest(read_file(assets / "sample.tarnwick")), digest(sample));
  EXPECT_EQ(digest(read_file(assets / "town.tarnwick")), digest(town));
  EXPECT_EQ(read_file(assets / "sample.version"), "1\n");

  const Outcome again = run_fetch();
  EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_EQ(again.out, "Checking the maps...\nThe maps are up to date.\n");
}

}  // namespace
}  // namespace tarnwick::viewer::maps::fetch

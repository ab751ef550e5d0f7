// Runs the .star conformance files. Each file is split into chunks at lines
// that are exactly "---"; each chunk runs as its own module. A chunk with a
// line "### TEXT" must fail, with an error whose text contains TEXT; a line
// "#@ ticks=N heap=N" sets the chunk's limits.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "star_host.h"

namespace tarnwick::starlark {
namespace {

std::vector<std::string> star_files() {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::directory_iterator(TARNWICK_TEST_DATA_DIR)) {
    if (e.path().extension() == ".star") out.push_back(e.path().stem().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

struct Chunk {
  std::string text;
  int first_line;
  std::string expect_error;
  uint64_t ticks = 10'000'000;
  uint64_t heap = 256ull << 20;
};

std::vector<Chunk> split(const std::string& text) {
  std::vector<Chunk> out;
  std::istringstream in(text);
  std::string line;
  Chunk cur;
  cur.first_line = 1;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    if (line == "---") {
      out.push_back(cur);
      cur = Chunk();
      cur.first_line = n + 1;
      // Keep line numbers meaningful: pad with the lines before.
      cur.text = std::string(size_t(n), '\n');
      continue;
    }
    auto p = line.find("### ");
    if (p != std::string::npos) cur.expect_error = line.substr(p + 4);
    if (line.rfind("#@ ", 0) == 0) {
      std::istringstream opts(line.substr(3));
      std::string kv;
      while (opts >> kv) {
        auto eq = kv.find('=');
        if (kv.substr(0, eq) == "ticks") cur.ticks = std::stoull(kv.substr(eq + 1));
        if (kv.substr(0, eq) == "heap") cur.heap = std::stoull(kv.substr(eq + 1));
      }
    }
    cur.text += line + "\n";
  }
  out.push_back(cur);
  return out;
}

class Conformance : public ::testing::TestWithParam<std::string> {};

TEST_P(Conformance, File) {
  std::string path = std::string(TARNWICK_TEST_DATA_DIR) + "/" + GetParam() + ".star";
  std::ifstream f(path, std::ios::binary);
  ASSERT_TRUE(f) << path;
  std::stringstream ss;
  ss << f.rdbuf();
  const Globals& globals = test_globals();
  for (const Chunk& c : split(ss.str())) {
    SCOPED_TRACE(fmt::format("{}.star, chunk at line {}", GetParam(), c.first_line));
    auto result = run_script(GetParam() + ".star", c.text, globals, c.ticks, c.heap);
    if (c.expect_error.empty()) {
      EXPECT_TRUE(result.ok) << result.error;
    } else {
      EXPECT_FALSE(result.ok) << "expected an error containing: " << c.expect_error;
      EXPECT_NE(result.error.find(c.expect_error), std::string::npos)
          << "error: " << result.error << "\nexpected to contain: " << c.expect_error;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Star, Conformance, ::testing::ValuesIn(star_files()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace tarnwick::starlark

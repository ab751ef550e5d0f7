// Checks our generated webgpu.h against the tables measured with the Dawn
// library the project links (../shared/webgpu beside the project): every enum
// and bitmask value, every structure's size, alignment and field offsets and
// sizes, every function's signature, that each declared function is
// exported by that library, and that the committed generated files are the
// generator's output.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "layout_table.h"
#include "tarnwick/webgpu/testing.h"

namespace {

namespace layout = tarnwick::webgpu::layout;

std::filesystem::path tables_dir() {
  return std::filesystem::path(TARNWICK_SOURCE_DIR) / ".." / "shared" / "webgpu";
}

// Rows of a tab-separated table without its heading.
std::vector<std::vector<std::string>> read_table(const std::filesystem::path& path) {
  std::vector<std::vector<std::string>> rows;
  std::ifstream in(path);
  std::string line;
  bool heading = true;
  while (std::getline(in, line)) {
    if (heading) {
      heading = false;
      continue;
    }
    if (line.empty()) continue;
    std::vector<std::string> cells;
    std::stringstream cells_in(line);
    std::string cell;
    while (std::getline(cells_in, cell, '\t')) cells.push_back(cell);
    rows.push_back(cells);
  }
  return rows;
}

// Ends the test when the tables are not beside the project: a failure under
// CI, where they must be, a skip with the reason elsewhere.
#define REQUIRE_TABLE(path)                                                                          \
  do {                                                                                               \
    if (!std::filesystem::exists(path)) {                                                            \
      if (tarnwick::webgpu::gpu_testing::in_ci()) {                                                      \
        GTEST_FAIL() << "CI=true and the measured table " << (path) << " is missing";              \
      } else {                                                                                       \
        GTEST_SKIP() << "the measured table " << (path) << " is missing: the layout is not checked"; \
      }                                                                                              \
    }                                                                                                \
  } while (false)

template <class Map>
std::set<typename Map::key_type> keys(const Map& map) {
  std::set<typename Map::key_type> out;
  for (const auto& [k, v] : map) out.insert(k);
  return out;
}

TEST(WebgpuLayout, EveryEnumAndBitmaskValueMatchesTheLibrary) {
  const auto path = tables_dir() / "enums.tsv";
  REQUIRE_TABLE(path);
  std::map<std::pair<std::string, std::string>, std::uint64_t> measured;
  for (const auto& row : read_table(path)) {
    ASSERT_EQ(row.size(), 3u) << "malformed row in " << path;
    measured[{row[0], row[1]}] = std::stoull(row[2], nullptr, 16);
  }
  ASSERT_FALSE(measured.empty());

  std::map<std::pair<std::string, std::string>, std::uint64_t> declared;
  for (const auto& e : layout::kEnumValues) {
    declared[{e.type, e.member}] = e.value;
    // Enums are 32-bit, bitmasks 64-bit WGPUFlags.
    EXPECT_TRUE(e.type_size == 4 || e.type_size == 8) << e.type;
  }

  EXPECT_EQ(keys(declared), keys(measured));
  for (const auto& [key, value] : measured) {
    auto it = declared.find(key);
    if (it == declared.end()) continue;
    EXPECT_EQ(it->second, value) << key.second;
  }
}

TEST(WebgpuLayout, EveryStructureSizeAndFieldOffsetMatchesTheLibrary) {
  const auto path = tables_dir() / "structs.tsv";
  REQUIRE_TABLE(path);
  using Key = std::pair<std::string, std::string>;
  std::map<Key, std::pair<std::size_t, std::size_t>> measured;
  for (const auto& row : read_table(path)) {
    ASSERT_EQ(row.size(), 4u) << "malformed row in " << path;
    measured[{row[0], row[1]}] = {std::stoull(row[2]), std::stoull(row[3])};
  }
  ASSERT_FALSE(measured.empty());

  std::map<Key, std::pair<std::size_t, std::size_t>> declared;
  for (const auto& f : layout::kFields) declared[{f.type, f.field}] = {f.offset, f.size};

  EXPECT_EQ(keys(declared), keys(measured));
  for (const auto& [key, value] : measured) {
    auto it = declared.find(key);
    if (it == declared.end()) continue;
    if (key.second == "-") {
      EXPECT_EQ(it->second, value) << key.first << ": (size, alignment)";
    } else {
      EXPECT_EQ(it->second, value) << key.first << "." << key.second << ": (offset, size)";
    }
  }
}

TEST(WebgpuLayout, EveryFunctionHasTheLibrarysSignature) {
  const auto path = tables_dir() / "functions.tsv";
  REQUIRE_TABLE(path);
  std::map<std::string, std::pair<std::string, std::string>> measured;
  for (const auto& row : read_table(path)) {
    ASSERT_GE(row.size(), 2u) << "malformed row in " << path;
    measured[row[0]] = {row[1], row.size() > 2 ? row[2] : ""};
  }
  ASSERT_FALSE(measured.empty());

  std::map<std::string, std::pair<std::string, std::string>> declared;
  for (const auto& f : layout::kFunctions) declared[f.name] = {f.returns, f.parameters};

  EXPECT_EQ(keys(declared), keys(measured));
  for (const auto& [name, signature] : measured) {
    auto it = declared.find(name);
    if (it == declared.end()) continue;
    EXPECT_EQ(it->second, signature) << name << ": (returns, parameters)";
  }
}

// Needs no table: what we declare must be what the linked library exports.
TEST(WebgpuLayout, EveryDeclaredFunctionIsExportedByTheLibrary) {
  Dl_info info{};
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&wgpuCreateInstance), &info), 0);
  ASSERT_NE(info.dli_fname, nullptr);
  const std::string library = info.dli_fname;
  EXPECT_EQ(std::filesystem::path(library).filename(), "libwebgpu_wrapper.so");

  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(handle, nullptr) << dlerror();
  for (const auto& f : layout::kFunctions) {
    void* symbol = dlsym(handle, f.name);
    if (symbol == nullptr) {
      ADD_FAILURE() << f.name << " is not exported";
      continue;
    }
    Dl_info where{};
    ASSERT_NE(dladdr(symbol, &where), 0) << f.name;
    EXPECT_EQ(std::string(where.dli_fname), library) << f.name << " comes from another library";
  }
  dlclose(handle);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The generated files are committed; they must be what the generator makes
// of dawn.json today, not hand edits.
TEST(WebgpuLayout, CommittedOutputIsWhatTheGeneratorMakes) {
  const auto json = tables_dir() / "dawn.json";
  REQUIRE_TABLE(json);
  const std::filesystem::path folder = std::filesystem::path(TARNWICK_SOURCE_DIR) / "platform" / "webgpu";
  const std::filesystem::path out =
      std::filesystem::temp_directory_path() / ("tarnwick-webgpu-gen-" + std::to_string(::getpid()));
  const std::string command = "python3 '" + (folder / "gen" / "generate.py").string() + "' --json '" +
                              json.string() + "' --out '" + out.string() + "' >/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  for (const char* file : {"include/webgpu/webgpu.h", "include/tarnwick/webgpu/handles.h", "tests/layout_table.h"}) {
    EXPECT_TRUE(read_file(folder / file) == read_file(out / file))
        << file << " differs from the generator's output: run platform/webgpu/gen/generate.py";
  }
  std::filesystem::remove_all(out);
}

}  // namespace

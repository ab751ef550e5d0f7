// Writes the sample scene to a file: `tarnwick-sample-scene [--tiny] OUT`.
// With `--town` it writes the town instead: the sample's ground as a game's
// hub, with the Gold Buyer, the shed and a trailhead to the sample map.
// The file is written beside OUT first and then renamed, so an interrupted
// run never leaves a half-written scene under the name.
//
// `tarnwick-sample-scene [--tiny] --damaged DIR` writes damaged copies of it
// instead, each with one bad word, as DIR/NAME.tarnwick, and lists them in
// DIR/copies.txt, a line each: the name, a tab and the bad word.

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "damaged.h"
#include "tarnwick/asset/testing/writer.h"
#include "tarnwick/render/testing/sample_scene.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view USAGE =
    "usage: tarnwick-sample-scene [--tiny] [--town] OUT.tarnwick | [--tiny] --damaged DIR\n";

int fail(const std::string& message) {
  std::fputs(fmt::format("tarnwick-sample-scene: {}\n", message).c_str(), stderr);
  return 1;
}

// Writes `bytes` to `path` through a partial file renamed at the end.
std::string write_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  if (ec) return fmt::format("{}: {}", path.parent_path().string(), ec.message());
  fs::path partial = path;
  partial += ".partial";
  {
    std::ofstream file(partial, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!file.flush()) return fmt::format("{}: could not be written", partial.string());
  }
  fs::rename(partial, path, ec);
  if (ec) return fmt::format("{}: {}", path.string(), ec.message());
  return {};
}

int write_damaged(const fs::path& dir, tarnwick::asset::SceneFile scene) {
  std::string list;
  const auto copies = tarnwick::sample_scene::damaged_copies(std::move(scene));
  for (const auto& copy : copies) {
    if (auto failed = write_file(dir / (copy.name + ".tarnwick"), copy.bytes); !failed.empty()) return fail(failed);
    list += fmt::format("{}\t{}\n", copy.name, copy.what);
  }
  if (auto failed = write_file(dir / "copies.txt", std::span(reinterpret_cast<const std::uint8_t*>(list.data()), list.size()));
      !failed.empty())
    return fail(failed);
  std::printf("wrote %zu copies of the scene into %s\n", copies.size(), dir.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  tarnwick::render::testing::SampleSize size = tarnwick::render::testing::SampleSize::Full;
  fs::path out;
  bool damaged = false, town = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--tiny") {
      size = tarnwick::render::testing::SampleSize::Tiny;
    } else if (arg == "--town" && !town) {
      town = true;
    } else if (arg == "--damaged" && !damaged) {
      damaged = true;
    } else if (arg.starts_with("-") || !out.empty()) {
      std::fputs(USAGE.data(), stderr);
      return 2;
    } else {
      out = arg;
    }
  }
  if (out.empty() || (town && damaged)) {
    std::fputs(USAGE.data(), stderr);
    return 2;
  }

  tarnwick::asset::SceneFile scene =
      town ? tarnwick::render::testing::town_scene(size) : tarnwick::render::testing::sample_scene(size);
  if (damaged) return write_damaged(out, std::move(scene));
  const tarnwick::asset::Bytes bytes = tarnwick::asset::testing::write_scene(scene);
  if (auto failed = write_file(out, bytes); !failed.empty()) return fail(failed);
  std::printf("wrote %s: %zu bytes, %zu meshes, %zu instances, %zu lights, %zu pages\n", out.c_str(), bytes.size(),
              scene.index.meshes.size(), scene.index.instances.size(), scene.index.lights.size(),
              scene.index.pages.size());
  return 0;
}

// Writes the sample scene to a file: `tarnwick-sample-scene [--tiny] OUT`.
// The file is written beside OUT first and then renamed, so an interrupted
// run never leaves a half-written scene under the name.

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "tarnwick/asset/testing/writer.h"
#include "tarnwick/render/testing/sample_scene.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view USAGE = "usage: tarnwick-sample-scene [--tiny] OUT.tarnwick\n";

int fail(const std::string& message) {
  std::fputs(fmt::format("tarnwick-sample-scene: {}\n", message).c_str(), stderr);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  tarnwick::render::testing::SampleSize size = tarnwick::render::testing::SampleSize::Full;
  fs::path out;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--tiny") {
      size = tarnwick::render::testing::SampleSize::Tiny;
    } else if (arg.starts_with("-") || !out.empty()) {
      std::fputs(USAGE.data(), stderr);
      return 2;
    } else {
      out = arg;
    }
  }
  if (out.empty()) {
    std::fputs(USAGE.data(), stderr);
    return 2;
  }

  tarnwick::asset::SceneFile scene = tarnwick::render::testing::sample_scene(size);
  const tarnwick::asset::Bytes bytes = tarnwick::asset::testing::write_scene(scene);

  std::error_code ec;
  if (out.has_parent_path()) fs::create_directories(out.parent_path(), ec);
  if (ec) return fail(fmt::format("{}: {}", out.parent_path().string(), ec.message()));
  fs::path partial = out;
  partial += ".partial";
  {
    std::ofstream file(partial, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!file.flush()) return fail(fmt::format("{}: could not be written", partial.string()));
  }
  fs::rename(partial, out, ec);
  if (ec) return fail(fmt::format("{}: {}", out.string(), ec.message()));
  std::printf("wrote %s: %zu bytes, %zu meshes, %zu instances, %zu lights, %zu pages\n", out.c_str(), bytes.size(),
              scene.index.meshes.size(), scene.index.instances.size(), scene.index.lights.size(),
              scene.index.pages.size());
  return 0;
}

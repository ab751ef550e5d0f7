/*
 * Compares a rendered picture with a stored PNG, the golden, and returns a gtest result that says
 * what differs. matches_golden drives the rest: in update mode it writes the picture over the
 * golden, otherwise it reads the golden, demands equal sizes and only then measures the pixels. A
 * failed comparison leaves the picture, and the difference if one was measured, in an output
 * folder. Pictures are unpadded 8-bit RGBA throughout.
 */
#include "tarnwick/render/testing/golden.h"

#include <fmt/format.h>
#include <png.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>

namespace tarnwick::render::testing {

namespace fs = std::filesystem;

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace

Expected<Picture, std::string> read_png(const fs::path& path) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) {
    return unexpected(fmt::format("{}: {}", path.string(), image.message));
  }
  // Set between the two calls, the format makes libpng convert whatever the file holds, grey or
  // palette too, to four bytes a pixel. The row stride of 0 below means rows without padding.
  image.format = PNG_FORMAT_RGBA;
  Picture picture;
  picture.width = image.width;
  picture.height = image.height;
  picture.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, picture.rgba.data(), 0, nullptr)) {
    std::string message = image.message;
    png_image_free(&image);
    return unexpected(fmt::format("{}: {}", path.string(), message));
  }
  return picture;
}

Expected<void, std::string> write_png(const fs::path& path, const Picture& picture) {
  // libpng gets a bare pointer, so a short buffer has to be caught here. A 3x2 picture needs 24
  // bytes; size_t keeps the product from wrapping at 32 bits.
  if (picture.rgba.size() != std::size_t{picture.width} * picture.height * 4) {
    return unexpected(fmt::format("{}: {} bytes are no {}x{} RGBA picture", path.string(), picture.rgba.size(),
                                  picture.width, picture.height));
  }
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  if (ec) return unexpected(fmt::format("{}: {}", path.parent_path().string(), ec.message()));
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = picture.width;
  image.height = picture.height;
  image.format = PNG_FORMAT_RGBA;
  if (!png_image_write_to_file(&image, path.c_str(), 0, picture.rgba.data(), 0, nullptr)) {
    return unexpected(fmt::format("{}: {}", path.string(), image.message));
  }
  return {};
}

Difference difference(const Picture& actual, const Picture& golden, std::uint8_t channel) {
  Difference d;
  d.picture.width = actual.width;
  d.picture.height = actual.height;
  d.picture.rgba.assign(actual.rgba.size(), 0);
  // Bytes are paired by index, which fits only pictures of equal size. Past the shorter buffer's
  // end the result stays transparent black.
  for (std::size_t p = 0; p + 3 < actual.rgba.size() && p + 3 < golden.rgba.size(); p += 4) {
    bool off = false;
    for (std::size_t c = 0; c < 4; ++c) {
      const auto delta = static_cast<std::uint8_t>(std::abs(int{actual.rgba[p + c]} - int{golden.rgba[p + c]}));
      d.largest = std::max(d.largest, delta);
      // A pixel counts once however many channels are off, and a delta equal to `channel` still
      // passes: with channel 2, deltas of 2, 2, 3 and 0 make one pixel off.
      off = off || delta > channel;
      // A delta of 5 is drawn as 40, and 32 or more as 255. Alpha counts in the totals but isn't
      // drawn, as the picture is made opaque.
      if (c < 3) d.picture.rgba[p + c] = static_cast<std::uint8_t>(std::min(255, delta * 8));
    }
    d.picture.rgba[p + 3] = 255;
    if (off) ++d.pixels_off;
  }
  return d;
}

bool updating_goldens() {
  const char* value = std::getenv("TARNWICK_UPDATE_GOLDENS");
  // Unset, empty and exactly "0" mean no; any other value, even "false", turns updating on.
  return value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0;
}

fs::path golden_output_folder() {
  if (const char* out = std::getenv("TARNWICK_GOLDEN_OUT"); out != nullptr && out[0] != '\0') return out;
  return fs::current_path() / "golden-out";
}

::testing::AssertionResult matches_golden(const Picture& actual, const fs::path& golden, const Tolerance& tolerance) {
  if (updating_goldens()) {
    if (auto written = write_png(golden, actual); !written) return ::testing::AssertionFailure() << written.error();
    std::fprintf(stderr, "golden %s written\n", golden.string().c_str());
    return ::testing::AssertionSuccess();
  }

  const std::string name = golden.stem().string();
  const fs::path folder = golden_output_folder();
  const fs::path actual_path = folder / (name + ".actual.png");
  const fs::path diff_path = folder / (name + ".diff.png");
  std::error_code ignored;
  // Clears what an earlier run left, so that stale pictures aren't taken for this run's.
  fs::remove(actual_path, ignored);
  fs::remove(diff_path, ignored);

  auto fail = [&](const std::string& why, const Picture* diff) {
    ::testing::AssertionResult result = ::testing::AssertionFailure() << golden.string() << ": " << why;
    if (auto written = write_png(actual_path, actual); written) {
      result << "\n  actual picture: " << actual_path.string();
    } else {
      result << "\n  the actual picture could not be written: " << written.error();
    }
    if (diff != nullptr) {
      if (auto written = write_png(diff_path, *diff); written) {
        result << "\n  difference (x8): " << diff_path.string();
      } else {
        result << "\n  the difference could not be written: " << written.error();
      }
    }
    result << "\n  a deliberate change of the picture is stored with scripts/update-goldens";
    return result;
  };

  auto expected = read_png(golden);
  if (!expected) return fail(expected.error(), nullptr);
  if (expected->width != actual.width || expected->height != actual.height) {
    return fail(fmt::format("the picture is {}x{}, the golden {}x{}", actual.width, actual.height, expected->width,
                            expected->height),
                nullptr);
  }
  const Difference d = difference(actual, *expected, tolerance.channel);
  const std::uint64_t pixels = std::uint64_t{actual.width} * actual.height;
  // The cast rounds down: a share of 0.01 of 64x64 = 4096 pixels is 40.96, so 40 may be off.
  // `worst` applies besides: a single pixel beyond it fails the comparison whatever the share.
  const auto allowed = static_cast<std::uint64_t>(tolerance.share * static_cast<double>(pixels));
  if (d.pixels_off > allowed || d.largest > tolerance.worst) {
    return fail(fmt::format("{} of {} pixels differ by more than {} (at most {} may), largest difference {} (at most {})",
                            d.pixels_off, pixels, tolerance.channel, allowed, d.largest, tolerance.worst),
                &d.picture);
  }
  return ::testing::AssertionSuccess();
}

}  // namespace tarnwick::render::testing

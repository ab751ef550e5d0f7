// The program as its tests build it: main.cpp's road with holds a test can
// put on the renderer's making, a disk a test can fill and locks it can
// refuse. With TARNWICK_HOLD_MAP_CHANGE naming a file, a map change's
// renderer, once made, waits while that file exists before it is handed
// over (the log says when it begins to), so that a test can close the
// window during a change that can't finish first; TARNWICK_HOLD_START does
// the same for the first start's, so that a test can resize the window
// while the game starts. With TARNWICK_FULL_DISK naming a file, the
// profile's saves fail as on a full disk while that file exists (the log
// says so of each). With TARNWICK_NO_LOCKS naming a file, the save folder's
// locks can't be taken while that file exists, as on a file system that
// keeps none (an NFS mount without its lock service); those held stay held.
// With TARNWICK_FRAME_BUDGET_MIB, the GPU gives the window's frames that
// many MiB, so that a test sees them fitted to their memory at sizes that
// draw fast. The program itself has none of these.

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "app.h"
#include "desktop.h"
#include "program.h"
#include "tarnwick/base/file_lock.h"
#include "tarnwick/base/log.h"

namespace {

void hold_while_named_file_exists(const char* variable, std::string_view what) {
  const char* file = std::getenv(variable);
  if (file == nullptr || *file == '\0') return;
  // Said as the hold begins: the renderer is made, and a test may act now.
  tarnwick::log::info(tarnwick::viewer::common::NATIVE_TARGET, "held for a test: {}", what);
  std::error_code error;
  while (std::filesystem::exists(file, error)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// The file that TARNWICK_FULL_DISK names exists.
bool disk_full() {
  const char* file = std::getenv("TARNWICK_FULL_DISK");
  std::error_code error;
  return file != nullptr && *file != '\0' && std::filesystem::exists(file, error);
}

tarnwick::Expected<void, std::string> write_profile(const std::filesystem::path& path, std::string_view text) {
  if (disk_full()) {
    tarnwick::log::info(tarnwick::viewer::common::NATIVE_TARGET, "held for a test: a save refused as on a full disk");
    return tarnwick::unexpected(std::string(std::strerror(ENOSPC)));
  }
  return tarnwick::viewer::gameplay::profile::write_profile_file(path, text);
}

// ENOLCK while the file that TARNWICK_NO_LOCKS names exists.
int take_save_lock(int fd, const std::filesystem::path& path) {
  const char* file = std::getenv("TARNWICK_NO_LOCKS");
  std::error_code error;
  if (file != nullptr && *file != '\0' && std::filesystem::exists(file, error)) return ENOLCK;
  return tarnwick::take_lock_now(fd, path);
}

void hold_map_change() { hold_while_named_file_exists("TARNWICK_HOLD_MAP_CHANGE", "the map change"); }
void hold_start() { hold_while_named_file_exists("TARNWICK_HOLD_START", "the start"); }

}  // namespace

int main(int argc, char** argv) {
  tarnwick::viewer::app::TestSeams& seams = tarnwick::viewer::app::test_seams;
  seams.hold_map_change = hold_map_change;
  seams.write_profile = write_profile;
  seams.hold_start = hold_start;
  seams.take_save_lock = take_save_lock;
  if (const char* budget = std::getenv("TARNWICK_FRAME_BUDGET_MIB")) {
    seams.frame_budget = std::strtoull(budget, nullptr, 10) << 20;
  }
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return tarnwick::viewer::start::app_main(std::move(args));
}

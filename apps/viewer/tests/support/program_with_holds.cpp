// The program as its tests build it: main.cpp's road with a hold a test can
// put on a map change, and a disk a test can fill. With
// TARNWICK_HOLD_MAP_CHANGE naming a file, a map change's renderer, once
// made, waits while that file exists before it is handed over, so that a
// test can close the window during a change that can't finish first. With
// TARNWICK_FULL_DISK naming a file, the profile's saves fail as on a full
// disk while that file exists. The program itself has neither.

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

namespace {

void hold_map_change() {
  const char* file = std::getenv("TARNWICK_HOLD_MAP_CHANGE");
  if (file == nullptr || *file == '\0') return;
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
  if (disk_full()) return tarnwick::unexpected(std::string(std::strerror(ENOSPC)));
  return tarnwick::viewer::gameplay::profile::write_profile_file(path, text);
}

}  // namespace

int main(int argc, char** argv) {
  tarnwick::viewer::app::map_change_hold_for_tests = hold_map_change;
  tarnwick::viewer::app::profile_writer_for_tests = write_profile;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return tarnwick::viewer::start::app_main(std::move(args));
}

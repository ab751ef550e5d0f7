// The program as its tests build it: main.cpp's road with a hold a test can
// put on a map change. With TARNWICK_HOLD_MAP_CHANGE naming a file, a map
// change's renderer, once made, waits while that file exists before it is
// handed over, so that a test can close the window during a change that
// can't finish first. With TARNWICK_FRAME_BUDGET_MIB, the GPU gives the
// window's frames that many MiB, so that a test sees them fitted to their
// memory at sizes that draw fast. The program itself has neither.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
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

}  // namespace

int main(int argc, char** argv) {
  tarnwick::viewer::app::map_change_hold_for_tests = hold_map_change;
  if (const char* budget = std::getenv("TARNWICK_FRAME_BUDGET_MIB")) {
    tarnwick::viewer::app::frame_budget_for_tests = std::strtoull(budget, nullptr, 10) << 20;
  }
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return tarnwick::viewer::start::app_main(std::move(args));
}

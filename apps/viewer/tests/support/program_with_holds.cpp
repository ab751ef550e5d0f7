// The program as its tests build it: main.cpp's road with holds a test can
// put on the renderer's making. With TARNWICK_HOLD_MAP_CHANGE naming a file,
// a map change's renderer, once made, waits while that file exists before it
// is handed over (the log says when it begins to), so that a test can close
// the window during a change that can't finish first; TARNWICK_HOLD_START
// does the same for the first start's, so that a test can resize the window
// while the game starts. The program itself has no such holds.

#include <chrono>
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

void hold_map_change() { hold_while_named_file_exists("TARNWICK_HOLD_MAP_CHANGE", "the map change"); }
void hold_start() { hold_while_named_file_exists("TARNWICK_HOLD_START", "the start"); }

}  // namespace

int main(int argc, char** argv) {
  tarnwick::viewer::app::map_change_hold_for_tests = hold_map_change;
  tarnwick::viewer::app::start_hold_for_tests = hold_start;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return tarnwick::viewer::start::app_main(std::move(args));
}

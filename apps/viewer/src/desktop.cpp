#include "desktop.h"

#include <fmt/format.h>

#include <cstdio>

#include "tarnwick/base/fatal.h"

namespace tarnwick::viewer::desktop {

int app_main(int, char**) {
  try {
    fmt::print(stderr, "Error: the windowed game run is not built yet\n");
    return 1;
  } catch (const FatalError&) {
    return FATAL_EXIT_CODE;
  }
}

}  // namespace tarnwick::viewer::desktop

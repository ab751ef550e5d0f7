#pragma once
// What the log says when a window's frames are no longer fitted to the
// GPU's limits, for the tests that grow a window past them and back.

#include <string>

namespace tarnwick::viewer::testing_support {

inline const std::string AGAIN =
    "INFO  tarnwick_viewer::desktop::native] frames are drawn at the window's size and --scale again\n";

}  // namespace tarnwick::viewer::testing_support

#pragma once
// The program's signals as it found them.

#include <signal.h>

namespace tarnwick::viewer::common {

// Whether the disposition is to ignore the signal.
bool ignores(const struct sigaction& disposition);

// Whether the signal is ignored, as the program's parent may have left it
// (nohup ignores SIGHUP, a shell SIGINT for a program it starts in the
// background): the program keeps such a signal ignored rather than take it.
bool left_ignored(int signal);

}  // namespace tarnwick::viewer::common

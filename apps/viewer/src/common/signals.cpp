#include "signals.h"

namespace tarnwick::viewer::common {

bool ignores(const struct sigaction& disposition) {
  return (disposition.sa_flags & SA_SIGINFO) == 0 && disposition.sa_handler == SIG_IGN;
}

bool left_ignored(int signal) {
  struct sigaction now {};
  return sigaction(signal, nullptr, &now) == 0 && ignores(now);
}

}  // namespace tarnwick::viewer::common

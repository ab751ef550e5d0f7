#include "tarnwick/base/fatal.h"

#include "tarnwick/base/log.h"

namespace tarnwick {

void fatal(std::string_view message) {
  log::write(log::Level::Error, "panic", message);
  throw FatalError(std::string(message));
}

}  // namespace tarnwick

/*
 * Closes the held descriptor before taking another, unless both are equal.
 */
#include "tarnwick/base/file_descriptor.h"

#include <unistd.h>

namespace tarnwick {

void FileDescriptor::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

}  // namespace tarnwick

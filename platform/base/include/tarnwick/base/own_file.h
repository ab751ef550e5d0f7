#pragma once
// A file the program keeps at a name of its own in a folder (a download's
// part, a lock file). Only a regular file there is taken for it: anything
// else at the name (a link, a FIFO, a device) is not the program's, so the
// name is removed, which never touches what it leads to, and the file is
// never opened through it.

#include <filesystem>

#include "tarnwick/base/expected.h"
#include "tarnwick/base/file_descriptor.h"

namespace tarnwick {

enum class OwnAccess {
  Write,       // open for reading and writing, or fail
  ReadWillDo,  // a file that can't be opened for writing is opened to read
};

struct OwnFile {
  FileDescriptor fd;
  bool existed = false;  // there before, rather than made now
};

// The regular file at `path` when one stands there, else a new empty one
// (mode 0644), made exclusively. With `one_name`, a file with other names
// too is not the program's either. A folder at the name is left alone and
// fails with EISDIR; any other failure gives the system's error number.
Expected<OwnFile, int> open_own_file(const std::filesystem::path& path, bool one_name,
                                     OwnAccess access = OwnAccess::Write);

// Whether `path` still names the open file `fd` rather than another; the
// error number when either can't be looked at (ENOENT: the name is gone).
Expected<bool, int> names_file(const std::filesystem::path& path, int fd);

}  // namespace tarnwick

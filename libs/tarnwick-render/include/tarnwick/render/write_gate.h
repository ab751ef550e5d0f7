#pragma once
// The files kept between starts (the bakes, what the library compiles, the
// warm-up's lists) are written whole under a temporary name, then renamed.
// A run that ends at once, without waiting for the threads that may still
// write (a window closed while the renderer is being made), first closes the
// gate: the writes under way finish, and none begins after, so the folder
// holds no temporary file and no file cut short.

#include <chrono>

namespace tarnwick::render::write_gate {

// One write, from before its temporary file is made until it is renamed or
// removed. `open()` is false once the gate is closed: the caller writes
// nothing.
class Writing {
 public:
  Writing();
  ~Writing();
  Writing(const Writing&) = delete;
  Writing& operator=(const Writing&) = delete;

  bool open() const { return open_; }

 private:
  bool open_ = false;
};

// Lets no write begin from now on and waits, at most `most`, for those under
// way. Whether none is left.
bool close(std::chrono::milliseconds most);

}  // namespace tarnwick::render::write_gate

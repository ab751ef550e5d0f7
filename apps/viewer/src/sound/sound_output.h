#pragma once
// The audio output: SDL's default output device, opened for 32-bit float
// samples at the device's own rate and channel count, with the mixer run in
// SDL's audio callback under the mixer's lock.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "sound_mixer.h"

namespace tarnwick::viewer::sound {

inline constexpr int FALLBACK_RATE = 48000;
inline constexpr int FALLBACK_CHANNELS = 2;

// What the audio thread reaches: the mixer, the failed flag and the device.
struct CallbackState {
  std::shared_ptr<LockedMixer> mixer;
  std::shared_ptr<std::atomic<bool>> failed;
  std::uint32_t device = 0;
  std::size_t channels = 0;
};

// An open, playing output stream. Dropping it stops the device (waiting for
// a callback under way to end) and releases its share of the mixer.
class Output {
 public:
  Output(std::uint32_t device, std::unique_ptr<CallbackState> state);
  Output(Output&& other) noexcept;
  Output& operator=(Output&& other) noexcept;
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  ~Output();

  std::uint32_t device() const { return device_; }
  int channels() const { return static_cast<int>(state_->channels); }
  // Whether SDL says the device has stopped (it went away).
  bool stopped() const;

 private:
  void close();
  std::uint32_t device_ = 0;
  std::unique_ptr<CallbackState> state_;
};

// Opens the default output for the mixer and starts it; the mixer's rate
// follows the device's. None when it cannot (the reason logged as
// "no sound: ..."); `failed` is set when the device later goes away.
std::optional<Output> open_output(const std::shared_ptr<LockedMixer>& mixer,
                                  const std::shared_ptr<std::atomic<bool>>& failed);

}  // namespace tarnwick::viewer::sound

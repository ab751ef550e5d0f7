#include "sound_output.h"

#include <SDL.h>
#include <dlfcn.h>

#include "sound.h"
#include "tarnwick/base/log.h"

namespace tarnwick::viewer::sound {

namespace {

void SDLCALL audio_callback(void* userdata, Uint8* stream, int length) {
  auto* state = static_cast<CallbackState*>(userdata);
  const std::size_t samples = static_cast<std::size_t>(length) / sizeof(float);
  mix_into(*state->mixer, reinterpret_cast<float*>(stream), samples / state->channels, state->channels);
}

// SDL tells of a device that went away by an event; a watch sees it on the
// thread that noticed, without waiting for the app's event loop.
int SDLCALL device_watch(void* userdata, SDL_Event* event) {
  const auto* state = static_cast<const CallbackState*>(userdata);
  if (event->type == SDL_AUDIODEVICEREMOVED && event->adevice.iscapture == 0 &&
      event->adevice.which == state->device && !state->failed->exchange(true)) {
    log::warn(TARGET, "sound: the output device went away");
  }
  return 0;
}

// While SDL looks for a sound device, ALSA's library prints lines of its
// own to standard error when there is none ("ALSA lib ... Unknown PCM
// default"); the game says "no sound" itself. ALSA's error handler is
// silenced for the look. The library is found as SDL finds it, at run
// time, so the program does not link to it.
class QuietAlsa {
 public:
  QuietAlsa() {
    library_ = dlopen("libasound.so.2", RTLD_NOW | RTLD_LOCAL);
    if (library_ == nullptr) return;
    set_handler_ = reinterpret_cast<SetHandler>(dlsym(library_, "snd_lib_error_set_handler"));
    if (set_handler_ != nullptr) set_handler_(silent);
  }
  ~QuietAlsa() {
    // A null handler is ALSA's own again.
    if (set_handler_ != nullptr) set_handler_(nullptr);
    if (library_ != nullptr) dlclose(library_);
  }
  QuietAlsa(const QuietAlsa&) = delete;
  QuietAlsa& operator=(const QuietAlsa&) = delete;

 private:
  using Handler = void (*)(const char* file, int line, const char* function, int error, const char* format, ...);
  using SetHandler = int (*)(Handler);
  static void silent(const char*, int, const char*, int, const char*, ...) {}

  void* library_ = nullptr;
  SetHandler set_handler_ = nullptr;
};

}  // namespace

Output::Output(std::uint32_t device, std::unique_ptr<CallbackState> state) : device_(device), state_(std::move(state)) {
  SDL_AddEventWatch(device_watch, state_.get());
}

Output::Output(Output&& other) noexcept : device_(other.device_), state_(std::move(other.state_)) {
  other.device_ = 0;
}

Output& Output::operator=(Output&& other) noexcept {
  if (this != &other) {
    close();
    device_ = other.device_;
    state_ = std::move(other.state_);
    other.device_ = 0;
  }
  return *this;
}

Output::~Output() { close(); }

void Output::close() {
  if (device_ == 0) return;
  SDL_DelEventWatch(device_watch, state_.get());
  SDL_CloseAudioDevice(device_);
  SDL_QuitSubSystem(SDL_INIT_AUDIO);
  device_ = 0;
  state_.reset();
}

bool Output::stopped() const { return device_ != 0 && SDL_GetAudioDeviceStatus(device_) == SDL_AUDIO_STOPPED; }

std::optional<Output> open_output(const std::shared_ptr<LockedMixer>& mixer,
                                  const std::shared_ptr<std::atomic<bool>>& failed) {
  const QuietAlsa quiet;
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
    log::warn(TARGET, "no sound: there is no output to play it through");
    log::debug(TARGET, "SDL's audio would not start: {}", SDL_GetError());
    return std::nullopt;
  }
  // The device's own rate and channels where the driver tells them.
  SDL_AudioSpec device{};
  char* device_name = nullptr;
  int rate = FALLBACK_RATE;
  int channels = FALLBACK_CHANNELS;
  if (SDL_GetDefaultAudioInfo(&device_name, &device, 0) == 0) {
    if (device.freq > 0) rate = device.freq;
    if (device.channels > 0) channels = device.channels;
    SDL_free(device_name);
  }

  auto state = std::make_unique<CallbackState>();
  state->mixer = mixer;
  state->failed = failed;
  SDL_AudioSpec want{};
  want.freq = rate;
  want.format = AUDIO_F32SYS;
  want.channels = static_cast<Uint8>(channels);
  want.samples = 0;  // SDL's default buffer for the rate
  want.callback = audio_callback;
  want.userdata = state.get();
  // The format may not change: SDL converts for a device that wants other
  // samples, so the mixer always writes 32-bit floats.
  SDL_AudioSpec have{};
  const SDL_AudioDeviceID id = SDL_OpenAudioDevice(
      nullptr, 0, &want, &have,
      SDL_AUDIO_ALLOW_FREQUENCY_CHANGE | SDL_AUDIO_ALLOW_CHANNELS_CHANGE | SDL_AUDIO_ALLOW_SAMPLES_CHANGE);
  if (id == 0) {
    log::warn(TARGET, "no sound: {}", SDL_GetError());
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    return std::nullopt;
  }
  state->device = id;
  state->channels = have.channels;
  {
    std::lock_guard lock(mixer->lock);
    mixer->mixer.set_rate(static_cast<float>(have.freq));
  }
  Output output(id, std::move(state));
  SDL_PauseAudioDevice(id, 0);
  log::info(TARGET, "sound: playing at {} Hz", have.freq);
  return output;
}

}  // namespace tarnwick::viewer::sound

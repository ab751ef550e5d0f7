// The sound on SDL's dummy and disk audio drivers: opening, refusing, the
// re-open step, and what reaches the device.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "child.h"
#include "sound.h"
#include "sound_wav_writer.h"
#include "tarnwick/base/captured_stderr.h"

namespace tarnwick::viewer::sound {
namespace {

using testing_support::mono_wav;
using testing_support::TempDir;
using testing_support::write_bytes;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

// The tone makes `cycles` whole turns over `length` samples, so its pitch depends on the rate the
// file is written at: 40 cycles in 8000 samples at 22050 Hz is about 110 Hz. The first sample is
// exactly zero.
std::vector<float> sine(double cycles, std::size_t length, double amplitude) {
  std::vector<float> out(length);
  for (std::size_t i = 0; i < length; ++i) {
    out[i] = static_cast<float>(amplitude * std::sin(2 * 3.14159265358979 * cycles * static_cast<double>(i) /
                                                     static_cast<double>(length)));
  }
  return out;
}

// Each test gets its own folder of three short sounds and picks an SDL audio driver through the
// environment, so no real sound hardware is needed.
class SoundOutput : public ::testing::Test {
 protected:
  // The three files have three different rates. There are no engine loops among them, which is why
  // the log speaks of a synthesised engine.
  void SetUp() override {
    write_bytes(dir_ / "sounds" / "tyre_dirt.wav", mono_wav(sine(40, 8000, 0.5), 22050));
    write_bytes(dir_ / "sounds" / "bush_day.wav", mono_wav(sine(13, 4410, 0.4), 44100));
    write_bytes(dir_ / "sounds" / "coins.wav", mono_wav(sine(300, 12000, 0.6), 48000));
  }
  // The environment belongs to the whole process, so a driver left set here would carry over into
  // the next test.
  void TearDown() override {
    unsetenv("SDL_AUDIODRIVER");
    unsetenv("SDL_DISKAUDIOFILE");
  }
  // The final 1 overwrites an earlier value, which the tests that change driver midway depend on.
  // Set the driver before the output is opened.
  static void driver(const char* name) { setenv("SDL_AUDIODRIVER", name, 1); }
  fs::path folder() const { return dir_ / "sounds"; }

  // Whatever the body returns is dropped, so callers pass results out through captured references
  // and get only the stderr text back.
  template <class F>
  static std::string logged(F&& body) {
    tarnwick::CapturedStderr captured;
    body();
    return captured.end();
  }

  TempDir dir_;
};

// The search resumes one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(SoundOutput, TheDummyDriverOpensAndTellsItsRate) {
  driver("dummy");
  std::optional<Sound> sound;
  const std::string log = logged([&] { sound = start_sound(folder()); });
  ASSERT_TRUE(sound.has_value()) << log;
  ASSERT_TRUE(sound->stream.has_value());
  EXPECT_THAT(log, HasSubstr("sound: 3 sounds from " + folder().string()));
  EXPECT_THAT(log, HasSubstr("sound: the engine is synthesised: its loops are not there"));
  const auto rate = static_cast<int>(sound->mixer->mixer.rate());
  EXPECT_THAT(log, HasSubstr(fmt::format("sound: playing at {} Hz", rate)));
  EXPECT_EQ(rate, 48000);  // the dummy driver has no rate of its own
  EXPECT_FALSE(sound->failed->load());
  // Polling a healthy output must not mark it as failed.
  sound->poll();
  EXPECT_FALSE(sound->failed->load());
}

TEST_F(SoundOutput, ADriverThatCannotOpenGivesNoSound) {
  struct Case {
    const char* what;
    const char* driver;
    const char* file;
    // For the disk case only the start of the message is checked; the rest is left open.
    const char* line;
  };
  const std::vector<Case> cases = {
      {"no such driver", "no_such_driver", nullptr, "no sound: there is no output to play it through"},
      {"a disk file that can't be written", "disk", "/nonexistent-folder/out.raw", "no sound: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    driver(c.driver);
    if (c.file) setenv("SDL_DISKAUDIOFILE", c.file, 1);
    std::optional<Sound> sound;
    std::string log = logged([&] { sound = start_sound(folder()); });
    EXPECT_FALSE(sound.has_value());
    EXPECT_THAT(log, HasSubstr(c.line));
    EXPECT_THAT(log, Not(HasSubstr("playing at")));

    // The slot is left empty, and the play goes on silent.
    SoundSlot slot;
    log = logged([&] { start_and_install(slot, folder()); });
    EXPECT_FALSE(slot.has_value());
    // Queueing a cue on an empty slot must neither crash nor bring a sound into being.
    queue_cue(slot, "coins");
    EXPECT_FALSE(slot.has_value());
  }
}

TEST_F(SoundOutput, StartingIntoASlotReplacesItsSound) {
  driver("dummy");
  SoundSlot slot;
  logged([&] { start_and_install(slot, folder()); });
  ASSERT_TRUE(slot.has_value());
  // These two values mark the old sound. Finding the defaults again afterwards shows that the slot
  // holds a new one, not the old one reused.
  slot->engine_presence = 0.5f;
  slot->cues.push_back("coins");
  // A weak pointer doesn't keep the mixer alive, so it expires only once the last shared owner has
  // let go.
  const std::weak_ptr<LockedMixer> old = slot->mixer;
  logged([&] { start_and_install(slot, folder()); });
  ASSERT_TRUE(slot.has_value());
  EXPECT_TRUE(old.expired());  // the old output stopped and let go of its mixer
  EXPECT_EQ(slot->engine_presence, 1.0f);
  EXPECT_TRUE(slot->cues.empty());
  EXPECT_TRUE(slot->stream.has_value());
}

TEST_F(SoundOutput, AFailedOutputReopensAtMostOnceASecond) {
  driver("dummy");
  std::optional<Sound> sound;
  logged([&] { sound = start_sound(folder()); });
  ASSERT_TRUE(sound.has_value());
  const auto first_device = sound->stream->device();

  // Failed just after opening: the next try waits for the second to pass.
  sound->failed->store(true);
  // Both poll and update are tried, since either one can lead to the re-open step.
  std::string log = logged([&] {
    sound->poll();
    sound->update({}, {}, 0, 0, {}, false, 0, 1);
  });
  EXPECT_TRUE(sound->failed->load());
  EXPECT_EQ(sound->stream->device(), first_device);
  EXPECT_THAT(log, Not(HasSubstr("playing at")));

  // A second later it opens again.
  sound->last_open -= std::chrono::milliseconds(1100);
  const auto before = Sound::Clock::now();
  log = logged([&] { sound->poll(); });
  EXPECT_FALSE(sound->failed->load());
  ASSERT_TRUE(sound->stream.has_value());
  EXPECT_GE(sound->last_open, before);
  EXPECT_EQ(count(log, "sound: playing at 48000 Hz"), 1u);

  // A try that fails leaves it failed, with no output, until the next
  // second.
  sound->failed->store(true);
  sound->last_open -= std::chrono::milliseconds(1100);
  driver("no_such_driver");
  log = logged([&] { sound->update({}, {}, 0, 0, {}, false, 0, 1); });
  EXPECT_TRUE(sound->failed->load());
  EXPECT_FALSE(sound->stream.has_value());
  EXPECT_THAT(log, HasSubstr("no sound: there is no output to play it through"));
  // The driver works again, but the failed try also counted as a try, so this poll comes too early
  // and must leave the output closed.
  driver("dummy");
  log = logged([&] { sound->poll(); });
  EXPECT_FALSE(sound->stream.has_value());
  EXPECT_THAT(log, Not(HasSubstr("playing at")));
  sound->last_open -= std::chrono::milliseconds(1100);
  log = logged([&] { sound->poll(); });
  EXPECT_TRUE(sound->stream.has_value());
  EXPECT_FALSE(sound->failed->load());
  EXPECT_EQ(count(log, "sound: playing at 48000 Hz"), 1u);
}

std::vector<float> read_floats(const fs::path& path) {
  const std::string bytes = testing_support::read_file(path);
  // Integer division drops a partial float at the end: 4098 bytes give 1024 floats.
  std::vector<float> out(bytes.size() / sizeof(float));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

// Two mixers start from the same state and get the same update. One plays through SDL into a file,
// the other is filled by hand, and the two results are lined up and compared.
TEST_F(SoundOutput, TheDiskDriverGetsWhatTheMixerGivesOffline) {
  driver("disk");
  const fs::path file = dir_ / "out.raw";
  setenv("SDL_DISKAUDIOFILE", file.c_str(), 1);
  std::optional<Sound> sound;
  logged([&] { sound = start_sound(folder()); });
  ASSERT_TRUE(sound.has_value());
  const auto channels = static_cast<std::size_t>(sound->stream->channels());

  // Until the first update the mixer stays as it started (silent), so a copy
  // taken now is the state the update lands on.
  std::shared_ptr<LockedMixer> copy;
  {
    // The output may be pulling from the mixer on another thread, so the copy is made under its
    // lock.
    std::lock_guard lock(sound->mixer->lock);
    copy = std::make_shared<LockedMixer>(sound->mixer->mixer);
  }
  // With no stream, nothing pulls from this mixer until the test fills it.
  Sound offline(std::nullopt, copy, sound->names, std::make_shared<std::atomic<bool>>(false));

  const std::array<TyreChannel, 8> tyres = {TyreChannel{0.6f, 1.2f}};
  const std::vector<Cue> frame_cues = {{"coins", 0.7f, 0.8f}};
  const EngineParams engine{1800, 0.6f, 0.8f, false};
  const fs::path written = file;
  std::uintmax_t at_update = 0;
  for (Sound* s : {&*sound, &offline}) {
    // The same name goes in through the queue and through the frame's cues, so both routes are in
    // the comparison.
    s->cues.push_back("coins");
    s->update(frame_cues, engine, 0.5f, 0.25f, tyres, true, 0, 1);
    if (s == &*sound) at_update = fs::file_size(written);
  }
  // A quarter of a second past the update, and a buffer more.
  const std::uintmax_t wanted = at_update + (12000 + 4096) * channels * sizeof(float);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The file grows at the device's own pace. If the deadline passes first, the loop just ends and
  // the size check below fails.
  while (fs::file_size(written) < wanted && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The output is dropped before the file is read, so that it isn't still being written.
  drop_sound(std::move(*sound));
  sound.reset();

  const std::vector<float> samples = read_floats(written);
  const std::size_t frames = samples.size() / channels;
  ASSERT_GE(frames * channels * sizeof(float), wanted);
  std::vector<float> expected(frames * channels);
  offline.mixer->mixer.fill(expected.data(), frames, channels);

  // Before the update the device got silence; from the buffer the update
  // landed on, the offline mix.
  const auto first_sound = [&](const std::vector<float>& x) {
    const auto it = std::find_if(x.begin(), x.end(), [](float v) { return v != 0.0f; });
    // Dividing turns a sample index into a frame index: in stereo, sample 9 is in frame 4. If all
    // is silent the result is the total number of frames.
    return static_cast<std::size_t>(it - x.begin()) / channels;
  };
  const std::size_t in_file = first_sound(samples);
  const std::size_t in_offline = first_sound(expected);
  // The indices are unsigned, so without this check the subtraction below could wrap round.
  ASSERT_GE(in_file, in_offline);
  // The offline mix may itself open with zeros, so its own lead-in is taken off: first sound at
  // frame 5001 in the file and 1 offline gives a shift of 5000.
  const std::size_t shift = in_file - in_offline;
  // At least a quarter of a second must overlap, or the loop below would prove little.
  ASSERT_GE(frames - shift, 12000u);
  double worst = 0;
  for (std::size_t i = 0; i < (frames - shift) * channels; ++i) {
    worst = std::max(worst, static_cast<double>(std::abs(samples[shift * channels + i] - expected[i])));
  }
  EXPECT_LT(worst, 1e-6);
  // Two silent buffers would also match, so the mix must be loud enough to count.
  EXPECT_GT(*std::max_element(expected.begin(), expected.end()), 0.1f);
}

}  // namespace
}  // namespace tarnwick::viewer::sound

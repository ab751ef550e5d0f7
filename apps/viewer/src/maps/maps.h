#pragma once
// The maps thread of a game that fetches its maps before it shows one: it
// runs the map download into "assets" and reports its progress and its end
// to the App over a channel that the App drains without waiting. The thread
// is never waited for.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fetch.h"

namespace tarnwick::viewer::maps {

// Where the maps thread puts the maps, relative to the working folder.
inline constexpr std::string_view MAPS_FOLDER = "assets";

struct MapsProgress {
  struct Progress {
    std::string title;        // the map's title
    std::uint64_t done = 0;   // bytes
    std::uint64_t total = 0;  // bytes
    friend bool operator==(const Progress&, const Progress&) = default;
  };
  struct Finished {
    bool all_here = false;  // every listed map is here and up to date
    friend bool operator==(const Finished&, const Finished&) = default;
  };
  std::variant<Progress, Finished> value;
  friend bool operator==(const MapsProgress&, const MapsProgress&) = default;
};

namespace detail {
struct MapsQueue {
  std::mutex mutex;
  std::deque<MapsProgress> messages;
};
}  // namespace detail

// The maps thread's end of the channel. Sending never fails: what the App
// no longer reads is dropped with the queue.
class MapsSender {
 public:
  explicit MapsSender(std::shared_ptr<detail::MapsQueue> queue) : queue_(std::move(queue)) {}
  void send(MapsProgress message) const;

 private:
  std::shared_ptr<detail::MapsQueue> queue_;
};

// The App's end.
class MapsReceiver {
 public:
  explicit MapsReceiver(std::shared_ptr<detail::MapsQueue> queue) : queue_(std::move(queue)) {}
  // Every message that has arrived, oldest first, without waiting.
  std::vector<MapsProgress> drain();

 private:
  std::shared_ptr<detail::MapsQueue> queue_;
};

struct MapsChannel {
  MapsSender sender;
  MapsReceiver receiver;
};
MapsChannel maps_channel();

// The maps thread's reporter: lines go to the log as "maps: ...", progress
// over the channel.
class ChannelReporter final : public fetch::FetchReporter {
 public:
  explicit ChannelReporter(MapsSender sender) : sender_(std::move(sender)) {}
  void say(std::string_view line) override;
  void progress(std::string_view title, std::uint64_t done, std::uint64_t total) override;

 private:
  MapsSender sender_;
};

// How long the maps thread waits for another download into its folder
// (another game's, or the command's) before the game goes on without it.
inline constexpr std::chrono::minutes MAPS_LOCK_WAIT{10};

// The maps thread's whole life: the download from these sites into
// MAPS_FOLDER, its progress sent as it goes, then Finished. Whatever goes
// wrong inside ends in Finished{false}, never past this function.
void maps_thread_main(std::vector<std::string> sites, MapsSender sender);
// The same over any transport and folder (tests use their own).
void maps_thread_main(fetch::FetchTransport& transport, const std::vector<std::string>& sites,
                      const std::filesystem::path& folder, MapsSender sender,
                      std::chrono::milliseconds lock_wait = MAPS_LOCK_WAIT);

// Starts the maps thread for these map sites; the thread is never waited
// for. A thread that can't be started ends the run.
void start_maps_thread(std::vector<std::string> sites, MapsSender sender);

}  // namespace tarnwick::viewer::maps

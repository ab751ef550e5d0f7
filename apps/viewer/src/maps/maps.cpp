/*
 * Runs the map download on a thread of its own and passes its progress to the App. The detached
 * thread builds a curl transport and calls the fetch, while a ChannelReporter turns the fetch's
 * callbacks into log lines and queued messages. Both ends of the channel share one queue under its
 * mutex. Finished is sent last, after any exception has been caught and logged.
 */
#include "maps.h"

#include <exception>
#include <system_error>
#include <thread>

#include "program.h"
#include "signal_stack.h"
#include "tarnwick/base/fatal.h"
#include "tarnwick/base/log.h"
#include "tarnwick/text/lines.h"
#include "tarnwick/text/utf8.h"

namespace tarnwick::viewer::maps {

void MapsSender::send(MapsProgress message) const {
  std::lock_guard lock(queue_->mutex);
  queue_->messages.push_back(std::move(message));
}

std::vector<MapsProgress> MapsReceiver::drain() {
  std::lock_guard lock(queue_->mutex);
  std::vector<MapsProgress> out(std::make_move_iterator(queue_->messages.begin()),
                                std::make_move_iterator(queue_->messages.end()));
  // Moving the messages out leaves their emptied shells in the deque, and the next drain would
  // hand those out again.
  queue_->messages.clear();
  return out;
}

MapsChannel maps_channel() {
  auto queue = std::make_shared<detail::MapsQueue>();
  return MapsChannel{MapsSender(queue), MapsReceiver(queue)};
}

// What a site sent reaches the log, the window's title and the loading
// screen with its control characters escaped.
void ChannelReporter::say(std::string_view line) {
  // Trimmed first, since a line end that was already escaped would no longer count as white space.
  log::info(common::NATIVE_TARGET, "maps: {}", text::escape_controls(text::trim(line)));
}

void ChannelReporter::progress(std::string_view title, std::uint64_t done, std::uint64_t total) {
  sender_.send(MapsProgress{MapsProgress::Progress{text::escape_controls(title), done, total}});
}

void maps_thread_main(fetch::FetchTransport& transport, const std::vector<std::string>& sites,
                      const std::filesystem::path& folder, MapsSender sender, std::chrono::milliseconds lock_wait) {
  bool all_here = false;
  try {
    // The reporter keeps its own copy of the sender, so this one can still send Finished after the
    // try block.
    ChannelReporter reporter(sender);
    all_here = fetch::fetch_maps(transport, sites, folder, reporter, lock_wait);
  } catch (const std::exception& e) {
    // Nothing may leave a thread's root; the App still hears that it ended.
    log::error(common::NATIVE_TARGET, "maps: the check stopped: {}", e.what());
  } catch (...) {
    log::error(common::NATIVE_TARGET, "maps: the check stopped");
  }
  sender.send(MapsProgress{MapsProgress::Finished{all_here}});
}

void maps_thread_main(std::vector<std::string> sites, MapsSender sender) {
  fetch::CurlTransport curl;
  maps_thread_main(curl, sites, std::filesystem::path(MAPS_FOLDER), std::move(sender));
}

void start_maps_thread(std::vector<std::string> sites, MapsSender sender) {
  try {
    // The detached thread may outlive the caller, so it owns the sites and the sender; mutable
    // lets it move them on.
    std::thread([sites = std::move(sites), sender = std::move(sender)]() mutable {
      const common::SignalStack signal_stack;
      maps_thread_main(std::move(sites), std::move(sender));
    }).detach();
  } catch (const std::system_error&) {
    fatal("failed to spawn thread");
  }
}

}  // namespace tarnwick::viewer::maps

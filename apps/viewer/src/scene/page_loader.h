#pragma once
// The page loader of a streamed scene: once a frame the pump hands the
// loads that arrived to the renderer's streaming, asks it for new ones and
// starts a short-lived thread per load, which reads its byte range from the
// scene file (or the shared file after it) and sends the bytes back.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tarnwick/base/expected.h"
#include "tarnwick/render/renderer.h"
#include "tarnwick/render/streaming/load_request.h"
#include "tarnwick/render/streaming/load_result.h"

namespace tarnwick::viewer::scene {

namespace detail {
struct ResultQueue {
  std::mutex mutex;
  std::deque<render::streaming::LoadResult> results;
  bool receiver_open = true;
};
}  // namespace detail

// The sending end of the loads' channel; every loader thread has a copy.
class ResultSender {
 public:
  explicit ResultSender(std::shared_ptr<detail::ResultQueue> queue) : queue_(std::move(queue)) {}
  // False, and the result dropped, once the receiving end is gone.
  bool send(render::streaming::LoadResult result) const;

 private:
  std::shared_ptr<detail::ResultQueue> queue_;
};

// The receiving end, kept by the main thread. Dropping it closes the channel.
class ResultReceiver {
 public:
  explicit ResultReceiver(std::shared_ptr<detail::ResultQueue> queue) : queue_(std::move(queue)) {}
  ResultReceiver(ResultReceiver&&) = default;
  ResultReceiver& operator=(ResultReceiver&&) = default;
  ~ResultReceiver();
  // The oldest waiting result, without waiting.
  std::optional<render::streaming::LoadResult> try_receive();

 private:
  std::shared_ptr<detail::ResultQueue> queue_;
};

struct PageLoader {
  ResultSender results_tx;
  ResultReceiver results_rx;
  std::shared_ptr<const std::filesystem::path> scene_path;
  std::uint32_t in_flight = 0;  // threads started and not yet drained
  std::size_t damage_logged = 0;  // of the streaming's damaged loads

  // A loader for the scene file at `scene`, nothing in flight.
  static PageLoader open(const std::filesystem::path& scene);
};

// Reads a load's bytes: below the scene file's present length from the scene
// file, at or past it from "shared.tarnwick" beside it, as if that followed
// the scene file. A page's bytes are one raw deflate block and come back
// inflated; a texture level's come back as stored.
Expected<std::vector<std::uint8_t>, std::string> read_shared_pages(const std::filesystem::path& scene_path,
                                                                   const render::streaming::LoadRequest& request);

// The body of one loader thread: reads, logs a failure at warn level and
// sends the result (no bytes after a failure).
void page_request_thread_main(render::streaming::LoadRequest request, ResultSender results_tx,
                              std::shared_ptr<const std::filesystem::path> scene_path);

// Hands what arrived to the renderer's streaming (a load without bytes as
// failed), logs once each page or texture level found damaged, with the
// scene file, then starts a thread for each of at most 256 new loads.
void pump_page_requests(PageLoader& loader, render::Renderer& renderer);

}  // namespace tarnwick::viewer::scene

/*
 * Carries a streamed scene's bytes from disk to the renderer over one queue guarded by a mutex.
 * The pump starts a detached thread for each load; the thread reads its range, inflates it if it
 * is a page, and sends back one result, which a later pump hands to the renderer's streaming. Each
 * thread holds its own copy of the request, a sender and a shared path, so it may outlive the
 * loader that started it. The pump drains results before it asks for new loads, and the loader's
 * counters are touched only there, so they need no lock.
 */
#include "page_loader.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "program.h"
#include "signal_stack.h"
#include "tarnwick/asset/file.h"
#include "tarnwick/base/log.h"
#include "tarnwick/render/streaming/mod.h"
#include "tarnwick/render/streaming/texture_streaming.h"
#include "tarnwick/base/excerpt.h"

namespace tarnwick::viewer::scene {

namespace fs = std::filesystem;
using render::streaming::LoadRequest;
using render::streaming::LoadResult;

namespace {

// The most loads one pump starts.
constexpr std::uint32_t MOST_LOADS = 256;

// unique_ptr calls its deleter only for a pointer that isn't null, so a failed fopen never reaches
// fclose.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Reads errno, so it must be called straight after the call that failed, before another library
// call can overwrite it.
std::string system_error(const fs::path& path) { return fmt::format("{}: {}", path_excerpt(path), std::strerror(errno)); }

}  // namespace

bool ResultSender::send(LoadResult result) const {
  // The flag and the list share this lock, so no result can slip in after the receiver has closed
  // and cleared the queue.
  std::lock_guard lock(queue_->mutex);
  if (!queue_->receiver_open) return false;
  queue_->results.push_back(std::move(result));
  return true;
}

ResultReceiver::~ResultReceiver() {
  // A receiver that was moved from holds no queue and must not close the one its successor now
  // owns.
  if (!queue_) return;
  std::lock_guard lock(queue_->mutex);
  // Loader threads still running keep the queue alive through their senders. Closing it makes
  // their later sends fail, and clearing it frees the waiting bytes now instead of when the last
  // thread ends.
  queue_->receiver_open = false;
  queue_->results.clear();
}

std::optional<LoadResult> ResultReceiver::try_receive() {
  std::lock_guard lock(queue_->mutex);
  std::optional<LoadResult> result;
  if (!queue_->results.empty()) {
    result.emplace(std::move(queue_->results.front()));
    queue_->results.pop_front();
  }
  return result;
}

PageLoader PageLoader::open(const fs::path& scene) {
  auto queue = std::make_shared<detail::ResultQueue>();
  return PageLoader{ResultSender(queue), ResultReceiver(queue), std::make_shared<const fs::path>(scene), 0};
}

Expected<std::vector<std::uint8_t>, std::string> read_shared_pages(const fs::path& scene_path,
                                                                   const LoadRequest& request) {
  File scene(std::fopen(scene_path.c_str(), "rbe"));
  if (!scene) return unexpected(system_error(scene_path));
  std::error_code ec;
  const std::uint64_t length = fs::file_size(scene_path, ec);
  if (ec) return unexpected(fmt::format("{}: {}", path_excerpt(scene_path), ec.message()));

  File shared;
  std::FILE* from = scene.get();
  fs::path read_path = scene_path;
  std::uint64_t offset = request.file_start;
  // With a scene file of 1000 bytes, a request for 1200 to 1500 reads bytes 200 to 500 of the
  // shared file. A range is never joined from both files: 900 to 1100 starts in the scene file,
  // where only 100 bytes are left, and is refused below.
  if (request.file_start >= length) {
    read_path = scene_path.parent_path() / asset::file::SHARED_FILE_NAME;
    shared.reset(std::fopen(read_path.c_str(), "rbe"));
    if (!shared) return unexpected(system_error(read_path));
    from = shared.get();
    offset = request.file_start - length;
  }
  // The range is checked against the file's length before any memory is
  // asked for it: a damaged block length could ask for gigabytes.
  const std::uint64_t from_length = shared ? fs::file_size(read_path, ec) : length;
  if (ec) return unexpected(fmt::format("{}: {}", path_excerpt(read_path), ec.message()));
  const std::uint64_t wanted = request.file_end - request.file_start;  // wraps for a range that ends before it starts
  // The order matters: a reversed range is caught before its wrapped length is used, and the
  // offset is known to be within the file before it is subtracted from the length.
  if (request.file_end < request.file_start || offset > from_length || wanted > from_length - offset) {
    std::uint64_t end = 0;
    // The end is only for the message; where it can't be computed, the largest value stands in for
    // it.
    if (request.file_end < request.file_start || __builtin_add_overflow(offset, wanted, &end)) end = UINT64_MAX;
    return unexpected(fmt::format("{}: the file ends before byte {}", path_excerpt(read_path), end));
  }
  if (fseeko(from, static_cast<off_t>(offset), SEEK_SET) != 0) return unexpected(system_error(read_path));
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(wanted), 0);
  // The range did fit a moment ago, so a short read is either an input error, which ferror tells,
  // or a file that has shrunk since.
  if (std::fread(bytes.data(), 1, bytes.size(), from) != bytes.size()) {
    if (std::ferror(from)) return unexpected(system_error(read_path));
    return unexpected(fmt::format("{}: the file ends before byte {}", path_excerpt(read_path), offset + bytes.size()));
  }
  if (!request.is_page) return bytes;
  // No page is longer than a pool slot: a block that inflates past one is damaged.
  auto inflated = asset::file::inflate(bytes, static_cast<std::size_t>(asset::PAGE_SLOT_BYTES) + 1);
  if (!inflated) {
    // The place in the error is replaced by the load's name and its range within the file actually
    // read, which for the shared file isn't the request's own range.
    asset::SceneError error = inflated.error();
    error.where = asset::DamagedPart{render::streaming::load_name(request.key), offset, wanted};
    return unexpected(fmt::format("{}: {}", path_excerpt(read_path), error.message()));
  }
  return std::move(*inflated);
}

void page_request_thread_main(LoadRequest request, ResultSender results_tx, std::shared_ptr<const fs::path> scene_path) {
  const common::SignalStack signal_stack;
  // The key goes back on success and failure alike, since the pump passes it to streaming in both
  // cases.
  LoadResult result{request.key, std::nullopt};
  auto bytes = read_shared_pages(*scene_path, request);
  if (bytes) {
    result.bytes = std::move(*bytes);
  } else {
    log::warn(common::NATIVE_TARGET, "bytes {} to {} of the scene could not be read: {}", request.file_start, request.file_end,
              bytes.error());
    result.error = bytes.error();
  }
  // A renderer dropped meanwhile no longer wants it.
  (void)results_tx.send(std::move(result));
}

void pump_page_requests(PageLoader& loader, render::Renderer& renderer) {
  render::streaming::Streaming& streaming = renderer.streaming();
  while (std::optional<LoadResult> result = loader.results_rx.try_receive()) {
    --loader.in_flight;
    if (result->bytes) {
      streaming.receive_page(result->key, *result->bytes);
    } else {
      streaming.load_failed(result->key, std::move(result->error));
    }
  }
  // The count is a cursor into the list, kept between pumps: when the list grows from 2 entries to
  // 5, entries 2, 3 and 4 are logged. It runs after the results are handed over, so damage they
  // add is logged in the same pump.
  for (; loader.damage_logged < streaming.damaged_loads.size(); ++loader.damage_logged) {
    const render::streaming::Streaming::DamagedLoad& damaged = streaming.damaged_loads[loader.damage_logged];
    log::error(common::NATIVE_TARGET, "{}: {} is damaged ({}, twice), so it is not asked for again",
               path_excerpt(*loader.scene_path), render::streaming::load_name(damaged.key), damaged.why);
  }
  for (const LoadRequest& request : streaming.take_requests(MOST_LOADS)) {
    ++loader.in_flight;
    std::thread(page_request_thread_main, request, loader.results_tx, loader.scene_path).detach();
  }
}

}  // namespace tarnwick::viewer::scene

/*
 * Words the failures of answers of the wrong length, and gives a transport its defaults on top of
 * fetch_range(). file_end() learns the size through the virtual receive_range(), so it works once
 * a transport's own receive_range() tells sizes; the default one tells none, and file_end() then
 * fails.
 */
#include "fetch_transport.h"

#include <fmt/format.h>

namespace tarnwick::viewer::maps::fetch {

std::string too_large_answer(std::uint64_t most) {
  return fmt::format("the answer holds more than {} bytes, the most it may", most);
}

std::string sent_more(std::uint64_t asked) { return fmt::format("asked for {} bytes and was sent more", asked); }
std::string sent_other(std::uint64_t asked, std::uint64_t sent) {
  return fmt::format("asked for {} bytes and was sent {}", asked, sent);
}

std::optional<std::string> FetchTransport::address_fault(const std::string&) { return std::nullopt; }

Expected<void, std::string> FetchTransport::receive_range(const std::string& address, ByteRange range,
                                                          const SizeReceiver&, const Receiver& receive,
                                                          std::uint64_t& came) {
  // The range must not end before it starts, or this unsigned length wraps.
  const std::uint64_t length = range.end - range.start;
  auto answer = fetch_range(address, range, length);
  if (!answer) return unexpected(std::move(answer.error()));
  // Counted before the length is checked, so an answer that is turned down still adds to the
  // caller's sum.
  came += answer->size();
  if (answer->size() != length) return unexpected(sent_other(length, answer->size()));
  if (auto taken = receive(*answer); !taken) return unexpected(std::move(taken.error()));
  return {};
}

// An `end` of 500 asks for byte 499 alone; a stated size of 500 gives There, 650 Past and 420
// Before.
Expected<FileEnd, std::string> FetchTransport::file_end(const std::string& address, std::uint64_t end) {
  std::optional<std::uint64_t> stated;
  const auto sized = [&](std::uint64_t file_size) -> std::optional<std::string> {
    stated = file_size;
    return std::nullopt;
  };
  std::uint64_t came = 0;
  auto received = receive_range(
      address, ByteRange{end - 1, end}, sized,
      [](std::span<const std::uint8_t>) -> Expected<Flow, std::string> { return Flow::Enough; }, came);
  // A stated size counts even when the transfer failed, since a refusal can state it too.
  if (!stated) return unexpected(received ? std::string("the site did not say where its file ends") : received.error());
  FileEnd told = FileEnd::of_size(*stated, end);
  told.came = came;
  return told;
}

}  // namespace tarnwick::viewer::maps::fetch

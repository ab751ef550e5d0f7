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

Expected<void, std::string> FetchTransport::receive_range(const std::string& address, ByteRange range,
                                                          const SizeReceiver&, const Receiver& receive) {
  const std::uint64_t length = range.end - range.start;
  auto answer = fetch_range(address, range, length);
  if (!answer) return unexpected(std::move(answer.error()));
  if (answer->size() != length) return unexpected(sent_other(length, answer->size()));
  if (auto taken = receive(*answer); !taken) return unexpected(std::move(taken.error()));
  return {};
}

}  // namespace tarnwick::viewer::maps::fetch

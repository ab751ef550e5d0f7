#include "fetch_curl.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "fetch_reporters.h"
#include "fetch_stop.h"

namespace tarnwick::viewer::maps::fetch {

namespace {

bool whole_file_status(int status) { return status >= 200 && status < 300 && status != 206; }

std::string no_file(int status) { return fmt::format("the site answered with status {}, not with the file", status); }

// A map's file sent compressed is not its bytes, and a range of it means
// nothing: such an answer is stopped at its head, nothing of it taken.
std::optional<std::string> compressed(const std::string& address, const AnswerHead& head) {
  if (head.content_encoding.empty()) return std::nullopt;
  const std::string_view file = std::string_view(address).substr(address.rfind('/') + 1);
  return fmt::format("the site sends {} compressed (Content-Encoding: {}); a map must be served as it is", shown(file),
                     shown(head.content_encoding));
}

// Whether the site refused to carry the part on as it holds as many bytes
// as the site's file: an earlier answer cut exactly at its end. Which file
// that is the refusal does not say.
bool as_long_as_the_file(const CurlFailure& failure, const Resume& resume) {
  return failure.head && failure.head->status == 416 && failure.head->file_size == resume.from;
}

}  // namespace

std::optional<std::string> CurlTransport::address_fault(const std::string& address) {
  auto read = run_curl({"--proto", "-all", address}, 0);
  if (read || curl_exit_code(read.error()) != 3) return std::nullopt;
  const std::string_view said = read.error();
  return std::string(said.substr(0, said.find('\n')));
}

std::uint64_t CurlTransport::transfer_seconds(std::uint64_t bytes) const {
  // At half the lowest speed: a link that only now and then dips below it
  // is live, and is not cut off.
  constexpr std::uint64_t MOST_SECONDS = std::uint64_t{1} << 31;  // what any curl reads
  const std::uint64_t speed = std::max<std::uint32_t>(lowest_speed, 1);
  const std::uint64_t moving = bytes / speed;
  if (moving >= MOST_SECONDS / 2) return MOST_SECONDS;
  return std::min(MOST_SECONDS, std::uint64_t{connect_seconds} + stall_seconds + 2 * (moving + 1));
}

std::vector<std::string> CurlTransport::limits(std::uint64_t bytes) const {
  return {"--speed-limit", std::to_string(lowest_speed), "--speed-time", std::to_string(stall_seconds), "-m",
          std::to_string(transfer_seconds(bytes))};
}

Expected<Bytes, std::string> CurlTransport::fetch_range(const std::string& address, std::optional<ByteRange> range,
                                                        std::uint64_t most) {
  Bytes out;
  if (range) {
    const std::uint64_t length = range->end - range->start;
    const auto collect = [&](std::span<const std::uint8_t> bytes) -> Expected<Flow, std::string> {
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), length - out.size()));
      out.insert(out.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
      return out.size() == length ? Flow::Enough : Flow::More;
    };
    std::uint64_t came = 0;
    auto received = receive_range(address, *range, nullptr, collect, came);
    if (!received) return unexpected(std::move(received.error()));
    return out;
  }
  std::vector<std::string> args = limits(most);
  args.insert(args.end(), {"--max-filesize", std::to_string(most), address});
  for (std::uint32_t attempt = 0;; ++attempt) {
    // A retry is a new answer: nothing of the last one is kept.
    out.clear();
    auto ran = run_curl_into(args, most, collect_into(out, most));
    if (ran) return out;
    if (!ran.error().passing || attempt >= retries) return unexpected(std::move(ran.error().text));
    pause_unless_stopped(std::chrono::seconds(retry_seconds));
  }
}

Expected<void, std::string> CurlTransport::receive_range(const std::string& address, ByteRange range,
                                                         const SizeReceiver& sized, const Receiver& receive,
                                                         std::uint64_t& came) {
  const std::uint64_t length = range.end - range.start;
  std::uint64_t received = 0;  // handed on, from the range's start
  bool enough = false;
  for (std::uint32_t retried = 0;;) {
    // A retry asks for the bytes not yet received, so none comes twice.
    const std::uint64_t from = range.start + received;
    std::uint64_t before = 0;  // bytes of a whole file's answer still to pass over
    std::uint64_t answered = 0;  // the bytes of this answer
    bool whole = false;
    bool size_stated = false;
    // A site that ignores ranges answers with the whole file, whose bytes
    // before the range come first: curl is given their time too, and that
    // one answer is read on to the range's end. The range's own answer is
    // held to the time of its own bytes.
    std::vector<std::string> args = limits(range.end);
    args.insert(args.end(), {"-r", fmt::format("{}-{}", from, range.end - 1), address});
    const OutputSink sink{
        [&](const AnswerHead& head) -> std::optional<std::string> {
          if (auto packed = compressed(address, head)) return packed;
          // A site that ignores ranges sends the whole file: the asked bytes are in it.
          whole = whole_file_status(head.status);
          before = whole ? from : 0;
          if (!whole && head.status != 206) return no_file(head.status);
          if (!whole && head.range_start != from) {
            return fmt::format("asked for the bytes from {} and was sent {}", from,
                               head.range_start ? fmt::format("those from {}", *head.range_start)
                                                : std::string("no range of the file"));
          }
          size_stated = head.file_size.has_value();
          if (sized && head.file_size) return sized(*head.file_size);
          return std::nullopt;
        },
        [&](std::span<const std::uint8_t> bytes) -> Expected<Flow, std::string> {
          // More than the range, in the range's own answer, is no byte of it.
          if (!whole && bytes.size() > length - received) return unexpected(sent_more(length));
          came += bytes.size();
          answered += bytes.size();
          const std::size_t passed = static_cast<std::size_t>(std::min<std::uint64_t>(before, bytes.size()));
          before -= passed;
          bytes = bytes.subspan(passed);
          if (bytes.empty()) return Flow::More;
          received += bytes.size();
          auto taken = receive(bytes);
          enough = taken && *taken == Flow::Enough;
          return taken;
        },
        [&]() -> std::optional<std::uint64_t> {
          const std::uint64_t own = transfer_seconds(range.end - from);
          if (whole || own >= transfer_seconds(range.end)) return std::nullopt;
          return own;
        }};
    auto ran = run_curl_into(args, length, sink);
    // A refusal's head names the coding the site sends the file in too.
    if (!ran && ran.error().head) {
      if (auto packed = compressed(address, *ran.error().head)) return unexpected(std::move(*packed));
    }
    // A range refused past the file's end states the file's size too.
    if (!ran && sized && ran.error().head && ran.error().head->status == 416 && ran.error().head->file_size) {
      if (auto refused = sized(*ran.error().head->file_size)) return unexpected(std::move(*refused));
    }
    // The whole file read to its end proves its size by its length.
    if (ran && whole && !size_stated && !enough && sized) {
      if (auto fault = sized(answered)) return unexpected(std::move(*fault));
    }
    if (ran || (ran.error().passing && received >= length)) break;
    if (!ran.error().passing || retried == retries) return unexpected(std::move(ran.error().text));
    ++retried;
    pause_unless_stopped(std::chrono::seconds(retry_seconds));
  }
  if (received < length && !enough) return unexpected(sent_other(length, received));
  return {};
}

Expected<CurlTransport::EndAnswer, std::string> CurlTransport::ask_at_end(const std::string& address,
                                                                          std::uint64_t first,
                                                                          std::optional<std::uint64_t> last,
                                                                          std::uint64_t end) {
  // Given the time of the whole file's bytes, for a site that ignores
  // ranges: a byte or two take no longer for it.
  std::vector<std::string> args = limits(end + 1);
  args.insert(args.end(), {"-r", last ? fmt::format("{}-{}", first, *last) : fmt::format("{}-", first), address});
  for (std::uint32_t retried = 0;; ++retried) {
    EndAnswer answer;
    bool stated_otherwise = false;  // the answer states another size: no byte need come
    const OutputSink sink{
        [&](const AnswerHead& head) -> std::optional<std::string> {
          if (auto packed = compressed(address, head)) return packed;
          answer.whole = whole_file_status(head.status);
          if (!answer.whole && head.status != 206) return no_file(head.status);
          if (!answer.whole && head.range_start != first) {
            return fmt::format("asked for the bytes from {} and was sent {}", first,
                               head.range_start ? fmt::format("those from {}", *head.range_start)
                                                : std::string("no range of the file"));
          }
          answer.stated_size = head.file_size;
          if (head.file_size && *head.file_size != end) {
            stated_otherwise = true;
            return std::string("the site states another size");
          }
          return std::nullopt;
        },
        [&](std::span<const std::uint8_t> bytes) -> Expected<Flow, std::string> {
          answer.came += bytes.size();
          // A byte past the end proves the file goes on: no more is read.
          const std::uint64_t at_end = answer.whole ? end : end - std::min(first, end);
          return answer.came > at_end ? Flow::Enough : Flow::More;
        }};
    auto ran = run_curl_into(args, end + 1, sink);
    if (ran || stated_otherwise) return answer;
    // A refusal's head names the coding the site sends the file in too: the
    // size it states is then the compressed file's.
    if (ran.error().head) {
      if (auto packed = compressed(address, *ran.error().head)) return unexpected(std::move(*packed));
    }
    // The range refused: the file ends before its first byte.
    if (ran.error().head && ran.error().head->status == 416) {
      answer.refused = true;
      answer.stated_size = ran.error().head->file_size;
      return answer;
    }
    if (!ran.error().passing || retried == retries) return unexpected(std::move(ran.error().text));
    pause_unless_stopped(std::chrono::seconds(retry_seconds));
  }
}

Expected<FileEnd, std::string> CurlTransport::file_end(const std::string& address, std::uint64_t end) {
  // The bytes end - 1 and end: a site's word on its size proves nothing
  // alone, as it may keep it to itself; the bytes it sends do.
  auto last = ask_at_end(address, end - 1, end, end);
  if (!last) return unexpected(std::move(last.error()));
  const auto told = [&](FileEnd file_end, std::uint64_t more = 0) {
    file_end.came = last->came + more;
    return file_end;
  };
  if (last->stated_size && *last->stated_size != end) return told(FileEnd::of_size(*last->stated_size, end));
  if (last->refused) return told(FileEnd{FileEnd::Is::Before, last->stated_size});
  const std::uint64_t at_end = last->whole ? end : 1;  // what comes of a file that ends at `end`
  if (last->came != at_end) {
    return told(FileEnd{last->came > at_end ? FileEnd::Is::Past : FileEnd::Is::Before, last->stated_size});
  }
  if (last->whole || last->stated_size) return told(FileEnd{FileEnd::Is::There, last->stated_size});
  // One byte and no size shows that the file reaches `end`, not that it
  // ends there: a site may send less of a range than it holds. Only a
  // refusal of the bytes from `end` on proves the end.
  auto after = ask_at_end(address, end, std::nullopt, end);
  if (!after) return unexpected(std::move(after.error()));
  if (after->stated_size && *after->stated_size != end) {
    return told(FileEnd::of_size(*after->stated_size, end), after->came);
  }
  if (after->refused) return told(FileEnd{FileEnd::Is::There, after->stated_size}, after->came);
  if (after->whole) return told(FileEnd{FileEnd::of_size(after->came, end).is, std::nullopt}, after->came);
  return told(FileEnd{FileEnd::Is::Past, after->stated_size}, after->came);
}

Expected<void, std::string> CurlTransport::transfer(const std::string& address, const std::optional<Resume>& resume,
                                                    std::uint64_t most, const AnswerReceiver& begin,
                                                    const Receiver& receive, NextTry& next) {
  next = NextTry::None;
  const std::uint64_t from = resume ? resume->from : 0;
  std::vector<std::string> args = limits(most - std::min(from, most));
  args.insert(args.end(), {"--max-filesize", std::to_string(most)});
  // The rest of the file, while it is the one the part was begun from;
  // else the site sends the whole of the file it has now.
  if (resume) args.insert(args.end(), {"-r", fmt::format("{}-", from), "-H", "If-Range: " + resume->validator});
  args.push_back(address);
  std::uint64_t offset = 0;  // where the answer's next byte lies in the file
  const OutputSink sink{
      [&](const AnswerHead& head) -> std::optional<std::string> {
        if (auto packed = compressed(address, head)) return packed;
        Answer answer{0, head.validator()};
        if (head.status == 206) {
          if (!resume) return std::string("the site sent a part of the file when asked for all of it");
          // Carried on only from where it was asked, and only when the answer
          // names the part's own file by the validator it was begun by: a
          // site that ignores If-Range sends the rest of whatever file it
          // has now, and a range that drops or weakens its validator, or
          // gives one of another kind, proves nothing of which file it is;
          // nor does one that stops before the end of the file it states,
          // or states none, prove where that file ends.
          if (head.range_start != from || !head.repeats(resume->validator) || !head.reaches_the_files_end()) {
            next = NextTry::Afresh;
            return std::string("the site did not carry the file on");
          }
          answer = *resume;
        } else if (!whole_file_status(head.status)) {
          return no_file(head.status);
        }
        offset = answer.from;
        return begin(answer);
      },
      [&](std::span<const std::uint8_t> bytes) -> Expected<Flow, std::string> {
        if (bytes.size() > most - std::min(offset, most)) return unexpected(too_large_answer(most));
        offset += bytes.size();
        return receive(bytes);
      }};
  auto ran = run_curl_into(args, most, sink);
  if (!ran) {
    if (ran.error().head) {
      if (auto packed = compressed(address, *ran.error().head)) return unexpected(std::move(*packed));
    }
    if (resume && as_long_as_the_file(ran.error(), *resume)) next = NextTry::FromLastByte;
    return unexpected(std::move(ran.error().text));
  }
  return {};
}

Expected<void, std::string> CurlTransport::download(const std::string& address, const std::optional<Resume>& resume,
                                                    std::uint64_t most, const AnswerReceiver& begin,
                                                    const Receiver& receive) {
  // One try to carry the part on, then the whole file when the answer was
  // of another file. A range the site refused is the caller's to set the
  // part aside for. Nothing is retried here: a stalled download carries on
  // at the next start.
  NextTry next = NextTry::None;
  if (resume) {
    auto carried = transfer(address, resume, most, begin, receive, next);
    if (next == NextTry::FromLastByte && resume->from > 0) {
      // The part may hold the whole file: its last byte is asked again, so
      // that the answer names the file it comes from as any range must.
      carried = transfer(address, Resume{resume->from - 1, resume->validator}, most, begin, receive, next);
    }
    if (carried || next == NextTry::None) return carried;
  }
  return transfer(address, std::nullopt, most, begin, receive, next);
}

}  // namespace tarnwick::viewer::maps::fetch

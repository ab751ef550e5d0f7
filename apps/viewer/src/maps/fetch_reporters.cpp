/*
 * Turns counts and outside text into what a download shows, and keeps one map's figures in order
 * on their way to a reporter. MapProgress bounds a count in shown(), then told() hands it on and
 * remembers it with the time; tell(), follow() and end() differ only in when they do so.
 * ConsoleReporter redraws its bar on one line and leaves that line open, so the next say() has to
 * end it first.
 */
#include "fetch_reporters.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "tarnwick/base/excerpt.h"
#include "tarnwick/text/utf8.h"

namespace tarnwick::viewer::maps::fetch {

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

// Cut before it is escaped, so the cut can't fall inside an escape.
std::string shown(std::string_view text) { return text::escape_controls(excerpt(text)); }

std::string shown_title(const MapEntry& map) { return shown(map.title.empty() ? map.name : map.title); }

std::string named_items(const std::vector<std::string>& items) {
  std::vector<std::string> named;
  for (std::size_t i = 0; i < items.size() && i < NAMED_ITEMS; ++i) named.push_back(shown(items[i]));
  std::string out = join(named, " and ");
  if (items.size() > NAMED_ITEMS) out += fmt::format(" and {} more", items.size() - NAMED_ITEMS);
  return out;
}

double megabytes(std::uint64_t bytes) { return static_cast<double>(bytes) / 1'000'000.0; }

// Whole bytes below a million, rounded megabytes from there: 999999 gives "999999 bytes", 1000000
// gives "1 MB".
std::string size_text(std::uint64_t bytes) {
  return bytes < 1'000'000 ? fmt::format("{} bytes", bytes) : fmt::format("{:.0f} MB", megabytes(bytes));
}

std::string progress_bar(std::uint64_t done, std::uint64_t total) {
  const long cells =
      total == 0 ? 30 : std::lround(static_cast<double>(done) / static_cast<double>(total) * 30.0);
  // 50 of 100 fills 15 cells. The clamp matters when done is past total: 30 - filled would wrap
  // round to a huge length.
  const size_t filled = static_cast<size_t>(std::clamp(cells, 0l, 30l));
  return fmt::format("    [{}{}] {:4.0f} of {:.0f} MB", std::string(filled, '#'), std::string(30 - filled, '.'),
                     megabytes(done), megabytes(total));
}

std::uint64_t MapProgress::shown(std::uint64_t done) const {
  // With a total of 100 and 60 told last, 40 gives 60 and 120 gives 100.
  return std::max(std::min(done, total_), last_.value_or(0));
}

void MapProgress::told(std::uint64_t shown) {
  reporter_.progress(title_, shown, total_);
  last_ = shown;
  at_ = std::chrono::steady_clock::now();
}

void MapProgress::tell(std::uint64_t done) { told(shown(done)); }

void MapProgress::follow(std::uint64_t done) {
  const std::uint64_t figure = shown(done);
  if (last_ && figure == *last_) return;
  // A figure held back here is not remembered, so a later follow() or end() can still tell it.
  if (std::chrono::steady_clock::now() - at_ < PROGRESS_PACE) return;
  told(figure);
}

void MapProgress::end(std::uint64_t done) {
  const std::uint64_t figure = shown(done);
  if (!last_ || figure != *last_) told(figure);
}

void ConsoleReporter::write(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), out_);
  std::fflush(out_);
}

void ConsoleReporter::say(std::string_view line) {
  std::string text;
  if (line_open_) text += '\n';
  line_open_ = false;
  // A site's words never reach the terminal as codes of its own.
  text += bound_lines(text::escape_controls(line), LINE_BYTES);
  text += '\n';
  write(text);
}

void ConsoleReporter::progress(std::string_view, std::uint64_t done, std::uint64_t total) {
  write("\r" + progress_bar(done, total));
  line_open_ = true;
}

}  // namespace tarnwick::viewer::maps::fetch

#pragma once
// Where the download's words and progress go, the console's reporter, and
// how the words show what came from outside (titles, names, sites).

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fetch_formats.h"

namespace tarnwick::viewer::maps::fetch {

// Where the download's progress goes.
class FetchReporter {
 public:
  virtual ~FetchReporter() = default;
  virtual void say(std::string_view line) = 0;
  virtual void progress(std::string_view title, std::uint64_t done, std::uint64_t total) = 0;
};

// The command's reporter: lines and a redrawn progress bar on standard
// output (or another stream).
class ConsoleReporter final : public FetchReporter {
 public:
  explicit ConsoleReporter(std::FILE* out = stdout) : out_(out) {}
  void say(std::string_view line) override;
  void progress(std::string_view title, std::uint64_t done, std::uint64_t total) override;

 private:
  void write(std::string_view text);
  std::FILE* out_;
  bool line_open_ = false;
};

// What a map's road leaves to be said after the map's own lines.
struct MapNotes {
  // What the next start does with what a broken transfer left, when it
  // carries it on.
  std::optional<std::string> next_start;
  // What a broken transfer brought and nothing keeps, and why, when the
  // next start can't carry it on.
  std::optional<std::string> not_kept;
  // The site answered a request for part of a file with more than that
  // part: the whole file, as a site that ignores ranges does.
  bool sent_more = false;
};

// How often at most a map's progress is told while its bytes come.
inline constexpr std::chrono::milliseconds PROGRESS_PACE{250};

// One map's progress, told to the reporter as its bytes come: a figure is
// never past the total, never below one told before, and told while bytes
// come at most once every PROGRESS_PACE.
class MapProgress {
 public:
  MapProgress(FetchReporter& reporter, std::string title, std::uint64_t total)
      : reporter_(reporter), title_(std::move(title)), total_(total) {}
  // Told now, whatever was told before (or the figure told before, when higher).
  void tell(std::uint64_t done);
  // Told when it moves on and the last figure was told PROGRESS_PACE ago.
  void follow(std::uint64_t done);
  // Told unless it is the figure told last.
  void end(std::uint64_t done);

 private:
  std::uint64_t shown(std::uint64_t done) const;
  void told(std::uint64_t shown);

  FetchReporter& reporter_;
  std::string title_;
  std::uint64_t total_;
  std::optional<std::uint64_t> last_;  // the figure told last
  std::chrono::steady_clock::time_point at_{};
};

// The progress bar as the console draws it, after a carriage return.
std::string progress_bar(std::uint64_t done, std::uint64_t total);

std::string join(const std::vector<std::string>& items, std::string_view separator);

// Outside text (a site's titles and names, the sites given) as a message
// repeats it: in part, its control characters escaped.
std::string shown(std::string_view text);

// What the messages and the progress call a map: its title, or its name
// when it has none.
std::string shown_title(const MapEntry& map);

// How many items a message names before it counts the rest.
inline constexpr std::size_t NAMED_ITEMS = 4;
// How many lines of a maps list left out are named, a line each, before
// the rest are counted: a list may hold a thousand.
inline constexpr std::size_t NAMED_LINES = 10;

// Items as a message names them: the first NAMED_ITEMS, each in part.
std::string named_items(const std::vector<std::string>& items);

double megabytes(std::uint64_t bytes);

// The bytes of a size, as a message gives them.
std::string size_text(std::uint64_t bytes);

}  // namespace tarnwick::viewer::maps::fetch

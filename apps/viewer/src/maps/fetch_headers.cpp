#include "fetch_headers.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "tarnwick/text/lines.h"

namespace tarnwick::viewer::maps::fetch {

namespace {

// curl ends a header line at 100 KiB; a longer one is no header of a file.
constexpr std::size_t LONGEST_LINE = 128u << 10;
// A validator is sent back in a header of our own: short and printable.
constexpr std::size_t LONGEST_VALIDATOR = 256;

bool same_name(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

std::string_view without_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A strong entity tag: '"', printable characters but '"', '"'. A weak one
// (W/"...") only says that two files mean the same, not that their bytes are.
bool strong_etag(std::string_view text) {
  if (text.size() < 2 || text.size() > LONGEST_VALIDATOR || text.front() != '"' || text.back() != '"') return false;
  return std::all_of(text.begin() + 1, text.end() - 1, [](char c) { return c >= 0x21 && c <= 0x7E && c != '"'; });
}

constexpr std::string_view RANGE_UNIT = "bytes ";

// "bytes A-B/L": A.
std::optional<std::uint64_t> content_range_start(std::string_view value) {
  if (!value.starts_with(RANGE_UNIT)) return std::nullopt;
  value.remove_prefix(RANGE_UNIT.size());
  return text::read_unsigned(value.substr(0, value.find('-')));
}

// "bytes A-B/L": B.
std::optional<std::uint64_t> content_range_end(std::string_view value) {
  const std::size_t dash = value.find('-'), slash = value.find('/');
  if (!value.starts_with(RANGE_UNIT) || dash == std::string_view::npos || slash == std::string_view::npos ||
      slash < dash) {
    return std::nullopt;
  }
  return text::read_unsigned(value.substr(dash + 1, slash - dash - 1));
}

// "bytes A-B/L" or, in a 416, "bytes */L": L; none for a '*' length.
std::optional<std::uint64_t> content_range_total(std::string_view value) {
  const std::size_t slash = value.find('/');
  if (!value.starts_with(RANGE_UNIT) || slash == std::string_view::npos) return std::nullopt;
  return text::read_unsigned(value.substr(slash + 1));
}

std::optional<unsigned> number_at(std::string_view text, std::size_t at, std::size_t digits) {
  const std::string_view word = text.substr(at, digits);
  if (word.size() != digits || word.front() == '+') return std::nullopt;
  const auto value = text::read_unsigned(word);
  return value ? std::optional<unsigned>(static_cast<unsigned>(*value)) : std::nullopt;
}

}  // namespace

std::string AnswerHead::validator() const {
  if (!etag.empty()) return etag;
  return last_modified_strong ? last_modified : std::string();
}

bool AnswerHead::repeats(std::string_view validator) const {
  if (validator.empty()) return false;
  if (validator.starts_with('"')) return etag == validator;
  return last_modified_strong && last_modified == validator;
}

bool AnswerHead::reaches_the_files_end() const { return range_end && file_size && *range_end + 1 == *file_size; }

void HeadReader::add(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    if (pending_.size() < LONGEST_LINE) pending_.append(bytes.substr(0, std::min(end, LONGEST_LINE - pending_.size())));
    if (end == std::string_view::npos) return;
    std::string_view line = pending_;
    if (line.ends_with('\r')) line.remove_suffix(1);
    add_line(line);
    pending_.clear();
    bytes.remove_prefix(end + 1);
  }
}

void HeadReader::add_line(std::string_view line) {
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 206 Partial Content", "HTTP/2 200": a new answer begins.
    const std::size_t space = line.find(' ');
    const auto status = space == std::string_view::npos ? std::nullopt : number_at(line, space + 1, 3);
    block_.emplace();
    block_->status = static_cast<int>(status.value_or(0));
    block_whole_ = false;
    date_.reset();
    range_total_.reset();
    content_length_.reset();
    return;
  }
  if (!block_ || block_whole_) return;  // a trailer after the body, or no answer
  if (line.empty()) {
    block_whole_ = true;
    return;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  const std::string_view name = line.substr(0, colon), value = without_ows(line.substr(colon + 1));
  if (same_name(name, "ETag")) {
    block_->etag = strong_etag(value) ? std::string(value) : std::string();
  } else if (same_name(name, "Last-Modified")) {
    block_->last_modified = value.size() <= LONGEST_VALIDATOR ? std::string(value) : std::string();
  } else if (same_name(name, "Content-Range")) {
    block_->range_start = content_range_start(value);
    block_->range_end = content_range_end(value);
    range_total_ = content_range_total(value);
  } else if (same_name(name, "Content-Length")) {
    content_length_ = text::read_unsigned(value);
  } else if (same_name(name, "Date")) {
    date_ = http_date(value);
  } else if (same_name(name, "Content-Encoding") && !same_name(value, "identity") && !value.empty()) {
    // Each coding named, in the order the site applied them.
    std::string& coding = block_->content_encoding;
    if (coding.size() < LONGEST_VALIDATOR) coding += (coding.empty() ? "" : ", ") + std::string(value);
  }
}

std::optional<AnswerHead> HeadReader::final_head() const {
  if (!block_ || !block_whole_ || block_->status < 200) return std::nullopt;
  AnswerHead head = *block_;
  // A date names a file only when the file was older than the answer by a
  // second or more: else it may have changed again within that second.
  const auto modified = http_date(head.last_modified);
  head.last_modified_strong = modified && date_ && *date_ >= *modified + 1;
  // A range's own length is not the file's; an error's body is no file.
  if (head.status == 206 || head.status == 416) {
    head.file_size = range_total_;
  } else if (head.status < 300) {
    head.file_size = content_length_;
  }
  return head;
}

bool usable_validator(std::string_view text) { return strong_etag(text) || http_date(text).has_value(); }

std::optional<std::int64_t> http_date(std::string_view text) {
  // "Sun, 06 Nov 1994 08:49:37 GMT"
  constexpr std::array<std::string_view, 7> DAYS = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  constexpr std::array<std::string_view, 12> MONTHS = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (text.size() != 29 || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' ||
      text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT") {
    return std::nullopt;
  }
  if (std::find(DAYS.begin(), DAYS.end(), text.substr(0, 3)) == DAYS.end()) return std::nullopt;
  const auto month = std::find(MONTHS.begin(), MONTHS.end(), text.substr(8, 3));
  const auto day = number_at(text, 5, 2), year = number_at(text, 12, 4);
  const auto hour = number_at(text, 17, 2), minute = number_at(text, 20, 2), second = number_at(text, 23, 2);
  if (month == MONTHS.end() || !day || !year || !hour || !minute || !second) return std::nullopt;
  if (*hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(static_cast<int>(*year)),
                                         std::chrono::month(static_cast<unsigned>(month - MONTHS.begin() + 1)),
                                         std::chrono::day(*day)};
  if (!date.ok()) return std::nullopt;
  const std::int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  return days * 86'400 + *hour * 3600 + *minute * 60 + *second;
}

}  // namespace tarnwick::viewer::maps::fetch

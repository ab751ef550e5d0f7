#pragma once
// What an HTTP answer says of itself in the headers curl writes out
// (--dump-header): its status, where its bytes begin, and the validator
// (ETag or Last-Modified) that names the file it comes from. A whole file
// is carried on only while the site's file is still the one so named.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::viewer::maps::fetch {

// The head of one answer.
struct AnswerHead {
  int status = 0;
  std::optional<std::uint64_t> range_start;  // a 206's Content-Range: where its bytes begin
  std::optional<std::uint64_t> range_end;    // and its last byte
  // The whole file's size as the answer states it: the Content-Range total
  // of a 206 or a 416, a whole file's Content-Length; none when it states
  // none.
  std::optional<std::uint64_t> file_size;
  // The coding the body is sent in (Content-Encoding) as the site wrote
  // it; empty for none and for "identity".
  std::string content_encoding;
  std::string etag;                          // a strong entity tag, or empty
  std::string last_modified;                 // as the site wrote it, or empty
  bool last_modified_strong = false;         // the answer's Date is a second or more after it

  // The validator to carry a download on by: the entity tag, else a strong
  // Last-Modified, else none (empty).
  std::string validator() const;
  // Whether the answer names the file that `validator` named, by that
  // validator itself: the same strong entity tag, or the same Last-Modified
  // that its Date shows strong. An answer without it proves nothing.
  bool repeats(std::string_view validator) const;
  // Whether a range's bytes run to the end of the file, as its stated
  // size shows: a range that stops short or keeps the size to itself
  // proves nothing of where the file ends.
  bool reaches_the_files_end() const;
};

// The header blocks curl writes, read as they come: one a response, each
// redirect and interim answer first, then the answer whose bytes follow.
class HeadReader {
 public:
  void add(std::string_view bytes);
  // The last whole block of a final answer (status 200 or above), or none.
  std::optional<AnswerHead> final_head() const;

 private:
  void add_line(std::string_view line);

  std::string pending_;  // a line not yet ended
  std::optional<AnswerHead> block_;
  bool block_whole_ = false;
  std::optional<std::int64_t> date_;  // the block's Date
  std::optional<std::uint64_t> range_total_, content_length_;
};

// Whether `text` may be sent back as a validator: a strong entity tag or an
// HTTP date, printable and short.
bool usable_validator(std::string_view text);

// An HTTP date in its one current form ("Sun, 06 Nov 1994 08:49:37 GMT")
// as seconds since 1970; none for any other text.
std::optional<std::int64_t> http_date(std::string_view text);

}  // namespace tarnwick::viewer::maps::fetch

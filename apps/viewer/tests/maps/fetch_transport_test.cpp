// The transport's side of the map download: what an answer's headers say,
// a whole file carried on only from the file it was begun from, no user's
// curl settings, a site that answers a range with the whole file (a deep
// one too), a whole file checked but not recorded, and no part left by a
// map that sent nothing. Against the map site script on 127.0.0.1
// (map_site.h) with the real curl.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "fetch.h"
#include "fetch_curl.h"
#include "fetch_headers.h"
#include "map_site.h"

namespace tarnwick::viewer::maps::fetch {
namespace {

using namespace testing_support;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// The last answer's head of what curl wrote for an answer and its redirects.
std::optional<AnswerHead> head_of(const std::string& written) {
  HeadReader reader;
  reader.add(written);
  return reader.final_head();
}

// --- What an answer's headers say ----------------------------------------------------

TEST(AnswerHeads, TheLastAnswersBlockOnceWhole) {
  const std::string moved = "HTTP/1.1 302 Found\r\nLocation: /b\r\nETag: \"moved\"\r\n\r\n";
  const std::string tunnel = "HTTP/1.1 200 Connection established\r\n\r\n";
  const struct {
    std::string what;
    std::string written;  // what curl wrote of the headers
    std::optional<int> status;
    std::optional<std::uint64_t> range_start;
    std::string validator;
    std::optional<std::uint64_t> file_size = std::nullopt;
    std::optional<std::uint64_t> range_end = std::nullopt;
    bool to_the_end = false;
  } cases[] = {
      {"a range", "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 700000-1399999/1400000\r\n"
                  "ETag: \"abc\"\r\n\r\n", 206, 700000, "\"abc\"", 1400000, 1399999, true},
      {"a range that stops short of the file's end",
       "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 700000-1399998/1400000\r\n\r\n", 206, 700000, "",
       1400000, 1399998},
      {"a range of a file of untold length", "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 5-9/*\r\n\r\n",
       206, 5, "", std::nullopt, 9},
      // The refusal of a range past the file's end tells the file's length.
      {"a range refused", "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */1400000\r\n\r\n", 416,
       std::nullopt, "", 1400000},
      {"after a redirect", moved + "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", 200, std::nullopt, "", 5},
      {"through a proxy's tunnel", tunnel + "HTTP/2 206 \r\ncontent-range: bytes 5-9/10\r\netag: \"x\"\r\n\r\n", 206, 5,
       "\"x\"", 10, 9, true},
      {"lines ended by line feeds alone", "HTTP/1.1 200 OK\nETag: \"lf\"\n\n", 200, std::nullopt, "\"lf\""},
      {"an interim answer first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", 200, std::nullopt, ""},
      {"not yet whole", "HTTP/1.1 200 OK\r\nETag: \"abc\"\r\n", std::nullopt, std::nullopt, ""},
      {"only a redirect so far", moved.substr(0, moved.size() - 2), std::nullopt, std::nullopt, ""},
      {"only an interim answer", "HTTP/1.1 100 Continue\r\n\r\n", std::nullopt, std::nullopt, ""},
      // A weak tag says two files mean the same, not that their bytes are.
      {"a weak entity tag", "HTTP/1.1 200 OK\r\nETag: W/\"abc\"\r\n\r\n", 200, std::nullopt, ""},
      {"an entity tag with a space", "HTTP/1.1 200 OK\r\nETag: \"a b\"\r\n\r\n", 200, std::nullopt, ""},
      {"an entity tag without quotes", "HTTP/1.1 200 OK\r\nETag: abc\r\n\r\n", 200, std::nullopt, ""},
      {"a date a second before the answer's",
       "HTTP/1.1 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:38 GMT\r\nLast-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n",
       200, std::nullopt, "Sun, 06 Nov 1994 08:49:37 GMT"},
      // The file may change again within the second its date names.
      {"a date in the answer's second",
       "HTTP/1.1 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nLast-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n",
       200, std::nullopt, ""},
      {"a date and no answer's date", "HTTP/1.1 200 OK\r\nLast-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n", 200,
       std::nullopt, ""},
      {"an entity tag before a date",
       "HTTP/1.1 200 OK\r\nDate: Mon, 07 Nov 1994 08:49:37 GMT\r\nLast-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
       "ETag: \"t\"\r\n\r\n",
       200, std::nullopt, "\"t\""},
      {"a trailer after the body", "HTTP/1.1 200 OK\r\n\r\nETag: \"late\"\r\n\r\n", 200, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Read a byte at a time and whole, as a pipe may give it.
    HeadReader bytewise, whole;
    for (char b : c.written) bytewise.add(std::string_view(&b, 1));
    whole.add(c.written);
    for (const HeadReader* reader : {&bytewise, &whole}) {
      const auto head = reader->final_head();
      ASSERT_EQ(head.has_value(), c.status.has_value());
      if (!head) continue;
      EXPECT_EQ(head->status, *c.status);
      EXPECT_EQ(head->range_start, c.range_start);
      EXPECT_EQ(head->validator(), c.validator);
      EXPECT_EQ(head->file_size, c.file_size);
      EXPECT_EQ(head->range_end, c.range_end);
      EXPECT_EQ(head->reaches_the_files_end(), c.to_the_end);
    }
  }
}

TEST(AnswerHeads, AnAnswerNamesItsFileOnlyByRepeatingTheValidatorItWasBegunBy) {
  const std::string date = "Sun, 06 Nov 1994 08:49:37 GMT", later = "Sun, 06 Nov 1994 08:49:38 GMT";
  const std::string tag = "ETag: \"a\"\r\n", dated = "Last-Modified: " + date + "\r\nDate: " + later + "\r\n";
  const struct {
    std::string what;
    std::string headers;  // of a 206
    std::string validator;
    bool repeats;
  } cases[] = {
      {"the same entity tag", tag, "\"a\"", true},
      {"another entity tag", "ETag: \"b\"\r\n", "\"a\"", false},
      {"no validator at all", "", "\"a\"", false},
      {"the entity tag made weak", "ETag: W/\"a\"\r\n", "\"a\"", false},
      {"only a date, begun by an entity tag", dated, "\"a\"", false},
      {"the same date, a second before the answer's", dated, date, true},
      {"the same date, in the answer's second", "Last-Modified: " + date + "\r\nDate: " + date + "\r\n", date, false},
      {"another date", "Last-Modified: " + later + "\r\nDate: " + later + "\r\n", date, false},
      {"only an entity tag, begun by a date", tag, date, false},
      {"both, begun by a date", tag + dated, date, true},
      {"both, begun by an entity tag", tag + dated, "\"a\"", true},
      {"no validator was kept", tag + dated, "", false},
  };
  for (const auto& c : cases) {
    const auto head = head_of("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 5-9/10\r\n" + c.headers + "\r\n");
    ASSERT_TRUE(head) << c.what;
    EXPECT_EQ(head->repeats(c.validator), c.repeats) << c.what;
  }
}

TEST(AnswerHeads, TheWholeFilesSizeAnAnswerStates) {
  const struct {
    std::string what;
    std::string written;
    std::optional<std::uint64_t> file_size;
  } cases[] = {
      // A range's own length is not the file's.
      {"a range", "HTTP/1.1 206 Partial Content\r\nContent-Length: 10\r\nContent-Range: bytes 0-9/4000000\r\n\r\n",
       4000000},
      {"a range of a file whose size the site keeps to itself",
       "HTTP/1.1 206 Partial Content\r\nContent-Length: 10\r\nContent-Range: bytes 0-9/*\r\n\r\n", std::nullopt},
      {"a range past the file's end", "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 120\r\n"
       "Content-Range: bytes */3000000\r\n\r\n", 3000000},
      {"a whole file", "HTTP/1.1 200 OK\r\nContent-Length: 3000000\r\n\r\n", 3000000},
      {"a missing file's page", "HTTP/1.1 404 Not Found\r\nContent-Length: 120\r\n\r\n", std::nullopt},
      {"a whole file without its length", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", std::nullopt},
      {"a whole file after a redirect with a length of its own",
       "HTTP/1.1 302 Found\r\nContent-Length: 0\r\nLocation: /b\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", std::nullopt},
      {"a length that is no number", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto head = head_of(c.written);
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->file_size, c.file_size);
  }
}

TEST(AnswerHeads, TheCodingItsBodyIsSentIn) {
  const struct {
    std::string what;
    std::string written;
    std::string coding;
  } cases[] = {
      {"none named", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", ""},
      {"gzip", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n", "gzip"},
      {"a range of it", "HTTP/1.1 206 Partial Content\r\ncontent-encoding:  br \r\nContent-Range: bytes 5-9/10\r\n\r\n",
       "br"},
      {"the body as it is", "HTTP/1.1 200 OK\r\nContent-Encoding: Identity\r\n\r\n", ""},
      {"two, a header each", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Encoding: br\r\n\r\n", "gzip, br"},
      {"a redirect's own", "HTTP/1.1 302 Found\r\nContent-Encoding: gzip\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto head = head_of(c.written);
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->content_encoding, c.coding);
  }
}

TEST(AnswerHeads, HttpDates) {
  const struct {
    std::string text;
    std::optional<std::int64_t> seconds;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Tue, 29 Feb 2028 23:59:60 GMT", 1835481600},  // a leap day and a leap second
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sunday, 06-Nov-94 08:49:37 GMT", std::nullopt},  // the obsolete forms
      {"Sun Nov  6 08:49:37 1994", std::nullopt},
      {"Sun, 31 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Xyz, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, +6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT\r\nX: y", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http_date(c.text), c.seconds) << c.text;
  }
  // What may be sent back in a header: nothing that ends it or starts another.
  EXPECT_TRUE(usable_validator("\"abc\""));
  EXPECT_TRUE(usable_validator("Sun, 06 Nov 1994 08:49:37 GMT"));
  const std::vector<std::string> bad = {"", "\"a\r\nX: y\"", "W/\"abc\"", "abc", "\"" + std::string(300, 'a') + "\""};
  for (const std::string& text : bad) {
    EXPECT_FALSE(usable_validator(text)) << text;
  }
}

// --- Against the map site --------------------------------------------------------------

class TransportSite : public ::testing::Test {
 protected:
  void publish(const std::string& line, const std::string& name, const std::string& bytes, std::size_t piece) {
    publish_map(dir / "site", line, name, bytes, piece);
  }
  fs::path served(const std::string& name) const { return dir / "site" / "scenes" / name; }
  // The names in the folder, in order.
  std::vector<std::string> in_folder() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir dir;
  fs::path folder = dir / "game" / "assets";
};

// Where a first answer stops: after few bytes, so that curl's average speed
// drops at once and a stall ends it within its second.
constexpr std::size_t CUT = 700;
const std::string LIST = "/scenes/maps.txt -";

TEST_F(TransportSite, AWholeFileCarriesOnOnlyFromTheFileItWasBegunFrom) {
  // A scene followed by bytes that no open reads, changed in two places:
  // within the part that a first answer leaves, and past it. The two
  // joined are neither file, and pass the scene check.
  const std::string scene = scene_bytes(0, 50);
  ASSERT_LT(scene.size(), CUT - 100);
  const std::string first = scene + seeded_bytes(1'400'000 - scene.size(), 50);
  std::string second = first;
  second.replace(CUT - 100, 64, seeded_bytes(64, 51));
  second.replace(first.size() - 64, 64, seeded_bytes(64, 52));
  const std::string file = "/scenes/a.tarnwick ";
  const std::string resumed = file + "bytes=" + std::to_string(CUT) + "-", whole = file + "-";
  // A part as long as the file: asked past its end, then for its last byte.
  const std::string at_end = file + "bytes=1400000-", last_byte = file + "bytes=1399999-";
  // A site that ignores If-Range, its ranges with only `validators`.
  const auto ignoring_with = [](std::vector<std::string> flags, const std::string& validators) {
    flags.insert(flags.end(), {"--ignore-if-range", "--partial-validators", validators});
    return flags;
  };
  const struct {
    std::string what;
    std::vector<std::string> flags;  // the site's
    bool changed;                    // another file is published under the same version
    std::vector<std::string> asked;  // of the map's file, at the second start
    bool cut_at_end = false;         // the first answer came whole, its end unseen
    std::string downloaded = "Downloaded 1 MB.";  // what came at the second start
  } cases[] = {
      {"both validators, the same file", {}, false, {resumed}},
      // If-Range: the site sends its new file whole in answer to the range.
      {"both validators, another file", {}, true, {resumed}},
      {"a date, the same file", {"--validators", "date"}, false, {resumed}},
      {"a date, another file", {"--validators", "date"}, true, {resumed}},
      // Without a validator the file can't be known again.
      {"no validator, the same file", {"--validators", "none"}, false, {whole}},
      {"no validator, another file", {"--validators", "none"}, true, {whole}},
      // The range of another file is known by its validator and not kept.
      {"a site that ignores If-Range, another file", {"--ignore-if-range"}, true, {resumed, whole}},
      {"a site that ignores If-Range, the same file", {"--ignore-if-range"}, false, {resumed}},
      // A range that does not repeat the part's own validator, strong and
      // equal, proves nothing of the file it comes from.
      {"a site that ignores If-Range, another file, its range without a validator", ignoring_with({}, "none"), true,
       {resumed, whole}},
      {"a site that ignores If-Range, another file, its range's entity tag weak", ignoring_with({}, "weak"), true,
       {resumed, whole}},
      {"a site that ignores If-Range, another file, begun by its entity tag, its range with only a date",
       ignoring_with({}, "date"), true, {resumed, whole}},
      {"a site that ignores If-Range, another file, begun by its date, its range with only an entity tag",
       ignoring_with({"--validators", "date"}, "etag"), true, {resumed, whole}},
      // A range that ends short of the file, or keeps the file's size to
      // itself, proves nothing of where the file ends.
      {"a range that stops a byte short of the file's end", {"--short", "1"}, false, {resumed, whole}},
      {"a range of a file whose size the site keeps to itself", {"--range-total", "*"}, false, {resumed, whole}},
      // The part holds the whole file: its last byte comes again, with the
      // validator that proves the rest.
      {"an answer cut at its end, the same file", {}, false, {at_end, last_byte}, true, "Downloaded 0 MB."},
      {"an answer cut at its end, a site that ignores If-Range, another file", {"--ignore-if-range"}, true,
       {at_end, last_byte, whole}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir / "site");
    fs::remove_all(dir / "game");
    publish("a 2 2 Alpha", "a", first, 0);
    // Older by far than any answer: its date can name it.
    fs::last_write_time(served("a.tarnwick"), fs::file_time_type::clock::now() - std::chrono::hours(1));
    {
      std::vector<std::string> flags = c.flags;
      // A line closed there leaves the part a stall would, at once.
      if (c.cut_at_end) {
        flags.insert(flags.end(), {"--cut-at-end", "a.tarnwick", "--drop"});
      } else {
        flags.insert(flags.end(), {"--stall-after", std::to_string(CUT), "--stall-once", "a.tarnwick", "--drop"});
      }
      MapSite cutting(dir / "site", flags);
      const Outcome o = fetch_in_child(cutting.url(), folder, {1, 0, {}});
      ASSERT_EQ(o.exit_code, 1) << o.out << o.err;
      // Without a validator no start could carry the cut answer on: it is not kept.
      const std::vector<std::string> nameless = {"--validators", "none"};
      const bool kept = std::search(c.flags.begin(), c.flags.end(), nameless.begin(), nameless.end()) == c.flags.end();
      const fs::path part = folder / "a.tarnwick.part";
      ASSERT_EQ(fs::exists(part) ? fs::file_size(part) : 0, !kept ? 0 : c.cut_at_end ? first.size() : CUT);
      EXPECT_EQ(fs::exists(folder / "a.tarnwick.part.version"), kept);
    }
    if (c.changed) write_file(served("a.tarnwick"), second);
    MapSite site(dir / "site", c.flags);

    const Outcome o = fetch_in_child(site.url(), folder);
    EXPECT_EQ(o.exit_code, 0) << o.out << o.err;
    EXPECT_EQ(digest(read_file(folder / "a.tarnwick")), digest(c.changed ? second : first));
    EXPECT_EQ(read_file(folder / "a.version"), "2\n");
    EXPECT_THAT(in_folder(), ElementsAre(std::string(LOCK_FILE), "a.tarnwick", "a.version"));
    std::vector<std::string> asked = {LIST, "/scenes/a.tarnwick.chunks -"};
    asked.insert(asked.end(), c.asked.begin(), c.asked.end());
    EXPECT_THAT(site.take_requests(), ElementsAreArray(asked));
    EXPECT_THAT(lines_of(o.out), Contains(c.downloaded)) << o.out;
  }
}

TEST_F(TransportSite, NoCurlSettingsOfTheUsersChangeATransfer) {
  const std::string alpha = scene_bytes(1'400'000, 52);
  // Each would break a transfer: a stalled answer tried again into the same
  // output, and words written after every answer.
  const std::string curlrc = "retry = 2\nretry-delay = 0\nwrite-out = \"junk\"\n";
  const struct {
    std::string what;
    std::vector<std::string> where;  // the variables that lead curl to the settings' folder
  } cases[] = {
      {"in the home folder", {"HOME"}},
      {"where CURL_HOME says", {"CURL_HOME"}},
      {"where XDG_CONFIG_HOME says", {"XDG_CONFIG_HOME"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir / "site");
    fs::remove_all(dir / "game");
    fs::remove_all(dir / "settings");
    publish("a 2 2 Alpha", "a", alpha, 0);
    // Under both names that curl versions look for beside XDG_CONFIG_HOME.
    write_file(dir / "settings" / ".curlrc", curlrc);
    write_file(dir / "settings" / "curlrc", curlrc);
    ChildFetch how{1, 0, {}};
    for (const std::string& name : c.where) how.environment.emplace_back(name, (dir / "settings").string());
    {
      MapSite stalling(dir / "site", {"--stall-after", std::to_string(CUT), "--stall-once", "a.tarnwick"});
      const Outcome o = fetch_in_child(stalling.url(), folder, how);
      EXPECT_EQ(o.exit_code, 1) << o.out << o.err;
      EXPECT_THAT(lines_of(o.out), Contains(HasSubstr("  Alpha could not be fetched: curl: (28) Operation too slow")));
      EXPECT_FALSE(fs::exists(folder / "a.tarnwick"));
      EXPECT_EQ(digest(read_file(folder / "a.tarnwick.part")), digest(alpha.substr(0, CUT)));
      // Asked once, not again behind the program's back.
      EXPECT_THAT(stalling.take_requests(), ElementsAre(LIST, "/scenes/a.tarnwick.chunks -", "/scenes/a.tarnwick -"));
    }
    MapSite site(dir / "site");
    const Outcome o = fetch_in_child(site.url(), folder, how);
    EXPECT_EQ(o.exit_code, 0) << o.out << o.err;
    EXPECT_EQ(digest(read_file(folder / "a.tarnwick")), digest(alpha));
    EXPECT_EQ(read_file(folder / "a.version"), "2\n");
  }
}

TEST_F(TransportSite, ARangeAnsweredWithTheWholeFileTakesTheAskedBytesFromIt) {
  constexpr std::size_t PIECE = 250'000, SMALL = 64 << 10;
  const std::string canyon = map_bytes(8 * PIECE, 53);
  std::string changed = canyon;  // one piece of 64 KiB other
  changed.replace(10 * SMALL, SMALL, seeded_bytes(SMALL, 54));
  // Pieces 1, 3, 5 and 7 are here: four runs are missing.
  std::string odd(canyon.size(), '\0');
  for (std::size_t p : {1, 3, 5, 7}) odd.replace(p * PIECE, PIECE, canyon, p * PIECE, PIECE);
  const std::string file = "/scenes/canyon.tarnwick ";
  const struct {
    std::string what;
    std::size_t piece;
    std::optional<std::string> part;  // left by an earlier start
    bool earlier_version;             // version 7 is here, 8 differs in one piece
    std::vector<std::string> flags;   // the site's, beside --range-blind
    std::vector<std::string> asked;   // of the map's file
  } cases[] = {
      // The whole file's answer to a range past the file's start is read
      // on to it, given the time of the bytes before the range too.
      {"an interrupted download", PIECE, canyon.substr(0, 2 * PIECE) + std::string(6 * PIECE, '\0'), false, {},
       {file + "bytes=500000-1999999"}},
      {"a new version that changes one piece", SMALL, std::nullopt, true, {}, {file + "bytes=655360-720895"}},
      // One answer holds them all: the file is not sent again for each.
      {"four runs missing", PIECE, odd, false, {}, {file + "bytes=0-249999"}},
      // The bytes that came are not asked for again, nor taken twice.
      {"an answer that stalls", PIECE, std::nullopt, false, {"--stall-after", "600", "--stall-once", "canyon.tarnwick"},
       {file + "bytes=0-1999999", file + "bytes=600-1999999"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir / "site");
    fs::remove_all(dir / "game");
    fs::create_directories(folder);
    if (c.earlier_version) {
      publish("canyon 7 2 Red Canyon", "canyon", canyon, c.piece);
      MapSite before(dir / "site");
      ASSERT_EQ(fetch_in_child(before.url(), folder).exit_code, 0);
      fs::remove_all(dir / "site");
    }
    const std::string& now = c.earlier_version ? changed : canyon;
    publish("canyon 8 2 Red Canyon", "canyon", now, c.piece);
    if (c.part) write_file(folder / "canyon.tarnwick.part", *c.part);
    std::vector<std::string> flags = {"--range-blind"};
    flags.insert(flags.end(), c.flags.begin(), c.flags.end());
    MapSite site(dir / "site", flags);

    const Outcome o = fetch_in_child(site.url(), folder, {1, 3, {}});
    EXPECT_EQ(o.exit_code, 0) << o.out << o.err;
    EXPECT_EQ(digest(read_file(folder / "canyon.tarnwick")), digest(now));
    EXPECT_EQ(read_file(folder / "canyon.version"), "8\n");
    std::vector<std::string> asked = {LIST, "/scenes/canyon.tarnwick.chunks -"};
    asked.insert(asked.end(), c.asked.begin(), c.asked.end());
    EXPECT_THAT(site.take_requests(), ElementsAreArray(asked));
  }
}

// A map whose every piece is here asks the site for the list's last byte
// and the one after it. A site that ignores ranges answers with the whole
// file: the length it states, when it is another, refuses the list from
// the answer's head alone, and no more of it is read; one that is the
// list's is proven by the bytes that come, read to their end.
TEST_F(TransportSite, ASiteThatIgnoresRangesIsReadOnlyAsFarAsItsAnswerProvesTheListsEnd) {
  constexpr std::size_t PIECE = 250'000;
  const std::string canyon = map_bytes(8 * PIECE, 63);
  const struct {
    std::string what;
    std::string served;
    std::vector<std::string> flags;
    int exit_code;
    std::optional<std::size_t> read_less_than;  // of the answer's bytes
  } cases[] = {
      // At 100 kB a second, the whole file would take 30 s.
      {"the site's file grown", canyon + seeded_bytes(4 * PIECE, 64), {"--rate", "100000"}, 1, 3 * PIECE},
      {"the list's own file", canyon, {}, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir / "site");
    fs::remove_all(dir / "game");
    fs::create_directories(folder);
    publish("canyon 7 2 Red Canyon", "canyon", canyon, PIECE);
    write_file(dir / "site" / "scenes" / "canyon.tarnwick", c.served);
    write_file(folder / "canyon.tarnwick.part", canyon);
    const fs::path sent = dir / "sent";
    fs::remove(sent);
    std::vector<std::string> flags = {"--range-blind", "--sent", sent.string()};
    flags.insert(flags.end(), c.flags.begin(), c.flags.end());
    MapSite site(dir / "site", flags);

    const Outcome o = fetch_in_child(site.url(), folder);
    EXPECT_EQ(o.exit_code, c.exit_code) << o.out << o.err;
    EXPECT_EQ(fs::exists(folder / "canyon.tarnwick"), c.exit_code == 0);
    if (c.exit_code == 0) {
      EXPECT_EQ(digest(read_file(folder / "canyon.tarnwick")), digest(canyon));
      EXPECT_EQ(read_file(folder / "canyon.version"), "7\n");
    } else {
      EXPECT_THAT(lines_of(o.out), ::testing::Contains("  Red Canyon could not be fetched: Red Canyon's list of pieces "
                                                       "ends at byte 2000000 but the site's file holds 3000000 bytes: "
                                                       "the list is not the list of the map on the site; try again in "
                                                       "a minute"));
    }
    EXPECT_THAT(site.take_requests(), ElementsAre(LIST, "/scenes/canyon.tarnwick.chunks -",
                                                  "/scenes/canyon.tarnwick bytes=1999999-2000000"));
    // The site tells what it sent once the client has gone.
    const auto give_up = std::chrono::steady_clock::now() + scaled_timeout(std::chrono::seconds(30));
    while (!fs::exists(sent) && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(fs::exists(sent));
    const std::vector<std::string> answers = lines_of(read_file(sent));
    ASSERT_EQ(answers.size(), 1u);
    const std::string prefix = "/scenes/canyon.tarnwick ";
    ASSERT_TRUE(answers[0].starts_with(prefix)) << answers[0];
    const std::size_t sent_bytes = std::stoul(answers[0].substr(prefix.size()));
    if (c.read_less_than) {
      EXPECT_LT(sent_bytes, *c.read_less_than) << answers[0];
    } else {
      EXPECT_EQ(sent_bytes, c.served.size()) << answers[0];
    }
  }
}

// Where the site's file ends against a list's end, told by the bytes the
// site sends around it: a site that keeps its size to itself and sends less
// of a range than it holds can't pass a file that goes on for one that ends
// there, as a single byte at the end looks the same from both.
TEST_F(TransportSite, WhereTheFileEndsIsToldByTheBytesAroundTheListsEnd) {
  constexpr std::uint64_t END = 100'000;
  using Is = FileEnd::Is;
  const std::vector<std::string> size_kept = {"--range-total", "*"};
  const std::vector<std::string> size_kept_sent_short = {"--range-total", "*", "--short", "1"};
  const std::vector<std::string> ranges_and_size_ignored = {"--range-blind", "--unsized", "f.tarnwick"};
  const std::vector<std::string> last_two = {"bytes=99999-100000"};
  const std::vector<std::string> and_after = {"bytes=99999-100000", "bytes=100000-"};
  const struct {
    std::string what;
    std::uint64_t served;  // the site's file's length
    std::vector<std::string> flags;
    Is is;
    std::optional<std::uint64_t> stated;
    std::vector<std::string> asked;
  } cases[] = {
      {"ends there, its size stated", END, {}, Is::There, END, last_two},
      {"goes on, its size stated", END + 1, {}, Is::Past, END + 1, last_two},
      {"ends there, its size kept", END, size_kept, Is::There, std::nullopt, and_after},
      {"goes on a byte, its size kept", END + 1, size_kept, Is::Past, std::nullopt, last_two},
      {"ends before, its size kept", END - 1, size_kept, Is::Before, std::nullopt, last_two},
      {"goes on a byte, its size kept, ranges sent a byte short", END + 1, size_kept_sent_short, Is::Past,
       std::nullopt, and_after},
      {"goes on far, its size kept, ranges sent a byte short", 3 * END, size_kept_sent_short, Is::Past,
       std::nullopt, and_after},
      {"ends there, its size kept, ranges sent a byte short", END, size_kept_sent_short, Is::Before, std::nullopt,
       last_two},
      {"ends there, ranges and size ignored", END, ranges_and_size_ignored, Is::There, std::nullopt, last_two},
      {"goes on, ranges and size ignored", END + 1, ranges_and_size_ignored, Is::Past, std::nullopt, last_two},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir / "site");
    write_file(served("f.tarnwick"), seeded_bytes(static_cast<std::size_t>(c.served), 65));
    MapSite site(dir / "site", c.flags);
    CurlTransport transport;
    const auto end = transport.file_end(site.url() + "/scenes/f.tarnwick", END);
    ASSERT_TRUE(end) << end.error();
    EXPECT_EQ(end->is, c.is);
    EXPECT_EQ(end->stated_size, c.stated);
    std::vector<std::string> asked;
    for (const std::string& range : c.asked) asked.push_back("/scenes/f.tarnwick " + range);
    EXPECT_THAT(site.take_requests(), ElementsAreArray(asked));
  }
}

TEST_F(TransportSite, ADeepRangeComesFromASiteThatIgnoresRangesAtAnySpeedAboveTheLowest) {
  // A range's time is worked out from its bytes, and a site that ignores
  // ranges sends the whole file before it: one changed piece of 1000 bytes
  // deep in the file, sent at 100,000 bytes a second, reaches its range only
  // after the time its 1000 bytes are given (a second to connect, the stall
  // window, and 2 s a 20,000 bytes at half the lowest speed of 20,000 bytes
  // a second), with a second to spare. The one answer is read on to it.
  const auto window = static_cast<std::uint32_t>(scaled_timeout(std::chrono::seconds(1)).count());
  constexpr std::uint32_t CONNECT = 1, LOWEST = 20'000;
  constexpr std::size_t PIECE = 1000, RATE = 100'000;
  const std::size_t deep = RATE * (CONNECT + window + 2 + 1);
  const std::string v7 = map_bytes(deep + 10 * PIECE, 58);
  std::string v8 = v7;
  v8.replace(deep, PIECE, seeded_bytes(PIECE, 59));
  publish("canyon 7 2 Red Canyon", "canyon", v7, PIECE);
  {
    MapSite before(dir / "site");
    ASSERT_EQ(fetch_in_child(before.url(), folder).exit_code, 0);
  }
  fs::remove_all(dir / "site");
  publish("canyon 8 2 Red Canyon", "canyon", v8, PIECE);
  MapSite site(dir / "site", {"--range-blind", "--rate", std::to_string(RATE)});

  const Outcome o = fetch_in_child(site.url(), folder, {window, 0, {}, CONNECT, LOWEST});
  EXPECT_EQ(o.exit_code, 0) << o.out << o.err;
  // What came is the file up to the piece's end.
  EXPECT_THAT(lines_of(o.out), Contains("Downloaded 1 MB.")) << o.out;
  EXPECT_EQ(digest(read_file(folder / "canyon.tarnwick")), digest(v8));
  EXPECT_EQ(read_file(folder / "canyon.version"), "8\n");
  const std::string range = "/scenes/canyon.tarnwick bytes=" + std::to_string(deep) + "-" +
                            std::to_string(deep + PIECE - 1);
  EXPECT_THAT(site.take_requests(), ElementsAre(LIST, "/scenes/canyon.tarnwick.chunks -", range));
}

TEST_F(TransportSite, AWholeFileCheckedButNotRecordedIsRecordedWithoutComingAgain) {
  const std::string alpha = scene_bytes(1'400'000, 56), beta = scene_bytes(1'400'000, 57);
  enum class Meddle { None, Replaced, DamagedInPlace, NewVersion, MarkedByAnOlderProgram };
  const struct {
    std::string what;
    std::string blocked;  // where a folder stands in the first run, which ends there
    Meddle meddle;        // what happens before the second
    bool fetched;         // the second run fetches the file
  } cases[] = {
      // As a disk that fills as the version is written leaves it.
      {"moved, its version not written", "a.version", Meddle::None, false},
      {"not yet moved", "a.tarnwick", Meddle::None, false},
      {"moved, then another file put in its place", "a.version", Meddle::Replaced, true},
      // A byte past the index, which no scene check reads.
      {"moved, then changed in place, its time kept", "a.version", Meddle::DamagedInPlace, true},
      {"not yet moved, then changed in place, its time kept", "a.tarnwick", Meddle::DamagedInPlace, true},
      {"moved, and a new version listed since", "a.version", Meddle::NewVersion, true},
      // Its mark names the file but not its bytes.
      {"moved, its mark an older program's", "a.version", Meddle::MarkedByAnOlderProgram, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir / "site");
    fs::remove_all(dir / "game");
    publish("a 2 2 Alpha", "a", alpha, 0);
    write_file(folder / c.blocked / "keep", "a folder in the way");
    {
      MapSite site(dir / "site");
      const Outcome o = fetch_in_child(site.url(), folder);
      ASSERT_EQ(o.exit_code, 1) << o.out << o.err;
    }
    fs::remove_all(folder / c.blocked);
    const fs::path left = fs::exists(folder / "a.tarnwick.part") ? folder / "a.tarnwick.part" : folder / "a.tarnwick";
    ASSERT_EQ(digest(read_file(left)), digest(alpha));
    std::string now = alpha;
    if (c.meddle == Meddle::Replaced) {
      fs::remove(left);
      write_file(left, beta);
    } else if (c.meddle == Meddle::DamagedInPlace) {
      // The header's index offset and length: the byte after the index.
      std::uint64_t index_at = 0, index_length = 0;
      std::memcpy(&index_at, alpha.data() + 16, 8);
      std::memcpy(&index_length, alpha.data() + 24, 8);
      ASSERT_LT(index_at + index_length, alpha.size());
      const auto time = fs::last_write_time(left);
      std::fstream changed(left, std::ios::in | std::ios::out | std::ios::binary);
      changed.seekp(static_cast<std::streamoff>(index_at + index_length));
      changed.put(static_cast<char>(alpha[index_at + index_length] ^ 1));
      changed.close();
      fs::last_write_time(left, time);
    } else if (c.meddle == Meddle::MarkedByAnOlderProgram) {
      const std::string mark = read_file(folder / "a.tarnwick.part.version");
      ASSERT_TRUE(mark.ends_with("\n"));
      write_file(folder / "a.tarnwick.part.version", mark.substr(0, mark.rfind(' ')) + "\n");
    } else if (c.meddle == Meddle::NewVersion) {
      fs::remove_all(dir / "site");
      publish("a 3 2 Alpha", "a", beta, 0);
      now = beta;
    }
    MapSite site(dir / "site");

    const Outcome o = fetch_in_child(site.url(), folder);
    EXPECT_EQ(o.exit_code, 0) << o.out << o.err;
    EXPECT_EQ(digest(read_file(folder / "a.tarnwick")), digest(now));
    EXPECT_EQ(read_file(folder / "a.version"), c.meddle == Meddle::NewVersion ? "3\n" : "2\n");
    EXPECT_THAT(in_folder(), ElementsAre(std::string(LOCK_FILE), "a.tarnwick", "a.version"));
    std::vector<std::string> asked = {LIST, "/scenes/a.tarnwick.chunks -"};
    if (c.fetched) {
      asked.push_back("/scenes/a.tarnwick -");
      EXPECT_THAT(lines_of(o.out), ElementsAre("Checking the maps...", "  Alpha: 2 MB to download", "Downloaded 1 MB."));
    } else {
      EXPECT_THAT(lines_of(o.out), ElementsAre("Checking the maps...",
                                               "  Alpha: already here, downloaded whole and checked by an earlier run",
                                               "The maps are up to date."));
    }
    EXPECT_THAT(site.take_requests(), ElementsAreArray(asked));
  }
}

TEST_F(TransportSite, AMapThatSendsNothingLeavesNothing) {
  const std::string canyon = seeded_bytes(1'000'000, 55);
  std::string half(canyon.size(), '\0');
  half.replace(0, 500'000, canyon, 0, 500'000);
  const std::string not_found = "curl: (22) The requested URL returned error: 404";
  const std::string not_http = "curl: (1) Protocol \"ftp\" not supported";
  const struct {
    std::string what;
    std::size_t piece;                // 0: the whole file
    std::vector<std::string> flags;   // the site's
    std::optional<std::string> part;  // left by an earlier start, and kept as it was
    std::string said;
  } cases[] = {
      {"a whole file not found", 0, {}, std::nullopt, not_found},
      {"a file by pieces not found", 100'000, {}, std::nullopt, not_found},
      {"a whole file moved away from http", 0, {"--redirect", "canyon.tarnwick=ftp://127.0.0.1:1/c"}, std::nullopt,
       not_http},
      {"a file by pieces moved away from http", 100'000, {"--redirect", "canyon.tarnwick=ftp://127.0.0.1:1/c"},
       std::nullopt, not_http},
      {"a file by pieces not found, half here", 100'000, {}, half, not_found},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir / "site");
    fs::remove_all(dir / "game");
    publish("canyon 7 1 Red Canyon", "canyon", canyon, c.piece);
    if (c.flags.empty()) fs::remove(served("canyon.tarnwick"));  // else there, but sent elsewhere
    std::vector<std::string> kept = {std::string(LOCK_FILE)};
    if (c.part) {
      write_file(folder / "canyon.tarnwick.part", *c.part);
      write_file(folder / "canyon.tarnwick.part.version", "7 pieces\n");
      kept = {std::string(LOCK_FILE), "canyon.tarnwick.part", "canyon.tarnwick.part.version"};
    }
    MapSite site(dir / "site", c.flags);

    const Outcome o = fetch_in_child(site.url(), folder);
    EXPECT_EQ(o.exit_code, 1) << o.out << o.err;
    EXPECT_THAT(lines_of(o.out), Contains(HasSubstr("  Red Canyon could not be fetched: " + c.said))) << o.out;
    EXPECT_THAT(in_folder(), ElementsAreArray(kept));
    if (c.part) {
      EXPECT_EQ(digest(read_file(folder / "canyon.tarnwick.part")), digest(*c.part));
    }
  }
}

}  // namespace
}  // namespace tarnwick::viewer::maps::fetch

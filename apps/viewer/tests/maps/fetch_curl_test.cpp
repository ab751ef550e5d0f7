// How the map download runs curl: its arguments, limits, retries and
// output, tried with a stand-in curl first on the search path.

#include "site_check.h"

namespace tarnwick::viewer::maps::fetch {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// A stand-in curl first on the search path, for one test.
class FakeCurl : public ::testing::Test {
 protected:
  void SetUp() override {
    old_path_ = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (bin_.path().string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override { setenv("PATH", old_path_.c_str(), 1); }
  // Its body, after a line that records each call's arguments and input.
  void install(const std::string& body) {
    write_file(bin_ / "curl", "#!/bin/sh\n"
                              "{ for a in \"$@\"; do echo \"$a\"; done; echo \"stdin $(readlink /proc/self/fd/0)\"; "
                              "echo; } >> '" + calls_file().string() + "'\n" + body);
    fs::permissions(bin_ / "curl", fs::perms::owner_all);
  }
  fs::path calls_file() const { return bin_ / "calls"; }
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::string text = fs::exists(calls_file()) ? read_file(calls_file()) : "";
    for (size_t end; (end = text.find("\n\n")) != std::string::npos; text.erase(0, end + 2)) {
      out.push_back(text.substr(0, end));
    }
    return out;
  }
  TempDir bin_;
  std::string old_path_;
};

const std::string FIXED =
    "-q\n-s\n-S\n-f\n-L\n--globoff\n--proto\n=http,https\n--proto-redir\n=http,https\n--connect-timeout\n15\n";
// The fixed arguments of a transfer whose headers are read.
const std::string WITH_HEAD = FIXED + "-D\n/dev/fd/3\n";
// What a fake curl writes where -D asks for the headers: a 206 from the
// start of its -r, of the file "v1" (a range to the end of it its last ten
// bytes), else a 200 for the whole file.
const std::string HEADERS =
    "r=; p=; for a in \"$@\"; do [ \"$p\" = -r ] && r=$a; p=$a; done\n"
    "case $r in *-) a=${r%-}; r=\"$a-$((a + 9))/$((a + 10))\";; ?*) r=\"$r/*\";; esac\n"
    "case \" $* \" in *' -D '*) if [ -n \"$r\" ]; then "
    "printf 'HTTP/1.1 206 Partial Content\\r\\nContent-Range: bytes %s\\r\\nETag: \"v1\"\\r\\n\\r\\n' \"$r\"; "
    "else printf 'HTTP/1.1 200 OK\\r\\n\\r\\n'; fi >&3;; esac\n";

// What a download handed on: where each answer began, with its validator,
// and the bytes.
struct Received {
  FetchTransport::AnswerReceiver begin() {
    return [this](const Answer& answer) {
      answers.push_back(std::to_string(answer.from) + " " + answer.validator);
      return std::optional<std::string>();
    };
  }
  FetchTransport::Receiver receive() {
    return [this](std::span<const std::uint8_t> got) -> Expected<Flow, std::string> {
      bytes.append(reinterpret_cast<const char*>(got.data()), got.size());
      return Flow::More;
    };
  }
  std::vector<std::string> answers;
  std::string bytes;
};
// The stall limits and the longest time of a transfer of `bytes`, at 1000
// bytes a second and 30 s: 15 s to connect, 30 s and the bytes at half
// that speed.
std::string limits(std::uint64_t bytes) {
  return "--speed-limit\n1000\n--speed-time\n30\n-m\n" + std::to_string(45 + 2 * (bytes / 1000 + 1)) + "\n";
}

TEST(CurlLimits, ATransferIsGivenTheTimeItsBytesTakeAtHalfTheLowestSpeed) {
  const struct {
    std::uint32_t lowest_speed, stall_seconds;
    std::uint64_t bytes, seconds;
  } cases[] = {
      {1000, 30, 0, 47},
      {1000, 30, 1'048'576, 2143},          // a maps list at its most
      {1000, 30, MAX_RANGE, 33'601},        // a whole range: a link of 28 kB/s is far from cut off
      {28'000, 30, MAX_RANGE, 1245},
      {0, 30, 10, 67},                      // no lowest speed: as 1 byte a second
      {1, 30, UINT64_MAX, 1ull << 31},      // never past what curl reads
      {1000, 30, 4'294'967'296'000'000ull, 1ull << 31},
  };
  for (const auto& c : cases) {
    CurlTransport curl;
    curl.lowest_speed = c.lowest_speed;
    curl.stall_seconds = c.stall_seconds;
    EXPECT_EQ(curl.transfer_seconds(c.bytes), c.seconds) << c.lowest_speed << " " << c.bytes;
  }
}

TEST_F(FakeCurl, ASiteThatReadsAsAnOptionNeverReachesCurl) {
  install("echo 'curl: (7) Failed to connect to 127.0.0.1 port 1' >&2\nexit 7\n");
  TempDir dir;
  RecordingReporter reporter;
  CurlTransport curl;
  EXPECT_FALSE(fetch_maps(curl, {"--config=/etc/passwd", "-o/tmp/x", "http://127.0.0.1:1/"}, dir / "assets", reporter));
  EXPECT_THAT(reporter.told, ElementsAre("http://127.0.0.1:1/'s maps list did not come: curl: (7) Failed to connect to "
                                         "127.0.0.1 port 1",
                                         "The maps could not be checked: http://127.0.0.1:1/ did not answer; "
                                         "--config=/etc/passwd is no site's address, as an address never begins "
                                         "with '-'; -o/tmp/x is no site's address, as an address never begins with "
                                         "'-'."));
  // For the one real site, its address read with no protocol allowed, then
  // its list asked for, the arguments in order and no input.
  EXPECT_THAT(calls(), ElementsAre(FIXED + "--proto\n-all\nhttp://127.0.0.1:1/scenes/maps.txt\nstdin /dev/null",
                                   FIXED + limits(1048576) + "--max-filesize\n1048576\n"
                                           "http://127.0.0.1:1/scenes/maps.txt\nstdin /dev/null"));
}

TEST_F(FakeCurl, TheArgumentsOfRangesAndDownloads) {
  install(HEADERS + "printf 0123456789\n");
  CurlTransport curl;
  const auto range = curl.fetch_range("http://a.example/m.tarnwick", ByteRange{100, 110}, 10);
  ASSERT_TRUE(range) << range.error();
  EXPECT_EQ(std::string(range->begin(), range->end()), "0123456789");
  const auto wrong = curl.fetch_range("http://a.example/m.tarnwick", ByteRange{100, 111}, 11);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "asked for 11 bytes and was sent 10");
  const auto more = curl.fetch_range("http://a.example/m.tarnwick", ByteRange{100, 109}, 9);
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error(), "asked for 9 bytes and was sent more");
  const auto whole = curl.fetch_range("http://a.example/maps.txt", std::nullopt, 10);
  ASSERT_TRUE(whole) << whole.error();
  const auto past = curl.fetch_range("http://a.example/maps.txt", std::nullopt, 9);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error(), too_large_answer(9));

  // A download carries on from the bytes its part holds, while the file is
  // the one that the validator names.
  curl.stall_seconds = 5;
  curl.lowest_speed = 7;
  Received received;
  EXPECT_TRUE(curl.download("http://a.example/m.tarnwick", Resume{3, "\"v1\""}, 13, received.begin(),
                            received.receive()));
  EXPECT_THAT(received.answers, ElementsAre("3 \"v1\""));
  EXPECT_EQ(received.bytes, "0123456789");
  const std::string tail = "\nhttp://a.example/m.tarnwick\nstdin /dev/null";
  EXPECT_THAT(calls(), ElementsAre(WITH_HEAD + limits(10) + "-r\n100-109" + tail,
                                   WITH_HEAD + limits(11) + "-r\n100-110" + tail,
                                   WITH_HEAD + limits(9) + "-r\n100-108" + tail,
                                   FIXED + limits(10) + "--max-filesize\n10\nhttp://a.example/maps.txt\nstdin /dev/null",
                                   FIXED + limits(9) + "--max-filesize\n9\nhttp://a.example/maps.txt\nstdin /dev/null",
                                   // 15 s, 5 s and 10 bytes at 3.5 bytes a second
                                   WITH_HEAD + "--speed-limit\n7\n--speed-time\n5\n-m\n24\n--max-filesize\n13\n"
                                               "-r\n3-\n-H\nIf-Range: \"v1\"" + tail));
}

TEST_F(FakeCurl, AListIsTriedAgainAfreshAndARangeForTheRestAfterAPassingFailure) {
  const struct {
    std::string what;
    bool range;         // else the whole file
    int fails;          // calls that fail before one that answers
    std::string error;  // theirs, after the first byte
    int code;
    std::optional<std::string> got;  // none: the failure comes back
    std::vector<std::string> asked;  // -r of each call, "" for none
  } cases[] = {
      {"a stalled list", false, 1, "curl: (28) Operation too slow.", 28, "0123456789", {"", ""}},
      {"a stalled range", true, 1, "curl: (28) Operation too slow.", 28, "23456789", {"2-9", "3-9"}},
      {"a reset line, twice", true, 2, "curl: (56) Recv failure: Connection reset by peer", 56, "23456789",
       {"2-9", "3-9", "4-9"}},
      {"a busy site", false, 1, "curl: (22) The requested URL returned error: 503", 22, "0123456789", {"", ""}},
      {"a stall at every try", true, 9, "curl: (28) Operation too slow.", 28, std::nullopt,
       {"2-9", "3-9", "4-9", "5-9"}},
      {"a missing file", true, 1, "curl: (22) The requested URL returned error: 404", 22, std::nullopt, {"2-9"}},
      {"a refused connection", false, 1, "curl: (7) Failed to connect", 7, std::nullopt, {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(calls_file());
    fs::remove(bin_ / "count");
    // The file is 0123456789; a failing call sends the first byte of its answer.
    install(HEADERS + "n=$(cat '" + (bin_ / "count").string() + "' 2>/dev/null || echo 0); echo $((n + 1)) > '" +
            (bin_ / "count").string() + "'\n"
            "r=; p=; for a in \"$@\"; do [ \"$p\" = -r ] && r=$a; p=$a; done\n"
            "out=0123456789; [ -n \"$r\" ] && out=$(echo 0123456789 | cut -c$((${r%-*} + 1))-$((${r#*-} + 1)))\n"
            "if [ \"$n\" -lt " + std::to_string(c.fails) + " ]; then printf %s \"$out\" | head -c 1; echo '" + c.error +
            "' >&2; exit " + std::to_string(c.code) + "; fi\n"
            "printf %s \"$out\"\n");
    CurlTransport curl;
    curl.retry_seconds = 0;
    const auto got = curl.fetch_range("http://a.example/m", c.range ? std::optional(ByteRange{2, 10}) : std::nullopt,
                                      100);
    ASSERT_EQ(got.has_value(), c.got.has_value()) << (got ? "" : got.error());
    if (got) {
      EXPECT_EQ(std::string(got->begin(), got->end()), *c.got);
    } else {
      EXPECT_EQ(got.error(), c.error);
    }
    std::vector<std::string> asked;
    for (const std::string& call : calls()) {
      const std::size_t r = call.find("\n-r\n");
      asked.push_back(r == std::string::npos ? "" : call.substr(r + 4, call.find('\n', r + 4) - r - 4));
    }
    EXPECT_THAT(asked, ElementsAreArray(c.asked));
  }
}

TEST_F(FakeCurl, ADownloadStartsAfreshOnlyWhenTheSiteWillNotCarryOn) {
  const std::string resumed = "HTTP/1.1 206 Partial Content\\r\\nContent-Range: bytes ";
  const struct {
    std::string what;
    std::string answer;  // how a resume is answered: its headers, or a failure
    bool afresh;         // a second call for the whole file follows
    std::optional<std::string> error;
    std::vector<std::string> answers;  // what the download was told
    std::string bytes;
  } cases[] = {
      {"the rest of the same file", "printf '" + resumed + "4-8/9\\r\\nETag: \"old\"\\r\\n\\r\\n' >&3; printf rest",
       false, std::nullopt, {"4 \"old\""}, "rest"},
      // The file changed: the site sends the whole of its new one at once.
      {"the whole new file", "printf 'HTTP/1.1 200 OK\\r\\nETag: \"new\"\\r\\n\\r\\n' >&3; printf whole", false,
       std::nullopt, {"0 \"new\""}, "whole"},
      // A site that carries on whatever If-Range says.
      {"the rest of another file", "printf '" + resumed + "4-8/9\\r\\nETag: \"new\"\\r\\n\\r\\n' >&3; printf rest",
       true, std::nullopt, {"0 \"new\""}, "whole"},
      {"the rest from elsewhere", "printf '" + resumed + "2-8/9\\r\\n\\r\\n' >&3; printf rest", true, std::nullopt,
       {"0 \"new\""}, "whole"},
      // A refused range is its caller's to set the part aside for. Older curl adds the reason.
      {"a part past the file's end",
       "echo 'curl: (22) The requested URL returned error: 416 Requested Range Not Satisfiable' >&2; exit 22", false,
       "curl: (22) The requested URL returned error: 416 Requested Range Not Satisfiable", {}, ""},
      {"a range refused as a bad request",
       "echo 'curl: (22) The requested URL returned error: 400' >&2; exit 22", false,
       "curl: (22) The requested URL returned error: 400", {}, ""},
      {"a dropped line", "echo 'curl: (56) Recv failure: Connection reset by peer' >&2; exit 56", false,
       "curl: (56) Recv failure: Connection reset by peer", {}, ""},
      {"a busy site", "echo 'curl: (22) The requested URL returned error: 503' >&2; exit 22", false,
       "curl: (22) The requested URL returned error: 503", {}, ""},
  };
  const std::string tail = "http://a.example/m.tarnwick\nstdin /dev/null";
  const std::string fresh = WITH_HEAD + limits(100) + "--max-filesize\n100\n" + tail;
  const std::string resume = WITH_HEAD + limits(96) + "--max-filesize\n100\n-r\n4-\n-H\nIf-Range: \"old\"\n" + tail;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(calls_file());
    // A fresh download sends the site's new file.
    install("case \" $* \" in *' -r '*) " + c.answer + "; exit;; esac\n"
            "printf 'HTTP/1.1 200 OK\\r\\nETag: \"new\"\\r\\n\\r\\n' >&3; printf whole\n");
    CurlTransport curl;
    Received received;
    const auto downloaded =
        curl.download("http://a.example/m.tarnwick", Resume{4, "\"old\""}, 100, received.begin(), received.receive());
    ASSERT_EQ(downloaded.has_value(), !c.error) << (downloaded ? "" : downloaded.error());
    if (c.error) {
      EXPECT_EQ(downloaded.error(), *c.error);
    }
    EXPECT_THAT(received.answers, ElementsAreArray(c.answers));
    EXPECT_EQ(received.bytes, c.bytes);
    if (c.afresh) {
      EXPECT_THAT(calls(), ElementsAre(resume, fresh));
    } else {
      EXPECT_THAT(calls(), ElementsAre(resume));
    }
  }
}

// A site that compresses a map's file marks its refusals of a range so too,
// and the size such a refusal states is the compressed file's: it is told
// as compressed, on each road that may meet one, not as a file of another
// size.
TEST_F(FakeCurl, ARefusalInACodingIsToldAsTheFileSentCompressed) {
  install("printf 'HTTP/1.1 416 Range Not Satisfiable\\r\\nContent-Range: bytes */700\\r\\n"
          "Content-Encoding: gzip\\r\\n\\r\\n' >&3\n"
          "echo 'curl: (22) The requested URL returned error: 416' >&2; exit 22\n");
  const std::string said = "the site sends m.tarnwick compressed (Content-Encoding: gzip); a map must be served as it is";
  const std::string address = "http://a.example/m.tarnwick";
  CurlTransport curl;
  curl.retries = 0;
  const auto end = curl.file_end(address, 1000);
  EXPECT_EQ(end ? std::string("an end of the file") : end.error(), said);
  bool sized = false;
  std::uint64_t came = 0;
  const auto range = curl.receive_range(
      address, ByteRange{900, 1000},
      [&](std::uint64_t) {
        sized = true;
        return std::optional<std::string>();
      },
      [](std::span<const std::uint8_t>) -> Expected<Flow, std::string> { return Flow::More; }, came);
  EXPECT_EQ(range ? std::string("a range") : range.error(), said);
  EXPECT_FALSE(sized) << "the compressed file's size was taken for the map's";
  Received received;
  const auto downloaded = curl.download(address, Resume{900, "\"v1\""}, 2000, received.begin(), received.receive());
  EXPECT_EQ(downloaded ? std::string("a download") : downloaded.error(), said);
  EXPECT_THAT(received.answers, ElementsAre());
}

TEST_F(FakeCurl, ADownloadPastItsLimitStopsCurlThere) {
  // Without end and without a length, as --max-filesize can't stop it.
  install(HEADERS + "yes 0123456789\n");
  CurlTransport curl;
  Received received;
  const auto downloaded =
      curl.download("http://a.example/m.tarnwick", std::nullopt, 1'000'000, received.begin(), received.receive());
  ASSERT_FALSE(downloaded);
  EXPECT_EQ(downloaded.error(), too_large_answer(1'000'000));
  EXPECT_LE(received.bytes.size(), 1'000'000u);  // never past the limit

  // curl's own word that the announced length is past the limit.
  install("echo 'curl: (63) Maximum file size exceeded' >&2\nexit 63\n");
  const auto announced = run_curl({}, 5);
  ASSERT_FALSE(announced);
  EXPECT_EQ(announced.error(), too_large_answer(5));
}

// A range is given the time of the file's bytes up to its end, as a site
// that ignores ranges sends them all; an answer that shows itself the
// range's own is then held to the time of its own bytes, and ended past it
// as a transfer that timed out, which may pass.
TEST_F(FakeCurl, ARangesOwnAnswerIsHeldToTheTimeOfItsOwnBytes) {
  install(HEADERS + "printf x\nexec sleep 30\n");
  CurlTransport curl;
  curl.connect_seconds = 0;
  curl.stall_seconds = 0;
  curl.retries = 0;
  const ByteRange deep{10'000'000, 10'000'010};
  ASSERT_EQ(curl.transfer_seconds(10), 2u);
  std::string bytes;
  const auto started = std::chrono::steady_clock::now();
  std::uint64_t came = 0;
  const auto received = curl.receive_range(
      "http://a.example/m.tarnwick", deep, nullptr,
      [&](std::span<const std::uint8_t> got) -> Expected<Flow, std::string> {
        bytes.append(reinterpret_cast<const char*>(got.data()), got.size());
        return Flow::More;
      },
      came);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(received);
  EXPECT_EQ(received.error(), took_too_long(2));
  EXPECT_EQ(bytes, "x");
  EXPECT_GE(took, std::chrono::seconds(2));
  EXPECT_LT(took, scaled_timeout(std::chrono::seconds(10)));
  EXPECT_THAT(calls(), ElementsAre(WITH_HEAD + "--speed-limit\n1000\n--speed-time\n0\n-m\n" +
                                   std::to_string(curl.transfer_seconds(deep.end)) +
                                   "\n-r\n10000000-10000009\nhttp://a.example/m.tarnwick\nstdin /dev/null"));

  // Such an end is one a retry may get past, as curl's own time-out is.
  const OutputSink no_time{[](const AnswerHead&) { return std::optional<std::string>(); },
                           [](std::span<const std::uint8_t>) -> Expected<Flow, std::string> { return Flow::More; },
                           [] { return std::optional<std::uint64_t>(0); }};
  const auto ran = run_curl_into({"-r", "0-9"}, 10, no_time);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().text, took_too_long(0));
  EXPECT_TRUE(ran.error().passing);
}

TEST_F(FakeCurl, OutputAndErrorAreReadTogether) {
  // Far more than a pipe holds on each stream, the error first: read one
  // after the other, curl would wait forever.
  install("head -c 3000000 /dev/zero | tr '\\0' e >&2\nhead -c 3000000 /dev/zero | tr '\\0' o\n"
          "[ \"$1\" = -q ] && [ \"${13}\" = fail ] && { printf '\\n  curl: (22) gone \\377\\n\\n' >&2; exit 22; }\nexit 0\n");
  const auto out = run_curl({"ok"}, 3'000'000);
  ASSERT_TRUE(out) << out.error().substr(0, 100);
  EXPECT_EQ(out->size(), 3'000'000u);
  EXPECT_EQ(std::count(out->begin(), out->end(), 'o'), 3'000'000);

  const auto failed = run_curl({"fail"}, 3'000'000);
  ASSERT_FALSE(failed);
  // Its standard error, trimmed, bad bytes replaced.
  EXPECT_EQ(failed.error().size(), 3'000'000u + std::string("\n  curl: (22) gone \xEF\xBF\xBD").size());
  EXPECT_TRUE(failed.error().ends_with("e\n  curl: (22) gone \xEF\xBF\xBD"));

  // One byte past the limit ends it.
  const auto past = run_curl({"ok"}, 2'999'999);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error(), too_large_answer(2'999'999));
}

TEST_F(FakeCurl, ACurlThatSaysNothingOrIsMissing) {
  install("exit 6\n");
  const auto silent = run_curl({}, 0);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(), "curl ended with exit code 6");

  setenv("PATH", (bin_ / "nowhere").c_str(), 1);
  const auto missing = run_curl({}, 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "curl could not be run: No such file or directory");
}

}  // namespace
}  // namespace tarnwick::viewer::maps::fetch

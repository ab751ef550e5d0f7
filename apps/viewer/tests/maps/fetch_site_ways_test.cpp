// The map download against the ways of real web servers, played by the map
// site script on 127.0.0.1 with the real curl: a site that ignores ranges
// and states no size, Python's own http.server, one that refuses to carry
// a whole file on, one that sends maps compressed, and sites that give no
// list, each for its own reason. No internet.

#include "python_server.h"
#include "site_check.h"

namespace tarnwick::viewer::maps::fetch {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::size_t MB = 1'000'000;

// The answers of map files the site logged with --sent, a line each ("PATH
// BYTES"), once it has logged `count` of them.
std::vector<std::string> answers_sent(const fs::path& sent, std::size_t count) {
  const auto give_up = std::chrono::steady_clock::now() + scaled_timeout(std::chrono::seconds(30));
  std::vector<std::string> lines;
  while (std::chrono::steady_clock::now() < give_up) {
    lines = fs::exists(sent) ? lines_of(read_file(sent)) : std::vector<std::string>{};
    if (lines.size() >= count) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return lines;
}

// A site that ignores ranges and states no size (nginx with ssi: every
// answer the whole file, chunked): the answer that brings the missing
// pieces is read on to its end, which proves where the file ends, so the
// file is not sent again for that; and what the run says it downloaded is
// what came.
TEST_F(SiteTest, ASiteThatIgnoresRangesAndStatesNoSizeSendsTheFileOnceARun) {
  const std::string v1 = map_bytes(4 * MB, 70);
  std::string first_changed = v1, middle_changed = v1;
  first_changed.replace(MB - 100, 100, seeded_bytes(100, 71));
  middle_changed.replace(MB + 100, 100, seeded_bytes(100, 72));
  const std::string grown = v1 + seeded_bytes(MB, 73);
  const std::string goes_on = "  Map could not be fetched: Map's list of pieces ends at byte 4000000 but the site's "
                              "file goes on past it: the list is not the list of the map on the site; try again in "
                              "a minute";
  const struct {
    std::string what;
    bool earlier_here;   // version 1 recorded with its list
    std::string served;  // version 2
    std::string list;    // of pieces, as the site gives it
    std::vector<std::string> said;
    std::vector<std::string> asked;  // of the map's file
    bool more_than_asked = false;    // came, and is said before the last line
  } cases[] = {
      {"nothing here", false, v1, piece_list(v1, MB),
       {"Checking the maps...", "  Map: 4 MB to download, 0 MB already here", "Downloaded 4 MB."},
       {"bytes=0-3999999"}},
      {"a new version, its first piece changed", true, first_changed, piece_list(first_changed, MB),
       {"Checking the maps...", "  Map: 1 MB to download, 3 MB already here", "Downloaded 4 MB."},
       {"bytes=0-999999"}, true},
      // The whole file's answer to a range past its start is read on, given
      // the time of the bytes before the range too.
      {"a new version, a middle piece changed", true, middle_changed, piece_list(middle_changed, MB),
       {"Checking the maps...", "  Map: 1 MB to download, 3 MB already here", "Downloaded 4 MB."},
       {"bytes=1000000-1999999"}, true},
      // Read no further than a byte past the list's end; a map that fails
      // says as well why more came than was asked.
      {"a list cut short of the site's file", false, grown, piece_list(v1, MB),
       {"Checking the maps...", "  Map: 4 MB to download, 0 MB already here", goes_on},
       {"bytes=0-3999999"}, true},
      // Its pieces all here, the list's end is asked for: the whole file.
      {"a list cut short of the site's file, its pieces here", true, grown, piece_list(v1, MB),
       {"Checking the maps...", goes_on}, {"bytes=3999999-4000000"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir / "site");
    fs::remove_all(dir / "game");
    publish("m 2 4 Map", "m", c.served, 0);
    write_file(dir / "site" / "scenes" / "m.tarnwick.chunks", c.list);
    if (c.earlier_here) {
      write_file(folder / "m.tarnwick", v1);
      write_file(folder / "m.version", "1\n");
      write_file(folder / "m.tarnwick.chunks", piece_list(v1, MB));
    }
    const fs::path sent = dir / "sent";
    fs::remove(sent);
    MapSite site(dir / "site", {"--range-blind", "--chunked", "--sent", sent.string()});

    const Outcome o = run_in_child(site.url(), 1, 0);
    const bool recorded = c.served.size() == v1.size();
    EXPECT_EQ(o.exit_code, recorded ? 0 : 1) << o.out << o.err;
    std::vector<std::string> said = c.said;
    if (c.more_than_asked) said.insert(recorded ? said.end() - 1 : said.end(), ranges_ignored(site.url()));
    EXPECT_THAT(lines_of(o.out), ElementsAreArray(said)) << o.out;
    std::vector<std::string> asked = {"/scenes/maps.txt -", "/scenes/m.tarnwick.chunks -"};
    for (const std::string& r : c.asked) asked.push_back("/scenes/m.tarnwick " + r);
    EXPECT_THAT(site.take_requests(), ElementsAreArray(asked));
    if (recorded) {
      EXPECT_EQ(digest(read_file(folder / "m.tarnwick")), digest(c.served));
      EXPECT_EQ(read_file(folder / "m.version"), "2\n");
      // The file went out whole, to its end, and was not asked for again.
      const std::vector<std::string> answers = answers_sent(sent, c.asked.size());
      EXPECT_EQ(answers.size(), c.asked.size());
      EXPECT_THAT(answers, Contains("/scenes/m.tarnwick " + std::to_string(c.served.size())));
    } else if (c.earlier_here) {
      // Left as it was.
      EXPECT_EQ(digest(read_file(folder / "m.tarnwick")), digest(v1));
      EXPECT_EQ(read_file(folder / "m.version"), "1\n");
    } else {
      EXPECT_FALSE(fs::exists(folder / "m.tarnwick"));
      EXPECT_FALSE(fs::exists(folder / "m.version"));
    }
  }
}

// Python's http.server answers a range with the whole file: the one answer
// is read on to the range's end, its bytes before the range passed over,
// and no further. A changed piece at the start, in the middle or at the end
// of a map comes with one request of the map's file.
TEST_F(SiteTest, PythonsHttpServerSendsAChangedPieceOnceARun) {
  const std::string v1 = map_bytes(4 * MB, 86);
  const auto changed_at = [&](std::size_t at) {
    std::string v2 = v1;
    v2.replace(at, 100, seeded_bytes(100, static_cast<unsigned>(at)));
    return v2;
  };
  const struct {
    std::string what;
    std::string served;
    std::string downloaded;  // the bytes up to the changed piece's end
  } cases[] = {
      {"at the start", changed_at(MB - 100), "Downloaded 1 MB."},
      {"in the middle", changed_at(2 * MB + 100), "Downloaded 3 MB."},
      {"at the end", changed_at(4 * MB - 100), "Downloaded 4 MB."},
  };
  PythonHttpServer server(dir / "site");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir / "site");
    fs::remove_all(dir / "game");
    publish("m 2 4 Map", "m", c.served, MB);
    write_file(folder / "m.tarnwick", v1);
    write_file(folder / "m.version", "1\n");
    write_file(folder / "m.tarnwick.chunks", piece_list(v1, MB));

    const Outcome o = run_in_child(server.url(), 1, 0);
    EXPECT_EQ(o.exit_code, 0) << o.out << o.err;
    EXPECT_THAT(lines_of(o.out), ElementsAre("Checking the maps...", "  Map: 1 MB to download, 3 MB already here",
                                             ranges_ignored(server.url()), c.downloaded));
    EXPECT_EQ(digest(read_file(folder / "m.tarnwick")), digest(c.served));
    EXPECT_EQ(read_file(folder / "m.version"), "2\n");
    EXPECT_THAT(server.take_gets(), ElementsAre("/scenes/maps.txt 200", "/scenes/m.tarnwick.chunks 200",
                                                "/scenes/m.tarnwick 200"));
  }
}

// A whole file's part that the site will not carry on (webfs answers 400
// to a range past its file's end, as its file became shorter than the
// part under the same version line) is set aside, and the whole file comes
// in the same run; when that fails too, the map's failure says what is
// kept, and whether the next start carries that on: only an answer that
// named its file by a validator can be.
TEST_F(SiteTest, AResumeTheSiteRefusesSetsThePartAsideAndTheWholeFileComes) {
  const std::string before = scene_bytes(2 * MB, 80), now = scene_bytes(600'000, 81);
  const fs::path part = folder / "m.tarnwick.part";
  const std::vector<std::string> webfs = {"--past-end", "400", "--ignore-if-range"};
  const std::string resumed = "/scenes/m.tarnwick bytes=1000000-", whole = "/scenes/m.tarnwick -";
  const struct {
    std::string what;
    std::vector<std::string> flags;  // the site's
    bool whole_stalls;               // after 700 bytes
    std::string then;                // what the failure says is kept
    std::string next;                // what the next start asks of the map's file
  } cases[] = {
      {"a 400", webfs, false, "", ""},
      {"a 416", {"--ignore-if-range"}, false, "", ""},
      {"a 400, and the whole file stalls", webfs, true,
       part.string() + " now holds the first 700 bytes of the site's file, which the next start carries on",
       "bytes=700-"},
      // What came can never be carried on.
      {"a 400, and the whole file stalls without a validator",
       {"--past-end", "400", "--ignore-if-range", "--validators", "none"}, true, "nothing of it is kept", "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir / "site");
    fs::remove_all(dir / "game");
    publish("m 2 2 Map", "m", now, 0);
    // Half of the file the site had before, under the same version.
    write_file(part, before.substr(0, MB));
    write_file(folder / "m.tarnwick.part.version", "2 whole\n" + site_etag(before) + "\n");
    std::vector<std::string> flags = c.flags;
    if (c.whole_stalls) flags.insert(flags.end(), {"--stall-after", "700", "--stall-once", "m.tarnwick"});
    {
      MapSite site(dir / "site", flags);
      const Outcome o = run_in_child(site.url(), 1, 0);
      EXPECT_THAT(site.take_requests(), ElementsAre("/scenes/maps.txt -", "/scenes/m.tarnwick.chunks -", resumed, whole));
      if (!c.whole_stalls) {
        EXPECT_EQ(o.exit_code, 0) << o.out << o.err;
        EXPECT_THAT(lines_of(o.out), ElementsAre("Checking the maps...", "  Map: 2 MB to download",
                                                 "  Map: 1 MB already here", "Downloaded 1 MB."));
        EXPECT_EQ(digest(read_file(folder / "m.tarnwick")), digest(now));
        EXPECT_EQ(read_file(folder / "m.version"), "2\n");
        EXPECT_FALSE(fs::exists(part));
        continue;
      }
      EXPECT_EQ(o.exit_code, 1) << o.out << o.err;
      EXPECT_THAT(lines_of(o.out),
                  Contains(AllOf(StartsWith("  Map could not be fetched: curl: (28) Operation too slow"),
                                 EndsWith(", as the whole file was asked for when the site would not carry on the "
                                          "part downloaded before (curl: (22) The requested URL returned error: "
                                          "400); " + c.then))))
          << o.out;
      if (c.next == "-") {
        EXPECT_FALSE(fs::exists(part));
        EXPECT_FALSE(fs::exists(folder / "m.tarnwick.part.version"));
      } else {
        EXPECT_EQ(digest(read_file(part)), digest(now.substr(0, 700)));
      }
    }
    // What the whole file's answer left is carried on, as said.
    MapSite site(dir / "site", c.flags);
    const Outcome o = run_in_child(site.url(), 1, 0);
    EXPECT_EQ(o.exit_code, 0) << o.out << o.err;
    EXPECT_THAT(site.take_requests(),
                ElementsAre("/scenes/maps.txt -", "/scenes/m.tarnwick.chunks -", "/scenes/m.tarnwick " + c.next));
    EXPECT_EQ(digest(read_file(folder / "m.tarnwick")), digest(now));
    EXPECT_EQ(read_file(folder / "m.version"), "2\n");
  }
}

// A site that compresses a map's file whatever it is asked (Apache's
// force-gzip, nginx's gzip_static always) is told by the answer's head, by
// either road: nothing more of it is read, nothing of it kept, and the
// words name it. A part an earlier start left is kept as it was, and once
// the site sends the file as it is, carried on.
TEST_F(SiteTest, AMapSentCompressedIsToldByItsHeadAndNothingOfItIsKept) {
  const std::string whole = scene_bytes(300'000, 83), by_pieces = map_bytes(300'000, 84);
  const std::string carried = scene_bytes(300'000, 85);
  publish("whole 1 1 Whole", "whole", whole, 0);
  publish("pieces 1 1 Pieces", "pieces", by_pieces, 100'000);
  publish("carried 1 1 Carried", "carried", carried, 0);
  const fs::path part = folder / "carried.tarnwick.part", mark = folder / "carried.tarnwick.part.version";
  write_file(part, carried.substr(0, 100'000));
  write_file(mark, "1 whole\n" + site_etag(carried) + "\n");
  const auto compressed = [](const std::string& title, const std::string& name) {
    return "  " + title + " could not be fetched: the site sends " + name +
           ".tarnwick compressed (Content-Encoding: gzip); a map must be served as it is";
  };
  {
    MapSite site(dir / "site", {"--gzip", "whole.tarnwick", "--gzip", "pieces.tarnwick", "--gzip", "carried.tarnwick"});
    const Outcome o = run_in_child(site.url(), 1, 0);
    EXPECT_EQ(o.exit_code, 1) << o.out << o.err;
    EXPECT_THAT(lines_of(o.out),
                ElementsAre("Checking the maps...", "  Whole: 1 MB to download", compressed("Whole", "whole"),
                            "  Pieces: 0 MB to download, 0 MB already here", compressed("Pieces", "pieces"),
                            "  Carried: 1 MB to download", "  Carried: 100000 bytes already here",
                            compressed("Carried", "carried")))
        << o.out;
    // One request a map, stopped at its head.
    EXPECT_THAT(site.take_requests(),
                ElementsAre("/scenes/maps.txt -", "/scenes/whole.tarnwick.chunks -", "/scenes/whole.tarnwick -",
                            "/scenes/pieces.tarnwick.chunks -", "/scenes/pieces.tarnwick bytes=0-299999",
                            "/scenes/carried.tarnwick.chunks -", "/scenes/carried.tarnwick bytes=100000-"));
    for (const std::string name : {"whole", "pieces"}) {
      SCOPED_TRACE(name);
      EXPECT_FALSE(fs::exists(folder / (name + ".tarnwick.part")));
      EXPECT_FALSE(fs::exists(folder / (name + ".tarnwick.part.version")));
      EXPECT_FALSE(fs::exists(folder / (name + ".tarnwick")));
    }
    EXPECT_EQ(read_file(part), carried.substr(0, 100'000));
    EXPECT_EQ(read_file(mark), "1 whole\n" + site_etag(carried) + "\n");
  }
  MapSite site(dir / "site");
  const Outcome o = run_in_child(site.url(), 1, 0);
  EXPECT_EQ(o.exit_code, 0) << o.out << o.err;
  EXPECT_THAT(site.take_requests(), Contains("/scenes/carried.tarnwick bytes=100000-"));
  for (const auto& [name, bytes] : {std::pair{"whole", whole}, {"pieces", by_pieces}, {"carried", carried}}) {
    EXPECT_EQ(digest(read_file(folder / (std::string(name) + ".tarnwick"))), digest(bytes)) << name;
  }
}

// A self-signed certificate and its key in one file, made by openssl.
fs::path self_signed(const fs::path& folder) {
  const fs::path key = folder / "key.pem", cert = folder / "cert.pem", both = folder / "site.pem";
  const Outcome made = in_child([&] {
    ::execlp("openssl", "openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
             "/CN=127.0.0.1", "-keyout", key.c_str(), "-out", cert.c_str(), static_cast<char*>(nullptr));
    return 127;
  });
  if (made.exit_code != 0) throw std::runtime_error("openssl could not make a certificate: " + made.err);
  write_file(both, read_file(cert) + read_file(key));
  return both;
}

// When no site gives a list, a line for each says why, in curl's words,
// before the sentence that names them all; a certificate that is not
// trusted is still refused.
TEST_F(SiteTest, WhenNoSiteAnswersALineForEachSaysWhy) {
  publish("m 2 1 Map", "m", scene_bytes(1000, 82), 0);
  fs::create_directories(dir / "empty");
  MapSite untrusted(dir / "site", {"--tls", self_signed(dir.path()).string()});
  MapSite forbidding(dir / "site", {"--status", "maps.txt=403"});
  MapSite without_list(dir / "empty");
  const std::string refusing = "http://127.0.0.1:1";
  const std::vector<std::string> sites = {untrusted.url(), forbidding.url(), without_list.url(), refusing};

  const Outcome all = in_child([&] {
    CurlTransport curl;
    curl.retry_seconds = 0;
    RecordingReporter lines;
    const bool all_here = fetch_maps(curl, sites, folder, lines);
    for (const std::string& line : lines.lines()) std::printf("%s\n", line.c_str());
    return all_here ? 0 : 1;
  });
  EXPECT_EQ(all.exit_code, 1) << all.out << all.err;
  EXPECT_THAT(lines_of(all.out),
              ElementsAre(sites[0] + "'s maps list did not come: curl: (60) SSL certificate problem: self-signed "
                                     "certificate",
                          sites[1] + "'s maps list did not come: curl: (22) The requested URL returned error: 403",
                          sites[2] + "'s maps list did not come: curl: (22) The requested URL returned error: 404",
                          StartsWith(refusing + "'s maps list did not come: curl: (7) Failed to connect to 127.0.0.1 "
                                                "port 1"),
                          "The maps could not be checked: " + sites[0] + " and " + sites[1] + " and " + sites[2] +
                              " and " + refusing + " did not answer."))
      << all.out;
  // The site whose certificate is not trusted was never asked.
  EXPECT_THAT(untrusted.take_requests(), ElementsAre());
  EXPECT_THAT(forbidding.take_requests(), ElementsAre("/scenes/maps.txt -"));
  EXPECT_FALSE(fs::exists(folder / "m.tarnwick"));
  EXPECT_FALSE(fs::exists(folder / "m.tarnwick.part"));
}

}  // namespace
}  // namespace tarnwick::viewer::maps::fetch

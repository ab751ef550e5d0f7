// What the download tells its user, as the built program prints it and as
// the maps thread logs it for the game's loading screen: what a whole map
// carried on already holds, why more came than was to download from a site
// that ignores ranges, the lines of the list left out, the address of a
// file the site doesn't have, an address that is no URL, and a Ctrl-C. Against the
// map site script and Python's own http.server on 127.0.0.1, with the real
// curl.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include "maps.h"
#include "python_server.h"
#include "site_check.h"
#include "tarnwick/base/captured_stderr.h"
#include "tarnwick/text/lines.h"

namespace tarnwick::viewer::maps::fetch {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;

constexpr std::size_t MB = 1'000'000;
// A file's time, and the Last-Modified that Python's http.server gives it.
constexpr std::time_t MODIFIED = 1'704'164'645;
const std::string MODIFIED_TEXT = "Tue, 02 Jan 2024 03:04:05 GMT";

class DownloadWords : public SiteTest {
 protected:
  Outcome command(const std::vector<std::string>& sites) {
    std::vector<std::string> args = {"--fetch-maps"};
    args.insert(args.end(), sites.begin(), sites.end());
    args.insert(args.end(), {"--into", folder.string()});
    fs::create_directories(dir / "cwd");
    return run_program(TARNWICK_PROGRAM, args, dir / "cwd", NO_DISPLAY);
  }

  // The maps thread's run of the game's loading, and its log.
  std::string maps_thread(const std::vector<std::string>& sites, bool all_here) {
    auto channel = maps::maps_channel();
    tarnwick::CapturedStderr captured;
    CurlTransport curl;
    maps::maps_thread_main(curl, sites, folder, channel.sender);
    const std::string log = captured.end();
    const std::vector<MapsProgress> messages = channel.receiver.drain();
    EXPECT_THAT(messages, ::testing::Not(::testing::IsEmpty()));
    if (!messages.empty()) {
      EXPECT_EQ(messages.back(), MapsProgress{MapsProgress::Finished{all_here}}) << log;
    }
    return log;
  }

  // Canyon comes whole and has 400 kB of its part here, begun from the
  // file named by `validator`; Map comes by pieces, its version 1 here and
  // one middle piece changed in version 2.
  void publish_two_maps() {
    publish("canyon 2 1 Canyon", "canyon", canyon_file, 0);
    publish("m 2 4 Map", "m", map_v2, MB);
    for (const std::string name : {"canyon.tarnwick", "m.tarnwick", "m.tarnwick.chunks"}) {
      const timespec times[2] = {{MODIFIED, 0}, {MODIFIED, 0}};
      ::utimensat(AT_FDCWD, (dir / "site" / "scenes" / name).c_str(), times, 0);
    }
  }
  void leave_earlier_runs(const std::string& validator) {
    fs::remove_all(folder);
    write_file(folder / "canyon.tarnwick.part", canyon_file.substr(0, 400'000));
    write_file(folder / "canyon.tarnwick.part.version", "2 whole\n" + validator + "\n");
    write_file(folder / "m.tarnwick", map_v1);
    write_file(folder / "m.version", "1\n");
    write_file(folder / "m.tarnwick.chunks", piece_list(map_v1, MB));
  }
  void expect_both_whole() {
    EXPECT_EQ(digest(read_file(folder / "canyon.tarnwick")), digest(canyon_file));
    EXPECT_EQ(digest(read_file(folder / "m.tarnwick")), digest(map_v2));
    EXPECT_EQ(read_file(folder / "m.version"), "2\n");
  }

  std::string canyon_file = scene_bytes(MB, 95);
  std::string map_v1 = map_bytes(4 * MB, 96);
  std::string map_v2 = [this] {
    std::string v2 = map_v1;
    v2.replace(2 * MB + 100, 100, seeded_bytes(100, 97));
    return v2;
  }();
};

// A whole map carried on says what its part already holds beside the
// list's size; a site that ignores ranges (Python's http.server) is said to,
// once, where the figures differ: Canyon came whole again, and Map's one
// changed piece cost the 2 MB before it.
TEST_F(DownloadWords, WhatIsHereAndWhyMoreCameAreSaid) {
  publish_two_maps();
  {
    SCOPED_TRACE("a site that serves ranges");
    MapSite site(dir / "site");
    leave_earlier_runs(site_etag(canyon_file));
    const Outcome o = command({site.url()});
    EXPECT_EQ(o.exit_code, 0) << o.out << o.err;
    EXPECT_THAT(said_lines(o.out), ElementsAre("Checking the maps...", "  Canyon: 1 MB to download",
                                         "  Canyon: 400000 bytes already here",
                                         "  Map: 1 MB to download, 3 MB already here", "Downloaded 2 MB."));
    EXPECT_THAT(site.take_requests(), IsSupersetOf({"/scenes/canyon.tarnwick bytes=400000-",
                                                    "/scenes/m.tarnwick bytes=2000000-2999999"}));
    expect_both_whole();
  }
  PythonHttpServer server(dir / "site");
  const std::vector<std::string> python_said = {
      "Checking the maps...", "  Canyon: 1 MB to download", "  Canyon: 400000 bytes already here",
      "  Map: 1 MB to download, 3 MB already here", ranges_ignored(server.url()), "Downloaded 4 MB."};
  {
    SCOPED_TRACE("Python's http.server");
    leave_earlier_runs(MODIFIED_TEXT);
    const Outcome o = command({server.url()});
    EXPECT_EQ(o.exit_code, 0) << o.out << o.err;
    EXPECT_THAT(said_lines(o.out), ElementsAreArray(python_said));
    EXPECT_THAT(server.take_gets(),
                ElementsAre("/scenes/maps.txt 200", "/scenes/canyon.tarnwick.chunks 404", "/scenes/canyon.tarnwick 200",
                            "/scenes/m.tarnwick.chunks 200", "/scenes/m.tarnwick 200"));
    expect_both_whole();
  }
  {
    SCOPED_TRACE("the game's maps thread, from Python's http.server");
    leave_earlier_runs(MODIFIED_TEXT);
    const std::string log = maps_thread({server.url()}, true);
    for (const std::string& line : python_said) {
      EXPECT_THAT(log, HasSubstr("] maps: " + std::string(text::trim(line)) + "\n"));
    }
    EXPECT_EQ(count_of(log, "does not serve ranges"), 1u) << log;
    expect_both_whole();
  }
}

// Python's http.server sends a whole map's file whole again, asked for the
// rest of the part it left: with no map by pieces beside it, the run still
// says why more came than was to download.
TEST_F(DownloadWords, ASiteThatSendsAWholeMapWholeAgainIsSaidToServeNoRanges) {
  const fs::path root = dir / "whole";
  publish_map(root, "canyon 2 1 Canyon", "canyon", canyon_file, 0);
  const timespec times[2] = {{MODIFIED, 0}, {MODIFIED, 0}};
  ::utimensat(AT_FDCWD, (root / "scenes" / "canyon.tarnwick").c_str(), times, 0);
  write_file(folder / "canyon.tarnwick.part", canyon_file.substr(0, 400'000));
  write_file(folder / "canyon.tarnwick.part.version", "2 whole\n" + MODIFIED_TEXT + "\n");
  PythonHttpServer server(root);
  const Outcome o = command({server.url()});
  EXPECT_EQ(o.exit_code, 0) << o.out << o.err;
  EXPECT_THAT(said_lines(o.out), ElementsAre("Checking the maps...", "  Canyon: 1 MB to download",
                                             "  Canyon: 400000 bytes already here", ranges_ignored(server.url()),
                                             "Downloaded 1 MB."));
  EXPECT_THAT(server.take_gets(), ElementsAre("/scenes/maps.txt 200", "/scenes/canyon.tarnwick.chunks 404",
                                              "/scenes/canyon.tarnwick 200"));
  EXPECT_EQ(digest(read_file(folder / "canyon.tarnwick")), digest(canyon_file));
}

// A site that answers each range with the whole file and drops the line
// before the range comes: the map fails after its every try, and the run
// says why so many bytes came.
TEST_F(DownloadWords, AMapThatFailsAfterTheWholeFileCameAgainAndAgainSaysWhy) {
  publish("m 2 4 Map", "m", map_v2, MB);
  const fs::path part = folder / "m.tarnwick.part";
  write_file(part, map_v2.substr(0, 2 * MB) + std::string(2 * MB, '\0'));
  MapSite site(dir / "site", {"--range-blind", "--stall-after", "1500000", "--drop"});
  const Outcome o = run_in_child(site.url(), 30, 3);
  EXPECT_EQ(o.exit_code, 1) << o.out << o.err;
  EXPECT_THAT(lines_of(o.out),
              ElementsAre("Checking the maps...", "  Map: 2 MB to download, 2 MB already here",
                          ::testing::StartsWith("  Map could not be fetched: curl: (18) "),
                          "  Map: " + part.string() +
                              " keeps 2 MB of the map's pieces, checked, and the next start fetches only the rest",
                          ranges_ignored(site.url())));
  const std::string range = "/scenes/m.tarnwick bytes=2000000-3999999";
  EXPECT_THAT(site.take_requests(),
              ElementsAre("/scenes/maps.txt -", "/scenes/m.tarnwick.chunks -", range, range, range, range));
}

// Each line of the list that names no map is named once, in the order of
// the list, with its number, the line as it stands (its control
// characters escaped) and the rule it breaks; blank lines and comments
// are not. The other lines' maps come, and a run that finds them up to
// date says what of the list it did not check.
TEST_F(DownloadWords, EachLineOfTheListLeftOutIsNamedOnceWithWhy) {
  publish("canyon 1 1 Canyon", "canyon", canyon_file, 0);
  replace_maps_list("# the maps of the valley\r\ncanyon 1 1 Canyon\r\n\r\nmesa 1.0 1 Mesa\r\ngully\t1 1 Gully\r\n"
                    "butte 1 1.4 Butte\r\nridge 1\r\nne\x1bt 1 1 Net\r\n");
  const std::vector<std::string> left_out = {
      "  Line 4 of the maps list, \"mesa 1.0 1 Mesa\", is left out: its VERSION \"1.0\" holds '.', and a version "
      "holds only letters, digits, '-' and '_'",
      "  Line 5 of the maps list, \"gully\\t1 1 Gully\", is left out: its NAME \"gully\\t1\" holds a tab: the fields "
      "are separated by single spaces",
      "  Line 6 of the maps list, \"butte 1 1.4 Butte\", is left out: its MEGABYTES \"1.4\" is not a whole number "
      "from 0 to 4294967295",
      "  Line 7 of the maps list, \"ridge 1\", is left out: it ends before MEGABYTES: a map's line is NAME VERSION "
      "MEGABYTES TITLE",
      "  Line 8 of the maps list, \"ne\\x1bt 1 1 Net\", is left out: its NAME \"ne\\x1bt\" holds '\\x1b', and a "
      "name holds only letters, digits, '-' and '_'",
  };
  const std::string not_checked =
      "5 lines of the maps list were left out, so any map they were meant to list was not checked.";
  const auto run_said = [&](std::vector<std::string> before, std::vector<std::string> after) {
    before.insert(before.end(), left_out.begin(), left_out.end());
    before.insert(before.end(), after.begin(), after.end());
    before.push_back(not_checked);
    return before;
  };
  PythonHttpServer server(dir / "site");
  {
    SCOPED_TRACE("the command, from Python's http.server");
    const Outcome o = command({server.url()});
    EXPECT_EQ(o.exit_code, 0) << o.out << o.err;
    EXPECT_THAT(said_lines(o.out), ElementsAreArray(run_said({"Checking the maps..."},
                                                             {"  Canyon: 1 MB to download", "Downloaded 1 MB."})));
    EXPECT_EQ(digest(read_file(folder / "canyon.tarnwick")), digest(canyon_file));
    const Outcome again = command({server.url()});
    EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
    EXPECT_THAT(said_lines(again.out),
                ElementsAreArray(run_said({"Checking the maps..."}, {"The maps are up to date."})));
  }
  {
    SCOPED_TRACE("the game's maps thread");
    const std::string log = maps_thread({server.url()}, true);
    for (const std::string& line : run_said({"Checking the maps..."}, {"The maps are up to date."})) {
      EXPECT_EQ(count_of(log, "] maps: " + std::string(text::trim(line)) + "\n"), 1u) << line << "\n" << log;
    }
  }
  {
    SCOPED_TRACE("more lines than are named");
    std::string list = "canyon 1 1 Canyon\n";
    for (int i = 1; i <= 12; ++i) list += "m" + std::to_string(i) + " 1 x\n";
    replace_maps_list(list);
    const Outcome o = command({server.url()});
    EXPECT_EQ(o.exit_code, 0) << o.out << o.err;
    std::vector<std::string> said = {"Checking the maps..."};
    for (int i = 1; i <= 10; ++i) {
      said.push_back("  Line " + std::to_string(i + 1) + " of the maps list, \"m" + std::to_string(i) +
                     " 1 x\", is left out: its MEGABYTES \"x\" is not a whole number from 0 to 4294967295");
    }
    said.insert(said.end(), {"  2 more lines of the maps list are left out", "The maps are up to date.",
                             "12 lines of the maps list were left out, so any map they were meant to list was not "
                             "checked."});
    EXPECT_THAT(said_lines(o.out), ElementsAreArray(said));
  }
  {
    SCOPED_TRACE("no line of a map's");
    replace_maps_list("# the maps\nbutte 1 1.4 Butte\n");
    const Outcome o = command({server.url()});
    EXPECT_EQ(o.exit_code, 1) << o.out << o.err;
    EXPECT_THAT(said_lines(o.out),
                ElementsAre(server.url() + "'s maps list holds no map's line",
                            "Line 2 of " + server.url() + "'s maps list, \"butte 1 1.4 Butte\", is left out: its "
                            "MEGABYTES \"1.4\" is not a whole number from 0 to 4294967295",
                            "The maps could not be checked: " + server.url() + " did not answer."));
  }
}

// A listed map whose file the site doesn't have fails in curl's words and
// the address that was asked, by either road.
TEST_F(DownloadWords, AMapTheSiteDoesNotHaveNamesTheAddressAsked) {
  publish("canyon 1 1 Canyon", "canyon", canyon_file, 0);
  publish("ghost 1 3 Ghost Town", "ghost", map_v1, MB);
  fs::remove(dir / "site" / "scenes" / "ghost.tarnwick");
  const std::string not_found = "  Ghost Town could not be fetched: curl: (22) The requested URL returned error: 404";
  {
    SCOPED_TRACE("by pieces, from the map site");
    MapSite site(dir / "site");
    const Outcome o = command({site.url()});
    EXPECT_EQ(o.exit_code, 1) << o.out << o.err;
    EXPECT_THAT(said_lines(o.out), ElementsAre("Checking the maps...", "  Canyon: 1 MB to download",
                                               "  Ghost Town: 4 MB to download, 0 MB already here",
                                               not_found + " (asked for " + site.url() + "/scenes/ghost.tarnwick)",
                                               "Downloaded 1 MB."));
  }
  fs::remove(dir / "site" / "scenes" / "ghost.tarnwick.chunks");
  PythonHttpServer server(dir / "site");
  const std::string asked = not_found + " (asked for " + server.url() + "/scenes/ghost.tarnwick)";
  {
    SCOPED_TRACE("whole, from Python's http.server");
    const Outcome o = command({server.url()});
    EXPECT_EQ(o.exit_code, 1) << o.out << o.err;
    EXPECT_THAT(said_lines(o.out), ElementsAre("Checking the maps...", "  Ghost Town: 3 MB to download", asked));
    EXPECT_THAT(server.take_gets(), Contains("/scenes/ghost.tarnwick 404"));
  }
  {
    SCOPED_TRACE("the game's maps thread");
    const std::string log = maps_thread({server.url()}, false);
    EXPECT_THAT(log, HasSubstr("] maps: " + std::string(text::trim(asked)) + "\n"));
  }
}

// An address curl reads as malformed (a raw space, a control character)
// is named as no valid URL, its control characters escaped, and nothing is
// asked of any site; written with %20, the same address brings the maps.
TEST_F(DownloadWords, AnAddressThatIsNoUrlIsNamedAndNothingIsAsked) {
  publish_map(dir / "site" / "my maps", "gully 1 1 Gully", "gully", scene_bytes(MB, 98), 0);
  MapSite site(dir / "site");
  PythonHttpServer server(dir / "site");
  const std::string curl_says = "curl: (3) URL using bad/illegal format or missing URL";
  const std::string spaced = site.url() + "/my maps", tabbed = server.url() + "/my\tmaps";
  const auto not_checked = [](const std::string& sites, const std::string& be) {
    return "The maps could not be checked: " + sites + " " + be + ", so no site was asked.";
  };
  const struct {
    std::string what;
    std::vector<std::string> sites;
    std::vector<std::string> said;
  } cases[] = {
      {"a space", {spaced},
       {spaced + " is not a valid URL: " + curl_says + "; a space in an address is written %20",
        not_checked(spaced, "is not a valid URL")}},
      {"a tab", {tabbed},
       {server.url() + "/my\\tmaps is not a valid URL: " + curl_says,
        not_checked(server.url() + "/my\\tmaps", "is not a valid URL")}},
      {"two", {tabbed, spaced},
       {server.url() + "/my\\tmaps is not a valid URL: " + curl_says,
        spaced + " is not a valid URL: " + curl_says + "; a space in an address is written %20",
        not_checked(server.url() + "/my\\tmaps and " + spaced, "are not valid URLs")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome o = command(c.sites);
    EXPECT_EQ(o.exit_code, 1) << o.out << o.err;
    EXPECT_THAT(lines_of(o.out), ElementsAreArray(c.said));
    EXPECT_FALSE(fs::exists(folder));
  }
  {
    SCOPED_TRACE("the game's maps thread");
    const std::string log = maps_thread({spaced}, false);
    EXPECT_THAT(log, HasSubstr("] maps: " + not_checked(spaced, "is not a valid URL") + "\n"));
    EXPECT_FALSE(fs::exists(folder));
  }
  EXPECT_THAT(site.take_requests(), ElementsAre());
  EXPECT_THAT(server.take_gets(), ElementsAre());

  for (const std::string& url : {site.url(), server.url()}) {
    SCOPED_TRACE(url);
    fs::remove_all(folder);
    const Outcome o = command({url + "/my%20maps"});
    EXPECT_EQ(o.exit_code, 0) << o.out << o.err;
    EXPECT_THAT(said_lines(o.out), ElementsAre("Checking the maps...", "  Gully: 1 MB to download", "Downloaded 1 MB."));
    EXPECT_EQ(read_file(folder / "gully.tarnwick"), read_file(dir / "site" / "my maps" / "scenes" / "gully.tarnwick"));
  }

  // Beside a site that answers, a bad address is named before anything is
  // asked, passed over, and costs nothing; alone of the sites left, it is
  // named in the sentence that ends the check.
  const std::vector<std::string> bad_first = {spaced, server.url() + "/my%20maps"};
  fs::remove_all(folder);
  site.take_requests();
  server.take_gets();
  const Outcome o = command(bad_first);
  EXPECT_EQ(o.exit_code, 0) << o.out << o.err;
  EXPECT_THAT(said_lines(o.out), ElementsAre(spaced + " is not a valid URL: " + curl_says +
                                           "; a space in an address is written %20",
                                       "Checking the maps...", "  Gully: 1 MB to download", "Downloaded 1 MB."));
  EXPECT_EQ(read_file(folder / "gully.tarnwick"), read_file(dir / "site" / "my maps" / "scenes" / "gully.tarnwick"));
  EXPECT_THAT(site.take_requests(), ElementsAre());

  fs::remove_all(folder);
  const Outcome gone = command({server.url() + "/no-such-folder", tabbed});
  EXPECT_EQ(gone.exit_code, 1) << gone.out << gone.err;
  const std::vector<std::string> lines = lines_of(gone.out);
  ASSERT_FALSE(lines.empty()) << gone.out;
  EXPECT_EQ(lines.front(), server.url() + "/my\\tmaps is not a valid URL: " + curl_says);
  EXPECT_THAT(lines.back(), ::testing::StartsWith("The maps could not be checked: " + server.url() +
                                                  "/no-such-folder did not answer; "));
  EXPECT_THAT(lines.back(), ::testing::EndsWith("; " + server.url() + "/my\\tmaps is not a valid URL."));
}

// The command started as a terminal starts it: in a process group of its
// own, the terminal's signals at their defaults. Once `ready` holds (told
// where the program's standard output goes), SIGINT goes to the whole
// group, as Ctrl-C sends it, curl included.
struct Interrupted {
  Outcome outcome;
  bool ready = false;       // the moment came before the time limit
  bool group_gone = false;  // no process of the group outlived the program
};
Interrupted interrupt_command(const std::vector<std::string>& args, const fs::path& cwd,
                              const std::function<bool(const fs::path& out)>& ready) {
  TARNWICK_EXPECT_TEST_GROUP(TestNeed::Program);
  TempDir streams;
  const fs::path out = streams / "out", err = streams / "err";
  const pid_t pid = testing_support::detail::start_program(TARNWICK_PROGRAM, args, cwd, out, err, [] {
    ::setpgid(0, 0);
    for (const std::string& name : NO_DISPLAY) ::unsetenv(name.c_str());
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) ::signal(signal, SIG_DFL);
  });
  ::setpgid(pid, pid);  // also here, so that the signal surely reaches the group
  Interrupted ran;
  const auto give_up = std::chrono::steady_clock::now() + scaled_timeout(std::chrono::seconds(30));
  while (!(ran.ready = ready(out)) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(-pid, SIGINT);
  ran.outcome = testing_support::detail::wait_for(pid, out, err);
  ran.group_gone = ::kill(-pid, 0) != 0 && errno == ESRCH;
  ::kill(-pid, SIGKILL);
  return ran;
}

// Ctrl-C while a map comes, or while another download holds the folder:
// the program ends by SIGINT, its last line says what is kept, and the
// next run carries on from there, from a site that ignores ranges too.
// From a site that names its file by no validator (nginx with ssi, a
// plain site), what came of a whole map can't be carried on: the last
// line says nothing of it is kept, and nothing is.
TEST_F(DownloadWords, ACtrlCSaysWhatIsKeptAndTheNextRunCarriesOn) {
  const std::string whole = scene_bytes(MB, 99), pieces = map_bytes(8 * PIECE, 100);
  const fs::path part = folder / "m.tarnwick.part", held = dir / "held";
  const std::string stopped = "Stopped while Map came: " + part.string();
  const std::vector<std::string> args = {"--fetch-maps", "SITE", "--into", folder.string()};
  const auto part_holds = [&](const std::string& bytes, std::size_t count) {
    const std::string in_part = fs::exists(part) ? read_file(part) : "";
    return in_part.size() >= count && in_part.compare(0, count, bytes, 0, count) == 0;
  };
  const struct {
    std::string what;
    std::string file;
    std::size_t piece;  // 0 when it comes whole
    std::vector<std::string> flags;
    std::function<bool(MapSite&)> ready;
    std::string last;         // line; for a whole file kept, what comes before the bytes its part holds
    bool next_from_python;    // else from the same site
    std::string next;         // range the next run asks for, from the site
    bool kept = true;         // the part is kept
  } cases[] = {
      // curl hands its output on a block at a time: what the part holds is
      // what came before the last whole block.
      {"whole, 300 kB in", whole, 0, {"--stall-after", "300000", "--stall-once", "m.tarnwick"},
       [&](MapSite&) { return part_holds(whole, 200'000); }, stopped + " keeps the first ", false, "bytes="},
      {"whole, 300 kB in, no validator",
       whole,
       0,
       {"--stall-after", "300000", "--stall-once", "m.tarnwick", "--validators", "none"},
       [&](MapSite&) { return part_holds(whole, 200'000); },
       "Stopped while Map came: nothing of it is kept, as the site gave no ETag or Last-Modified that would prove "
       "it the same file at the next start.",
       false,
       "-",
       false},
      {"by pieces, five of eight in", pieces, PIECE, {"--stall-after", "1300000", "--stall-once", "m.tarnwick"},
       [&](MapSite&) { return part_holds(pieces, 5 * PIECE); },
       stopped + " keeps 1 MB of the map's pieces, checked, and the next start fetches only the rest.", true, ""},
      {"by pieces, before any byte", pieces, PIECE, {"--hold", held.string()},
       [&](MapSite& site) {
         const std::vector<std::string> asked = site.take_requests();
         return std::any_of(asked.begin(), asked.end(),
                            [](const std::string& r) { return r.starts_with("/scenes/m.tarnwick "); });
       },
       "Stopped at Map: what is here is kept, and the next start carries on.", false, "bytes=0-1999999"},
  };
  fs::create_directories(dir / "cwd");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir / "site");
    fs::remove_all(folder);
    publish("m 1 2 Map", "m", c.file, c.piece);
    write_file(held, "");
    MapSite site(dir / "site", c.flags);
    std::vector<std::string> to_site = args;
    to_site[1] = site.url();
    const Interrupted ran = interrupt_command(to_site, dir / "cwd", [&](const fs::path&) { return c.ready(site); });
    fs::remove(held);
    EXPECT_TRUE(ran.ready);
    EXPECT_EQ(ran.outcome.signal, SIGINT) << ran.outcome.out << ran.outcome.err;
    std::string last = c.last, asked_next = c.next;
    if (!c.kept) {
      EXPECT_FALSE(fs::exists(part));
      EXPECT_FALSE(fs::exists(folder / "m.tarnwick.part.version"));
    } else if (c.piece == 0) {
      const std::size_t kept = fs::exists(part) ? fs::file_size(part) : 0;
      EXPECT_TRUE(part_holds(whole, kept));
      last += std::to_string(kept) + " bytes of the file, and the next start carries it on.";
      asked_next += std::to_string(kept) + "-";
    }
    EXPECT_EQ(last_lines(ran.outcome.out, 1), last + "\n") << ran.outcome.out;
    EXPECT_TRUE(ran.group_gone);
    EXPECT_FALSE(fs::exists(folder / "m.tarnwick"));
    EXPECT_FALSE(fs::exists(folder / "m.version"));

    site.take_requests();
    if (c.next_from_python) {
      PythonHttpServer server(dir / "site");
      const Outcome next = command({server.url()});
      EXPECT_EQ(next.exit_code, 0) << next.out << next.err;
      EXPECT_THAT(said_lines(next.out), ElementsAre("Checking the maps...", "  Map: 1 MB to download, 1 MB already here",
                                              ranges_ignored(server.url()), "Downloaded 2 MB."));
      EXPECT_THAT(server.take_gets(), Contains("/scenes/m.tarnwick 200"));
    } else {
      const Outcome next = command({site.url()});
      EXPECT_EQ(next.exit_code, 0) << next.out << next.err;
      EXPECT_THAT(site.take_requests(), Contains("/scenes/m.tarnwick " + asked_next));
    }
    EXPECT_EQ(digest(read_file(folder / "m.tarnwick")), digest(c.file));
  }

  // Waiting for another download's lock: it stops, and nothing was begun.
  fs::remove_all(folder);
  fs::create_directories(folder);
  FileDescriptor lock(::open((folder / LOCK_FILE).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);
  MapSite site(dir / "site");
  std::vector<std::string> to_site = args;
  to_site[1] = site.url();
  const Interrupted waiting = interrupt_command(to_site, dir / "cwd", [](const fs::path& out) {
    return read_file(out).find("is under way: waiting for it to end...\n") != std::string::npos;
  });
  EXPECT_TRUE(waiting.ready);
  EXPECT_EQ(waiting.outcome.signal, SIGINT) << waiting.outcome.out << waiting.outcome.err;
  EXPECT_EQ(last_lines(waiting.outcome.out, 1), "Stopped while waiting for the other download to end.\n");
  EXPECT_THAT(site.take_requests(), ElementsAre());
}

}  // namespace
}  // namespace tarnwick::viewer::maps::fetch

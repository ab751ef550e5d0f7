// The map download's folder over a site kept in memory: the room it has,
// the names it holds, and the temporaries and lists that runs leave.

#include "memory_check.h"

namespace tarnwick::viewer::maps::fetch {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// What a run that ended left of its writes is cleared by the next, for
// every map's files, one the site no longer lists too, and whether or not
// a site answers; nothing else that looks like a temporary is.
TEST_F(Check, EveryTemporaryOfTheDownloadsOwnWhoseWriterEndedIsCleared) {
  const pid_t ended = fork();
  if (ended == 0) _exit(0);
  ASSERT_GT(ended, 0);
  waitpid(ended, nullptr, 0);
  const std::string bytes = scene_bytes(2000, 3);
  site.publish(SITE, "m 2 0 M", "m", bytes, 0);
  const struct {
    std::string name;
    bool removed;
  } cases[] = {
      {temporary_name("m.version", ended, 0), true},
      {temporary_name("m.tarnwick.chunks", ended, 3), true},
      {temporary_name("m.tarnwick.part.version", ended, 0), true},
      {temporary_name("other.version", ended, 0), true},            // of a map the site doesn't list
      {temporary_name("dropped.tarnwick.chunks", ended, 0), true},  // a list set aside, its map dropped since
      {temporary_name("m.tarnwick.chunks", getpid(), 0), false},    // a writer still running
      {temporary_name("thesis", ended, 0), false},                  // a user's file of that form
      {temporary_name("notes.txt.version", ended, 0), false},       // under a name no map can have
      {temporary_name("m.tarnwick", ended, 0), false},              // never written through a temporary
  };
  for (const bool answering : {true, false}) {
    SCOPED_TRACE(answering ? "a site answers" : "no site answers");
    for (const auto& c : cases) write_file(folder / c.name, "a file");
    EXPECT_EQ(run(answering ? std::vector<std::string>{SITE} : std::vector<std::string>{"https://down.example"}),
              answering);
    for (const auto& c : cases) EXPECT_EQ(fs::exists(folder / c.name), !c.removed) << c.name;
  }
  EXPECT_EQ(read_file(folder / "m.version"), "2\n");
}

TEST_F(Check, AMapLargerThanTheFreeSpaceWritesNothing) {
  // 50 MB free of a terabyte.
  const ReportedSpace space(fs::space_info{1'000'000'000'000, 50'000'000, 50'000'000});
  std::string list;
  for (std::uint64_t i = 0; i < 4; ++i) {
    list += std::to_string(i * MAX_RANGE) + " " + std::to_string(MAX_RANGE) + " " + std::string(64, 'a') + "\n";
  }
  const struct {
    std::string what;
    std::string line;
    std::optional<std::string> pieces;
    std::string takes;
  } cases[] = {
      {"by its listed size", "huge 1 60 Huge", std::nullopt, "60 MB"},
      {"a terabyte piece: the list is refused, the listed size is past the free space", "huge 1 60 Huge",
       "0 1000000000000 " + std::string(64, 'a') + "\n", "60 MB"},
      {"by its list of pieces, which its listed size allows", "huge 1 30 Huge", list, "67 MB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder);
    site.files.clear();
    site.publish(SITE, c.line, "huge", "", 0);
    if (c.pieces) site.files[SITE + "/scenes/huge.tarnwick.chunks"] = *c.pieces;
    site.publish(SITE, "n 1 0 N", "n", scene_bytes(2000, 24), 0);

    EXPECT_FALSE(run());
    EXPECT_THAT(reporter.lines(), ElementsAre("Checking the maps...",
                                              "  Huge could not be fetched: the map takes " + c.takes + " and " +
                                                  folder.string() + " has 50 MB free",
                                              "  N: 0 MB to download", "Downloaded 0 MB."));
    // Nothing of the map is written, nor asked for.
    EXPECT_FALSE(fs::exists(folder / "huge.tarnwick.part"));
    EXPECT_FALSE(fs::exists(folder / "huge.tarnwick.part.version"));
    EXPECT_FALSE(fs::exists(folder / "huge.tarnwick"));
    EXPECT_THAT(site.requests, ::testing::Not(::testing::Contains(::testing::HasSubstr("huge.tarnwick "))));
    EXPECT_THAT(site.requests, ::testing::Not(::testing::Contains("download " + SITE + "/scenes/huge.tarnwick")));
  }
}

// Too little room is told in figures that show how little: where the
// rounded ones look alike, the bytes too.
TEST(RoomFor, TooLittleIsToldInFiguresThatShowTheDifference) {
  TempDir dir;
  const struct {
    std::uint64_t size, free;
    std::string said;  // after the folder
  } cases[] = {
      {3'000'000, 2'999'999, " has 3 MB free: it needs 3000000 bytes, and 2999999 are free"},
      {3'400'000, 2'600'000, " has 3 MB free: it needs 3400000 bytes, and 2600000 are free"},
      {4'000'000, 2'000'000, " has 2 MB free"},
      {900'000, 899'999, " has 899999 bytes free"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const ReportedSpace space(fs::space_info{1'000'000'000, c.free, c.free});
    const auto room = room_for(dir.path(), dir / "m.tarnwick.part", c.size);
    ASSERT_FALSE(room);
    EXPECT_EQ(room.error(), "the map takes " + size_text(c.size) + " and " + dir.path().string() + c.said);
  }
}

// A folder whose room can't be told is given the benefit of the doubt: a
// file system that reports no capacity (some FUSE and network folders, as
// /proc does) reads 0 bytes free too.
TEST_F(Check, AFolderThatReportsNoSizeTakesTheMap) {
  const std::string bytes = scene_bytes(3000, 27);
  const struct {
    std::string what;
    std::optional<fs::space_info> space;
  } cases[] = {
      {"no capacity", fs::space_info{0, 0, 0}},
      {"a query that fails", std::nullopt},
      {"room for the map and no more", fs::space_info{1'000'000, 3000, 3000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder);
    site.files.clear();
    site.publish(SITE, "m 1 0 M", "m", bytes, 1000);
    site.publish(SITE, "w 1 0 W", "w", bytes, 0);
    const ReportedSpace space(c.space);
    EXPECT_TRUE(run());
    EXPECT_EQ(read_file(folder / "m.tarnwick"), bytes);
    EXPECT_EQ(read_file(folder / "w.tarnwick"), bytes);
  }
  // /proc reports no capacity through the query the program uses.
  EXPECT_TRUE(room_for("/proc", "/proc/no.tarnwick.part", 1'000'000'000));
  // With a byte less, the map by pieces is refused.
  fs::remove_all(folder);
  site.files.clear();
  site.publish(SITE, "m 1 0 M", "m", bytes, 1000);
  const ReportedSpace space(fs::space_info{1'000'000, 2999, 2999});
  EXPECT_FALSE(run());
  EXPECT_THAT(reporter.lines(), ElementsAre("Checking the maps...",
                                            "  M could not be fetched: the map takes 3000 bytes and " +
                                                folder.string() + " has 2999 bytes free"));
}

// The temporaries in the folder, of any writer: "WRITER FILE" each.
std::vector<std::string> temporaries_in(const fs::path& folder) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().native();
    if (auto of = temporary_of(name)) {
      found.push_back(std::to_string(of->writer) + " " + std::string(of->file_name));
    }
  }
  return found;
}

// A run that ends between setting its list of pieces aside, for the scene
// check, and putting it in place leaves the list's temporary, which the
// next run clears: before it finishes the map from what is here, or when
// the site has dropped the map since. The run is killed just after it
// proved the map in place, before it recorded it.
TEST_F(Check, AListSetAsideByARunThatEndedIsClearedByTheNext) {
  const std::string bytes = map_bytes(3000, 43), other = scene_bytes(2000, 44);
  for (const bool dropped : {false, true}) {
    SCOPED_TRACE(dropped ? "the map dropped from the list since" : "the map still listed");
    fs::remove_all(folder);
    site.files.clear();
    site.publish(SITE, "m 2 0 M", "m", bytes, 1000);
    site.publish(SITE, "n 1 0 N", "n", other, 0);
    const std::string list = site.files[SITE + "/scenes/m.tarnwick.chunks"];
    write_file(folder / "m.tarnwick", bytes);
    struct KilledOnceProven final : FetchReporter {
      void say(std::string_view line) override {
        if (line.ends_with("already here")) ::raise(SIGKILL);
      }
      void progress(std::string_view, std::uint64_t, std::uint64_t) override {}
    };
    const Outcome killed = in_child([&] {
      KilledOnceProven reporter;
      return fetch_maps(site, {SITE}, folder, reporter) ? 0 : 1;
    });
    ASSERT_EQ(killed.signal, SIGKILL);
    const std::vector<std::string> left = temporaries_in(folder);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_THAT(left[0], ::testing::EndsWith(" m.tarnwick.chunks"));
    EXPECT_FALSE(fs::exists(folder / "m.tarnwick.chunks"));
    EXPECT_FALSE(fs::exists(folder / "m.version"));
    if (dropped) {
      site.files.clear();
      site.publish(SITE, "n 1 0 N", "n", other, 0);
    }

    EXPECT_TRUE(run());
    EXPECT_THAT(temporaries_in(folder), ::testing::IsEmpty());
    if (dropped) {
      EXPECT_THAT(ranges("m"), ::testing::IsEmpty());
      EXPECT_FALSE(fs::exists(folder / "m.tarnwick.chunks"));
      EXPECT_FALSE(fs::exists(folder / "m.version"));
      continue;
    }
    EXPECT_THAT(reporter.lines(), ElementsAre("Checking the maps...", "  M: 0 MB to download, 0 MB already here",
                                              "  N: 0 MB to download", "Downloaded 0 MB."));
    EXPECT_EQ(read_file(folder / "m.tarnwick.chunks"), list);
    EXPECT_EQ(read_file(folder / "m.version"), "2\n");
    // Only the list's last byte, whose answer states the site's file's size.
    EXPECT_THAT(ranges("m"), ElementsAre("2999-2999"));
  }
}

// Finishing a map by pieces takes steps, and a run may end after any of
// them: the next run finishes the map from what is here, fetching nothing
// it has, and keeps its list, so that the update after it fetches only the
// piece that changed. Each row names the steps after which runs end, one a
// run, before a run goes to its end.
TEST_F(Check, ARunEndedAfterAnyStepOfFinishingAMapByPiecesLeavesWhatTheNextRunsNeed) {
  const std::string v1 = map_bytes(6000, 49);
  std::string v2 = v1, v3;
  v2.replace(2000, 1000, seeded_bytes(1000, 50));
  v3 = v2;
  v3.replace(4000, 1000, seeded_bytes(1000, 51));
  const struct {
    std::vector<std::string> ended_after;  // a run each
    std::vector<std::string> ranges;       // of the run that goes to its end
  } cases[] = {
      {{"list set aside"}, {"5999-5999"}},
      {{"version removed"}, {"5999-5999"}},
      {{"old list removed"}, {"5999-5999"}},
      {{"in place"}, {"5999-5999"}},
      {{"part mark dropped"}, {"5999-5999"}},
      {{"list kept"}, {"5999-5999"}},
      {{"version written"}, {}},
      // Then the map in place is finished, and that run ends too.
      {{"in place", "list set aside"}, {"5999-5999"}},
      {{"in place", "list kept"}, {"5999-5999"}},
      {{"in place", "part removed"}, {"5999-5999"}},
      {{"in place", "part mark dropped"}, {"5999-5999"}},
      {{"in place", "version written"}, {}},
  };
  const auto publish = [&](const std::string& version, const std::string& bytes) {
    site.files.clear();
    site.publish(SITE, "m " + version + " 0 M", "m", bytes, 1000);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.ended_after));
    fs::remove_all(folder);
    publish("1", v1);
    ASSERT_TRUE(run());
    publish("2", v2);
    for (const std::string& step : c.ended_after) {
      const Outcome ended = in_child([&] {
        step_watch = [&](std::string_view taken) {
          if (taken == step) ::raise(SIGKILL);
        };
        RecordingReporter quiet;
        return fetch_maps(site, {SITE}, folder, quiet) ? 0 : 1;
      });
      ASSERT_EQ(ended.signal, SIGKILL) << "no run took the step " << step;
    }

    EXPECT_TRUE(run());
    EXPECT_THAT(ranges("m"), ::testing::ElementsAreArray(c.ranges));
    EXPECT_EQ(read_file(folder / "m.tarnwick"), v2);
    EXPECT_EQ(read_file(folder / "m.version"), "2\n");
    EXPECT_EQ(read_file(folder / "m.tarnwick.chunks"), piece_list(v2, 1000));
    EXPECT_FALSE(fs::exists(folder / "m.tarnwick.part"));
    EXPECT_FALSE(fs::exists(folder / "m.tarnwick.part.version"));
    EXPECT_THAT(temporaries_in(folder), ::testing::IsEmpty());

    publish("3", v3);
    EXPECT_TRUE(run());
    EXPECT_THAT(ranges("m"), ElementsAre("4000-4999"));
    EXPECT_EQ(read_file(folder / "m.tarnwick"), v3);
  }
}

// So does finishing a whole file: the file that came and passed its check
// is recorded by the next run without coming again, and the list of the
// version before, which does not describe it, is gone.
TEST_F(Check, ARunEndedAfterAnyStepOfFinishingAWholeFileLeavesItToBeRecordedWithoutComingAgain) {
  const std::string v1 = map_bytes(6000, 54), v2 = scene_bytes(7000, 55);
  for (const std::string step : {"version removed", "old list removed", "in place", "version written"}) {
    SCOPED_TRACE(step);
    fs::remove_all(folder);
    site.files.clear();
    site.publish(SITE, "m 1 0 M", "m", v1, 1000);
    ASSERT_TRUE(run());
    site.files.clear();
    site.publish(SITE, "m 2 0 M", "m", v2, 0);
    const Outcome ended = in_child([&] {
      step_watch = [&](std::string_view taken) {
        if (taken == step) ::raise(SIGKILL);
      };
      RecordingReporter quiet;
      return fetch_maps(site, {SITE}, folder, quiet) ? 0 : 1;
    });
    ASSERT_EQ(ended.signal, SIGKILL);

    EXPECT_TRUE(run());
    EXPECT_THAT(site.requests, ::testing::Not(::testing::Contains("download " + SITE + "/scenes/m.tarnwick")));
    EXPECT_EQ(read_file(folder / "m.tarnwick"), v2);
    EXPECT_EQ(read_file(folder / "m.version"), "2\n");
    EXPECT_FALSE(fs::exists(folder / "m.tarnwick.chunks"));
    EXPECT_FALSE(fs::exists(folder / "m.tarnwick.part"));
    // The mark a run that ended after recording the map leaves is of no use, and harmless.
    if (step != "version written") {
      EXPECT_FALSE(fs::exists(folder / "m.tarnwick.part.version"));
    }
    EXPECT_THAT(temporaries_in(folder), ::testing::IsEmpty());
  }
}

// A map whose list can't be put beside it is not recorded, whichever road
// it took, and the next run finishes it from what is here.
TEST_F(Check, AMapWhoseListCantBePutBesideItIsNotRecorded) {
  const std::string v1 = map_bytes(3000, 52);
  std::string v2 = v1;
  v2.replace(1000, 1000, seeded_bytes(1000, 53));
  for (const bool in_place : {false, true}) {
    SCOPED_TRACE(in_place ? "the map in place" : "fetched over the version before");
    fs::remove_all(folder);
    site.files.clear();
    site.publish(SITE, "m 2 0 M", "m", v2, 1000);
    write_file(folder / "m.tarnwick", in_place ? v2 : v1);
    write_file(folder / "m.tarnwick.chunks" / "keep", "a folder in the way");

    EXPECT_FALSE(run());
    EXPECT_THAT(reporter.lines(), ::testing::Contains("  M could not be fetched: " +
                                                      (folder / "m.tarnwick.chunks").string() + ": Is a directory"));
    EXPECT_EQ(read_file(folder / "m.tarnwick"), v2);
    EXPECT_FALSE(fs::exists(folder / "m.version"));
    EXPECT_THAT(temporaries_in(folder), ::testing::IsEmpty());

    fs::remove_all(folder / "m.tarnwick.chunks");
    EXPECT_TRUE(run());
    EXPECT_THAT(ranges("m"), ElementsAre("2999-2999"));
    EXPECT_EQ(read_file(folder / "m.version"), "2\n");
    EXPECT_EQ(read_file(folder / "m.tarnwick.chunks"), piece_list(v2, 1000));
  }
}

// A map whose old version file can't be removed (a folder at its name
// here; an immutable file or a failing disk does the same) is left as it
// was, its version file and list too: no other file takes the map's name
// while that file may claim the old one's bytes. The next map still comes,
// and once the version file can go, the map is finished from what is here.
TEST_F(Check, AMapWhoseVersionFileCantBeRemovedIsLeftAsItWas) {
  const std::string v1 = scene_bytes(3000, 56), v2 = scene_bytes(3000, 57), other = scene_bytes(2000, 58);
  for (const std::size_t piece : {std::size_t{1000}, std::size_t{0}}) {
    SCOPED_TRACE(piece > 0 ? "by pieces" : "whole");
    fs::remove_all(folder);
    site.files.clear();
    site.publish(SITE, "m 1 0 M", "m", v1, piece);
    ASSERT_TRUE(run());
    const std::optional<std::string> old_list =
        piece > 0 ? std::optional<std::string>(read_file(folder / "m.tarnwick.chunks")) : std::nullopt;
    fs::remove(folder / "m.version");
    write_file(folder / "m.version" / "kept", "1\n");
    site.files.clear();
    site.publish(SITE, "m 2 0 M", "m", v2, piece);
    site.publish(SITE, "n 1 0 N", "n", other, piece);

    EXPECT_FALSE(run());
    EXPECT_THAT(reporter.lines(), ::testing::Contains("  M could not be fetched: " + (folder / "m.version").string() +
                                                      ": Directory not empty: the map's version file can't be "
                                                      "removed, so the map here is left as it was"));
    EXPECT_EQ(digest(read_file(folder / "m.tarnwick")), digest(v1));
    EXPECT_EQ(read_file(folder / "m.version" / "kept"), "1\n");
    EXPECT_EQ(fs::exists(folder / "m.tarnwick.chunks"), old_list.has_value());
    if (old_list) {
      EXPECT_EQ(read_file(folder / "m.tarnwick.chunks"), *old_list);
    }
    EXPECT_EQ(digest(read_file(folder / "n.tarnwick")), digest(other));
    EXPECT_EQ(read_file(folder / "n.version"), "1\n");
    EXPECT_THAT(temporaries_in(folder), ::testing::IsEmpty());

    fs::remove_all(folder / "m.version");
    EXPECT_TRUE(run());
    EXPECT_EQ(digest(read_file(folder / "m.tarnwick")), digest(v2));
    EXPECT_EQ(read_file(folder / "m.version"), "2\n");
    // What came is not fetched again.
    if (piece > 0) {
      EXPECT_THAT(ranges("m"), ElementsAre("2999-2999"));
    } else {
      EXPECT_THAT(site.requests, ::testing::Not(::testing::Contains("download " + SITE + "/scenes/m.tarnwick")));
    }
  }
}

// A map whose version file can't be written (a full disk, say) is not
// recorded, and whichever road it took, the list beside the file at its
// name is never another file's: the old version's list goes before the
// new file takes its place, and the new list comes beside it before the
// map is recorded. Nothing of the list is left elsewhere, and once the
// version file can be written the map is finished from what is here.
TEST_F(Check, AMapThatCantBeRecordedLeavesNoOtherFilesListBesideIt) {
  const std::string old_bytes = map_bytes(3000, 44);
  const std::string new_bytes = old_bytes.substr(0, 2000) + seeded_bytes(1000, 45);
  const struct {
    std::string what;
    std::string in_place;                // at the map's name, beside the old version's list
    std::optional<std::string> version;  // its version file
  } cases[] = {
      {"the new version fetched over the old", old_bytes, "1\n"},
      {"the new version already in place, the old list beside it", new_bytes, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder);
    site.files.clear();
    site.publish(SITE, "m 1 0 M", "m", old_bytes, 1000);
    const std::string old_list = site.files[SITE + "/scenes/m.tarnwick.chunks"];
    site.files.clear();
    site.publish(SITE, "m 2 0 M", "m", new_bytes, 1000);
    const std::string new_list = site.files[SITE + "/scenes/m.tarnwick.chunks"];
    write_file(folder / "m.tarnwick", c.in_place);
    write_file(folder / "m.tarnwick.chunks", old_list);
    if (c.version) write_file(folder / "m.version", *c.version);
    // Every name a write of the version file may take is taken.
    for (std::uint32_t n = 0; n < 64; ++n) write_file(folder / temporary_name("m.version", ::getpid(), n), "");

    EXPECT_FALSE(run());
    EXPECT_THAT(reporter.lines(), ::testing::Contains("  M could not be fetched: " +
                                                      (folder / "m.version").string() + ": File exists"));
    EXPECT_EQ(read_file(folder / "m.tarnwick"), new_bytes);
    EXPECT_FALSE(fs::exists(folder / "m.version"));
    EXPECT_EQ(read_file(folder / "m.tarnwick.chunks"), new_list);
    EXPECT_THAT(temporaries_in(folder), ::testing::Each(::testing::EndsWith(" m.version")));

    for (std::uint32_t n = 0; n < 64; ++n) fs::remove(folder / temporary_name("m.version", ::getpid(), n));
    EXPECT_TRUE(run());
    EXPECT_EQ(read_file(folder / "m.version"), "2\n");
    EXPECT_EQ(read_file(folder / "m.tarnwick.chunks"), new_list);
    EXPECT_THAT(ranges("m"), ElementsAre("2999-2999"));
    EXPECT_THAT(temporaries_in(folder), ::testing::IsEmpty());
  }
}

// A map whose name the folder can't hold beside the download's own files
// (the longest is the temporary of NAME.tarnwick.part.version, whichever
// process writes it) is refused before anything is written, in words that
// say how long a name may be there; one that fits comes.
TEST_F(Check, AMapNameTooLongForTheFolderIsRefusedBeforeAnythingIsWritten) {
  fs::create_directories(folder);
  const long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  const std::size_t most = limit > 0 ? static_cast<std::size_t>(limit) : 255;
  // ".", NAME, ".tarnwick.part.version", ".", a process number of up to 10 digits, ".", a try of up to 63, ".tmp".
  const std::size_t added = 1 + 22 + 1 + 10 + 1 + 2 + 4;
  const std::string bytes = map_bytes(3000, 39);
  const struct {
    std::string what;
    std::size_t length;
    bool comes;
  } cases[] = {
      {"the longest name that fits", most - added, true},
      {"one character more", most - added + 1, false},
      {"a name whose part file fits but not its mark's temporary", most - 15, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder);
    site.files.clear();
    const std::string name(c.length, 'n');
    site.publish(SITE, name + " 1 0 M", name, bytes, 1000);
    if (c.comes) {
      EXPECT_TRUE(run());
      EXPECT_EQ(read_file(folder / (name + ".tarnwick")), bytes);
      EXPECT_EQ(read_file(folder / (name + ".version")), "1\n");
      continue;
    }
    const std::string refused = fmt::format(
        "  M could not be fetched: its name is {} characters long, and {} holds file names of at most {} bytes: the "
        "download keeps files under a map's name with up to {} characters more, so a map's name there may be at most "
        "{} characters",
        c.length, path_excerpt(folder), most, added, most - added);
    for (int again = 0; again < 2; ++again) {
      EXPECT_FALSE(run());
      EXPECT_THAT(reporter.lines(), ElementsAre("Checking the maps...", refused));
      EXPECT_THAT(site.requests, ElementsAre(SITE + "/scenes/maps.txt"));
      std::vector<std::string> left;
      for (const auto& entry : fs::directory_iterator(folder)) left.push_back(entry.path().filename().string());
      EXPECT_THAT(left, ElementsAre(std::string(LOCK_FILE)));
    }
  }
}

}  // namespace
}  // namespace tarnwick::viewer::maps::fetch

// The map download of a whole file over a site kept in memory: when a
// piece list can't be used, the listed size, a part carried on or set
// aside, and a file that is no scene.

#include "memory_check.h"

namespace tarnwick::viewer::maps::fetch {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

TEST_F(Check, WithoutAUsablePieceListTheWholeFileComes) {
  const std::string bytes = scene_bytes(3000, 6);
  const struct {
    std::string what;
    std::optional<std::string> list;
  } cases[] = {
      {"no list", std::nullopt},
      {"a gap", "0 1000 " + digest(bytes.substr(0, 1000)) + "\n1001 1999 x\n"},
      {"an empty piece", "0 3000 " + digest(bytes) + "\n3000 0 x\n"},
      {"not UTF-8", "0 3000 " + digest(bytes) + " \xff\n"},
      // MEGABYTES 0 allows 16 MiB of pieces and no more.
      {"larger than the listed size allows",
       "0 16777216 " + std::string(64, 'a') + "\n16777216 1 " + std::string(64, 'b') + "\n"},
      {"a piece longer than a range", "0 16777217 " + digest(bytes) + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder);
    site.files.clear();
    site.publish(SITE, "m 2 0 M", "m", bytes, 0);
    if (c.list) site.files[SITE + "/scenes/m.tarnwick.chunks"] = *c.list;
    write_file(folder / "m.tarnwick.chunks", "an old list\n");

    EXPECT_TRUE(run());
    EXPECT_EQ(read_file(folder / "m.tarnwick"), bytes);
    EXPECT_FALSE(fs::exists(folder / "m.tarnwick.chunks"));
    EXPECT_FALSE(fs::exists(folder / "m.tarnwick.part"));
    EXPECT_THAT(reporter.told, ElementsAre("Checking the maps...", "  M: 0 MB to download", "progress M 0/0",
                                           "Downloaded 0 MB."));
  }
}

TEST_F(Check, WithoutAUsableListTheMessageSaysWhy) {
  const std::string too_long = "canyon 7 1 Canyon\n" + std::string(MAPS_LIST_LIMIT, '#');
  const struct {
    std::string what;
    std::vector<std::string> sites;
    std::map<std::string, std::string> lists;  // maps.txt by site
    std::string said;
    std::vector<std::string> before = {};  // a line for each site that did not answer, and its lines left out
  } cases[] = {
      // Each line refused is named, by its site's list, with the rule it breaks.
      {"every name refused",
       {SITE},
       {{SITE, "../x 1 1 Up\n/etc/x 1 1 Root\n# a comment\n"}},
       "The maps could not be checked: https://maps.example lists only maps whose names were refused, as a name and "
       "a version hold only letters, digits, '-' and '_': ../x and /etc/x.",
       {"Line 1 of https://maps.example's maps list, \"../x 1 1 Up\", is left out: its NAME \"../x\" holds '.', and "
        "a name holds only letters, digits, '-' and '_'",
        "Line 2 of https://maps.example's maps list, \"/etc/x 1 1 Root\", is left out: its NAME \"/etc/x\" holds '/', "
        "and a name holds only letters, digits, '-' and '_'"}},
      {"a version refused, and many names",
       {SITE},
       {{SITE, "fine 1/../../x 1 V\na.b 1 1\nc/d 1 1\ne\\f 1 1\n.. 1 1\n"}},
       "The maps could not be checked: https://maps.example lists only maps whose names were refused, as a name and "
       "a version hold only letters, digits, '-' and '_': 1/../../x and a.b and c/d and e\\f and 1 more.",
       {"Line 1 of https://maps.example's maps list, \"fine 1/../../x 1 V\", is left out: its VERSION \"1/../../x\" "
        "holds '/', and a version holds only letters, digits, '-' and '_'",
        "Line 2 of https://maps.example's maps list, \"a.b 1 1\", is left out: its NAME \"a.b\" holds '.', and a "
        "name holds only letters, digits, '-' and '_'",
        "Line 3 of https://maps.example's maps list, \"c/d 1 1\", is left out: its NAME \"c/d\" holds '/', and a "
        "name holds only letters, digits, '-' and '_'",
        "Line 4 of https://maps.example's maps list, \"e\\f 1 1\", is left out: its NAME \"e\\f\" holds '\\', and "
        "a name holds only letters, digits, '-' and '_'",
        "Line 5 of https://maps.example's maps list, \".. 1 1\", is left out: its NAME \"..\" holds '.', and a name "
        "holds only letters, digits, '-' and '_'"}},
      {"a list past its limit",
       {SITE},
       {{SITE, too_long}},
       "The maps could not be checked: https://maps.example's maps list is larger than 1048576 bytes, the most a maps "
       "list may hold."},
      {"one silent, one refused, one past its limit",
       {"https://down.example", SITE, "https://big.example/"},
       {{SITE, "../x 1 1 Up\n"}, {"https://big.example", too_long}},
       "The maps could not be checked: https://down.example did not answer; https://maps.example lists only maps "
       "whose names were refused, as a name and a version hold only letters, digits, '-' and '_': ../x; "
       "https://big.example/'s maps list is larger than 1048576 bytes, the most a maps list may hold.",
       {"https://down.example's maps list did not come: curl: (22) The requested URL returned error: 404",
        "Line 1 of https://maps.example's maps list, \"../x 1 1 Up\", is left out: its NAME \"../x\" holds '.', and "
        "a name holds only letters, digits, '-' and '_'"}},
      // Its lines that name no map are named, each with why.
      {"no line of a map's form is no answer", {SITE}, {{SITE, "# nothing\ncanyon 7 x\n\n"}},
       "The maps could not be checked: https://maps.example did not answer.",
       {"https://maps.example's maps list holds no map's line",
        "Line 2 of https://maps.example's maps list, \"canyon 7 x\", is left out: its MEGABYTES \"x\" is not a whole "
        "number from 0 to 4294967295"}},
      // A site that answered, with what is no list, is said to have sent that.
      {"a list that is not UTF-8", {SITE}, {{SITE, "canyon 7 1 Red Canyon\xff\xfe\n"}},
       "The maps could not be checked: https://maps.example's maps list is not text."},
      {"a list of NUL bytes", {SITE}, {{SITE, std::string(512, '\0')}},
       "The maps could not be checked: https://maps.example's maps list is not text."},
      {"a gzip-compressed list", {SITE}, {{SITE, std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10)}},
       "The maps could not be checked: https://maps.example's maps list came gzip-compressed, not as text."},
      {"an empty answer (a 204)", {"https://down.example", SITE}, {{SITE, ""}},
       "The maps could not be checked: https://down.example did not answer; https://maps.example's maps list is "
       "empty.",
       {"https://down.example's maps list did not come: curl: (22) The requested URL returned error: 404"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    site.files.clear();
    for (const auto& [at, list] : c.lists) site.files[at + "/scenes/maps.txt"] = list;
    EXPECT_FALSE(run(c.sites));
    std::vector<std::string> said = c.before;
    said.push_back(c.said);
    EXPECT_THAT(reporter.told, ElementsAreArray(said));
    // Nothing but the lock the run held.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    EXPECT_THAT(names, ElementsAre(std::string(LOCK_FILE)));
  }
}

TEST_F(Check, AWholeFileLargerThanItsListedSizeAllowsIsRefused) {
  // The listed size is for display: a whole file may be twice it and 16 MiB
  // more, as pieces may, whether the site counted in MB or MiB and however
  // it rounded. Past that it is refused.
  const struct {
    std::uint32_t megabytes;
    std::size_t size;
    bool taken;
  } cases[] = {
      {2, 1'500'000, true},
      {30, 30u << 20, true},  // 30 MiB, listed as 30
      {0, 16u << 20, true},
      {0, (16u << 20) + 1, false},
      {2, 2 * 2'000'000 + (16u << 20) + 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    fs::remove_all(folder);
    site.files.clear();
    // A refused file is never opened as a scene.
    const std::string bytes = c.taken ? scene_bytes(c.size, 9) : seeded_bytes(c.size, 9);
    site.publish(SITE, "m 2 " + std::to_string(c.megabytes) + " M", "m", bytes, 0);
    EXPECT_EQ(run(), c.taken);
    EXPECT_FALSE(fs::exists(folder / "m.tarnwick.part"));
    if (c.taken) {
      EXPECT_EQ(read_file(folder / "m.tarnwick"), bytes);
      EXPECT_TRUE(run()) << "up to date at the next run";
      EXPECT_THAT(reporter.lines(), ElementsAre("Checking the maps...", "The maps are up to date."));
    } else {
      EXPECT_FALSE(fs::exists(folder / "m.tarnwick"));
      EXPECT_FALSE(fs::exists(folder / "m.version"));
      EXPECT_THAT(reporter.lines(),
                  ElementsAre("Checking the maps...", "  M: " + std::to_string(c.megabytes) + " MB to download",
                              "  M could not be fetched: the site's file is larger than " +
                                  std::to_string(2ull * c.megabytes * 1'000'000 + (16u << 20)) +
                                  " bytes, more than its listed size of " + std::to_string(c.megabytes) +
                                  " MB allows"));
    }
  }
}

// A part of another version, or begun from another file, would join two files.
TEST_F(Check, AWholeFilesPartCarriesOnOnlyForItsOwnVersion) {
  const std::string v2 = scene_bytes(6000, 21), v3 = scene_bytes(6000, 22);
  const struct {
    std::string what;
    std::optional<std::string> mark;  // what the part was begun as
    std::string part;
    std::string download;  // the request of the map's file
  } cases[] = {
      {"of this version", "3 whole\n" + site_etag(v3) + "\n", v3.substr(0, 2500),
       "download " + SITE + "/scenes/m.tarnwick from 2500"},
      // The site answers with the whole of the file it has now.
      {"of this version, begun from another file", "3 whole\n" + site_etag(v2) + "\n", v2.substr(0, 2500),
       "download " + SITE + "/scenes/m.tarnwick from 2500"},
      {"of this version, its file named by no validator", "3 whole\n", v3.substr(0, 2500),
       "download " + SITE + "/scenes/m.tarnwick"},
      {"of the version before", "2 whole\n" + site_etag(v2) + "\n", v2.substr(0, 2500),
       "download " + SITE + "/scenes/m.tarnwick"},
      {"of an earlier program, which kept no version", std::nullopt, v2.substr(0, 2500),
       "download " + SITE + "/scenes/m.tarnwick"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder);
    site.files.clear();
    site.publish(SITE, "m 3 0 M", "m", v3, 0);
    write_file(folder / "m.tarnwick.part", c.part);
    if (c.mark) write_file(folder / "m.tarnwick.part.version", *c.mark);

    EXPECT_TRUE(run());
    EXPECT_THAT(site.requests, ::testing::Contains(c.download));
    EXPECT_EQ(read_file(folder / "m.tarnwick"), v3);
    EXPECT_EQ(read_file(folder / "m.version"), "3\n");
    EXPECT_FALSE(fs::exists(folder / "m.tarnwick.part"));
    EXPECT_FALSE(fs::exists(folder / "m.tarnwick.part.version"));
  }
}

// A site that refuses to carry any part of a map's file on with
// `refusal`, in curl's words, and, with `whole`, fails the whole file too.
struct RefusingSite final : FetchTransport {
  Expected<Bytes, std::string> fetch_range(const std::string& address, std::optional<ByteRange> range,
                                           std::uint64_t most) override {
    return site.fetch_range(address, range, most);
  }
  Expected<void, std::string> download(const std::string& address, const std::optional<Resume>& resume,
                                       std::uint64_t most, const AnswerReceiver& begin,
                                       const Receiver& receive) override {
    asked.push_back(resume ? "from " + std::to_string(resume->from) : "whole");
    if (resume) return unexpected(refusal);
    if (whole) return unexpected(*whole);
    return site.download(address, resume, most, begin, receive);
  }
  MemorySite site;
  std::string refusal;
  std::optional<std::string> whole;
  std::vector<std::string> asked;
};

// A part the site refuses to carry on is set aside and the whole file
// comes in the same run; not for a file that is gone (404) or a site busy
// for now (429), which the next start tries again. When the whole file
// fails too, the failure says what is kept.
TEST_F(Check, APartTheSiteRefusesToCarryOnIsSetAsideForTheWholeFile) {
  const std::string v2 = scene_bytes(6000, 24), v3 = scene_bytes(5000, 25);
  const std::string refused = "curl: (22) The requested URL returned error: ";
  const fs::path part = folder / "m.tarnwick.part";
  const std::string asked = " (asked for " + SITE + "/scenes/m.tarnwick)";
  const struct {
    std::string what;
    int status;                        // the refusal's
    std::optional<std::string> whole;  // the whole file's failure
    std::vector<std::string> asked;
    std::optional<std::string> failure;
    bool carried_on_next = false;  // said so: the site is busy for now
  } cases[] = {
      {"a bad request", 400, std::nullopt, {"from 2500", "whole"}, std::nullopt},
      {"forbidden", 403, std::nullopt, {"from 2500", "whole"}, std::nullopt},
      {"not satisfiable", 416, std::nullopt, {"from 2500", "whole"}, std::nullopt},
      {"not found", 404, std::nullopt, {"from 2500"}, refused + "404" + asked},
      {"too many requests", 429, std::nullopt, {"from 2500"}, refused + "429" + asked, true},
      {"a bad request, and the whole file busy", 400, refused + "503", {"from 2500", "whole"},
       refused + "503" + asked +
           ", as the whole file was asked for when the site would not carry on the part downloaded before (" +
           refused + "400); " + part.string() + " is kept as it was"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder);
    RefusingSite refusing;
    refusing.refusal = refused + std::to_string(c.status);
    refusing.whole = c.whole;
    refusing.site.publish(SITE, "m 3 0 M", "m", v3, 0);
    write_file(part, v2.substr(0, 2500));
    write_file(folder / "m.tarnwick.part.version", "3 whole\n" + site_etag(v2) + "\n");

    EXPECT_EQ(fetch_maps(refusing, {SITE}, folder, reporter), !c.failure);
    EXPECT_THAT(refusing.asked, ElementsAreArray(c.asked));
    if (c.failure) {
      std::vector<std::string> said = {"Checking the maps...", "  M: 0 MB to download", "  M: 2500 bytes already here",
                                       "  M could not be fetched: " + *c.failure};
      if (c.carried_on_next) {
        said.push_back("  M: " + part.string() + " keeps the first 2500 bytes of the file, and the next start "
                       "carries it on");
      }
      EXPECT_THAT(reporter.lines(), ElementsAreArray(said));
      EXPECT_EQ(read_file(part), v2.substr(0, 2500));
      EXPECT_FALSE(fs::exists(folder / "m.tarnwick"));
    } else {
      EXPECT_EQ(read_file(folder / "m.tarnwick"), v3);
      EXPECT_EQ(read_file(folder / "m.version"), "3\n");
      EXPECT_FALSE(fs::exists(part));
    }
    reporter.told.clear();
  }
}

// What a run says it downloaded is what came in it: not the bytes of a part
// an earlier run left and this one carried on.
TEST_F(Check, AWholeFileCarriedOnCountsOnlyTheBytesThatCame) {
  const std::string bytes = scene_bytes(4'000'000, 28);
  const struct {
    std::string what;
    std::size_t here;  // of the part, begun from this file
    std::vector<std::string> said;
  } cases[] = {
      {"three megabytes of four here", 3'000'000, {"  M: 3 MB already here", "Downloaded 1 MB."}},
      {"nothing here", 0, {"Downloaded 4 MB."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder);
    site.files.clear();
    site.publish(SITE, "m 3 4 M", "m", bytes, 0);
    if (c.here > 0) {
      write_file(folder / "m.tarnwick.part", bytes.substr(0, c.here));
      write_file(folder / "m.tarnwick.part.version", "3 whole\n" + site_etag(bytes) + "\n");
    }
    EXPECT_TRUE(run());
    EXPECT_EQ(digest(read_file(folder / "m.tarnwick")), digest(bytes));
    std::vector<std::string> said = {"Checking the maps...", "  M: 4 MB to download"};
    said.insert(said.end(), c.said.begin(), c.said.end());
    EXPECT_THAT(reporter.lines(), ElementsAreArray(said));
  }
}

TEST_F(Check, AWholeFileThatIsNoSceneIsNotRecorded) {
  const std::string scene = scene_bytes(20'000, 23);
  const auto text = [](const asset::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); };
  // An index of 1.7 MB that inflates one byte past what an index may hold.
  const std::string bomb = text(asset::testing::assemble_deflated(
      asset::testing::deflated_zeros(std::uint64_t{asset::file::MAX_INDEX_BYTES} + 1)));
  asset::testing::WriteOptions far_past_the_end;
  far_past_the_end.index_length_delta = 200'000'000;
  const struct {
    std::string what;
    std::string served;
    std::string why;  // the container's word
  } cases[] = {
      {"empty", "", "not a Tarnwick scene file"},
      {"its first 300 bytes", scene.substr(0, 300), "file is truncated"},
      {"without its last 10 bytes", scene.substr(0, scene.size() - 10), "file is truncated"},
      {"not a scene", seeded_bytes(20'000, 23), "not a Tarnwick scene file"},
      {"an index that inflates past what it may hold", bomb,
       "the index is damaged: its compressed bytes 32 to " + std::to_string(bomb.size()) +
           " of the file inflate to more than the 268435456 bytes it may hold"},
      {"a header that claims an index of 200 MB more than the file",
       text(asset::testing::assemble_deflated(asset::testing::deflate_raw(asset::Bytes(100, 0)), {}, far_past_the_end)),
       "file is truncated"},
      {"a header that claims the whole file as its index", text(asset::testing::assemble_deflated(asset::Bytes(20'000))),
       "the index is damaged: its compressed bytes 32 to 20032 of the file do not inflate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder);
    site.files.clear();
    site.publish(SITE, "m 3 2 M", "m", c.served, 0);
    site.publish(SITE, "n 1 0 N", "n", scene, 0);
    const std::string failed = "  M could not be fetched: the site's file (" + std::to_string(c.served.size()) +
                               " bytes) is no scene file the game can open: " + c.why + "; it is not kept";
    EXPECT_FALSE(run());
    EXPECT_THAT(reporter.lines(), ElementsAre("Checking the maps...", "  M: 2 MB to download", failed,
                                              "  N: 0 MB to download", "Downloaded 0 MB."));
    EXPECT_FALSE(fs::exists(folder / "m.tarnwick"));
    EXPECT_FALSE(fs::exists(folder / "m.version"));
    EXPECT_FALSE(fs::exists(folder / "m.tarnwick.part"));
    EXPECT_FALSE(fs::exists(folder / "m.tarnwick.part.version"));
    // The next start asks again, from the beginning.
    EXPECT_FALSE(run());
    EXPECT_THAT(reporter.lines(), ElementsAre("Checking the maps...", "  M: 2 MB to download", failed));
    EXPECT_THAT(site.requests, ::testing::Contains("download " + SITE + "/scenes/m.tarnwick"));
  }
  // What follows the blocks a scene's index names is no part of them: such a file is taken.
  site.files.clear();
  site.publish(SITE, "m 3 2 M", "m", scene + "a tail", 0);
  EXPECT_TRUE(run());
  EXPECT_EQ(read_file(folder / "m.tarnwick"), scene + "a tail");
}

}  // namespace
}  // namespace tarnwick::viewer::maps::fetch

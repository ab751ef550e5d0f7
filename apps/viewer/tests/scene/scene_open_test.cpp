/*
 * Builds small scenes in memory, saves them into a temporary folder and opens them again, checking
 * what comes back. The tests that touch joining, slots and refusals go through check_maps twice,
 * once reading the file whole and once streamed, because both ways have to give the same index and
 * the same error words. A map's gameplay text decides whether shared.tarnwick from the same folder
 * is joined on, so the tests steer that by the text they put in and by which files they save
 * first. The last test stands apart and pins the JSON sent while something loads.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "child.h"
#include "logged.h"
#include "nugget.h"
#include "scene_open.h"
#include "tarnwick/asset/testing/writer.h"

namespace tarnwick::viewer::scene {
namespace {

namespace fs = std::filesystem;
namespace writer = asset::testing;
using asset::GameplayFile;
using asset::SceneErrorKind;
using asset::SceneFile;
using testing_support::TempDir;

// A scene of one stored quad page and `instances` instances along x from
// x0 on, with these gameplay files.
SceneFile make_scene(std::vector<GameplayFile> gameplay, std::uint32_t instances = 1, std::uint16_t seed = 0,
                     float x0 = 0.0f) {
  // Each instance uses the same mesh and the same material, so a scene made here has one material
  // however many instances it has. The material counts expected further down rest on that: 1 for a
  // map alone, 1 + 1 once the shared file is joined.
  SceneFile scene;
  const std::uint32_t mesh = writer::add_mesh(scene, writer::quad_mesh(seed));
  const std::uint32_t material = writer::add_material(scene);
  for (std::uint32_t i = 0; i < instances; ++i) {
    writer::add_instance(scene, mesh, material, writer::translation(x0 + static_cast<float>(i), 0, 0));
  }
  scene.index.gameplay_files = std::move(gameplay);
  return scene;
}

// The scene is taken by value, so nothing done while writing it reaches the caller's own copy.
void save(const fs::path& path, SceneFile scene, const writer::WriteOptions& options = {}) {
  const asset::Bytes bytes = writer::write_scene(scene, options);
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before a test opens it or asks its size.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

void save_bytes(const fs::path& path, const std::string& bytes) { testing_support::write_file(path, bytes); }

// The closing word `shared` is what sends an open to shared.tarnwick. The tests that must do
// without that file use an actor line that lacks it.
const std::string MAP_GAME = "actor crate.actor 0 0 5 90 shared\n";
// `instances=0+2` gives a first index and a count, here instances 0 and 1 of the shared file.
// Joined behind a map with three instances of its own it has to become 3+2.
const std::string SHARED_GAME = "actor crate.actor 10 0 0 0 instances=0+2\n";

// With no shared.tarnwick in the folder, looking for it would fail the open, so a successful open
// is itself the proof. The slots are still added: the count is the map's 2 instances plus
// NUGGET_SLOTS.
TEST(OpenScene, WithoutSharedActorsTheSharedFileIsNeverLookedFor) {
  TempDir dir;
  // No shared.tarnwick beside it.
  save(dir / "quarry.tarnwick", make_scene({{"scene.game", "actor crane.actor 0 0 0 0\n"}}, 2));
  for (bool stream : {false, true}) {
    auto opened = check_maps(stream, dir / "quarry.tarnwick");
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(opened->streamed(), stream);
    EXPECT_EQ(opened->index().instances.size(), 2u + gameplay::nugget::NUGGET_SLOTS);
    EXPECT_EQ(opened->index().gameplay_files[0].text, "actor crane.actor 0 0 0 0\n");
  }
}

TEST(OpenScene, TheSharedFileIsJoinedAndItsActorsMoved) {
  TempDir dir;
  save(dir / "quarry.tarnwick", make_scene({{"scene.game", MAP_GAME}}, 3));
  // The shared instances stand at x = 10 and x = 11. The first lies exactly on its actor's own
  // spot, 10 0 0, so after the move it must lie exactly on the spot the map's actor line gives.
  save(dir / "shared.tarnwick", make_scene({{"scene.game", SHARED_GAME}}, 2, 64, 10.0f));
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "whole");
    auto opened = check_maps(stream, dir / "quarry.tarnwick");
    ASSERT_TRUE(opened) << opened.error().text();
    const asset::SceneIndex& index = opened->index();
    // Three from the map and two from the shared file. The map's come first, which makes index 3
    // the first joined instance.
    ASSERT_EQ(index.instances.size(), 5u + gameplay::nugget::NUGGET_SLOTS);
    // The shared file's first instance stood at (10, 0, 0): now at (0, 0, 5).
    EXPECT_NEAR(index.instances[3].transform[12], 0.0f, 1e-4f);
    // Elements 12 and 14 of the transform are the x and z of its translation. They are compared
    // with a tolerance because moving the instance is float arithmetic.
    EXPECT_NEAR(index.instances[3].transform[14], 5.0f, 1e-4f);
    // Joining keeps the map's gameplay files, rewritten to name the moved
    // instances; the slot table follows them.
    ASSERT_EQ(index.gameplay_files.size(), 2u);
    EXPECT_EQ(index.gameplay_files[0].text, "actor crate.actor 0 0 5 90 instances=3+2 shared\n");
  }
}

// Every map gets the forty slots after its own and the shared file's
// instances, materials and root pages, whole or streamed alike.
TEST(OpenScene, EveryMapGetsTheNuggetSlotsAfterEverythingElse) {
  TempDir dir;
  save(dir / "quarry.tarnwick", make_scene({{"scene.game", MAP_GAME}}, 3));
  save(dir / "shared.tarnwick", make_scene({{"scene.game", SHARED_GAME}}, 2, 64, 10.0f));
  save(dir / "plain.tarnwick", make_scene({{"scene.game", "actor crane.actor 0 0 0 0\n"}}, 2));
  // The counts are those before the slots are added. The quarry has 3 + 2 instances and 1 + 1
  // materials; the plain map keeps its own 2 and 1, although shared.tarnwick lies beside it,
  // because its actor line does not ask for it.
  struct Case {
    std::string scene;
    std::uint32_t instances, materials;
  };
  for (const Case& c : {Case{"quarry.tarnwick", 5, 2}, Case{"plain.tarnwick", 2, 1}}) {
    // Declared outside the inner loop so that the table of the whole open, which runs first, is
    // still there to compare with the streamed one.
    std::optional<std::vector<gameplay::nugget::SlotLayout>> whole_table;
    for (bool stream : {false, true}) {
      SCOPED_TRACE(c.scene + (stream ? " streamed" : " whole"));
      auto opened = check_maps(stream, dir / c.scene);
      ASSERT_TRUE(opened) << opened.error().text();
      const asset::SceneIndex& index = opened->index();
      ASSERT_EQ(index.instances.size(), c.instances + gameplay::nugget::NUGGET_SLOTS);
      // Each slot brings three materials of its own, against one instance.
      ASSERT_EQ(index.materials.size(), c.materials + 3 * gameplay::nugget::NUGGET_SLOTS);
      EXPECT_EQ(index.gameplay_files.back().name, "nugget.slots");
      // The table travels as the last gameplay file and is read back from there, so this also
      // checks that it survives being written as one.
      const std::vector<gameplay::nugget::SlotLayout> table = gameplay::nugget::read_slot_table(index.gameplay_files);
      ASSERT_EQ(table.size(), gameplay::nugget::NUGGET_SLOTS);
      EXPECT_EQ(table.front().instance, c.instances);
      EXPECT_EQ(table.front().material, c.materials);
      // With the quarry's 5 instances in front, the slots start at index 5 and the last has index
      // 5 + NUGGET_SLOTS - 1.
      EXPECT_EQ(table.back().instance, c.instances + gameplay::nugget::NUGGET_SLOTS - 1);
      for (const gameplay::nugget::SlotLayout& slot : table)
        for (const gameplay::nugget::SlotWrite& run : slot.runs) ASSERT_LT(run.page, index.inline_page_count);
      // The slot instances wait far below the ground.
      EXPECT_EQ(index.instances[c.instances].transform[13], gameplay::nugget::PARKED_HEIGHT);
      if (!whole_table) {
        whole_table = table;
      } else {
        EXPECT_EQ(table, *whole_table);
      }
    }
  }
}

TEST(OpenScene, StreamedSharedPagesLieAfterTheSceneFile) {
  TempDir dir;
  save(dir / "quarry.tarnwick", make_scene({{"scene.game", MAP_GAME}}, 1));
  save(dir / "shared.tarnwick", make_scene({{"scene.game", SHARED_GAME}}, 2, 64));
  // Opened directly, each file gives its own page list, without joined pages or slot pages. These
  // are the figures the joined index is measured against.
  auto shared_alone = open_streamed_scene(dir / "shared.tarnwick");
  auto scene_alone = open_streamed_scene(dir / "quarry.tarnwick");
  ASSERT_TRUE(shared_alone && scene_alone);
  const std::uint64_t scene_length = fs::file_size(dir / "quarry.tarnwick");

  auto opened = check_maps(true, dir / "quarry.tarnwick");
  ASSERT_TRUE(opened) << opened.error().text();
  const asset::SceneIndex& index = opened->index();
  // The slots add pages too, so the joined count has three parts.
  const std::size_t slot_pages = gameplay::nugget::slot_scene().scene.index.pages.size();
  ASSERT_EQ(index.pages.size(), scene_alone->pages.size() + shared_alone->pages.size() + slot_pages);
  // The last page is the shared file's last one, so the slot pages must come before the shared
  // pages in the list.
  const asset::PageEntry& shared_page = index.pages.back();
  // Offsets count from the scene's data start.
  EXPECT_EQ(index.data_start + shared_page.block_offset,
            scene_length + shared_alone->data_start + shared_alone->pages.back().block_offset);
  // The map's own pages keep their positions; joining must not shift them.
  EXPECT_EQ(index.data_start + index.pages.front().block_offset,
            scene_alone->data_start + scene_alone->pages.front().block_offset);
}

TEST(OpenScene, AMissingSharedFileNamesItself) {
  TempDir dir;
  save(dir / "quarry.tarnwick", make_scene({{"scene.game", MAP_GAME}}));
  const std::string shared = (dir / "shared.tarnwick").string();
  // The path appears twice in the full text: first in the sentence that says what the file is for,
  // then in the plain read error that follows it.
  const std::string prefix = shared + ", which the game's maps are read with, could not be read: ";
  auto whole = check_maps(false, dir / "quarry.tarnwick");
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().text(), prefix + shared + ": No such file or directory");
  auto streamed = check_maps(true, dir / "quarry.tarnwick");
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error().text(), prefix + shared + ": No such file or directory");
}

TEST(OpenScene, SharedPathBesideABareName) {
  TempDir dir;
  save(dir / "quarry.tarnwick", make_scene({{"scene.game", MAP_GAME}}));
  // The working folder belongs to the whole process, so it is put back before the first ASSERT,
  // which could leave the test early and strand later tests in a deleted folder.
  const fs::path old_folder = fs::current_path();
  fs::current_path(dir.path());
  auto opened = check_maps(false, "quarry.tarnwick");
  fs::current_path(old_folder);
  // A bare name has no folder part, so the shared path must come out bare as well, with nothing
  // such as "./" in front.
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text(),
            "shared.tarnwick, which the game's maps are read with, could not be read: shared.tarnwick: No such file or "
            "directory");
}

TEST(OpenScene, SharedActorFaultsFailTheOpen) {
  TempDir dir;
  // The shared file is there and readable, but it holds crate.actor and not lamp.actor. The fault
  // is found only when the two are joined, and its text names the shared file without its folder.
  save(dir / "quarry.tarnwick", make_scene({{"scene.game", "actor lamp.actor 0 0 0 0 shared\n"}}));
  save(dir / "shared.tarnwick", make_scene({{"scene.game", SHARED_GAME}}, 2, 64));
  for (bool stream : {false, true}) {
    auto opened = check_maps(stream, dir / "quarry.tarnwick");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().text(), "lamp.actor is not in shared.tarnwick");
  }
}

TEST(OpenScene, BadFilesKeepTheirKind) {
  TempDir dir;
  // A file made for browsers.
  SceneFile split;
  // The marker alone is enough for the refusal; the scene is otherwise empty.
  split.index.split = asset::SplitMarker{0, 0};
  save(dir / "split.tarnwick", split);
  for (bool stream : {false, true}) {
    auto opened = check_maps(stream, dir / "split.tarnwick");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().text(),
              (dir / "split.tarnwick").string() + ": this is the file made for browsers: open the .tarnwick file");
  }

  writer::WriteOptions bad_magic;
  bad_magic.magic = {'N', 'O', 'T', 'A', 'S', 'C', 'E', 'N'};
  save(dir / "magic.tarnwick", make_scene({}), bad_magic);
  writer::WriteOptions old_version;
  old_version.version = 4;
  save(dir / "old.tarnwick", make_scene({}), old_version);
  for (bool stream : {false, true}) {
    auto magic = check_maps(stream, dir / "magic.tarnwick");
    ASSERT_FALSE(magic);
    // The error's kind is a variant. std::get throws if it holds something other than a
    // SceneError, which fails the test as well.
    EXPECT_EQ(std::get<asset::SceneError>(magic.error().kind).kind, SceneErrorKind::BadMagic);
    auto old = check_maps(stream, dir / "old.tarnwick");
    ASSERT_FALSE(old);
    // This compares the whole error, so the version number found in the file, 4, has to be carried
    // along with the kind.
    EXPECT_EQ(std::get<asset::SceneError>(old.error().kind), asset::SceneError::unsupported_version(4));
  }

  // The two openers called directly, to check that a read error has the same words from either.
  auto missing = read_whole_scene(dir / "missing.tarnwick");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), (dir / "missing.tarnwick").string() + ": No such file or directory");
  auto missing_streamed = open_streamed_scene(dir / "missing.tarnwick");
  ASSERT_FALSE(missing_streamed);
  EXPECT_EQ(missing_streamed.error().text(), (dir / "missing.tarnwick").string() + ": No such file or directory");
}

// A file cut short, or whose header says its index runs past its end, is
// refused in the same words whole and streamed.
TEST(OpenScene, ACutFileIsRefusedAlikeWholeAndStreamed) {
  TempDir dir;
  SceneFile scene = make_scene({});
  const asset::Bytes full = writer::write_scene(scene);
  const std::string bytes(full.begin(), full.end());
  std::uint64_t index_offset = 0, index_length = 0;
  // The index's offset and length are eight bytes each, at bytes 16 and 24, so the header ends at
  // byte 32. The cuts at 31 and 32 bytes below sit on either side of that end.
  std::memcpy(&index_offset, full.data() + 16, 8);
  std::memcpy(&index_length, full.data() + 24, 8);
  const std::size_t index_end = static_cast<std::size_t>(index_offset + index_length);
  writer::WriteOptions long_index;
  // Adds 2^50 to the length in the header while the file stays small. A reader that reserved the
  // memory before comparing with the file's size would fail in some other way than Truncated.
  long_index.index_length_delta = std::int64_t{1} << 50;
  SceneFile long_scene = make_scene({});
  const asset::Bytes long_bytes = writer::write_scene(long_scene, long_index);

  struct Case {
    const char* what;
    std::string bytes;
    SceneErrorKind kind;
  };
  // Fewer than eight bytes cannot hold the magic, so those cases are BadMagic. From eight bytes on
  // the magic is right and what follows it is short, which is Truncated.
  const Case cases[] = {
      {"nothing", "", SceneErrorKind::BadMagic},
      {"seven bytes", bytes.substr(0, 7), SceneErrorKind::BadMagic},
      {"the magic alone", bytes.substr(0, 8), SceneErrorKind::Truncated},
      {"twenty bytes", bytes.substr(0, 20), SceneErrorKind::Truncated},
      {"the header less a byte", bytes.substr(0, 31), SceneErrorKind::Truncated},
      {"the header alone", bytes.substr(0, 32), SceneErrorKind::Truncated},
      {"half the index", bytes.substr(0, static_cast<std::size_t>(index_offset + index_length / 2)),
       SceneErrorKind::Truncated},
      {"the index less a byte", bytes.substr(0, index_end - 1), SceneErrorKind::Truncated},
      {"an index length far past the end", std::string(long_bytes.begin(), long_bytes.end()),
       SceneErrorKind::Truncated},
  };
  const fs::path path = dir / "cut.tarnwick";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    save_bytes(path, c.bytes);
    for (bool stream : {false, true}) {
      auto opened = check_maps(stream, path);
      ASSERT_FALSE(opened);
      // Checked before std::get, so that a failure prints the text of the unexpected error instead
      // of throwing.
      ASSERT_TRUE(std::holds_alternative<asset::SceneError>(opened.error().kind)) << opened.error().text();
      EXPECT_EQ(std::get<asset::SceneError>(opened.error().kind).kind, c.kind);
      EXPECT_EQ(opened.error().text(), path.string() + ": " + asset::SceneError(c.kind).message());
    }
  }
}

// A scene with zeros far past its last block (a copy gone wrong, a file
// made at its full size before it was filled): both opens read only what
// its index names, and the log says how much they left unread.
TEST(OpenScene, APaddedSceneIsReadOnlyAsFarAsItsIndexNames) {
  TempDir dir;
  const fs::path path = dir / "padded.tarnwick";
  save(path, make_scene({{"scene.game", "actor crane.actor 0 0 0 0\n"}}, 2));
  const std::uint64_t written = fs::file_size(path);
  // Sparse, so it takes no disk; a whole read of it would take 3 GiB.
  for (const std::uint64_t length : {written, std::uint64_t{3} << 30}) {
    // The first round leaves the length as it was written, and the second grows the file, which
    // fills the added part with zeros.
    fs::resize_file(path, length);
    for (bool stream : {false, true}) {
      SCOPED_TRACE(std::to_string(length) + (stream ? " streamed" : " whole"));
      // An ASSERT in here would return from the lambda alone and let the test go on, so a wrong
      // result aborts.
      const std::vector<std::string> log = testing_support::logged_by([&] {
        auto opened = check_maps(stream, path);
        if (!opened || opened->index().gameplay_files[0].text != "actor crane.actor 0 0 0 0\n") std::abort();
        // A whole open must have its pages in memory; a streamed one holds another type in
        // `scene`.
        if (!stream && std::get<SceneFile>(opened->scene).pages.empty()) std::abort();
      });
      const std::string warning = path.string() + ": its last " + std::to_string(length - written) +
                                  " bytes lie past everything its index names and are not read";
      if (length == written) {
        // With nothing after the last block there must be no warning at all, not one that counts 0
        // bytes.
        EXPECT_THAT(log, ::testing::Each(::testing::Not(::testing::HasSubstr("are not read"))));
      } else {
        EXPECT_THAT(log, ::testing::Contains(::testing::EndsWith("] " + warning))) << ::testing::PrintToString(log);
      }
    }
  }
}

TEST(OpenScene, EachOpenIsItsOwn) {
  TempDir dir;
  save(dir / "quarry.tarnwick", make_scene({}, 2));
  auto first = check_maps(false, dir / "quarry.tarnwick");
  auto second = check_maps(false, dir / "quarry.tarnwick");
  ASSERT_TRUE(first && second);
  // Emptying the first result must leave the second as it was, which would not hold if both opens
  // handed out one common scene.
  std::get<SceneFile>(first->scene).index.instances.clear();
  EXPECT_EQ(second->index().instances.size(), 2u + gameplay::nugget::NUGGET_SLOTS);
}

TEST(LoadingJson, MembersInNameOrder) {
  // A whole number keeps its decimal point, 0.0 and not 0, and the members run in alphabetical
  // order.
  EXPECT_EQ(loading_json("Loading", "", 0.0), R"({"busy":true,"fades":false,"much":"","share":0.0,"what":"Loading"})");
  EXPECT_EQ(loading_json("Red Ridge", "12 MB of 40 MB", 0.3),
            R"({"busy":true,"fades":false,"much":"12 MB of 40 MB","share":0.3,"what":"Red Ridge"})");
  // JSON has no way to write NaN or infinity, so both become null. The quote in the name must come
  // out escaped.
  EXPECT_EQ(loading_json("a\"b", "", std::nan("")), R"({"busy":true,"fades":false,"much":"","share":null,"what":"a\"b"})");
  EXPECT_EQ(loading_json("x", "", INFINITY), R"({"busy":true,"fades":false,"much":"","share":null,"what":"x"})");
}

}  // namespace
}  // namespace tarnwick::viewer::scene

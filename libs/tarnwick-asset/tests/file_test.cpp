// The container: header, index items, scene block, texture layers and the whole open.

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>

#include "fixtures.h"
#include "tarnwick/asset/file.h"

namespace tarnwick::asset {
namespace {

using namespace fixtures;
using K = SceneErrorKind;

TEST(SceneFile, RichSceneRoundTripsThroughTheWholeOpen) {
  SceneFile scene = rich_scene();
  Bytes bytes = t::write_scene(scene);
  auto opened = file::read_scene(bytes);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_EQ(opened->index, scene.index);
  EXPECT_EQ(opened->pages, scene.pages);
  EXPECT_EQ(opened->texture_levels, scene.texture_levels);
  EXPECT_EQ(opened->collision_shapes, scene.collision_shapes);
  ASSERT_EQ(opened->pages.size(), 3u);  // the grid mesh's three stored pages
  EXPECT_EQ(opened->index.inline_page_count, 1u);
  EXPECT_TRUE(opened->index.sea.has_value());
  EXPECT_EQ(opened->index.meshes[1].skin_offset, 0);
  EXPECT_FALSE(opened->index.meshes[0].skin_offset.has_value());
}

TEST(SceneFile, ReadIndexGivesTheSameIndexWithoutReadingBlocks) {
  SceneFile scene = rich_scene();
  Bytes bytes = t::write_scene(scene);
  auto index = file::read_index(bytes);
  ASSERT_TRUE(index.has_value()) << index.error().message();
  EXPECT_EQ(*index, scene.index);
}

TEST(SceneFile, EveryErrorHasItsSentenceAndName) {
  struct Case {
    SceneError error;
    const char* message;
    const char* debug;
  };
  const Case cases[] = {
      {K::BadMagic, "not a Tarnwick scene file", "BadMagic"},
      {SceneError::unsupported_version(4), "unsupported file version 4 (expected 5)", "UnsupportedVersion(4)"},
      {K::Truncated, "file is truncated", "Truncated"},
      {K::BadInstanceReference, "an instance refers to a mesh or material that does not exist", "BadInstanceReference"},
      {K::BadTextures, "the texture data does not match its stated format", "BadTextures"},
      {K::BadPages, "the page tables are inconsistent", "BadPages"},
      {K::BadSea, "the sea's description is not text", "BadSea"},
      {K::BadStillWater, "the scene's ponds are malformed", "BadStillWater"},
      {K::BadGameplay, "the scene's gameplay files are malformed", "BadGameplay"},
      {K::BadCollision, "the scene's collision shapes are malformed", "BadCollision"},
      {K::BadSkin, "the scene's skeletons or skins are malformed", "BadSkin"},
      {K::BadGlow, "the scene's emissive maps are malformed", "BadGlow"},
      {K::BadCards, "the scene's cards are malformed", "BadCards"},
      {K::BadSources, "the map of the scene's entities is malformed", "BadSources"},
      {K::SplitForBrowsers, "this is the file made for browsers: open the .tarnwick file", "SplitForBrowsers"},
      {K::Damaged, "compressed data is damaged: it does not inflate", "Damaged"},
  };
  std::uint32_t number = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(c.error.number(), number++);
  }
}

TEST(SceneFile, HeaderChecksComeInOrder) {
  SceneFile scene = small_scene();
  const Bytes good = t::write_scene(scene);
  auto with = [&](t::WriteOptions o) {
    SceneFile copy = small_scene();
    return t::write_scene(copy, o);
  };
  Bytes seven(good.begin(), good.begin() + 7);
  Bytes twenty(good.begin(), good.begin() + 20);
  t::WriteOptions wrong_magic;
  wrong_magic.magic[0] = 'X';
  t::WriteOptions v4, v6;
  v4.version = 4;
  v6.version = 6;
  t::WriteOptions one_past;
  one_past.index_length_delta = static_cast<std::int64_t>(good.size());  // reaches past the end
  t::WriteOptions bad_magic_and_version = wrong_magic;
  bad_magic_and_version.version = 9;

  struct Case {
    const char* name;
    Bytes bytes;
    SceneError want;
  };
  const Case cases[] = {
      {"seven bytes", seven, K::BadMagic},
      {"wrong magic", with(wrong_magic), K::BadMagic},
      {"magic before version", with(bad_magic_and_version), K::BadMagic},
      {"twenty bytes", twenty, K::Truncated},
      {"version 4", with(v4), SceneError::unsupported_version(4)},
      {"version 6", with(v6), SceneError::unsupported_version(6)},
      {"index past the end", with(one_past), K::Truncated},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(file::read_scene(c.bytes)), c.want) << c.name;
    EXPECT_EQ(error_of(file::read_index(c.bytes)), c.want) << c.name;
  }
  EXPECT_EQ(error_of(file::read_scene(with(v6))).value().message(), "unsupported file version 6 (expected 5)");
}

TEST(SceneFile, IndexEndingExactlyAtTheFileEndOpensOneBytePastIsTruncated) {
  SceneFile scene;  // no blocks after the index: the index ends the file
  t::add_mesh(scene, t::quad_mesh(), true);
  Bytes bytes = t::write_scene(scene);
  ASSERT_TRUE(file::read_scene(bytes).has_value());
  t::WriteOptions longer;
  longer.index_length_delta = 1;
  SceneFile again;
  t::add_mesh(again, t::quad_mesh(), true);
  EXPECT_EQ(error_of(file::read_scene(t::write_scene(again, longer))), SceneError(K::Truncated));
}

TEST(SceneFile, HeaderOffsetsThatOverflowAreTruncated) {
  Bytes bytes = t::write_scene(*std::make_unique<SceneFile>(small_scene()));
  const std::uint64_t huge = UINT64_MAX - 8;
  std::memcpy(bytes.data() + 16, &huge, 8);
  EXPECT_EQ(error_of(file::read_scene(bytes)), SceneError(K::Truncated));
  auto header = file::read_header(bytes, bytes.size());
  EXPECT_EQ(error_of(header), SceneError(K::Truncated));
}

// A garbled index in a file of the right length is damaged, not cut short,
// and the error says where it lies.
TEST(SceneFile, DamagedIndexStreamIsDamagedAndSaysWhere) {
  SceneFile scene = small_scene();
  Bytes bytes = t::write_scene(scene);
  // Garble the deflate stream's first bytes: block type 3 is invalid.
  bytes[file::HEADER_SIZE] = 0xFF;
  bytes[file::HEADER_SIZE + 1] = 0xFF;
  auto header = file::read_header(bytes, bytes.size());
  ASSERT_TRUE(header.has_value());
  const SceneError damaged = SceneError::damaged({"the index", header->index_offset, header->index_length});
  EXPECT_EQ(error_of(file::read_scene(bytes)), damaged);
  EXPECT_EQ(error_of(file::read_index(bytes)), damaged);
  EXPECT_EQ(damaged.message(), "the index is damaged: its compressed bytes " + std::to_string(header->index_offset) +
                                   " to " + std::to_string(header->data_start()) + " of the file do not inflate");
}

// An index whose few compressed bytes inflate past what an index may hold
// is refused once it passes the limit, not opened at any size.
TEST(SceneFile, AnIndexThatInflatesPastItsLimitIsDamaged) {
  const std::uint64_t most = file::MAX_INDEX_BYTES;
  // Zeros read as empty tables and then sections of no bytes: they open.
  const Bytes at_most = t::assemble_deflated(t::deflated_zeros(most));
  EXPECT_TRUE(file::read_index(at_most).has_value());

  const Bytes past = t::assemble_deflated(t::deflated_zeros(most + 1));
  ASSERT_LT(past.size(), most / 100);
  const SceneError damaged = SceneError::damaged(
      {"the index", file::HEADER_SIZE, past.size() - file::HEADER_SIZE, Damage::InflatesPastMost, most});
  EXPECT_EQ(error_of(file::read_index(past)), damaged);
  EXPECT_EQ(error_of(file::read_scene(past)), damaged);
  EXPECT_EQ(damaged.message(), "the index is damaged: its compressed bytes 32 to " + std::to_string(past.size()) +
                                   " of the file inflate to more than the 268435456 bytes it may hold");
}

// A file of any length that holds only its header: how far an open reads.
class HeaderOnly final : public file::SceneBytes {
 public:
  HeaderOnly(std::uint64_t index_length, std::uint64_t length) : length_(length) {
    std::memcpy(header_.data(), file::MAGIC, 8);
    const std::uint32_t version = SCENE_FILE_VERSION;
    const std::uint64_t index_offset = file::HEADER_SIZE;
    std::memcpy(header_.data() + 8, &version, 4);
    std::memcpy(header_.data() + 16, &index_offset, 8);
    std::memcpy(header_.data() + 24, &index_length, 8);
  }
  std::uint64_t length() const override { return length_; }
  std::optional<std::span<const std::uint8_t>> read(std::uint64_t offset, std::uint64_t count) override {
    if (offset + count > header_.size()) {
      read_past_header = true;
      return std::nullopt;
    }
    return std::span<const std::uint8_t>(header_).subspan(offset, count);
  }
  bool read_past_header = false;

 private:
  std::array<std::uint8_t, file::HEADER_SIZE> header_{};
  std::uint64_t length_;
};

// The header's index length is checked against the file and against what an
// index may hold before a byte of the index is read.
TEST(SceneFile, AnIndexClaimedLongerThanItMayBeIsRefusedUnread) {
  const std::uint64_t most = file::MAX_INDEX_BYTES;
  struct Case {
    const char* name;
    std::uint64_t index_length;
    std::uint64_t file_length;
    SceneError want;
    bool read;
  };
  const Case cases[] = {
      {"longer than the file", 300'000'000, 1'000, K::Truncated, false},
      {"longer than an index may be", most + 1, 300'000'000,
       SceneError::damaged({"the index", 32, most + 1, Damage::LongerThanMost, most}), false},
      {"as long as an index may be", most, 300'000'000, K::Truncated, true},  // read, and not there
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeaderOnly file(c.index_length, c.file_length);
    EXPECT_EQ(error_of(file::read_scene(file)), c.want);
    EXPECT_EQ(file.read_past_header, c.read);
  }
  EXPECT_EQ(cases[1].want.message(),
            "the index is damaged: its compressed bytes 32 to 268435489 of the file are more than the 268435456 "
            "bytes it may hold");
}

TEST(SceneFile, InflateStopsAtItsLimit) {
  Bytes big(100000, 7);
  Bytes block = t::deflate_raw(big);
  auto whole = file::inflate(block);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(*whole, big);
  EXPECT_EQ(error_of(file::inflate(block, big.size() - 1)), SceneError(K::Damaged));
  ASSERT_TRUE(file::inflate(block, big.size()).has_value());
}

TEST(SceneFile, IndexCutAnywhereBeforeTheSectionsIsTruncated) {
  SceneFile scene = small_scene();
  t::WriteOptions o;
  const Bytes full = t::encode_index(scene.index, o);
  // Cut points: inside each table, after item 11 (no scene block), inside the scene block.
  std::vector<std::size_t> cuts;
  for (std::size_t n = 0; n < full.size(); n += 7) cuts.push_back(n);
  SceneIndex through_lights = scene.index;
  const std::size_t after_item_11 = full.size() - 56 - 8;  // scene block, no layers, empty offsets table
  cuts.push_back(after_item_11);
  cuts.push_back(after_item_11 + 51);
  cuts.push_back(full.size() - 1);
  for (std::size_t cut : cuts) {
    o.index_cut = cut;
    EXPECT_EQ(error_of(parse(scene.index, o)), SceneError(K::Truncated)) << "cut at " << cut;
  }
}

TEST(SceneFile, IndexWithoutSectionsOpensWithEverySectionEmpty) {
  SceneFile scene = small_scene();
  auto opened = file::read_scene(t::write_scene(scene));
  ASSERT_TRUE(opened.has_value());
  const SceneIndex& x = opened->index;
  EXPECT_FALSE(x.sea || x.ponds || x.split || x.collision);
  EXPECT_TRUE(x.cards.empty() && x.entities.empty() && x.gameplay_files.empty() && x.clips.empty());
  EXPECT_TRUE(x.skeletons.empty() && x.glow.maps.empty());
  EXPECT_EQ(x.glow.edge, 0u);
  EXPECT_FALSE(opened->collision_shapes.has_value());
}

TEST(SceneFile, UnknownSectionsAreSkippedAndALaterSectionReplacesAnEarlierOne) {
  SceneFile scene = small_scene();
  scene.index.sea = Sea{1, "first"};
  t::WriteOptions o;
  o.extra_sections = {{"ZZZZ", Bytes{1, 2, 3}}, {"SEA ", t::encode_sea(Sea{2, "second"})}};
  auto x = parse(scene.index, o);
  ASSERT_TRUE(x.has_value());
  EXPECT_EQ(x->sea, (Sea{2, "second"}));
}

TEST(SceneFile, SectionFramingMustFitTheIndex) {
  SceneFile scene = small_scene();
  Bytes blob_past_end = {'S', 'E', 'A', ' ', 9, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4};  // says 9 bytes, has 4
  for (const Bytes& tail : {Bytes{'S', 'E', 'A'}, Bytes{'G', 'A', 'M', 'E', 0, 0, 0}, blob_past_end}) {
    t::WriteOptions o;
    o.index_tail = tail;
    EXPECT_EQ(error_of(parse(scene.index, o)), SceneError(K::Truncated)) << tail.size();
  }
}

TEST(SceneFile, SplitMarker) {
  SceneFile scene;
  scene.index.split = SplitMarker{0, 0};
  t::WriteOptions o;
  for (std::size_t size : {15u, 17u}) {
    o.extra_sections = {{"EXTP", Bytes(size, 0)}};
    EXPECT_EQ(error_of(parse(scene.index, o)), SceneError(K::BadPages)) << size;
  }
  // A well-formed split file: parse_index accepts it, the whole open refuses it.
  Bytes bytes = t::write_scene(scene);
  EXPECT_TRUE(parse(scene.index).has_value());
  EXPECT_EQ(error_of(file::read_scene(bytes)), SceneError(K::SplitForBrowsers));
  EXPECT_EQ(error_of(file::read_index(bytes)), SceneError(K::SplitForBrowsers));
}

TEST(SceneFile, InstancesMustNameExistingMeshesAndMaterials) {
  for (bool bad_mesh : {true, false}) {
    SceneFile scene = small_scene();
    if (bad_mesh)
      scene.index.instances[0].mesh = 1;
    else
      scene.index.instances[0].material = 1;
    EXPECT_EQ(error_of(file::read_scene(t::write_scene(scene))), SceneError(K::BadInstanceReference));
  }
}

TEST(SceneFile, BlockCompressedFlagOtherThanZeroOrOneIsBadTextures) {
  SceneFile scene = small_scene();
  t::WriteOptions o;
  o.block_compressed_word = 2;
  EXPECT_EQ(error_of(parse(scene.index, o)), SceneError(K::BadTextures));
  // A scene block cut before the flag is Truncated, not BadTextures.
  o.index_cut = t::encode_index(scene.index).size() - 8 - 56 + 40;
  EXPECT_EQ(error_of(parse(scene.index, o)), SceneError(K::Truncated));
}

TEST(SceneFile, TextureLayersRoundTripAndLargeLevelsLieAfterTheIndex) {
  struct Case {
    std::uint32_t edge;
    bool compressed;
    std::size_t large;
    std::size_t inline_levels;
  };
  for (const Case c : {Case{2048, true, 4, 8}, Case{256, false, 1, 8}, Case{128, false, 0, 8}, Case{4, true, 0, 3}}) {
    SceneFile scene = small_scene();
    t::add_texture_layer(scene, c.edge, c.compressed);
    t::add_texture_layer(scene, c.edge, c.compressed, 40);
    auto opened = file::read_scene(t::write_scene(scene));
    ASSERT_TRUE(opened.has_value()) << c.edge << ": " << opened.error().message();
    EXPECT_EQ(opened->index.large_level_count(), c.large);
    EXPECT_EQ(opened->index.texture_layers[0].colour.size(), c.inline_levels);
    EXPECT_EQ(opened->texture_levels[1].colour.size(), c.large);
    EXPECT_EQ(opened->index.large_level_offsets.size(), 2 * c.large);
    EXPECT_EQ(opened->texture_levels, scene.texture_levels);
    EXPECT_EQ(opened->index.texture_layers, scene.index.texture_layers);
  }
  SceneFile bc;
  t::add_texture_layer(bc, 2048, true);
  EXPECT_EQ(bc.index.texture_layers[0].colour.back().size(), 16u);  // the 1 x 1 level is one block
}

TEST(SceneFile, TextureLayerChecks) {
  auto damaged = [](auto change) {
    SceneFile scene = small_scene();
    t::add_texture_layer(scene, 256, false);
    change(scene);
    return error_of(file::read_scene(t::write_scene(scene)));
  };
  EXPECT_EQ(damaged([](SceneFile& s) { s.index.texture_layers[0].colour[2].pop_back(); }), SceneError(K::BadTextures));
  EXPECT_EQ(damaged([](SceneFile& s) { s.index.texture_layers[0].data[0].push_back(0); }), SceneError(K::BadTextures));
  EXPECT_EQ(damaged([](SceneFile& s) {
              auto& l = s.index.texture_layers[0];
              l.colour.pop_back();
              l.normal.pop_back();
              l.data.pop_back();
            }),
            SceneError(K::BadTextures));
  EXPECT_EQ(damaged([](SceneFile& s) { s.index.texture_edge = 200; }), SceneError(K::BadTextures));
  EXPECT_EQ(damaged([](SceneFile& s) {
              s.index.texture_edge = 2;
              s.index.block_compressed = true;
            }),
            SceneError(K::BadTextures));
  // Large levels must have an offset each, and lie within the file.
  {
    SceneFile scene;  // no stored pages: only the texture's offsets are missing
    t::add_mesh(scene, t::quad_mesh(), true);
    t::add_texture_layer(scene, 256, false);
    t::WriteOptions keep;
    keep.keep_block_fields = true;
    EXPECT_EQ(error_of(file::read_scene(t::write_scene(scene, keep))), SceneError(K::BadTextures));
    // The streamed open, which reads no level, refuses it too.
    EXPECT_EQ(error_of(file::read_index(t::write_scene(scene, keep))), SceneError(K::BadTextures));
  }
  // A larger texture edge still matches the small levels kept in the index,
  // but not the large levels' offsets.
  for (std::uint32_t edge : {1024u, 0x80000000u}) {
    SceneFile scene = small_scene();
    t::add_texture_layer(scene, 256, false);
    t::write_scene(scene);
    scene.index.texture_edge = edge;
    EXPECT_EQ(error_of(parse(scene.index)), SceneError(K::BadTextures)) << edge;
  }
  {
    SceneFile scene = small_scene();
    t::add_texture_layer(scene, 256, false);
    Bytes bytes = t::write_scene(scene);
    bytes.pop_back();
    EXPECT_EQ(error_of(file::read_scene(bytes)), SceneError(K::Truncated));
  }
}

TEST(SceneFile, AnIndexWithoutLayersIsNotCheckedAgainstItsTextureEdge) {
  SceneFile scene = small_scene();
  scene.index.texture_edge = 100;
  EXPECT_TRUE(file::read_scene(t::write_scene(scene)).has_value());
}

TEST(SceneFile, AllPagesInlineLeavesNoStoredPages) {
  SceneFile scene;
  t::add_mesh(scene, t::grid_mesh(2, 2), true);
  auto opened = file::read_scene(t::write_scene(scene));
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->index.inline_page_count, opened->index.pages.size());
  EXPECT_TRUE(opened->pages.empty());
}

TEST(SceneFile, StoredPageOutsideTheFileIsTruncated) {
  SceneFile scene = small_scene();
  const std::size_t size = t::write_scene(scene).size();
  t::WriteOptions o;
  o.file_cut = size - 1;
  const Bytes bytes = t::write_scene(scene, o);
  EXPECT_EQ(error_of(file::read_scene(bytes)), SceneError(K::Truncated));
  // The index alone still opens: it reads no block.
  EXPECT_TRUE(file::read_index(bytes).has_value());
}

// What an open asks of a file held in memory: the furthest byte it reads.
class Watched final : public file::SceneBytes {
 public:
  explicit Watched(std::span<const std::uint8_t> bytes) : held_(bytes) {}
  std::uint64_t length() const override { return held_.length(); }
  std::optional<std::span<const std::uint8_t>> read(std::uint64_t offset, std::uint64_t count) override {
    furthest = std::max(furthest, offset + count);
    longest = std::max(longest, count);
    return held_.read(offset, count);
  }
  std::uint64_t furthest = 0;
  std::uint64_t longest = 0;  // the most bytes one read asked for

 private:
  file::HeldSceneBytes held_;
};

TEST(SceneFile, BytesPastWhatTheIndexNamesAreNeverRead) {
  struct Case {
    const char* name;
    SceneFile scene;
  };
  SceneFile index_only;
  t::add_mesh(index_only, t::grid_mesh(2, 2), true);
  SceneFile textured = small_scene();  // its large levels come last
  t::add_texture_layer(textured, 256, false);
  std::vector<Case> cases;
  cases.push_back({"pages, levels and collision", rich_scene()});
  cases.push_back({"pages and large levels", textured});
  cases.push_back({"stored pages", small_scene()});
  cases.push_back({"the index alone", index_only});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bytes = t::write_scene(c.scene);
    const std::uint64_t written = bytes.size();
    bytes.resize(bytes.size() + 300'000, 0xA5);  // what a padded or appended-to file holds

    Watched whole(bytes);
    auto opened = file::read_scene(whole);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    EXPECT_EQ(opened->pages, c.scene.pages);
    EXPECT_EQ(opened->texture_levels, c.scene.texture_levels);
    EXPECT_EQ(opened->collision_shapes, c.scene.collision_shapes);
    EXPECT_EQ(whole.furthest, written);
    EXPECT_EQ(file::named_end(opened->index), written);

    Watched index(bytes);
    auto streamed = file::read_index(index);
    ASSERT_TRUE(streamed.has_value()) << streamed.error().message();
    EXPECT_EQ(index.furthest, streamed->data_start);
    EXPECT_EQ(file::named_end(*streamed), written);
  }
}

// The compressed index is inflated as it is read, 1 MiB at a time: an open
// never holds it whole beside its inflated bytes. The stretches' ends meet
// the stream's: one whose last byte is lost does not inflate, and what
// follows its end within the index is not read as the index. A few
// compressed bytes that inflate to many stretches open as well.
TEST(SceneFile, TheIndexIsInflatedAsItIsReadAStretchAtATime) {
  SceneFile scene = small_scene();
  t::WriteOptions padded;
  Bytes noise(5u << 20);
  std::mt19937 random(40);
  for (std::uint8_t& b : noise) b = static_cast<std::uint8_t>(random());
  padded.extra_sections = {{"PADD", noise}};  // noise does not deflate
  const Bytes bytes = t::write_scene(scene, padded);
  const auto header = file::read_header(bytes, bytes.size());
  ASSERT_TRUE(header.has_value());
  ASSERT_GT(header->index_length, 5u << 20);

  Watched file(bytes);
  auto index = file::read_index(file);
  ASSERT_TRUE(index.has_value()) << index.error().message();
  EXPECT_EQ(*index, scene.index);
  EXPECT_EQ(file.longest, 1u << 20);

  const Bytes inflated = t::encode_index(scene.index, padded);
  const Bytes stream = t::deflate_raw(inflated);
  ASSERT_GT(stream.size(), 5u << 20);
  const Bytes cut = t::assemble_deflated(std::span(stream).first(stream.size() - 1));
  EXPECT_EQ(error_of(file::read_index(cut)),
            SceneError::damaged({"the index", file::HEADER_SIZE, stream.size() - 1, Damage::DoesNotInflate, 0}));
  Bytes followed = stream;
  followed.resize(stream.size() + 3, 0xA5);
  const auto read = file::read_index(t::assemble_deflated(followed));
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(read->meshes, scene.index.meshes);

  t::WriteOptions zeros;
  zeros.extra_sections = {{"PADD", Bytes(5u << 20, 0)}};
  const Bytes few = t::write_scene(scene, zeros);
  ASSERT_LT(file::read_header(few, few.size())->index_length, 64u << 10);
  const auto grown = file::read_index(few);
  ASSERT_TRUE(grown.has_value()) << grown.error().message();
  EXPECT_EQ(*grown, scene.index);
}

TEST(SceneFile, AFileThatCannotBeReadIsTruncated) {
  // A source that fails its n-th read, as a file cut while it is open does.
  class Failing final : public file::SceneBytes {
   public:
    Failing(std::span<const std::uint8_t> bytes, int fail_at) : held_(bytes), left_(fail_at) {}
    std::uint64_t length() const override { return held_.length(); }
    std::optional<std::span<const std::uint8_t>> read(std::uint64_t offset, std::uint64_t count) override {
      if (left_-- == 0) return std::nullopt;
      return held_.read(offset, count);
    }

   private:
    file::HeldSceneBytes held_;
    int left_;
  };
  const Bytes bytes = t::write_scene(*std::make_unique<SceneFile>(rich_scene()));
  // Reads 0 and 1 are the header and the index; then three pages, two
  // large levels and three collision blocks.
  for (int n : {0, 1, 2, 5, 7, 9}) {
    Failing failing(bytes, n);
    EXPECT_EQ(error_of(file::read_scene(failing)), SceneError(K::Truncated)) << "read " << n;
  }
}

}  // namespace
}  // namespace tarnwick::asset

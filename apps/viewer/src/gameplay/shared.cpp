/*
 * Carries actors marked `shared` from the shared file's placement to the map's, within a scene
 * already joined. Both gameplay texts are reduced to the actor lines that read, which are paired
 * by the actor's file. Each pair's two placements give one matrix for the instances, and the map's
 * line is rewritten with their range in the joined scene. Borrows are resolved last, over the
 * moved instances and the new text. The scene is edited in place, so an error can come after some
 * instances have already moved.
 */
#include "shared.h"

#include <fmt/format.h>

#include <cmath>
#include <glm/gtc/type_ptr.hpp>
#include <glm/mat4x4.hpp>
#include <glm/matrix.hpp>
#include <optional>

#include "tarnwick/base/excerpt.h"
#include "tarnwick/text/lines.h"
#include "tarnwick/text/utf8.h"

namespace tarnwick::viewer::gameplay::shared {

namespace {

constexpr std::string_view GAMEPLAY = "scene.game";

// The first file of that name wins, and null means there is none. The pointer is into the caller's
// storage and lasts only as long as that does.
const asset::GameplayFile* find_text(std::span<const asset::GameplayFile> texts, std::string_view name) {
  for (const asset::GameplayFile& file : texts) {
    if (file.name == name) return &file;
  }
  return nullptr;
}

asset::GameplayFile* find_text(std::vector<asset::GameplayFile>& texts, std::string_view name) {
  for (asset::GameplayFile& file : texts) {
    if (file.name == name) return &file;
  }
  return nullptr;
}

// Cut at each line feed; a carriage return stays in its line, and a final
// line feed starts no empty line. A byte-order mark first is dropped, as the
// scene's own reading of the file drops it.
std::vector<std::string_view> cut_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  text = text::without_bom(text);
  while (!text.empty()) {
    const std::size_t feed = text.find('\n');
    // With no line feed left, `feed` is npos and substr takes the whole rest. So "a\n\nb" gives
    // "a", "" and "b", while "a\n" gives just "a". The views point into the caller's text.
    lines.push_back(text.substr(0, feed));
    if (feed == std::string_view::npos) break;
    text.remove_prefix(feed + 1);
  }
  return lines;
}

// The placement's translation times its turn about the vertical axis.
glm::mat4 placement_matrix(const game::scene::ActorPlacement& p) {
  const float a = p.yaw * static_cast<float>(M_PI) / 180.0f;
  const float c = std::cos(a), s = std::sin(a);
  // glm takes columns: at a yaw of 90 the x axis turns to -z and the z axis to +x.
  return glm::mat4(glm::vec4(c, 0.0f, -s, 0.0f), glm::vec4(0.0f, 1.0f, 0.0f, 0.0f), glm::vec4(s, 0.0f, c, 0.0f),
                   glm::vec4(p.x, p.y, p.z, 1.0f));
}

}  // namespace

std::vector<ActorEntry> actor_lines(std::string_view text) {
  std::vector<ActorEntry> entries;
  const std::vector<std::string_view> lines = cut_lines(text);
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const std::vector<std::string_view> words = text::split_words(lines[n]);
    if (words.empty() || words.front() != "actor") continue;
    auto placement = game::scene::parse_actor_line(std::span(words).subspan(1));
    // `n` counts every line, skipped ones too, because apply_shared_file uses it as an index into
    // the same cut of the text.
    if (placement) entries.push_back(ActorEntry{n, std::move(*placement)});
  }
  return entries;
}

bool uses_shared_file(std::span<const asset::GameplayFile> texts) {
  const asset::GameplayFile* gameplay = find_text(texts, GAMEPLAY);
  if (!gameplay) return false;
  for (const ActorEntry& entry : actor_lines(gameplay->text)) {
    if (entry.placement.shared) return true;
  }
  return false;
}

Expected<void, std::string> apply_shared_file(asset::SceneIndex& joined, std::span<const asset::GameplayFile> shared_texts,
                                              const asset::JoinBases& bases) {
  const asset::GameplayFile* shared_gameplay = find_text(shared_texts, GAMEPLAY);
  const std::vector<ActorEntry> placed = shared_gameplay ? actor_lines(shared_gameplay->text) : std::vector<ActorEntry>{};
  asset::GameplayFile* map_gameplay = find_text(joined.gameplay_files, GAMEPLAY);
  std::vector<ActorEntry> wanted = map_gameplay ? actor_lines(map_gameplay->text) : std::vector<ActorEntry>{};
  const std::uint32_t base = bases.instance_base;

  std::vector<ActorEntry> done;
  for (ActorEntry& m : wanted) {
    if (!m.placement.shared) continue;
    const ActorEntry* s = nullptr;
    // When the shared file places the same file twice, its first line is the one used.
    for (const ActorEntry& candidate : placed) {
      if (candidate.placement.file == m.placement.file) {
        s = &candidate;
        break;
      }
    }
    if (!s) return unexpected(fmt::format("{} is not in {}", excerpt(m.placement.file), asset::file::SHARED_FILE_NAME));
    if (s->placement.instances) {
      // The inverse comes first: it takes off the placement the instances were built with, then
      // the map's is put on. Built at x 10 and wanted at x 25, both with yaw 0, an instance at x
      // 12 ends at x 27.
      const glm::mat4 move = placement_matrix(m.placement) * glm::inverse(placement_matrix(s->placement));
      const auto [first, end] = *s->placement.instances;
      // In 64 bits: a base and range near the top of u32 must not wrap onto
      // instances of the map.
      const std::uint64_t from = std::uint64_t{base} + first, to = std::uint64_t{base} + end;
      // The end is exclusive: base 100 with the range 4 to 7 moves instances 104, 105 and 106.
      for (std::uint64_t i = from; i < to; ++i) {
        if (i >= joined.instances.size()) {
          return unexpected(fmt::format("{} has no instance {} for {}", asset::file::SHARED_FILE_NAME, i, excerpt(m.placement.file)));
        }
        std::array<float, 16>& transform = joined.instances[i].transform;
        const glm::mat4 moved = move * glm::make_mat4(transform.data());
        const float* values = glm::value_ptr(moved);
        std::copy(values, values + 16, transform.begin());
      }
      // The shared file's range counts from its own first instance, so the base is added for the
      // map's line: 4 to 7 becomes 104 to 107.
      m.placement.instances = std::pair{base + first, base + end};
    }
    done.push_back(m);
  }

  if (map_gameplay) {
    std::vector<std::string> lines;
    // Owned strings, since the lines written anew have no other owner.
    for (std::string_view line : cut_lines(map_gameplay->text)) lines.emplace_back(line);
    for (const ActorEntry& entry : done) lines[entry.line] = entry.placement.write_line();
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) text += '\n';
      text += lines[i];
    }
    // The text ends in a line feed even if it had none before.
    text += '\n';
    map_gameplay->text = std::move(text);
  }

  if (const asset::GameplayFile* borrows = find_text(joined.gameplay_files, asset::file::SHARED_BORROWS)) {
    const asset::GameplayFile* lends = find_text(shared_texts, asset::file::SHARED_LENDS);
    // Copied: resolving changes the joined scene, whose texts these are.
    const std::string borrow_text = borrows->text;
    auto resolved = asset::file::resolve_borrows(joined, borrow_text, lends ? std::string_view(lends->text) : "", bases);
    if (!resolved) return unexpected("the scenes cannot be joined: " + resolved.error());
  }
  return {};
}

}  // namespace tarnwick::viewer::gameplay::shared

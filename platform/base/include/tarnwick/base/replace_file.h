#pragma once
// Replacing a file whole. The bytes go to a new file beside it, under a name
// of this write's own, created exclusively: never an existing file, never
// through a link or into a FIFO that someone put at that name. That file is
// then renamed over the old name, so a reader sees the old file or the whole
// new one, and a link or FIFO at the old name is replaced, never written
// through. A write that ends with its process leaves its file behind, which
// remove_leftovers clears once that process has ended.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "tarnwick/base/expected.h"

namespace tarnwick {

// Whether the new file is forced to the disk before the rename, and the
// rename after it (a crash then never leaves an empty file in its place).
enum class Durability { Cached, Synced };

// ".NAME.PID.N.tmp": the file a write of NAME by process PID takes, N the
// first number whose name is free (at most 64 are tried).
std::string temporary_name(std::string_view file_name, ::pid_t pid, std::uint32_t n);
// The longest name that a write of `file_name` may take for its temporary,
// whichever process writes it: what its folder must be able to hold.
std::size_t longest_temporary_name(std::string_view file_name);
// The process that writes under a temporary name, and the name it writes;
// none for any other name.
struct TemporaryOf {
  ::pid_t writer = 0;
  std::string_view file_name;
};
std::optional<TemporaryOf> temporary_of(std::string_view name);

// Writes the bytes to a temporary of `path` in its folder (which must
// exist) and renames that over `path`. On failure the system's text (the
// rename's is "Is a directory" for a folder in the way); `path` is then as
// it was and the temporary is gone.
Expected<void, std::string> replace_file(const std::filesystem::path& path, std::span<const std::byte> bytes,
                                         Durability durability = Durability::Cached);
Expected<void, std::string> replace_file(const std::filesystem::path& path, std::string_view text,
                                         Durability durability = Durability::Cached);
// The parts one after another, as one file.
Expected<void, std::string> replace_file(const std::filesystem::path& path,
                                         std::span<const std::span<const std::byte>> parts,
                                         Durability durability = Durability::Cached);

// A replace in two steps, for a file that may only take the new bytes once
// something else is done: the bytes go to the temporary now, and finish()
// renames it over the path. Dropped unfinished, it removes the temporary;
// a process that ends in between leaves it to remove_leftovers, as any
// write's.
class StagedReplace {
 public:
  StagedReplace(StagedReplace&& other) noexcept;
  StagedReplace& operator=(StagedReplace&& other) noexcept;
  ~StagedReplace();

  const std::filesystem::path& path() const { return path_; }
  const std::filesystem::path& temporary() const { return temporary_; }

  // Renames the temporary over the path, once: as replace_file's last step,
  // a failure leaves the path as it was and the temporary gone.
  Expected<void, std::string> finish();

 private:
  friend Expected<StagedReplace, std::string> stage_replace(const std::filesystem::path&,
                                                            std::span<const std::span<const std::byte>>, Durability);
  StagedReplace(std::filesystem::path path, std::filesystem::path temporary, Durability durability)
      : path_(std::move(path)), temporary_(std::move(temporary)), durability_(durability) {}
  void drop();

  std::filesystem::path path_;
  std::filesystem::path temporary_;  // empty once finished or dropped
  Durability durability_;
};

// Writes the parts to a temporary of `path` in its folder (which must
// exist), as replace_file does, and leaves the rename for later. On failure
// the system's text, and no temporary.
Expected<StagedReplace, std::string> stage_replace(const std::filesystem::path& path,
                                                   std::span<const std::span<const std::byte>> parts,
                                                   Durability durability = Durability::Cached);
Expected<StagedReplace, std::string> stage_replace(const std::filesystem::path& path, std::string_view text,
                                                   Durability durability = Durability::Cached);

// Removes from `folder` (not its subfolders) the temporaries whose writer has
// ended: regular files under a temporary name (of `file_name` only, when
// given), never a link, a folder or anything else. Never fails; gives back
// how many it removed.
std::size_t remove_leftovers(const std::filesystem::path& folder,
                             std::optional<std::string_view> file_name = std::nullopt);

}  // namespace tarnwick

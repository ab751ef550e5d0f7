#pragma once
// The player's profile: the shell's lines of the profile text (best laps,
// day, money, the last map, where the truck was left) around the gold's own
// lines, and the profile file, which is replaced whole so that a crash never
// leaves half of one.

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "gold.h"
#include "tarnwick/base/expected.h"
#include "tarnwick/base/file_lock.h"
#include "tarnwick/text/lines.h"

namespace tarnwick::viewer::gameplay::profile {

using BestLaps = std::map<std::string, double, std::less<>>;
// x, y, z and the heading in degrees, by map.
using TruckLeft = std::map<std::string, std::array<float, 4>, std::less<>>;

// The shell's lines of a profile. Reading never fails: lines that do not
// fit are skipped and bad numbers fall back (unread_profile_line finds them).
struct ProfileLines {
  std::uint32_t day = 1;
  std::uint64_t money = 0;
  std::optional<std::string> map;  // the map current when the text was made
  BestLaps best_laps;
  TruckLeft truck_left;
  friend bool operator==(const ProfileLines&, const ProfileLines&) = default;
};

ProfileLines read_profile_lines(std::string_view text);

// The first line that neither the shell nor the gold reads as it stands (a
// line of no kind, or of a kind whose words don't fit, or a number that
// falls back), as "line N: ..."; none when every line reads. Blank lines and
// comments (a first word starting with `#`) read.
std::optional<text::FileError> unread_profile_line(std::string_view text);

// The whole text: the best lines, day, money, the gold's lines, the map,
// the at lines, each ending in a line feed.
std::string profile_text(const ProfileLines& lines, const gold::Gold& gold);

// "save/profile.txt", or "profile.txt" in the trial's folder.
std::filesystem::path profile_path(const std::optional<std::filesystem::path>& trial_folder);

// The lock file beside the profile, held by the one copy of the game that
// plays from that folder.
inline constexpr std::string_view PROFILE_LOCK = "profile.lock";
std::filesystem::path profile_lock_path(const std::filesystem::path& profile);

// The save folder as the copy of the game that saves into it holds it: the
// lock of the profile's folder, and which folder that is (its device and
// inode). A player may move the folder away, or remove it, while the game
// runs; the lock then guards the folder moved, not the one a save would make
// at its place, which a second copy could take. So the folder at the
// profile's place is compared with the one held before every save.
class SaveFolder {
 public:
  // Holds nothing: the saves go on unguarded (a folder that keeps no locks).
  SaveFolder() = default;

  bool held() const { return lock_.held(); }

  // Before every save of the profile: fine while the folder at the
  // profile's place is the one held, or nothing is held. When that folder
  // is gone or another one, it is made when missing and its lock taken in
  // place of the one held, before anything is written there. Where no lock
  // can be taken there, the saves go on unguarded, as from a start in such a
  // folder: the log says so (unguarded_saves), once, and nothing is held
  // from then on. When another copy of the game holds it, this copy saves
  // no more: every later call gives the same reason. The error is why the
  // save must not be written.
  Expected<void, std::string> ready_to_save();

 private:
  friend Expected<SaveFolder, LockFailure> lock_profile_folder(const std::filesystem::path& profile,
                                                               const TakeLock& take);

  std::filesystem::path profile_;
  TakeLock take_;
  FolderLock lock_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  std::optional<std::string> lost_;
};

// Makes the profile's folder when missing and takes its lock (lock_folder,
// with PROFILE_LOCK, each lock by `take`, which the folder made anew after a
// move is locked with too), for as long as the value lives; a folder that
// can't be made is refused as its lock would be.
Expected<SaveFolder, LockFailure> lock_profile_folder(const std::filesystem::path& profile,
                                                      const TakeLock& take = take_lock_now);

// Why the saves into the profile's folder go on unguarded, for the log: its
// lock can't be taken there (LockRefusal::Unlockable), so nothing would keep
// a second copy of the game out.
std::string unguarded_saves(const std::filesystem::path& profile, const LockFailure& failure);

// Whether the game can read the text: every line but comments (a `#` first
// after any blanks; a player may type anything there) is UTF-8.
bool readable_profile(std::string_view text);

// What the profile file held.
struct ProfileFile {
  std::string text;  // empty for a new player
  // Why a file that is there could not be read (a system error, text that is
  // not UTF-8, a line that does not read): it is then kept, never written
  // over.
  std::optional<std::string> unreadable;
};

// The file's text; empty when there is no file.
ProfileFile read_profile_file(const std::filesystem::path& path);

// Moves an unreadable profile aside to "PATH.unreadable", or the first of
// "PATH.unreadable.2", ".3", ... not taken; the name it is kept under, or
// the system's text when it can't be moved.
Expected<std::filesystem::path, std::string> keep_unreadable_profile(const std::filesystem::path& path);

// Writes the text to a file beside `path` made for this write alone (never
// through a link or into a FIFO put there), flushes it to the disk and
// renames it over `path`, which replaces a link or FIFO at `path` itself;
// its folder is made when missing. On failure the old file stays as it was.
Expected<void, std::string> write_profile_file(const std::filesystem::path& path, std::string_view text);

}  // namespace tarnwick::viewer::gameplay::profile

#pragma once
// A map's files in the target folder while it downloads: the part file
// (opened, written at offsets, read back piece by piece), what it was begun
// as, finishing the map by putting it in place, and the leftovers of runs
// that ended while writing.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <unistd.h>

#include "fetch_formats.h"
#include "tarnwick/base/expected.h"
#include "tarnwick/base/file_descriptor.h"
#include "tarnwick/base/own_file.h"

namespace tarnwick::viewer::maps::fetch {

std::string system_text(int error);
std::string file_error(const std::filesystem::path& path, int error);

// Writes all of `bytes` at `offset`, retrying short and interrupted writes.
Expected<void, std::string> write_at(int fd, const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                     std::uint64_t offset);

// Replaces the file whole through a temporary of its own: whatever stands
// at the name (a link, a FIFO) is replaced, never written through.
Expected<void, std::string> write_whole_file(const std::filesystem::path& path, std::string_view text);

// Why a file of the download's own (its part, its lock) could not be opened,
// by the system's error number: a folder at the name is named as the
// download's `what`.
std::string open_failure_text(const std::filesystem::path& path, std::string_view what, int error);

// The part file that an earlier run left, or a new one: a file with other
// names is not the download's part, as writing it would change them too.
Expected<OwnFile, std::string> open_part(const std::filesystem::path& path);

// The part file that an earlier run left, when one stands there; nothing
// is made when none does.
Expected<std::optional<OwnFile>, std::string> existing_part(const std::filesystem::path& path);

// Whether `path` still names the open file, so that moving it into place
// moves what was written.
Expected<void, std::string> still_named(int fd, const std::filesystem::path& path);

struct MapFiles {
  std::filesystem::path scene, version, local_list, part;
  std::filesystem::path part_mark;  // what the part was begun as
  std::string remote;
};

// What a part file was begun as: the map's version and how it comes. A
// part by pieces is checked piece by piece whatever it was. A whole file
// carries on only from a part begun for the same version as a whole file,
// and while the site's file is the one it was begun from: the answer's
// validator, kept on the mark's second line, names it.
std::string part_mark(std::string_view version, bool whole);
std::string whole_part_mark(std::string_view version, std::string_view validator);
bool marked(const std::filesystem::path& mark_file, std::string_view mark);
// The validator of a whole file's part begun for `version`, when its mark
// holds one that can be sent back.
std::optional<std::string> whole_part_validator(const std::filesystem::path& mark_file, std::string_view version);
// Whether a part file stands that was begun by pieces, of any version: its
// pieces were checked as they came.
bool begun_by_pieces(const MapFiles& files);
// Forgets what the part was begun as, once it is in place or dropped.
void drop_part_mark(const MapFiles& files);

// The files whose temporaries this program leaves when it ends while
// writing them: a map's version file, its piece list and what its part
// was begun as.
std::vector<std::string> written_files(const MapEntry& map);
// Whether `file_name` is one of those of some map, listed or not.
bool written_file(std::string_view file_name);

// Whether the folder can hold every file the download keeps under the
// map's name, their temporaries included: else the words that say how
// long a name may be there. The folder's own limit on a file name's
// length counts (255 bytes where it gives none).
Expected<void, std::string> names_fit(const std::filesystem::path& folder, const MapEntry& map);

// Removes the temporaries of writes that an earlier run did not finish,
// of every map's files (one the site no longer lists too): only those
// names, never another file of the folder that looks like a temporary.
void remove_own_leftovers(const std::filesystem::path& folder);

bool up_to_date(const MapEntry& map, const MapFiles& files);

// Told each step of writing a map's files in place as it is taken, by
// its name ("in place", "version written"...): nothing unless a test sets
// it, to end a run after any step.
using StepWatch = std::function<void(std::string_view step)>;
extern StepWatch step_watch;
void step_taken(std::string_view step);

// Exactly `length` bytes of the open file from `offset`, or none on any
// failure (a short file included).
std::optional<Bytes> read_piece(int fd, std::uint64_t offset, std::uint64_t length);

// The steps of putting a map in place, each told to step_watch once
// taken: its version file goes (the map counts as not done from here),
// the finished part takes the scene file's name in one step, and the
// version file is written whole. A version file that stays (one that
// can't be removed) fails the first step: no other file may take the
// map's name while it claims the old one's bytes.
Expected<void, std::string> remove_version(const std::filesystem::path& version_file);
Expected<void, std::string> move_in_place(const std::filesystem::path& part, const std::filesystem::path& scene);
Expected<void, std::string> record_version(const std::filesystem::path& version_file, std::string_view version);

// Puts a finished download in place of the scene file, then writes the
// version file: until that last step the map counts as not done.
Expected<void, std::string> finish_map(const std::filesystem::path& part, const std::filesystem::path& scene,
                                       const std::filesystem::path& version_file, std::string_view version);

// Records the map as done with the file already at the scene's name, once
// a road has proven it the listed version: what an earlier run left of its
// download (the part and what it was begun as) is removed, and the
// version file written last, as finish_map does.
Expected<void, std::string> finish_in_place(const MapEntry& map, const MapFiles& files);

}  // namespace tarnwick::viewer::maps::fetch

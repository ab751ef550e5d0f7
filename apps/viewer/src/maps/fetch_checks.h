#pragma once
// What a map must pass before it is written or recorded: room in the
// folder for it, a size within what the maps list allows, and that it
// opens as a scene file, whichever road it came by.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "tarnwick/base/expected.h"

namespace tarnwick::viewer::maps::fetch {

// Whether a whole file is a scene file as the game opens it: the header,
// the index, and every block the index names within the file. A site's
// empty, cut or wrong file is not recorded as the map. It holds what the
// game's open of the index holds: the index, inflated as the file is read
// a stretch at a time (at most asset::file::MAX_INDEX_BYTES, 256 MiB), and
// then its decoded tables beside it. A 1 MB file whose index would inflate
// to a gigabyte, or a 267 MB file whose 255 MiB index holds no tables, is
// refused within 300 MB; that leaves room for little else, so the caller
// holds no index of pieces or list beside it.
Expected<void, std::string> check_scene(int fd, const std::filesystem::path& path);

// The same check of an open file of `length` bytes, for a road that says
// its own words: why the game can't open it as a scene file, in the scene
// container's words, or none when it can.
std::optional<std::string> scene_fault(int fd, std::uint64_t length);

// Whether the folder has room for a map of `size` bytes, counting what its
// part file already holds; a folder whose free space can't be read, or
// that reports no capacity at all (some FUSE and network folders do), is
// given the benefit of the doubt.
Expected<void, std::string> room_for(const std::filesystem::path& folder, const std::filesystem::path& part,
                                     std::uint64_t size);

// How much room a folder's file system reports, or none when it can't be
// read: statvfs(3) unless tests replace it, to play a disk of any size.
using SpaceQuery = std::function<std::optional<std::filesystem::space_info>(const std::filesystem::path& folder)>;
extern SpaceQuery space_query;

// The largest file a map may be, whole or by pieces, for the size the maps
// list gives: that size is for display, in megabytes or mebibytes, rounded
// either way, and a small map may be listed as 0. Twice the size and a
// range more allows any of these and still stops a site that sends far
// more than it listed.
std::uint64_t largest_listed_file(std::uint32_t megabytes);

}  // namespace tarnwick::viewer::maps::fetch

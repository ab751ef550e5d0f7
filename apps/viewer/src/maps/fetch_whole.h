#pragma once
// A map's road as a whole file: carried on from the part file of the same
// version, checked as a scene file before it is put in place, and recorded
// without coming again when a run ended just after that check.

#include <cstdint>
#include <optional>
#include <string>

#include "fetch_formats.h"
#include "fetch_index.h"
#include "fetch_parts.h"
#include "fetch_reporters.h"
#include "fetch_transport.h"

namespace tarnwick::viewer::maps::fetch {

// A whole file that an earlier run downloaded and checked, and was putting
// in place when it ended (a full disk as the version was written, a kill),
// is recorded as the map without coming again: known by its part's mark as
// that very file with the very bytes that passed the check (its place,
// size and time, and their digest), for this version, at the part's name
// or, moved, at the scene's. True when it was; false when no such file is
// here.
Expected<bool, std::string> finish_checked_whole(FetchReporter& reporter, const MapEntry& map,
                                                 const MapFiles& files, std::optional<PieceIndex>& index);

// Downloads the map whole and puts it in place; gives the bytes that came
// (a part carried on counts only those added to it). The index of pieces
// is dropped before the file is checked, to be read from the folder again
// by a later map that needs it. A transfer that broke sets the notes'
// `next_start` to what the next start does with the part it left, when it
// carries it on; a site that answers the part's rest with the whole of the
// same file sets `sent_more`.
Expected<std::uint64_t, std::string> download_whole(FetchTransport& transport, FetchReporter& reporter,
                                                    const MapEntry& map, const MapFiles& files,
                                                    std::optional<PieceIndex>& index, MapNotes& notes);

}  // namespace tarnwick::viewer::maps::fetch

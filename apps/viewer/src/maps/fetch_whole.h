#pragma once
// A map's road as a whole file: carried on from the part file of the same
// version, checked as a scene file before it is put in place.

#include <cstdint>
#include <optional>
#include <string>

#include "fetch_formats.h"
#include "fetch_index.h"
#include "fetch_parts.h"
#include "fetch_reporters.h"
#include "fetch_transport.h"

namespace tarnwick::viewer::maps::fetch {

// Downloads the map whole and puts it in place; gives the scene file's
// size. The index of pieces is dropped before the file is checked, to be
// read from the folder again by a later map that needs it.
Expected<std::uint64_t, std::string> download_whole(FetchTransport& transport, FetchReporter& reporter,
                                                    const MapEntry& map, const MapFiles& files,
                                                    std::optional<PieceIndex>& index);

}  // namespace tarnwick::viewer::maps::fetch

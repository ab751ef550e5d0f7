#pragma once
// A map's road by pieces: the pieces already in the part file or in other
// files on disk are kept or copied, the rest fetched in ranges, each piece
// checked by its digest and written as soon as it has come.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fetch_formats.h"
#include "fetch_index.h"
#include "fetch_parts.h"
#include "fetch_reporters.h"
#include "fetch_transport.h"

namespace tarnwick::viewer::maps::fetch {

// Downloads the map by its list of pieces (`list_text` as the site gave
// it) and puts it in place; gives the bytes fetched. The index of pieces
// on disk is read from `folder` when not yet made, and kept up to date.
Expected<std::uint64_t, std::string> download_by_pieces(FetchTransport& transport, FetchReporter& reporter,
                                                        const MapEntry& map, const MapFiles& files,
                                                        const std::filesystem::path& folder,
                                                        std::optional<PieceIndex>& index,
                                                        const std::vector<Piece>& pieces, std::string_view list_text);

// When the file at the scene's name is already the map the list describes
// (every piece's digest, and a scene file the game opens), as a run that
// ended before its version file was written leaves it, records it as done
// without fetching or writing it, and gives true; else changes nothing.
Expected<bool, std::string> finish_in_place_by_pieces(FetchReporter& reporter, const MapEntry& map,
                                                      const MapFiles& files, std::optional<PieceIndex>& index,
                                                      const std::vector<Piece>& pieces, std::string_view list_text);

}  // namespace tarnwick::viewer::maps::fetch

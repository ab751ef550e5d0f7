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
#include "tarnwick/base/expected.h"
#include "tarnwick/base/replace_file.h"

namespace tarnwick::viewer::maps::fetch {

// A map's list of pieces as its site gave it: its text (up to 64 MiB) and
// its pieces (up to 47 MB). A scene check needs nearly all of the run's
// room, so before one the list is set aside: its text is staged in a
// temporary of the local list (NAME.tarnwick.chunks) and both are freed.
// It is taken back from there when still needed (the temporary removed),
// and the staged text becomes the local list once the map it describes is
// in place. A list never kept leaves no temporary (one left by a run that
// ended goes with that run's other leftovers).
class PieceList {
 public:
  PieceList(std::filesystem::path local_list, Bytes text, std::vector<Piece> pieces);

  // The pieces, while held (not set aside).
  const std::vector<Piece>& pieces() const { return pieces_; }
  // The bytes the list describes, held or not.
  std::uint64_t total() const { return total_; }

  Expected<void, std::string> set_aside();
  Expected<void, std::string> take_back();
  // Puts the list in place as the local list.
  Expected<void, std::string> keep();

 private:
  std::filesystem::path local_list_;
  Bytes text_;
  std::vector<Piece> pieces_;
  std::uint64_t total_;
  std::optional<StagedReplace> staged_;
};

// Downloads the map by its list of pieces and puts it in place, the list
// kept beside it; gives the bytes that came (more than the pieces from a
// site that ignores ranges). The index of pieces on disk is
// read from `folder` when not yet made, and dropped before the file is
// checked, as the list is set aside. A transfer that broke sets the
// notes' `next_start` to what the next start does with the pieces it left;
// an answer of more than was asked sets `sent_more`.
Expected<std::uint64_t, std::string> download_by_pieces(FetchTransport& transport, FetchReporter& reporter,
                                                        const MapEntry& map, const MapFiles& files,
                                                        const std::filesystem::path& folder,
                                                        std::optional<PieceIndex>& index, PieceList& list,
                                                        MapNotes& notes);

// When the file at the scene's name is already the map the list describes
// (every piece's digest, the site's file ending where the list does, and a
// scene file the game opens), as a run that ended before its version file
// was written leaves it, records it as done without fetching or writing
// it, and gives true; else changes nothing, and gives false with the list
// held again. A list that is not the site's file's fails the map. Adds to
// `came` what the site sent to prove where its file ends, beyond the byte
// or two asked, whether it proved it or not.
Expected<bool, std::string> finish_in_place_by_pieces(FetchTransport& transport, FetchReporter& reporter,
                                                      const MapEntry& map, const MapFiles& files,
                                                      std::optional<PieceIndex>& index, PieceList& list,
                                                      std::uint64_t& came);

}  // namespace tarnwick::viewer::maps::fetch

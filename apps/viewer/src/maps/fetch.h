#pragma once
// The map download: every map the first site that answers lists is checked
// against the files in the target folder, and what is missing or out of
// date is fetched by running curl. With a piece list only the pieces not
// already on disk are fetched (each checked by its SHA-256), an interrupted
// download resumes piece by piece, and unchanged pieces are copied from
// files already here; without one the whole file comes, carried on while
// the site's file is the one it was begun from.
// Started by "--fetch-maps" as the program's first argument, and by the
// windowed game's maps thread.
//
// This file chooses the site and each map's road. The rest of the download
// lies in files named by what they hold: the two roads (fetch_pieces,
// fetch_whole), the site's formats (fetch_formats), the transport and curl
// (fetch_transport, fetch_curl, fetch_curl_run, and what an answer's
// headers say in fetch_headers), the part files (fetch_parts), the index of
// pieces on disk (fetch_index), the folder's lock (fetch_lock), the checks
// (fetch_checks), the reporters (fetch_reporters) and the command's stop on
// Ctrl-C (fetch_stop).

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fetch_curl.h"
#include "fetch_formats.h"
#include "fetch_lock.h"
#include "fetch_parts.h"
#include "fetch_reporters.h"
#include "fetch_transport.h"

namespace tarnwick::viewer::maps::fetch {

// Checks every map that the first answering site lists and fetches what is
// missing or out of date into `folder`; true when every listed map is here
// and up to date. While another download into the folder runs, it waits
// for it to end: as long as it takes, or at most `lock_wait`, then it
// gives up and gives false.
bool fetch_maps(FetchTransport& transport, const std::vector<std::string>& sites, const std::filesystem::path& folder,
                FetchReporter& reporter, std::optional<std::chrono::milliseconds> lock_wait = std::nullopt);

// "--fetch-maps SITE... [--into FOLDER]": prints its progress on standard
// output and gives 0 when every map is here, 1 when not, 2 on a usage error.
// Stopped by SIGINT, SIGTERM or SIGHUP, it says what is kept and ends by
// that signal.
int fetch_maps_command(const std::vector<std::string>& args);

}  // namespace tarnwick::viewer::maps::fetch

#pragma once
// The map download, started by "--fetch-maps" as the program's first argument.

#include <string>
#include <vector>

namespace tarnwick::viewer::fetch {

// Runs the download command with the arguments after "--fetch-maps"; gives
// the exit code: 0 when the maps were fetched, 1 when that failed, 2 on a
// usage error.
int fetch_maps_command(const std::vector<std::string>& args);

}  // namespace tarnwick::viewer::fetch

#include "fetch.h"

#include <cstdio>
#include <string_view>

namespace tarnwick::viewer::fetch {

int fetch_maps_command(const std::vector<std::string>&) {
  // The download itself comes later; until then the command fails plainly.
  // Written whole and without throwing, even to a closed standard output.
  std::string_view text = "--fetch-maps: the map download is not built yet\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return 1;
}

}  // namespace tarnwick::viewer::fetch

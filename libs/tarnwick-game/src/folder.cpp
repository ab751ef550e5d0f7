/*
 * Reads text files named relative to a folder. read_text passes the name through name_inside and
 * joins just the resolved result, so a name whose path climbs out is refused before any file is
 * opened.
 */
#include "tarnwick/game/folder.h"

#include <fmt/format.h>

#include "tarnwick/base/excerpt.h"
#include "tarnwick/base/read_file.h"
#include "tarnwick/text/lines.h"

namespace tarnwick::game::folder {

Expected<std::string, std::string> name_inside(std::string_view name) {
  const auto refuse = [&] { return Expected<std::string, std::string>(unexpected(fmt::format("`{}` is not inside the folder", excerpt(name)))); };
  // Joining an absolute path to the folder would discard the folder, so such names are refused
  // outright.
  if (name.empty() || name[0] == '/' || name[0] == '\\') return refuse();
  const bool drive = name.size() >= 2 && name[1] == ':' &&
                     ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
  // A NUL would cut the path short when the system opens it.
  if (drive || name.find('\0') != std::string_view::npos) return refuse();
  // Resolved against a file at the folder's top, a name that climbs out
  // keeps a leading `..`.
  std::string inside = text::resolve_path("top", name);
  if (inside.empty() || inside == ".." || inside.starts_with("../")) return refuse();
  return inside;
}

Expected<std::string, std::string> read_text(const std::filesystem::path& folder, std::string_view name) {
  auto inside = name_inside(name);
  if (!inside) return inside;
  const std::filesystem::path path = folder / std::filesystem::path(*inside);
  auto text = read_file_string(path, GAMEPLAY_FILE_LIMIT);
  if (!text) return unexpected(fmt::format("`{}` can't be read: {}", excerpt(name), text.error()));
  return text;
}

}  // namespace tarnwick::game::folder

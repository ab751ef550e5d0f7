/*
 * Checks for the page's index file only to choose which warning to log, then returns null either
 * way, so callers must run without an overlay.
 */
#include "overlay.h"

#include <system_error>

#include "tarnwick/base/log.h"

namespace tarnwick::viewer::overlay {

std::unique_ptr<Overlay> make_overlay(const std::shared_ptr<desktop::Window>&, const std::filesystem::path& folder) {
  const std::filesystem::path index = folder / "index.html";
  std::error_code error;
  (void)std::filesystem::status(index, error);
  // The error_code overloads report filesystem failures here instead of throwing.
  if (error || !std::filesystem::exists(index, error)) {
    log::warn(TARGET, "no menus: there is no {}", index.string());
    return nullptr;
  }
  log::warn(TARGET, "no menus: this build has no web view");
  return nullptr;
}

}  // namespace tarnwick::viewer::overlay

// A "ui" request's URI comes from the page, which may be steered by what it
// shows: whatever the bytes, the resolver names a file inside the page
// folder or refuses, and every answer is found or "not found".

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "overlay.h"

namespace {

namespace overlay = tarnwick::viewer::menus::overlay;
namespace fs = std::filesystem;

void check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string uri(reinterpret_cast<const char*>(data), size);
  const std::string_view path = overlay::request_path(uri);
  check(!path.empty());
  check(path.find_first_of("?#") == std::string_view::npos);

  const fs::path folder = "page-folder";
  if (const auto file = overlay::resolve_page_path(folder, path)) {
    // Inside the folder: its first component is the folder's, and no later
    // one is empty, dotted or carries a drive or a backslash.
    auto part = file->begin();
    check(part != file->end() && *part == folder);
    for (++part; part != file->end(); ++part) {
      const std::string name = part->string();
      check(!name.empty() && name.front() != '.' && name.find_first_of(":\\/") == std::string::npos);
    }
    check(!overlay::mime_type(*file).empty());
  }
  // The folder does not exist: every request is answered, and not found.
  int answers = 0;
  overlay::serve_ui_file(folder, uri, [&](overlay::UiResponse response) {
    ++answers;
    check(response.status == 404 && response.headers.empty() &&
          std::string_view(reinterpret_cast<const char*>(response.body.data()), response.body.size()) == "not found");
  });
  check(answers == 1);
  return 0;
}

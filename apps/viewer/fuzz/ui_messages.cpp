// The page's messages are text from a web page: any bytes, one message a
// line, must be taken without fault, and every document sent back to the
// page must stay valid JSON whatever the messages did to the shell.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "hud_state.h"
#include "loading.h"
#include "menu_input.h"
#include "tarnwick/base/log.h"
#include "ui_messages.h"

namespace {

namespace shell = tarnwick::viewer::menus::shell;
using tarnwick::game::input::InputState;

// Traps rather than asserts, so a broken rule stops the run in builds with NDEBUG too.
void check(bool condition) {
  if (!condition) __builtin_trap();
}

const std::vector<tarnwick::viewer::gameplay::gold::NamedFile>& scene_files() {
  // Built once and shared by all inputs. The \xFF is no valid UTF-8: a document that carried that
  // name unaltered would be refused by accept().
  static const std::vector<tarnwick::viewer::gameplay::gold::NamedFile> files = {
      {"ridge.places", "place buyer 10 0 -4 6\nplace ridge 1 2 3 4\nplace shed 0 0 0 50\nplace x\xFF 2 0 2 1\n"},
      {"a.chart", "chart ridge-map 850\n"},
  };
  return files;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The menu and page lines would flood the output.
  tarnwick::log::install(tarnwick::log::Settings{tarnwick::log::Filter::parse("error"), tarnwick::log::Style::Never},
                         nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Made anew for each input. The quotes in one entry and the tab after them must be escaped in a
  // document, since either one raw breaks a JSON string.
  shell::Shell page_shell({shell::MapEntry{"hub", "hub.tarnwick", "The Hub", "", "", ""},
                           shell::MapEntry{"ridge", "ridge.tarnwick", "Red \"Ridge\"", "a\tb", "climb", "3 km"}},
                          "hub", "map ridge\n");
  page_shell.load_places(scene_files());
  page_shell.screen = shell::Screen::Title;
  InputState input;
  shell::PlayReadout play;
  play.has_player = true;
  play.wheel_contacts = {{{-1, 0, -1.5f}, {1, 0, -1.5f}, {-1, 0, 1.5f}, {1, 0, 1.5f}}};
  play.lap = shell::LapRecord{12.5, std::nullopt, 61.0, 1, true, false};

  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view message = rest.substr(0, end);
    // "a\n\nb" gives three messages, the middle one empty; "a\n" gives only one, as nothing is
    // left after the last line break.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);

    shell::handle_page_message(page_shell, message, input);
    if (page_shell.screen == shell::Screen::Loading) {
      check(nlohmann::json::accept(shell::loading_state_json(page_shell)));
      // No map is opened here, so the same texts are handed over again and the loop goes on.
      page_shell.load_places(scene_files());
    }
    const shell::MenuFrame frame = shell::menu_input(page_shell, input, 1.0f / 60.0f);
    check(frame.run == shell::MenuRun::Play || frame.run == shell::MenuRun::Orbit || frame.run == shell::MenuRun::Hold);
    page_shell.play_update(&play);
    // Nothing here carries the commands out; left in place, they could pile up over a long input.
    page_shell.commands.clear();
    const shell::PageGame game{play, shell::CarReadout{}};
    if (const auto document = shell::ui_state_json(page_shell, &game, 1.0f / 60.0f)) {
      check(nlohmann::json::accept(*document));
      // Checked only once a document was made: making it must have emptied nav.
      check(page_shell.nav.empty());
    }
    check(page_shell.weather_choice < 4 && page_shell.time_choice < 4);
    // After the menu's frame, so that a press counts for the message that made it and not for the
    // next one's frame.
    input.clear_pressed();
  }
  return 0;
}

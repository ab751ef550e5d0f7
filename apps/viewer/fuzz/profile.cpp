// The profile is the player's own file and may have been cut short or
// edited by hand: any bytes must read without fault, and what is read must
// come back the same after it is written and read again (a nugget's weight
// to the bit).

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "shell.h"

namespace {

using tarnwick::viewer::gameplay::gold::Gold;
using tarnwick::viewer::gameplay::gold::Left;
using tarnwick::viewer::menus::shell::MapEntry;
using tarnwick::viewer::menus::shell::Shell;

void check(bool condition) {
  if (!condition) __builtin_trap();
}

std::size_t detector_kind(const Gold& gold) {
  if (const auto* left = std::get_if<Left>(&gold.detector)) return 3 + left->state.index();
  return gold.detector.index();
}

template <class Map>
void same_keys(const Map& a, const Map& b) {
  check(a.size() == b.size());
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) check(i->first == j->first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<MapEntry> maps = {MapEntry{"hub", "hub.tarnwick", "Hub", "", "", ""}};
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Shell first(maps, "hub", text);
  check(first.day >= 1);
  for (const auto& n : first.gold.nuggets) check(n.id < tarnwick::viewer::gameplay::gold::DETECTOR_ID);

  first.profile_due = true;
  const auto written = first.profile_text();
  check(written.has_value());
  Shell second(maps, "hub", *written);
  check(second.day == first.day);
  check(second.money == first.money);
  same_keys(first.best_laps, second.best_laps);
  same_keys(first.truck_left, second.truck_left);
  check(detector_kind(first.gold) == detector_kind(second.gold));
  check(first.gold.next_id == second.gold.next_id);
  check(first.gold.nuggets.size() == second.gold.nuggets.size());
  for (std::size_t i = 0; i < first.gold.nuggets.size(); ++i) {
    const auto& a = first.gold.nuggets[i];
    const auto& b = second.gold.nuggets[i];
    check(a.id == b.id && a.seed == b.seed && a.state.index() == b.state.index());
    // The weight is what the Gold Buyer pays for: it comes back the same float.
    check(a.weight == b.weight);
    if (const auto* loose = std::get_if<tarnwick::viewer::gameplay::gold::Loose>(&a.state)) {
      check(loose->map == std::get<tarnwick::viewer::gameplay::gold::Loose>(b.state).map);
    }
  }
  return 0;
}

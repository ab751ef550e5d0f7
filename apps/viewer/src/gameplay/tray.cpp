/*
 * Decides from each frame's poses whether a gold item lies in the truck's tray, and has the load
 * placed anew after the truck jumps. follow_items overwrites the stored state of the shown nuggets
 * and of a detector that was left; truck_jumped later reads those states to choose what to remove.
 */
#include "tray.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "finite.h"

namespace tarnwick::viewer::gameplay::gold {

ItemState tray_state(const GoldView& view, glm::vec3 position, glm::quat rotation) {
  if (view.tray) {
    const TrayBox& tray = *view.tray;
    const glm::vec3 l = view.to_truck(position);
    // For a unit quaternion the conjugate is the inverse, so this turns the world rotation into
    // the truck's frame.
    const glm::quat turned = glm::conjugate(view.turn) * rotation;
    if (std::fabs(l.x - tray.centre.x) < tray.size.x / 2.0f + 0.02f && l.y - tray.centre.y > -0.1f &&
        l.y - tray.centre.y < tray.size.y + 0.5f && std::fabs(l.z - tray.centre.z) < tray.size.z / 2.0f + 0.02f &&
        finite(turned)) {
      return Aboard{l, turned};
    }
  }
  return Loose{std::string(view.map), position, rotation};
}

void Gold::follow_items(const GoldView& view, std::span<const ItemPose> poses) {
  for (const ItemPose& item : poses) {
    // A pose that is not finite is ignored for the frame; it would also not
    // read back from the profile.
    if (!is_shown(item.id) || !finite(item.position) || !finite(item.rotation)) continue;
    ItemState* state = nullptr;
    if (item.id == DETECTOR_ID) {
      if (auto* left = std::get_if<Left>(&detector)) state = &left->state;
    } else {
      for (auto& n : nuggets) {
        if (n.id == item.id) {
          state = &n.state;
          break;
        }
      }
    }
    if (!state) continue;
    *state = tray_state(view, item.position, item.rotation);
  }
}

// The Aboard state itself is kept, so the load still has its place in the truck's frame after it
// stops counting as shown.
void Gold::truck_jumped() {
  for (const Nugget& n : nuggets) {
    if (std::holds_alternative<Aboard>(n.state) && is_shown(n.id)) {
      pending.push_back(ItemRecord::removal(n.id));
      forget_shown(n.id);
    }
  }
  if (const auto* left = std::get_if<Left>(&detector)) {
    if (std::holds_alternative<Aboard>(left->state) && is_shown(DETECTOR_ID)) {
      pending.push_back(ItemRecord::removal(DETECTOR_ID));
      forget_shown(DETECTOR_ID);
    }
  }
}

}  // namespace tarnwick::viewer::gameplay::gold

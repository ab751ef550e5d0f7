#pragma once
// The tray's rule: what rides in the truck's tray. Each frame the placed
// items' poses come back from the world; an item that lies in the tray's box
// is Aboard, in the truck's frame, and one outside it Loose where it lies on
// the map. When the truck jumps (a reset), its load is placed anew.

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

#include "gold.h"

namespace tarnwick::viewer::gameplay::gold {

// An item at a world pose as the tray's rule sees it: Aboard when the view
// has a tray and the position lies within its outline and 0.02 m beyond,
// from 0.1 m below its floor to 0.5 m above its top; else Loose on the
// view's map.
ItemState tray_state(const GoldView& view, glm::vec3 position, glm::quat rotation);

}  // namespace tarnwick::viewer::gameplay::gold

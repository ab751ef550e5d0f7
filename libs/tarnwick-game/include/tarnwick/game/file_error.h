#pragma once
// The game's text files report their errors as the line toolkit does.

#include "tarnwick/text/lines.h"

namespace tarnwick::game {
using text::FileError;
}

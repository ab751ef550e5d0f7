#pragma once
// UTF-8 as every reader of outside text checks and repairs it. The helpers
// sit in base, below excerpt and the logger, which show outside text with
// them; readers of text use them here.

#include "tarnwick/base/utf8.h"

namespace tarnwick::text {

using tarnwick::BYTE_ORDER_MARK;
using tarnwick::code_point_at;
using tarnwick::escape_controls;
using tarnwick::escape_controls_by_line;
using tarnwick::utf8_length;
using tarnwick::utf8_lossy;
using tarnwick::valid_utf8;
using tarnwick::without_bom;

}  // namespace tarnwick::text

#pragma once
// UTF-8 as every reader of outside text checks and repairs it; the helpers
// themselves sit in base, below the logger and excerpt, which use them.

#include "tarnwick/base/utf8.h"

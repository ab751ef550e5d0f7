#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tarnwick/game/actor.h"

using namespace tarnwick::game;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto file = actor::parse(input);
  if (!file && file.error().line == 0) std::abort();
  if (file && file->name.empty()) std::abort();
  // The same bytes as a gameplay NAME=VALUE text for each kind.
  for (int kind = 0; kind < 5; ++kind) (void)actor::parse_property_text(static_cast<actor::PropertyKind>(kind), input);
  return 0;
}

#pragma once
// An entity's name: shared immutable text, cheap to copy.

#include <memory>
#include <string>
#include <string_view>

namespace tarnwick::world::name {

struct Name {
  std::shared_ptr<const std::string> text;

  Name() : text(std::make_shared<const std::string>()) {}
  explicit Name(std::string s) : text(std::make_shared<const std::string>(std::move(s))) {}

  std::string_view view() const { return text ? std::string_view(*text) : std::string_view(); }
};

}  // namespace tarnwick::world::name

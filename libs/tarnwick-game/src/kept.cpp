#include "tarnwick/game/kept.h"

#include <cstring>

#include <fmt/format.h>

#include "tarnwick/game/text.h"

namespace tarnwick::game::kept {

namespace {

template <class F>
bool same_bits(F a, F b) {
  return std::memcmp(&a, &b, sizeof(F)) == 0;
}

}  // namespace

bool operator==(const KeptValue& a, const KeptValue& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case KeptKind::None: return true;
    case KeptKind::Bool: return a.as_bool() == b.as_bool();
    case KeptKind::Int: return a.as_int() == b.as_int();
    case KeptKind::Float: return same_bits(a.as_float(), b.as_float());
    case KeptKind::String: return *a.as_string() == *b.as_string();
    case KeptKind::Vec3:
      for (int i = 0; i < 3; ++i) {
        if (!same_bits(a.as_vec3()[i], b.as_vec3()[i])) return false;
      }
      return true;
    case KeptKind::Entity: return a.as_entity() == b.as_entity();
    case KeptKind::List: return a.as_list() == b.as_list();
    case KeptKind::Dict: return a.as_dict() == b.as_dict();
  }
  return false;
}

std::ostream& operator<<(std::ostream& out, const KeptValue& value) {
  switch (value.kind()) {
    case KeptKind::None: return out << "None";
    case KeptKind::Bool: return out << (value.as_bool() ? "True" : "False");
    case KeptKind::Int: return out << value.as_int();
    case KeptKind::Float: return out << fmt::format("{}", value.as_float());
    case KeptKind::String: return out << '"' << *value.as_string() << '"';
    case KeptKind::Vec3: return out << "vec3" << text::format_vec3(value.as_vec3());
    case KeptKind::Entity: return out << "entity(" << value.as_entity().index << "v" << value.as_entity().generation << ")";
    case KeptKind::List: {
      out << '[';
      bool first = true;
      for (const auto& item : value.as_list()) {
        if (!first) out << ", ";
        first = false;
        out << item;
      }
      return out << ']';
    }
    case KeptKind::Dict: {
      out << '{';
      bool first = true;
      for (const auto& [key, item] : value.as_dict()) {
        if (!first) out << ", ";
        first = false;
        out << '"' << key << "\": " << item;
      }
      return out << '}';
    }
  }
  return out;
}

}  // namespace tarnwick::game::kept

#pragma once
// Kept values: plain, self-contained values that a script carries from one
// step to the next (event and timer arguments, an actor's properties and
// vars). Actor files declare their property defaults as kept values. This is
// the data model only; conversion to and from the interpreter's values
// belongs to the script host.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tarnwick/ecs/entity.h"

namespace tarnwick::game::kept {

// The most values one kept value may hold, and its deepest nesting.
inline constexpr std::uint32_t MAX_KEPT_VALUES = 100'000;
inline constexpr std::uint32_t MAX_KEPT_DEPTH = 64;

class KeptValue;

// Kinds in declaration order.
enum class KeptKind : std::uint8_t { None, Bool, Int, Float, String, Vec3, Entity, List, Dict };

using KeptString = std::shared_ptr<const std::string>;  // shared between copies
using KeptList = std::vector<KeptValue>;
using KeptDict = std::vector<std::pair<std::string, KeptValue>>;  // in the dict's order

class KeptValue {
 public:
  KeptValue() = default;
  static KeptValue none() { return KeptValue(); }
  static KeptValue boolean(bool b) { return KeptValue(Storage(std::in_place_index<1>, b)); }
  static KeptValue integer(std::int64_t i) { return KeptValue(Storage(std::in_place_index<2>, i)); }
  static KeptValue float64(double f) { return KeptValue(Storage(std::in_place_index<3>, f)); }
  static KeptValue string(std::string_view s) {
    return KeptValue(Storage(std::in_place_index<4>, std::make_shared<const std::string>(s)));
  }
  static KeptValue string(KeptString s) { return KeptValue(Storage(std::in_place_index<4>, std::move(s))); }
  static KeptValue vec3(std::array<float, 3> v) { return KeptValue(Storage(std::in_place_index<5>, v)); }
  static KeptValue entity(ecs::Entity e) { return KeptValue(Storage(std::in_place_index<6>, e)); }
  static KeptValue list(KeptList items) { return KeptValue(Storage(std::in_place_index<7>, std::move(items))); }
  static KeptValue dict(KeptDict entries) { return KeptValue(Storage(std::in_place_index<8>, std::move(entries))); }

  KeptKind kind() const { return static_cast<KeptKind>(v_.index()); }

  // Accessors for the kind the value has; asking for another kind is a
  // broken rule of the caller.
  bool as_bool() const { return std::get<1>(v_); }
  std::int64_t as_int() const { return std::get<2>(v_); }
  double as_float() const { return std::get<3>(v_); }
  const KeptString& as_string() const { return std::get<4>(v_); }
  const std::array<float, 3>& as_vec3() const { return std::get<5>(v_); }
  ecs::Entity as_entity() const { return std::get<6>(v_); }
  const KeptList& as_list() const { return std::get<7>(v_); }
  const KeptDict& as_dict() const { return std::get<8>(v_); }

  // Equal kinds and contents; floats compare bit for bit, strings by text.
  friend bool operator==(const KeptValue& a, const KeptValue& b);

 private:
  using Storage = std::variant<std::monostate, bool, std::int64_t, double, KeptString, std::array<float, 3>,
                               ecs::Entity, KeptList, KeptDict>;
  explicit KeptValue(Storage v) : v_(std::move(v)) {}
  Storage v_;
};

std::ostream& operator<<(std::ostream& out, const KeptValue& value);

// Name to kept value, ordered by the names' bytes.
using KeptMap = std::map<std::string, KeptValue, std::less<>>;

}  // namespace tarnwick::game::kept

namespace tarnwick::game {
using kept::KeptMap;
using kept::KeptValue;
}  // namespace tarnwick::game

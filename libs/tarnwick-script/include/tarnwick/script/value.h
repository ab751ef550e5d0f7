#pragma once
// The host's plain script values and the values that outlive a call.
//
// `vec3` (three 32-bit floats) and `entity` (one World entity) are value types
// of the interpreter. A KeptValue is a script value copied out of the
// interpreter's heap so that it can travel from one step to the next: event
// and timer arguments, an actor's declared properties and its vars. Only
// plain data keeps, within bounds on size and depth, so no heap object,
// function or cycle ever outlives its call. Actor files declare their
// property defaults as kept values.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tarnwick/base/expected.h"
#include "tarnwick/ecs/entity.h"
#include "tarnwick/starlark/value.h"

namespace tarnwick::script::value {

// ---- Numbers and type names -------------------------------------------------

// A number read from a script value: an int of any size as the nearest
// 64-bit float, a float as itself; none for anything else, booleans included.
std::optional<double> as_number(starlark::Value v);

// The type name with its indefinite article: "an " before a lower-case a, e,
// i, o or u, else "a ".
std::string with_article(std::string_view type_name);

// ---- vec3 and entity ----------------------------------------------------------

// "vec3": three 32-bit floats, immutable; arithmetic makes new vectors.
class Vec3Value final : public starlark::HostValue {
 public:
  Vec3Value(float x_, float y_, float z_) : x(x_), y(y_), z(z_) {}
  explicit Vec3Value(const std::array<float, 3>& v) : x(v[0]), y(v[1]), z(v[2]) {}

  std::string_view type_name() const override { return "vec3"; }
  void repr(std::string& out) const override;
  bool equals(starlark::Value other) const override;
  std::optional<starlark::Value> get_attr(std::string_view name, starlark::Heap& heap) const override;
  bool has_attr(std::string_view name) const override;
  std::vector<std::string> dir_attr() const override { return {"x", "y", "z"}; }
  std::optional<starlark::Value> negate(starlark::Heap& heap) const override;
  starlark::BinaryReply binary(starlark::BinOp op, starlark::Value other, bool reversed,
                               starlark::Heap& heap) const override;

  std::array<float, 3> components() const { return {x, y, z}; }

  const float x, y, z;
};

// "entity": one World entity handle; hashable, so it serves as a dict key.
class EntityValue final : public starlark::HostValue {
 public:
  explicit EntityValue(ecs::Entity e) : entity(e) {}

  std::string_view type_name() const override { return "entity"; }
  void repr(std::string& out) const override;
  bool equals(starlark::Value other) const override;
  std::optional<std::uint64_t> hash() const override { return entity.to_bits(); }
  bool has_attr(std::string_view) const override { return false; }
  starlark::BinaryReply binary(starlark::BinOp op, starlark::Value other, bool reversed,
                               starlark::Heap& heap) const override;

  const ecs::Entity entity;
};

// The answer of the host's types to binary operators they don't support: `+`
// and `*` decline (the other operand's reverse operation is tried), every
// other operator is the interpreter's unsupported-operation error.
starlark::BinaryReply no_arithmetic(starlark::BinOp op);

// ---- Kept values --------------------------------------------------------------

// The most values one kept value may hold (itself, each list and dict, each
// element and dict value; not the keys), and its deepest nesting.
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

  // Keeps one script value at `depth` (0 at the top), counting each value
  // visited against `remaining`, which the caller sets to MAX_KEPT_VALUES for
  // the whole value. The error is the message a script sees.
  static Expected<KeptValue, std::string> from_value(starlark::Value value, std::uint32_t depth,
                                                     std::uint32_t& remaining);

  // A new script value on `heap`: tuples were kept as lists and come back as
  // new, mutable lists; dicts as new dicts in the kept order.
  starlark::Value to_value(starlark::Heap& heap) const;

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

// The bytes a kept value holds outside the interpreter's heap (its own
// records, texts and keys), which the call that keeps it is charged for.
std::size_t kept_bytes(const KeptValue& value);

// Keeps the extra arguments of an event or timer, each on its own count of
// MAX_KEPT_VALUES. The first failure is the error, a message as it stands.
Expected<std::vector<KeptValue>, std::string> keep_arguments(std::span<const starlark::Value> args);

// The entries of an actor's properties or vars as script values, in order.
using ValueEntries = std::vector<std::pair<std::string, starlark::Value>>;

// Name to kept value, ordered by the names' bytes: an actor's declared
// properties or its vars between steps.
class KeptMap : public std::map<std::string, KeptValue, std::less<>> {
 public:
  using std::map<std::string, KeptValue, std::less<>>::map;

  // Keeps each entry on a count of its own. A failure is "PREFIX NAME: why"
  // (prefix "self." for properties, "self.vars." for vars) and nothing is kept.
  static Expected<KeptMap, std::string> from_entries(std::span<const std::pair<std::string, starlark::Value>> entries,
                                                     std::string_view prefix);

  // The script side: each value made new on `heap`, in name order.
  ValueEntries to_values(starlark::Heap& heap) const;
};

}  // namespace tarnwick::script::value

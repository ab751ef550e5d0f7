/*
 * Gives scripts the host values vec3 and entity, and converts between script values and KeptValue,
 * the form that outlives the heap of a single call. from_value copies a script value into a tree
 * of kept values and refuses what is too deep, too large or of an unsupported type; to_value
 * builds fresh script values from such a tree on whatever heap it is given. keep_arguments and
 * KeptMap::from_entries apply this to argument lists and named entries, and both stop at the first
 * value that can't be kept.
 */
#include "tarnwick/script/value.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "tarnwick/base/excerpt.h"
#include "tarnwick/text/lines.h"

namespace tarnwick::script::value {

namespace sl = starlark;
using sl::BinaryReply;
using sl::BinOp;

std::optional<double> as_number(sl::Value v) { return sl::as_number(v); }

// Goes by the first letter alone: "int" gives "an int" and "list" gives "a list". An empty name
// gets "a".
std::string with_article(std::string_view type_name) {
  const bool vowel = !type_name.empty() && std::string_view("aeiou").find(type_name.front()) != std::string_view::npos;
  return fmt::format("{} {}", vowel ? "an" : "a", type_name);
}

// Add and Mul are declined while other operators are unsupported. Vec3Value::binary draws the same
// line for operands it can't handle, so the two should change together.
BinaryReply no_arithmetic(BinOp op) {
  if (op == BinOp::Add || op == BinOp::Mul) return BinaryReply::declined();
  return BinaryReply::unsupported();
}

// ---- vec3 -------------------------------------------------------------------

void Vec3Value::repr(std::string& out) const {
  using text::format_number;
  out += fmt::format("vec3({}, {}, {})", format_number(x), format_number(y), format_number(z));
}

// Compares as floats do: 0.0 equals -0.0, and a vec3 holding a NaN doesn't equal itself. Kept
// values compare by bits instead.
bool Vec3Value::equals(sl::Value other) const {
  const auto* o = other.downcast<Vec3Value>();
  return o != nullptr && o->x == x && o->y == y && o->z == z;
}

// Components are stored as float and widened here, so a script that stores 0.1 reads back about
// 0.1000000015.
std::optional<sl::Value> Vec3Value::get_attr(std::string_view name, sl::Heap&) const {
  if (name == "x") return sl::Value::floating(double(x));
  if (name == "y") return sl::Value::floating(double(y));
  if (name == "z") return sl::Value::floating(double(z));
  return std::nullopt;
}

// Must accept exactly the names that get_attr answers.
bool Vec3Value::has_attr(std::string_view name) const { return name == "x" || name == "y" || name == "z"; }

std::optional<sl::Value> Vec3Value::negate(sl::Heap& heap) const { return heap.host<Vec3Value>(-x, -y, -z); }

BinaryReply Vec3Value::binary(BinOp op, sl::Value other, bool reversed, sl::Heap& heap) const {
  const auto* o = other.downcast<Vec3Value>();
  switch (op) {
    case BinOp::Add:
      // Both operands are vectors, so which side this one is on does not matter.
      if (o != nullptr) return BinaryReply::done(heap.host<Vec3Value>(x + o->x, y + o->y, z + o->z));
      return BinaryReply::declined();
    case BinOp::Sub:
      // The reversed case is turned away because x - o->x would then have the wrong sign.
      if (o != nullptr && !reversed) return BinaryReply::done(heap.host<Vec3Value>(x - o->x, y - o->y, z - o->z));
      return BinaryReply::unsupported();
    case BinOp::Mul: {
      // `reversed` isn't looked at, since v * 2 and 2 * v scale alike.
      const auto s = value::as_number(other);
      if (!s) return BinaryReply::declined();
      const auto f = static_cast<float>(*s);
      return BinaryReply::done(heap.host<Vec3Value>(x * f, y * f, z * f));
    }
    case BinOp::Div: {
      // Treating the reversed case as having no number refuses 2 / v while allowing v / 2.
      const auto s = reversed ? std::nullopt : value::as_number(other);
      if (!s) return BinaryReply::unsupported();
      // A zero divisor raises no error: vec3(1, 0, -1) / 0 gives infinity, NaN and minus infinity.
      // call_handler refuses such numbers if they end up in self.position or self.walk.
      const auto f = static_cast<float>(*s);
      return BinaryReply::done(heap.host<Vec3Value>(x / f, y / f, z / f));
    }
    default: return BinaryReply::unsupported();
  }
}

// ---- entity -------------------------------------------------------------------

void EntityValue::repr(std::string& out) const { out += fmt::format("entity({})", entity.index); }

// Compares the whole Entity, while repr shows the index alone, so two values that print alike can
// still be unequal.
bool EntityValue::equals(sl::Value other) const {
  const auto* o = other.downcast<EntityValue>();
  return o != nullptr && o->entity == entity;
}

BinaryReply EntityValue::binary(BinOp op, sl::Value, bool, sl::Heap&) const { return no_arithmetic(op); }

// ---- Kept values ----------------------------------------------------------------

namespace {

// Unlike ==, this finds a NaN equal to an identical NaN and tells 0.0 from -0.0, so a stored value
// always matches an exact copy of itself.
template <class F>
bool same_bits(F a, F b) {
  return std::memcmp(&a, &b, sizeof(F)) == 0;
}

}  // namespace

// Kinds never mix: the int 1 and the float 1.0 are different kept values, although a script would
// call them equal.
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

// Meant for reading, not for parsing back: strings and keys are written without escaping. An
// entity shows its generation too, so index 5 with generation 2 prints as entity(5v2).
std::ostream& operator<<(std::ostream& out, const KeptValue& value) {
  switch (value.kind()) {
    case KeptKind::None: return out << "None";
    case KeptKind::Bool: return out << (value.as_bool() ? "True" : "False");
    case KeptKind::Int: return out << value.as_int();
    case KeptKind::Float: return out << fmt::format("{}", value.as_float());
    case KeptKind::String: return out << '"' << *value.as_string() << '"';
    case KeptKind::Vec3: return out << "vec3" << text::format_vec3(value.as_vec3());
    case KeptKind::Entity:
      return out << "entity(" << value.as_entity().index << "v" << value.as_entity().generation << ")";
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

// Copies the value and, by recursion, what it holds. `remaining` is one budget for the whole tree
// and counts containers as well as items, so [1, 2] uses three. An error deep inside is passed up
// unchanged and the partial copy is dropped.
Expected<KeptValue, std::string> KeptValue::from_value(sl::Value v, std::uint32_t depth, std::uint32_t& remaining) {
  // Depth first: a container that holds itself ends here, not in a hang.
  if (depth > MAX_KEPT_DEPTH) {
    return unexpected(fmt::format("a kept value can nest at most {} deep, and can't contain itself", MAX_KEPT_DEPTH));
  }
  // The depth limit alone doesn't bound the work. A list that holds the same inner list twice,
  // level after level, doubles in size with each level, because shared parts are copied each time
  // they are met.
  if (remaining == 0) return unexpected(fmt::format("a kept value can hold at most {} values", MAX_KEPT_VALUES));
  --remaining;

  if (v.is_none()) return none();
  if (v.is_bool()) return boolean(v.as_bool());
  if (v.is_int()) {
    // Starlark ints have no size limit, so 2**63 is refused while 2**63 - 1 is kept.
    if (const auto i = sl::to_int64(v)) return integer(*i);
    return unexpected(std::string("an int kept by a script must fit in 64 bits"));
  }
  if (v.is_float()) return float64(v.as_float());
  if (v.is_str()) return string(v.str());
  if (const auto* vec = v.downcast<Vec3Value>()) return vec3(vec->components());
  if (const auto* e = v.downcast<EntityValue>()) return entity(e->entity);
  // Tuples are kept as lists, so (1, 2) comes back from to_value as [1, 2], which a script can
  // change.
  if (v.is_list() || v.is_tuple()) {
    KeptList items;
    for (sl::Value item : sl::sequence_items(v)) {
      auto kept = from_value(item, depth + 1, remaining);
      if (!kept) return unexpected(std::move(kept).error());
      items.push_back(std::move(*kept));
    }
    return list(std::move(items));
  }
  if (v.is_dict()) {
    KeptDict entries;
    for (const auto& [key, item] : sl::dict_entries(v)) {
      // Keys are checked but don't draw on `remaining`; the values do.
      if (!key.is_str()) return unexpected(fmt::format("a dict kept by a script needs string keys, not {}", excerpt(sl::repr(key))));
      auto kept = from_value(item, depth + 1, remaining);
      if (!kept) return unexpected(std::move(kept).error());
      entries.emplace_back(std::string(key.str()), std::move(*kept));
    }
    return dict(std::move(entries));
  }
  return unexpected(fmt::format("{} can't be kept from one step to the next", with_article(sl::type_name(v))));
}

// Builds new values at each call. A script that changes a list it was handed therefore touches
// neither the kept list nor the copy given to another actor for the same event.
sl::Value KeptValue::to_value(sl::Heap& heap) const {
  switch (kind()) {
    case KeptKind::None: return sl::Value::none();
    case KeptKind::Bool: return sl::Value::boolean(as_bool());
    case KeptKind::Int: return heap.integer(as_int());
    case KeptKind::Float: return heap.floating(as_float());
    case KeptKind::String: return heap.str(*as_string());
    case KeptKind::Vec3: return heap.host<Vec3Value>(as_vec3());
    case KeptKind::Entity: return heap.host<EntityValue>(as_entity());
    case KeptKind::List: {
      std::vector<sl::Value> items;
      items.reserve(as_list().size());
      for (const KeptValue& item : as_list()) items.push_back(item.to_value(heap));
      return heap.list(std::move(items));
    }
    case KeptKind::Dict: {
      sl::Value d = heap.dict();
      // Starlark dicts keep insertion order, so adding the entries in their kept order preserves
      // it for the script.
      for (const auto& [key, item] : as_dict()) sl::dict_set(d, heap.str(key), item.to_value(heap), heap);
      return d;
    }
  }
  return sl::Value::none();
}

// An estimate from sizes, without spare capacity or allocator overhead. The string "abc" counts as
// sizeof(KeptValue) + sizeof(std::string) + 3.
std::size_t kept_bytes(const KeptValue& value) {
  std::size_t bytes = sizeof(KeptValue);
  switch (value.kind()) {
    case KeptKind::String: bytes += sizeof(std::string) + value.as_string()->size(); break;
    case KeptKind::List:
      for (const KeptValue& item : value.as_list()) bytes += kept_bytes(item);
      break;
    case KeptKind::Dict:
      for (const auto& [key, item] : value.as_dict()) bytes += sizeof(std::string) + key.size() + kept_bytes(item);
      break;
    default: break;
  }
  return bytes;
}

Expected<std::vector<KeptValue>, std::string> keep_arguments(std::span<const sl::Value> args) {
  std::vector<KeptValue> out;
  out.reserve(args.size());
  for (sl::Value arg : args) {
    // The budget starts afresh for each argument, so one large argument doesn't use up the room of
    // the next.
    std::uint32_t remaining = MAX_KEPT_VALUES;
    auto kept = KeptValue::from_value(arg, 0, remaining);
    if (!kept) return unexpected(std::move(kept).error());
    out.push_back(std::move(*kept));
  }
  return out;
}

// The prefix is used just in the error text: with a prefix of "vars." and an entry called hp, the
// message begins "vars.hp: ". As in keep_arguments, each entry has its own budget.
Expected<KeptMap, std::string> KeptMap::from_entries(std::span<const std::pair<std::string, sl::Value>> entries,
                                                     std::string_view prefix) {
  std::vector<std::pair<std::string, KeptValue>> kept;
  kept.reserve(entries.size());
  for (const auto& [name, v] : entries) {
    std::uint32_t remaining = MAX_KEPT_VALUES;
    auto one = KeptValue::from_value(v, 0, remaining);
    if (!one) return unexpected(fmt::format("{}{}: {}", prefix, excerpt(name), one.error()));
    kept.emplace_back(name, std::move(*one));
  }
  // Stable, so entries with the same name stay in their given order and the last one wins in the
  // loop below: a=1, b=2, a=3 ends as a=3, b=2.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  KeptMap map;
  for (auto& [name, v] : kept) map.insert_or_assign(std::move(name), std::move(v));
  return map;
}

// Leaves the map untouched, so the same map can supply fresh values to one call after another.
ValueEntries KeptMap::to_values(sl::Heap& heap) const {
  ValueEntries out;
  out.reserve(size());
  for (const auto& [name, v] : *this) out.emplace_back(name, v.to_value(heap));
  return out;
}

}  // namespace tarnwick::script::value

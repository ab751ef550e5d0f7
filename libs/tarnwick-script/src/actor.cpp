#include "tarnwick/script/actor.h"

#include <fmt/format.h>

#include <algorithm>

#include "tarnwick/base/excerpt.h"
#include "tarnwick/base/fatal.h"

namespace tarnwick::script::actor {

namespace sl = starlark;
using value::Vec3Value;

namespace {

// Bytes an entry added to a map of the call costs, charged to the call's
// heap so that the heap limit covers it.
constexpr std::size_t ENTRY_BYTES = sizeof(std::pair<std::string, sl::Value>);

sl::Value make_vec3(sl::Heap& heap, const std::array<float, 3>& v) { return heap.host<Vec3Value>(v); }

}  // namespace

// ---- vars ----------------------------------------------------------------------

void VarsValue::repr(std::string& out) const {
  out += "vars(";
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (i > 0) out += ", ";
    out += entries_[i].first;
    out += " = ";
    sl::repr_into(out, entries_[i].second);
  }
  out += ")";
}

std::optional<sl::Value> VarsValue::get_attr(std::string_view name, sl::Heap&) const {
  for (const auto& [n, v] : entries_) {
    if (n == name) return v;
  }
  return std::nullopt;
}

bool VarsValue::has_attr(std::string_view name) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == name; });
}

std::vector<std::string> VarsValue::dir_attr() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.first);
  return out;
}

bool VarsValue::set_attr(std::string_view name, sl::Value v, sl::Heap& heap) {
  for (auto& e : entries_) {
    if (e.first == name) {
      e.second = v;
      return true;
    }
  }
  heap.charge(ENTRY_BYTES + name.size());
  entries_.emplace_back(std::string(name), v);
  return true;
}

sl::BinaryReply VarsValue::binary(sl::BinOp op, sl::Value, bool, sl::Heap&) const { return value::no_arithmetic(op); }

void VarsValue::children(std::vector<sl::Value>& out) const {
  for (const auto& e : entries_) out.push_back(e.second);
}

// ---- actor ---------------------------------------------------------------------

sl::Value ActorValue::make(sl::Heap& heap, ecs::Entity entity, const KeptMap& properties, const KeptMap& vars,
                           std::array<float, 3> position, float yaw, std::array<float, 3> walking) {
  sl::Value vars_value = heap.host<VarsValue>(vars.to_values(heap));
  return heap.host<ActorValue>(entity, properties.to_values(heap), vars_value, position, yaw, walking);
}

Expected<TakenBack, std::string> ActorValue::take_back(sl::Value self) {
  const auto* actor = self.downcast<ActorValue>();
  if (actor == nullptr) fatal("an actor value made by `alloc`");
  const auto* vars = actor->vars_.downcast<VarsValue>();
  if (vars == nullptr) fatal("an actor's vars are a vars value");
  TakenBack out;
  auto properties = KeptMap::from_entries(actor->properties_, "self.");
  if (!properties) return unexpected(std::move(properties).error());
  auto kept_vars = KeptMap::from_entries(vars->entries(), "self.vars.");
  if (!kept_vars) return unexpected(std::move(kept_vars).error());
  out.properties = std::move(*properties);
  out.vars = std::move(*kept_vars);
  out.walk = actor->walk_;
  out.position = actor->position_;
  out.yaw = actor->yaw_;
  return out;
}

void ActorValue::repr(std::string& out) const { out += fmt::format("actor({})", entity_.index); }

const sl::Value* ActorValue::property(std::string_view name) const {
  auto it = std::lower_bound(properties_.begin(), properties_.end(), name,
                             [](const auto& e, std::string_view n) { return e.first < n; });
  if (it == properties_.end() || it->first != name) return nullptr;
  return &it->second;
}

std::optional<sl::Value> ActorValue::get_attr(std::string_view name, sl::Heap& heap) const {
  if (name == "yaw") return sl::Value::floating(double(yaw_));
  if (name == "vars") return vars_;
  if (name == "walk") return make_vec3(heap, walk_ ? *walk_ : walking_);
  if (name == "entity") return heap.host<value::EntityValue>(entity_);
  if (name == "position") return make_vec3(heap, position_);
  if (const sl::Value* v = property(name)) return *v;
  return std::nullopt;
}

bool ActorValue::has_attr(std::string_view name) const {
  if (name == "yaw" || name == "vars" || name == "walk" || name == "entity" || name == "position") return true;
  return property(name) != nullptr;
}

std::vector<std::string> ActorValue::dir_attr() const {
  std::vector<std::string> out{"vars", "entity", "position", "yaw", "walk"};
  for (const auto& e : properties_) out.push_back(e.first);
  return out;
}

bool ActorValue::set_attr(std::string_view name, sl::Value v, sl::Heap&) {
  if (name == "yaw") {
    const auto n = value::as_number(v);
    if (!n) sl::fail(fmt::format("self.yaw must be a number, not {}", excerpt(sl::repr(v))));
    yaw_ = static_cast<float>(*n);
    return true;
  }
  if (name == "walk" || name == "position") {
    const auto* vec = v.downcast<Vec3Value>();
    if (vec == nullptr) sl::fail(fmt::format("self.{} must be a vec3, not {}", excerpt(name), excerpt(sl::repr(v))));
    if (name == "walk")
      walk_ = vec->components();
    else
      position_ = vec->components();
    return true;
  }
  if (name == "vars" || name == "entity") sl::fail(fmt::format("self.{} can't be replaced", excerpt(name)));
  if (auto* slot = const_cast<sl::Value*>(property(name))) {
    *slot = v;
    return true;
  }
  sl::fail(fmt::format("the actor has no property `{0}`: declare it, or use self.vars.{0}", excerpt(name)));
}

sl::BinaryReply ActorValue::binary(sl::BinOp op, sl::Value, bool, sl::Heap&) const {
  return value::no_arithmetic(op);
}

void ActorValue::children(std::vector<sl::Value>& out) const {
  out.push_back(vars_);
  for (const auto& e : properties_) out.push_back(e.second);
}

}  // namespace tarnwick::script::actor

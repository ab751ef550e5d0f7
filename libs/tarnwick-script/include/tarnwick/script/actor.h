#pragma once
// `self` in a handler: an actor value made fresh for one call, showing the
// actor's entity, pose, walk and declared properties, with its free kept
// variables under `self.vars`. Nothing reaches the World while the handler
// runs; the host reads the value back afterwards.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarnwick/base/expected.h"
#include "tarnwick/ecs/entity.h"
#include "tarnwick/script/value.h"
#include "tarnwick/starlark/value.h"

namespace tarnwick::script::actor {

using value::KeptMap;
using value::ValueEntries;

// "vars": any name may be set; names stay in the order first set.
class VarsValue final : public starlark::HostValue {
 public:
  explicit VarsValue(ValueEntries entries) : entries_(std::move(entries)) {}

  std::string_view type_name() const override { return "vars"; }
  void repr(std::string& out) const override;
  std::optional<starlark::Value> get_attr(std::string_view name, starlark::Heap& heap) const override;
  bool has_attr(std::string_view name) const override;
  std::vector<std::string> dir_attr() const override;
  bool set_attr(std::string_view name, starlark::Value value, starlark::Heap& heap) override;
  starlark::BinaryReply binary(starlark::BinOp op, starlark::Value other, bool reversed,
                               starlark::Heap& heap) const override;
  void children(std::vector<starlark::Value>& out) const override;

  const ValueEntries& entries() const { return entries_; }

 private:
  ValueEntries entries_;
};

// What the host takes back from `self` after a handler.
struct TakenBack {
  KeptMap properties;
  KeptMap vars;
  std::optional<std::array<float, 3>> walk;  // only when the handler assigned it
  std::array<float, 3> position{};
  float yaw = 0.0f;
};

// "actor": the type of `self`.
class ActorValue final : public starlark::HostValue {
 public:
  // `self` for one call, made on the call's heap.
  static starlark::Value make(starlark::Heap& heap, ecs::Entity entity, const KeptMap& properties,
                              const KeptMap& vars, std::array<float, 3> position, float yaw,
                              std::array<float, 3> walking);

  // Keeps the properties ("self." names) and then the vars ("self.vars."
  // names); the first value that can't be kept is the error.
  static Expected<TakenBack, std::string> take_back(starlark::Value self);

  ActorValue(ecs::Entity entity, ValueEntries properties, starlark::Value vars, std::array<float, 3> position,
             float yaw, std::array<float, 3> walking)
      : entity_(entity),
        properties_(std::move(properties)),
        vars_(vars),
        position_(position),
        yaw_(yaw),
        walking_(walking) {}

  std::string_view type_name() const override { return "actor"; }
  void repr(std::string& out) const override;
  std::optional<starlark::Value> get_attr(std::string_view name, starlark::Heap& heap) const override;
  bool has_attr(std::string_view name) const override;
  std::vector<std::string> dir_attr() const override;
  bool set_attr(std::string_view name, starlark::Value value, starlark::Heap& heap) override;
  starlark::BinaryReply binary(starlark::BinOp op, starlark::Value other, bool reversed,
                               starlark::Heap& heap) const override;
  void children(std::vector<starlark::Value>& out) const override;

 private:
  const starlark::Value* property(std::string_view name) const;

  ecs::Entity entity_;
  ValueEntries properties_;  // in name order, fixed names
  starlark::Value vars_;     // always a VarsValue
  std::array<float, 3> position_;
  float yaw_;
  std::optional<std::array<float, 3>> walk_;
  std::array<float, 3> walking_;  // the walk when the call began
};

}  // namespace tarnwick::script::actor

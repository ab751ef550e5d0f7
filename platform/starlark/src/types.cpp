// Run-time checks of type annotations.

#include <fmt/format.h>

#include "internal.h"

namespace tarnwick::starlark {

bool type_matches(const TypeExpr& t, Value v, int depth) {
  note_work();
  if (depth > kMaxValueDepth) fail("the value is nested too deep to check its type");
  if (t.kind == TypeExpr::Union) {
    for (auto& a : t.args) {
      if (type_matches(*a, v, depth + 1)) return true;
    }
    return false;
  }
  const std::string& n = t.name;
  if (n == "None" || n == "NoneType") return v.is_none();
  if (n == "bool") return v.is_bool();
  if (n == "int") return v.is_int();
  // An int is accepted where a float is asked for, as in arithmetic.
  if (n == "float") return v.is_float() || v.is_int();
  if (n == "str" || n == "string") return v.is_str();
  if (n == "bytes") return v.is_kind(Kind::Bytes);
  if (n == "range") return v.is_kind(Kind::Range);
  if (n == "list") {
    if (!v.is_list()) return false;
    if (t.args.empty()) return true;
    for (Value x : as_list(v)->items) {
      if (!type_matches(*t.args[0], x, depth + 1)) return false;
    }
    return true;
  }
  if (n == "tuple") {
    if (!v.is_tuple()) return false;
    if (t.args.empty()) return true;
    auto& items = as_tuple(v)->items;
    if (items.size() != t.args.size()) return false;
    for (size_t i = 0; i < items.size(); ++i) {
      if (!type_matches(*t.args[i], items[i], depth + 1)) return false;
    }
    return true;
  }
  if (n == "dict") {
    if (!v.is_dict()) return false;
    if (t.args.size() != 2) return true;
    for (auto& e : as_dict(v)->entries) {
      if (!e.live()) continue;
      if (!type_matches(*t.args[0], e.key, depth + 1) || !type_matches(*t.args[1], e.value, depth + 1)) return false;
    }
    return true;
  }
  if (n == "function") return v.is_kind(Kind::Function);
  return value_type_name(v) == n;
}

std::string type_text(const TypeExpr& t) {
  if (t.kind == TypeExpr::Union) {
    std::string s;
    for (size_t i = 0; i < t.args.size(); ++i) {
      if (i) s += " | ";
      s += type_text(*t.args[i]);
    }
    return s;
  }
  if (t.args.empty()) return t.name;
  std::string s = t.name + "[";
  for (size_t i = 0; i < t.args.size(); ++i) {
    if (i) s += ", ";
    s += type_text(*t.args[i]);
  }
  return s + "]";
}

}  // namespace tarnwick::starlark

// The text of values: repr and str, floats, and quoted strings and bytes.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "internal.h"
#include "lexer.h"
#include "utf8.h"
#include "tarnwick/base/excerpt.h"
#include "tarnwick/text/utf8.h"

namespace tarnwick::starlark {

// ---- repr ----

void format_float(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "nan";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "+inf" : "-inf";
    return;
  }
  std::string s = fmt::format("{}", d);
  if (s.find_first_of(".en") == std::string::npos) s += ".0";
  out += s;
}

namespace {
void hex_escape(std::string& out, unsigned char c) {
  static const char* hex = "0123456789abcdef";
  out += "\\x";
  out.push_back(hex[c >> 4]);
  out.push_back(hex[c & 15]);
}
}  // namespace

// Strings and bytes alike: control bytes and bytes that are no UTF-8 are
// escaped, every valid UTF-8 sequence is written as its character.
void quote_string(std::string& out, std::string_view s) {
  charge_chars(s.size());
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          hex_escape(out, c);
        } else if (c >= 0x80) {
          CodePoint cp = decode_utf8(s, i);
          if (cp.cp == kReplacementChar && cp.len == 1) {
            hex_escape(out, c);
          } else {
            out.append(s.substr(i, cp.len));
            i += cp.len;
            continue;
          }
        } else {
          out.push_back(char(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

namespace {

void quote_bytes(std::string& out, std::string_view s) {
  out.push_back('b');
  quote_string(out, s);
}

// Containers on the path being printed, for showing cycles as [...].
thread_local std::vector<const Object*> repr_path;
thread_local int repr_depth = 0;

struct PathGuard {
  explicit PathGuard(const Object* o) { repr_path.push_back(o); }
  ~PathGuard() { repr_path.pop_back(); }
};

bool on_path(const Object* o) {
  charge_work(repr_path.size());
  return std::find(repr_path.begin(), repr_path.end(), o) != repr_path.end();
}

}  // namespace

void value_repr(std::string& out, Value v, int) {
  note_work();
  struct DepthGuard {
    DepthGuard() {
      if (++repr_depth > kMaxValueDepth) {
        --repr_depth;
        fail("the value is nested too deep to print");
      }
    }
    ~DepthGuard() { --repr_depth; }
  } guard;
  check_text_size(out.size());
  switch (v.tag()) {
    case Tag::None: out += "None"; return;
    case Tag::Bool: out += v.as_bool() ? "True" : "False"; return;
    case Tag::Int: out += fmt::format("{}", v.as_small_int()); return;
    case Tag::Float: format_float(out, v.as_float()); return;
    case Tag::Object: break;
  }
  Object* o = v.obj();
  switch (o->kind()) {
    case Kind::String: quote_string(out, as_string(v)->text); return;
    case Kind::Bytes: quote_bytes(out, as_bytes(v)->data); return;
    case Kind::BigInt: out += int_text(as_bigint(v)->value, 10); return;
    case Kind::List: {
      if (on_path(o)) {
        out += "[...]";
        return;
      }
      PathGuard pg(o);
      out.push_back('[');
      auto& items = as_list(v)->items;
      for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        value_repr(out, items[i], 1);
      }
      out.push_back(']');
      return;
    }
    case Kind::Tuple: {
      if (on_path(o)) {
        out += "(...)";
        return;
      }
      PathGuard pg(o);
      out.push_back('(');
      auto& items = as_tuple(v)->items;
      for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        value_repr(out, items[i], 1);
      }
      if (items.size() == 1) out.push_back(',');
      out.push_back(')');
      return;
    }
    case Kind::Dict: {
      if (on_path(o)) {
        out += "{...}";
        return;
      }
      PathGuard pg(o);
      out.push_back('{');
      bool first = true;
      for (auto& e : as_dict(v)->entries) {
        if (!e.live()) continue;
        if (!first) out += ", ";
        first = false;
        value_repr(out, e.key, 1);
        out += ": ";
        value_repr(out, e.value, 1);
      }
      out.push_back('}');
      return;
    }
    case Kind::Function:
      out += fmt::format("<function {}>", static_cast<FunctionObj*>(o)->code->name);
      return;
    case Kind::Native: out += fmt::format("<built-in function {}>", static_cast<NativeObj*>(o)->name); return;
    case Kind::BoundMethod:
      out += fmt::format("<built-in method {} of {} value>", static_cast<BoundMethodObj*>(o)->method->name,
                         value_type_name(static_cast<BoundMethodObj*>(o)->self));
      return;
    case Kind::Range: {
      auto* r = static_cast<RangeObj*>(o);
      if (r->step == 1) {
        out += fmt::format("range({}, {})", r->start, r->stop);
      } else {
        out += fmt::format("range({}, {}, {})", r->start, r->stop, r->step);
      }
      return;
    }
    case Kind::Elems:
      value_repr(out, static_cast<ElemsObj*>(o)->source, 1);
      out += ".elems()";
      return;
    case Kind::Host: {
      if (on_path(o)) {
        out += "...";
        return;
      }
      PathGuard pg(o);
      static_cast<HostValue*>(o)->repr(out);
      return;
    }
    case Kind::Cell: out += "<cell>"; return;
  }
}

void value_str(std::string& out, Value v) {
  if (v.is_str()) {
    charge_bytes(as_string(v)->text.size());
    out += as_string(v)->text;
  } else if (v.is_kind(Kind::Bytes)) {
    // The bytes as UTF-8 text, each byte that is no UTF-8 read as U+FFFD.
    std::string_view b = as_bytes(v)->data;
    charge_chars(b.size());
    out += text::utf8_lossy(b);
  } else if (v.is_kind(Kind::Host)) {
    static_cast<HostValue*>(v.obj())->str(out);
  } else {
    value_repr(out, v);
  }
}

}  // namespace tarnwick::starlark

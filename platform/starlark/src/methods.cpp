// Methods of strings, lists, dicts and bytes, and str.format.

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "internal.h"
#include "lexer.h"
#include "unicode.h"
#include "utf8.h"
#include "tarnwick/base/excerpt.h"

namespace tarnwick::starlark {

void dict_update_from(Ctx& cx, Value d, std::string_view fn, Args& a);

namespace {

void no_args(std::string_view name, Args& a) {
  if (a.npos || a.nnamed) fail(fmt::format("`{}` takes no arguments", name));
}

const std::string& text(Value v) { return as_string(v)->text; }

std::string_view need_str(Value v, std::string_view what) {
  if (!v.is_str()) fail(fmt::format("{} must be a string, not {}", what, value_type_name(v)));
  return v.str();
}

// Resolves optional start/end arguments as slice indices over a length.
void span_args(Value start, Value end, size_t len, size_t* lo, size_t* hi) {
  auto conv = [&](Value v, int64_t dflt) -> int64_t {
    if (is_unset(v) || v.is_none()) return dflt;
    int64_t i = to_index_int(v, "a string index");
    if (i < 0) i += int64_t(len);
    return std::clamp<int64_t>(i, 0, int64_t(len));
  };
  *lo = size_t(conv(start, 0));
  *hi = size_t(conv(end, int64_t(len)));
}


// ---- strings ----

// The code points of a text with f applied to each; bytes that are no UTF-8
// stay as they are.
template <class F>
std::string map_codepoints(std::string_view s, F f) {
  charge_chars(s.size());
  std::string out;
  out.reserve(s.size());
  size_t k = 0;
  for (size_t i = 0; i < s.size(); ++k) {
    CodePoint c = decode_utf8(s, i);
    if (c.cp == kReplacementChar && c.len == 1) {
      out.push_back(s[i]);
    } else {
      append_utf8(out, f(c.cp, k));
    }
    i += c.len;
  }
  return out;
}

Value s_capitalize(Ctx& cx, Value self, Args& a) {
  no_args("capitalize", a);
  return cx.str(map_codepoints(text(self), [](uint32_t cp, size_t k) {
    return k == 0 ? unicode::to_title(cp) : unicode::to_lower(cp);
  }));
}

Value find_impl(Ctx& cx, Value self, Args& a, const char* name, bool reverse, bool must) {
  Value x[3];
  unpack(name, a, {"sub", "start?", "end?"}, x);
  std::string_view sub = need_str(x[0], "the substring");
  const std::string& s = text(self);
  size_t lo, hi;
  span_args(x[1], x[2], s.size(), &lo, &hi);
  size_t r = std::string::npos;
  if (lo <= hi) {
    std::string_view part = std::string_view(s).substr(lo, hi - lo);
    charge_search(cx, part.size(), sub.size(), reverse);
    size_t p = reverse ? part.rfind(sub) : find_text(part, sub);
    if (p != std::string_view::npos) r = lo + p;
  }
  if (r == std::string::npos) {
    if (must) fail(fmt::format("substring {} not found", excerpt(repr_text(sub))));
    return Value::small_int(-1);
  }
  return Value::small_int(int64_t(r));
}

Value s_find(Ctx& cx, Value self, Args& a) { return find_impl(cx, self, a, "find", false, false); }
Value s_rfind(Ctx& cx, Value self, Args& a) { return find_impl(cx, self, a, "rfind", true, false); }
Value s_index(Ctx& cx, Value self, Args& a) { return find_impl(cx, self, a, "index", false, true); }
Value s_rindex(Ctx& cx, Value self, Args& a) { return find_impl(cx, self, a, "rindex", true, true); }

Value s_count(Ctx& cx, Value self, Args& a) {
  Value x[3];
  unpack("count", a, {"sub", "start?", "end?"}, x);
  std::string_view sub = need_str(x[0], "the substring");
  const std::string& s = text(self);
  size_t lo, hi;
  span_args(x[1], x[2], s.size(), &lo, &hi);
  if (lo > hi) return Value::small_int(0);
  std::string_view part = std::string_view(s).substr(lo, hi - lo);
  if (sub.empty()) return Value::small_int(int64_t(part.size()) + 1);
  charge_search(cx, part.size(), sub.size());
  int64_t n = 0;
  for (size_t p = find_text(part, sub); p != std::string_view::npos; p = find_text(part, sub, p + sub.size())) ++n;
  return Value::small_int(n);
}

Value affix_impl(Ctx& cx, Value self, Args& a, const char* name, bool end) {
  Value x[3];
  unpack(name, a, {"x", "start?", "end?"}, x);
  const std::string& s = text(self);
  size_t lo, hi;
  span_args(x[1], x[2], s.size(), &lo, &hi);
  std::string_view part = lo <= hi ? std::string_view(s).substr(lo, hi - lo) : std::string_view();
  std::vector<Value> cands;
  if (x[0].is_tuple()) cands = as_tuple(x[0])->items;
  else cands.push_back(x[0]);
  for (Value c : cands) {
    std::string_view t = need_str(c, fmt::format("the argument of `{}`", name));
    cx.work(1);
    charge_bytes(std::min(t.size(), part.size()));
    if (t.size() <= part.size() && (end ? part.substr(part.size() - t.size()) == t : part.substr(0, t.size()) == t)) {
      return Value::boolean(true);
    }
  }
  return Value::boolean(false);
}

Value s_startswith(Ctx& cx, Value self, Args& a) { return affix_impl(cx, self, a, "startswith", false); }
Value s_endswith(Ctx& cx, Value self, Args& a) { return affix_impl(cx, self, a, "endswith", true); }

// Whether a text is not empty and each of its code points is in one of the
// classes.
Value all_chars(Value self, Args& a, const char* name, uint8_t classes) {
  no_args(name, a);
  std::string_view s = text(self);
  if (s.empty()) return Value::boolean(false);
  charge_chars(s.size());
  for (size_t i = 0; i < s.size();) {
    CodePoint c = decode_utf8(s, i);
    if (!(unicode::props(c.cp) & classes)) return Value::boolean(false);
    i += c.len;
  }
  return Value::boolean(true);
}

Value s_isalnum(Ctx&, Value self, Args& a) { return all_chars(self, a, "isalnum", unicode::kLetter | unicode::kDigit); }
Value s_isalpha(Ctx&, Value self, Args& a) { return all_chars(self, a, "isalpha", unicode::kLetter); }
Value s_isdigit(Ctx&, Value self, Args& a) { return all_chars(self, a, "isdigit", unicode::kDigit); }
Value s_isspace(Ctx&, Value self, Args& a) { return all_chars(self, a, "isspace", unicode::kSpace); }

// Whether a text has a cased letter and none of the other cases.
Value case_test(Value self, Args& a, const char* name, uint8_t allowed) {
  no_args(name, a);
  std::string_view s = text(self);
  constexpr uint8_t cased = unicode::kUpper | unicode::kLower | unicode::kTitle;
  bool any = false;
  charge_chars(s.size());
  for (size_t i = 0; i < s.size();) {
    CodePoint c = decode_utf8(s, i);
    uint8_t p = unicode::props(c.cp) & cased;
    if (p & ~allowed) return Value::boolean(false);
    any = any || p;
    i += c.len;
  }
  return Value::boolean(any);
}

Value s_islower(Ctx&, Value self, Args& a) { return case_test(self, a, "islower", unicode::kLower); }
Value s_isupper(Ctx&, Value self, Args& a) { return case_test(self, a, "isupper", unicode::kUpper); }

// Each word's first cased letter is in title case (upper case letters whose
// title case is themselves, and title case letters) and the word's other
// cased letters are lower case; and there is a cased letter.
Value s_istitle(Ctx&, Value self, Args& a) {
  no_args("istitle", a);
  std::string_view s = text(self);
  bool prev_cased = false, any = false;
  charge_chars(s.size());
  for (size_t i = 0; i < s.size();) {
    CodePoint c = decode_utf8(s, i);
    i += c.len;
    uint8_t p = unicode::props(c.cp);
    if (p & (unicode::kUpper | unicode::kTitle)) {
      if (prev_cased || unicode::to_title(c.cp) != c.cp) return Value::boolean(false);
      prev_cased = any = true;
    } else if (p & unicode::kLower) {
      if (!prev_cased) return Value::boolean(false);
      prev_cased = any = true;
    } else {
      prev_cased = false;
    }
  }
  return Value::boolean(any);
}

Value s_join(Ctx& cx, Value self, Args& a) {
  Value x[1];
  unpack("join", a, {"iterable"}, x);
  std::string out;
  bool first = true;
  const std::string& sep = text(self);
  for_each(cx, x[0], [&](Value v) {
    cx.work(1);
    if (!v.is_str()) fail(fmt::format("`join` takes strings, not {}", value_type_name(v)));
    if (!first) out += sep;
    first = false;
    charge_bytes(v.str().size());
    out += v.str();
    check_text_size(out.size());
  });
  return cx.str(std::move(out));
}

Value s_lower(Ctx& cx, Value self, Args& a) {
  no_args("lower", a);
  return cx.str(map_codepoints(text(self), [](uint32_t cp, size_t) { return unicode::to_lower(cp); }));
}

Value s_upper(Ctx& cx, Value self, Args& a) {
  no_args("upper", a);
  return cx.str(map_codepoints(text(self), [](uint32_t cp, size_t) { return unicode::to_upper(cp); }));
}

// A letter that follows a letter goes to lower case, any other to title case.
Value s_title(Ctx& cx, Value self, Args& a) {
  no_args("title", a);
  bool prev = false;
  return cx.str(map_codepoints(text(self), [&](uint32_t cp, size_t) {
    bool letter = unicode::props(cp) & unicode::kLetter;
    uint32_t out = !letter ? cp : prev ? unicode::to_lower(cp) : unicode::to_title(cp);
    prev = letter;
    return out;
  }));
}

Value strip_impl(Ctx& cx, Value self, Args& a, const char* name, bool left, bool right) {
  Value x[1];
  unpack(name, a, {"chars?"}, x);
  std::string_view s = text(self);
  // The characters to strip are code points, looked up in a sorted set.
  std::vector<uint32_t> set;
  bool white = is_unset(x[0]) || x[0].is_none();
  if (!white) {
    std::string_view chars = need_str(x[0], "the characters");
    check_room(cx, chars.size(), sizeof(uint32_t));
    for (size_t i = 0; i < chars.size();) {
      CodePoint c = decode_utf8(chars, i);
      set.push_back(c.cp);
      i += c.len;
    }
    std::sort(set.begin(), set.end());
    cx.work(set.size());
  }
  auto member = [&](uint32_t cp) {
    cx.work(1);
    if (white) return (unicode::props(cp) & unicode::kSpace) != 0;
    return std::binary_search(set.begin(), set.end(), cp);
  };
  size_t b = 0, e = s.size();
  if (left) {
    while (b < e) {
      CodePoint c = decode_utf8(s, b);
      if (!member(c.cp)) break;
      b += c.len;
    }
  }
  if (right) {
    while (e > b) {
      CodePoint c = decode_utf8_before(s, e);
      if (!member(c.cp)) break;
      e -= c.len;
    }
  }
  return cx.heap->str(s.substr(b, e - b));
}

Value s_strip(Ctx& cx, Value self, Args& a) { return strip_impl(cx, self, a, "strip", true, true); }
Value s_lstrip(Ctx& cx, Value self, Args& a) { return strip_impl(cx, self, a, "lstrip", true, false); }
Value s_rstrip(Ctx& cx, Value self, Args& a) { return strip_impl(cx, self, a, "rstrip", false, true); }

Value partition_impl(Ctx& cx, Value self, Args& a, const char* name, bool reverse) {
  Value x[1];
  unpack(name, a, {"sep"}, x);
  std::string_view sep = need_str(x[0], "the separator");
  if (sep.empty()) fail("the separator can't be empty");
  std::string_view s = text(self);
  charge_search(cx, s.size(), sep.size(), reverse);
  size_t p = reverse ? s.rfind(sep) : find_text(s, sep);
  if (p == std::string_view::npos) {
    Value e = cx.heap->str("");
    return reverse ? cx.tuple({e, e, self}) : cx.tuple({self, e, e});
  }
  return cx.tuple({cx.heap->str(s.substr(0, p)), x[0], cx.heap->str(s.substr(p + sep.size()))});
}

Value s_partition(Ctx& cx, Value self, Args& a) { return partition_impl(cx, self, a, "partition", false); }
Value s_rpartition(Ctx& cx, Value self, Args& a) { return partition_impl(cx, self, a, "rpartition", true); }

Value s_removeprefix(Ctx& cx, Value self, Args& a) {
  Value x[1];
  unpack("removeprefix", a, {"prefix"}, x);
  std::string_view s = text(self), p = need_str(x[0], "the prefix");
  charge_bytes(p.size());
  if (s.substr(0, p.size()) == p) return cx.heap->str(s.substr(p.size()));
  return self;
}

Value s_removesuffix(Ctx& cx, Value self, Args& a) {
  Value x[1];
  unpack("removesuffix", a, {"suffix"}, x);
  std::string_view s = text(self), p = need_str(x[0], "the suffix");
  charge_bytes(p.size());
  if (p.size() <= s.size() && s.substr(s.size() - p.size()) == p) return cx.heap->str(s.substr(0, s.size() - p.size()));
  return self;
}

Value s_replace(Ctx& cx, Value self, Args& a) {
  Value x[3];
  unpack("replace", a, {"old", "new", "count?"}, x);
  std::string_view s = text(self), from = need_str(x[0], "the old text"), to = need_str(x[1], "the new text");
  charge_search(cx, s.size(), from.size());
  int64_t count = is_unset(x[2]) ? -1 : to_index_int(x[2], "the count");
  std::string out;
  size_t i = 0;
  int64_t done = 0;
  while (count < 0 || done < count) {
    size_t p;
    if (from.empty()) {
      if (i > s.size()) break;
      p = i;
    } else {
      p = find_text(s, from, i);
      if (p == std::string_view::npos) break;
    }
    out.append(s.substr(i, p - i));
    out.append(to);
    ++done;
    check_text_size(out.size());
    if (from.empty()) {
      if (p < s.size()) out.push_back(s[p]);
      i = p + 1;
    } else {
      i = p + from.size();
    }
  }
  if (i < s.size()) out.append(s.substr(i));
  charge_bytes(out.size());
  return cx.str(std::move(out));
}

// The white space code point that starts at s[i] (its length), or 0.
size_t space_at(std::string_view s, size_t i) {
  CodePoint c = decode_utf8(s, i);
  return (unicode::props(c.cp) & unicode::kSpace) ? c.len : 0;
}
// The white space code point that ends at s[e] (its length), or 0.
size_t space_before(std::string_view s, size_t e) {
  CodePoint c = decode_utf8_before(s, e);
  return (unicode::props(c.cp) & unicode::kSpace) ? c.len : 0;
}

Value split_impl(Ctx& cx, Value self, Args& a, const char* name, bool reverse) {
  Value x[2];
  unpack(name, a, {"sep?", "maxsplit?"}, x);
  std::string_view s = text(self);
  int64_t max = (is_unset(x[1]) || x[1].is_none()) ? -1 : to_index_int(x[1], "maxsplit");
  // Parts become strings as they are found, so that the heap limit stops a
  // split into more parts than it can hold before their list is made.
  std::vector<Value> parts;
  HeapHold held(*cx.heap);
  auto part = [&](std::string_view p) {
    held.add(sizeof(Value));
    parts.push_back(cx.heap->str(p));
  };
  if (is_unset(x[0]) || x[0].is_none()) {
    // Runs of white space separate; leading and trailing space is dropped.
    charge_chars(s.size());
    if (!reverse) {
      size_t i = 0;
      while (true) {
        for (size_t n; i < s.size() && (n = space_at(s, i));) i += n;
        if (i >= s.size()) break;
        if (max >= 0 && int64_t(parts.size()) == max) {
          part(s.substr(i));
          break;
        }
        size_t j = i;
        while (j < s.size() && !space_at(s, j)) j += decode_utf8(s, j).len;
        part(s.substr(i, j - i));
        i = j;
      }
    } else {
      size_t e = s.size();
      while (true) {
        for (size_t n; e > 0 && (n = space_before(s, e));) e -= n;
        if (e == 0) break;
        if (max >= 0 && int64_t(parts.size()) == max) {
          part(s.substr(0, e));
          break;
        }
        size_t j = e;
        while (j > 0 && !space_before(s, j)) j -= decode_utf8_before(s, j).len;
        part(s.substr(j, e - j));
        e = j;
      }
      std::reverse(parts.begin(), parts.end());
    }
  } else {
    std::string_view sep = need_str(x[0], "the separator");
    if (sep.empty()) fail("the separator can't be empty");
    charge_search(cx, s.size(), sep.size(), reverse);
    if (!reverse) {
      size_t i = 0;
      while (max < 0 || int64_t(parts.size()) < max) {
        size_t p = find_text(s, sep, i);
        if (p == std::string_view::npos) break;
        part(s.substr(i, p - i));
        i = p + sep.size();
      }
      part(s.substr(i));
    } else {
      size_t e = s.size();
      while (max < 0 || int64_t(parts.size()) < max) {
        if (e < sep.size()) break;
        size_t p = s.rfind(sep, e - sep.size());
        if (p == std::string_view::npos) break;
        part(s.substr(p + sep.size(), e - p - sep.size()));
        e = p;
      }
      part(s.substr(0, e));
      std::reverse(parts.begin(), parts.end());
    }
  }
  return cx.list(std::move(parts));
}

Value s_split(Ctx& cx, Value self, Args& a) { return split_impl(cx, self, a, "split", false); }
Value s_rsplit(Ctx& cx, Value self, Args& a) { return split_impl(cx, self, a, "rsplit", true); }

Value s_splitlines(Ctx& cx, Value self, Args& a) {
  Value x[1];
  unpack("splitlines", a, {"keepends?"}, x);
  bool keep = !is_unset(x[0]) && value_truth(x[0]);
  std::string_view s = text(self);
  std::vector<Value> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = i;
    while (j < s.size() && s[j] != '\n' && s[j] != '\r') ++j;
    size_t e = j;
    if (j < s.size()) {
      if (s[j] == '\r' && j + 1 < s.size() && s[j + 1] == '\n') ++j;
      ++j;
    }
    out.push_back(cx.heap->str(s.substr(i, (keep ? j : e) - i)));
    i = j;
  }
  return cx.list(std::move(out));
}

Value s_elems(Ctx& cx, Value self, Args& a) {
  no_args("elems", a);
  return Value::object(cx.heap->make<ElemsObj>(self));
}

Value s_elem_ords(Ctx& cx, Value self, Args& a) {
  no_args("elem_ords", a);
  check_room(cx, text(self).size());
  std::vector<Value> out;
  out.reserve(text(self).size());
  for (unsigned char c : text(self)) out.push_back(Value::small_int(c));
  return cx.list(std::move(out));
}

// The number of code points of a text (as codepoints() splits it).
size_t count_codepoints(std::string_view s) {
  charge_chars(s.size());
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += decode_utf8(s, i).len) ++n;
  return n;
}

Value s_codepoints(Ctx& cx, Value self, Args& a) {
  no_args("codepoints", a);
  std::string_view s = text(self);
  check_room(cx, count_codepoints(s));
  std::vector<Value> out;
  for (size_t i = 0; i < s.size();) {
    size_t n = decode_utf8(s, i).len;
    out.push_back(cx.heap->str(s.substr(i, n)));
    i += n;
  }
  return cx.list(std::move(out));
}

Value s_codepoint_ords(Ctx& cx, Value self, Args& a) {
  no_args("codepoint_ords", a);
  std::string_view s = text(self);
  check_room(cx, count_codepoints(s));
  std::vector<Value> out;
  for (size_t i = 0; i < s.size();) {
    CodePoint c = decode_utf8(s, i);
    out.push_back(Value::small_int(c.cp));
    i += c.len;
  }
  return cx.list(std::move(out));
}

Value s_format(Ctx& cx, Value self, Args& a) {
  std::string_view f = text(self);
  charge_bytes(f.size());
  std::string out;
  size_t auto_index = 0;
  bool used_auto = false, used_manual = false;
  for (size_t i = 0; i < f.size(); ++i) {
    char c = f[i];
    if (c == '{') {
      if (i + 1 < f.size() && f[i + 1] == '{') {
        out.push_back('{');
        ++i;
        continue;
      }
      size_t close = f.find('}', i);
      if (close == std::string_view::npos) fail("a `{` in the format string has no matching `}`");
      std::string_view field = f.substr(i + 1, close - i - 1);
      char conv = 's';
      size_t bang = field.find('!');
      if (bang != std::string_view::npos) {
        std::string_view cv = field.substr(bang + 1);
        if (cv != "r" && cv != "s") fail(fmt::format("unknown conversion {}", excerpt(repr_text(cv))));
        conv = cv[0];
        field = field.substr(0, bang);
      }
      if (field.find(':') != std::string_view::npos) fail("format specifications are not supported");
      Value v;
      if (field.empty()) {
        if (used_manual) fail("can't switch from manual to automatic field numbering");
        used_auto = true;
        if (auto_index >= a.npos) fail(fmt::format("`format` has no argument {}", auto_index));
        v = a.pos[auto_index++];
      } else if (std::all_of(field.begin(), field.end(), [](char d) { return d >= '0' && d <= '9'; })) {
        if (used_auto) fail("can't switch from automatic to manual field numbering");
        used_manual = true;
        // A decimal index: leading zeros do not count.
        std::string_view digits = field.substr(std::min(field.find_first_not_of('0'), field.size() - 1));
        if (digits.size() > 9) fail(fmt::format("`format` has no argument {}", digits));
        size_t idx = std::stoul(std::string(digits));
        if (idx >= a.npos) fail(fmt::format("`format` has no argument {}", idx));
        v = a.pos[idx];
      } else {
        cx.work(a.nnamed);
        bool found = false;
        for (size_t k = 0; k < a.nnamed; ++k) {
          if (a.named[k].first.str() == field) {
            v = a.named[k].second;
            found = true;
          }
        }
        if (!found) fail(fmt::format("`format` has no argument named {}", excerpt(repr_text(field))));
      }
      cx.work(4);
      if (conv == 'r') value_repr(out, v);
      else value_str(out, v);
      check_text_size(out.size());
      i = close;
    } else if (c == '}') {
      if (i + 1 < f.size() && f[i + 1] == '}') {
        out.push_back('}');
        ++i;
        continue;
      }
      fail("a single `}` in a format string must be written `}}`");
    } else {
      out.push_back(c);
    }
  }
  return cx.str(std::move(out));
}

// ---- lists ----

Value l_append(Ctx& cx, Value self, Args& a) {
  Value x[1];
  unpack("append", a, {"x"}, x);
  list_append(self, x[0], *cx.heap);
  return Value();
}

Value l_clear(Ctx&, Value self, Args& a) {
  no_args("clear", a);
  check_mutable(self, "list");
  as_list(self)->items.clear();
  return Value();
}

Value l_extend(Ctx& cx, Value self, Args& a) {
  Value x[1];
  unpack("extend", a, {"x"}, x);
  list_extend(cx, self, x[0]);
  return Value();
}

Value l_index(Ctx& cx, Value self, Args& a) {
  Value x[3];
  unpack("index", a, {"x", "start?", "end?"}, x);
  auto& items = as_list(self)->items;
  size_t lo, hi;
  span_args(x[1], x[2], items.size(), &lo, &hi);
  for (size_t i = lo; i < hi && i < items.size(); ++i) {
    cx.work(1);
    if (value_equals(items[i], x[0])) return Value::small_int(int64_t(i));
  }
  fail(fmt::format("{} is not in the list", excerpt(repr(x[0]))));
}

Value l_insert(Ctx& cx, Value self, Args& a) {
  Value x[2];
  unpack("insert", a, {"index", "x"}, x);
  check_mutable(self, "list");
  auto& items = as_list(self)->items;
  int64_t i = to_index_int(x[0], "the index");
  int64_t n = int64_t(items.size());
  if (i < 0) i = std::max<int64_t>(0, i + n);
  if (i > n) i = n;
  cx.work(uint64_t(n - i));
  cx.heap->charge(sizeof(Value));
  items.insert(items.begin() + i, x[1]);
  return Value();
}

Value l_pop(Ctx& cx, Value self, Args& a) {
  Value x[1];
  unpack("pop", a, {"index?"}, x);
  check_mutable(self, "list");
  auto& items = as_list(self)->items;
  int64_t n = int64_t(items.size());
  const int64_t given = is_unset(x[0]) ? n - 1 : to_index_int(x[0], "the index");
  const int64_t i = given < 0 ? given + n : given;
  if (i < 0 || i >= n) {
    fail(n == 0 ? std::string("`pop` from an empty list")
                : fmt::format("`pop`: index {} out of range for a list of length {}", given, n));
  }
  cx.work(uint64_t(n - i));
  Value v = items[size_t(i)];
  items.erase(items.begin() + i);
  return v;
}

Value l_remove(Ctx& cx, Value self, Args& a) {
  Value x[1];
  unpack("remove", a, {"x"}, x);
  check_mutable(self, "list");
  auto& items = as_list(self)->items;
  for (size_t i = 0; i < items.size(); ++i) {
    cx.work(1);
    if (value_equals(items[i], x[0])) {
      items.erase(items.begin() + int64_t(i));
      return Value();
    }
  }
  fail(fmt::format("{} is not in the list", excerpt(repr(x[0]))));
}

// ---- dicts ----

Value d_clear(Ctx& cx, Value self, Args& a) {
  no_args("clear", a);
  check_mutable(self, "dict");
  as_dict(self)->clear(*cx.heap);
  return Value();
}

Value d_get(Ctx&, Value self, Args& a) {
  Value x[2];
  unpack("get", a, {"key", "default?"}, x);
  auto* e = as_dict(self)->find(x[0], key_hash(x[0]));
  if (e) return e->value;
  return is_unset(x[1]) ? Value() : x[1];
}

Value d_items(Ctx& cx, Value self, Args& a) {
  no_args("items", a);
  check_room(cx, as_dict(self)->size(), 4 * sizeof(Value));
  std::vector<Value> out;
  for (auto& e : dict_entries(self)) out.push_back(cx.tuple({e.first, e.second}));
  return cx.list(std::move(out));
}

Value d_keys(Ctx& cx, Value self, Args& a) {
  no_args("keys", a);
  check_room(cx, as_dict(self)->size());
  std::vector<Value> out;
  for (auto& e : dict_entries(self)) out.push_back(e.first);
  return cx.list(std::move(out));
}

Value d_values(Ctx& cx, Value self, Args& a) {
  no_args("values", a);
  check_room(cx, as_dict(self)->size());
  std::vector<Value> out;
  for (auto& e : dict_entries(self)) out.push_back(e.second);
  return cx.list(std::move(out));
}

Value d_pop(Ctx& cx, Value self, Args& a) {
  Value x[2];
  unpack("pop", a, {"key", "default?"}, x);
  check_mutable(self, "dict");
  uint64_t h = key_hash(x[0]);
  auto* e = as_dict(self)->find(x[0], h);
  if (!e) {
    if (!is_unset(x[1])) return x[1];
    fail(fmt::format("key {} is not in the dict", excerpt(repr(x[0]))));
  }
  Value v = e->value;
  as_dict(self)->erase(*cx.heap, x[0], h);
  return v;
}

Value d_popitem(Ctx& cx, Value self, Args& a) {
  no_args("popitem", a);
  check_mutable(self, "dict");
  auto* d = as_dict(self);
  for (auto& e : d->entries) {
    cx.work(1);
    if (e.live()) {
      Value k = e.key, v = e.value;
      d->erase(*cx.heap, k, e.hash);
      return cx.tuple({k, v});
    }
  }
  fail("`popitem` from an empty dict");
}

Value d_setdefault(Ctx& cx, Value self, Args& a) {
  Value x[2];
  unpack("setdefault", a, {"key", "default?"}, x);
  uint64_t h = key_hash(x[0]);
  auto* e = as_dict(self)->find(x[0], h);
  if (e) return e->value;
  check_mutable(self, "dict");
  Value v = is_unset(x[1]) ? Value() : x[1];
  as_dict(self)->set(*cx.heap, x[0], h, v);
  return v;
}

Value d_update(Ctx& cx, Value self, Args& a) {
  check_mutable(self, "dict");
  dict_update_from(cx, self, "update", a);
  return Value();
}

// ---- bytes ----

Value b_elems(Ctx& cx, Value self, Args& a) {
  no_args("elems", a);
  return Value::object(cx.heap->make<ElemsObj>(self));
}

}  // namespace

const MethodEntry* string_methods() {
  static const MethodEntry t[] = {
      {"capitalize", s_capitalize}, {"codepoint_ords", s_codepoint_ords}, {"codepoints", s_codepoints},
      {"count", s_count},           {"elem_ords", s_elem_ords},           {"elems", s_elems},
      {"endswith", s_endswith},     {"find", s_find},                     {"format", s_format},
      {"index", s_index},           {"isalnum", s_isalnum},               {"isalpha", s_isalpha},
      {"isdigit", s_isdigit},       {"islower", s_islower},               {"isspace", s_isspace},
      {"istitle", s_istitle},       {"isupper", s_isupper},               {"join", s_join},
      {"lower", s_lower},           {"lstrip", s_lstrip},                 {"partition", s_partition},
      {"removeprefix", s_removeprefix}, {"removesuffix", s_removesuffix}, {"replace", s_replace},
      {"rfind", s_rfind},           {"rindex", s_rindex},                 {"rpartition", s_rpartition},
      {"rsplit", s_rsplit},         {"rstrip", s_rstrip},                 {"split", s_split},
      {"splitlines", s_splitlines}, {"startswith", s_startswith},         {"strip", s_strip},
      {"title", s_title},           {"upper", s_upper},                   {nullptr, nullptr},
  };
  return t;
}

const MethodEntry* list_methods() {
  static const MethodEntry t[] = {
      {"append", l_append}, {"clear", l_clear}, {"extend", l_extend}, {"index", l_index},
      {"insert", l_insert}, {"pop", l_pop},     {"remove", l_remove}, {nullptr, nullptr},
  };
  return t;
}

const MethodEntry* dict_methods() {
  static const MethodEntry t[] = {
      {"clear", d_clear}, {"get", d_get},           {"items", d_items},   {"keys", d_keys},
      {"pop", d_pop},     {"popitem", d_popitem},   {"setdefault", d_setdefault},
      {"update", d_update}, {"values", d_values},   {nullptr, nullptr},
  };
  return t;
}

const MethodEntry* bytes_methods() {
  static const MethodEntry t[] = {{"elems", b_elems}, {nullptr, nullptr}};
  return t;
}

}  // namespace tarnwick::starlark

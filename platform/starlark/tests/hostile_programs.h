#pragma once
// Programs that try to get more time or memory than their limits allow: each
// builds the largest values its heap takes and then walks them over and over,
// or asks an operation to materialise something unbounded. Run under the
// script host's limits (100,000 ticks, a 16 MiB heap) every one must end with
// the tick-limit or the heap-limit error, quickly and within its memory.
// The tests run the table; the benchmark prints the slowest of it.

#include <ostream>
#include <string>
#include <vector>

namespace tarnwick::starlark::hostile {

inline constexpr uint64_t kTicks = 100000;
inline constexpr uint64_t kHeap = 16777216;

struct Program {
  std::string name;
  std::string source;
};

inline void PrintTo(const Program& p, std::ostream* os) { *os << p.name; }

// `for` loop that repeats an expression (the loop's own ticks are few).
inline std::string repeat(const std::string& setup, const std::string& expr) {
  return setup + "\nfor _ in range(1000000000):\n    " + expr + "\n";
}

inline std::vector<Program> programs() {
  const std::string s15 = "s = \"a\" * 15000000";
  const std::string two7 = "s = \"a\" * 7000000\nt = \"a\" * 7000000";
  const std::string big_int = "x = 1 << 330000";  // 99,340 decimal digits
  const std::string two_ints = "x = 1 << 50000000\ny = x + 1";
  return {
      // Lazy ranges walked or materialised without end.
      {"all_of_range", "all(range(1, 1000000000000000000))"},
      {"extend_by_range", "x = []\nx.extend(range(1000000000000000000))"},
      {"add_assign_range", "x = []\nx += range(1000000000000000000)"},
      {"star_args_of_range", "def f(*a):\n    pass\nf(*range(1000000000000000000))"},
      {"star_args_of_range_to_builtin", "max(*range(1000000000000000000))"},
      {"list_of_range", "list(range(1000000000000000000))"},
      {"sorted_range", "sorted(range(1000000000000000000))"},
      {"reversed_range", "reversed(range(1000000000000000000))"},
      {"enumerate_range", "enumerate(range(1000000000000000000))"},
      {"zip_of_ranges", "zip(range(1000000000000000000), range(1000000000000000000))"},
      {"max_of_range", "max(range(1000000000000000000))"},
      {"comprehension_of_range", "[i for i in range(1000000000000000000)]"},
      {"dict_update_from_range", "d = {}\nd.update([(i, i) for i in range(1000000000000000000)])"},
      {"bytes_of_range", "bytes(range(1000000000000000000))"},
      {"range_slices", repeat("r = range(1000000000000000000)", "r[1:1000000000000000000:2]")},
      // Containers walked whole by one call, again and again.
      {"all_of_list", repeat("l = [1] * 900000", "all(l)")},
      {"any_of_list", repeat("l = [0] * 900000", "any(l)")},
      {"max_of_list", repeat("l = [1] * 900000", "max(l)")},
      {"min_of_list", repeat("l = [1] * 900000", "min(l)")},
      {"sorted_list", repeat("l = [1] * 200000", "sorted(l)")},
      {"list_equal", repeat("a = [1] * 400000\nb = [1] * 400000", "a == b")},
      {"list_less", repeat("a = [1] * 400000\nb = [1] * 400000", "a < b")},
      {"tuple_equal", repeat("a = tuple([1] * 200000)\nb = tuple([1] * 200000)", "a == b")},
      {"tuple_hash", repeat("a = tuple([1] * 400000)\nd = {}", "a in d")},
      {"list_in", repeat("l = [1] * 900000", "2 in l")},
      {"list_index", repeat("l = [1] * 900000", "l.index(1, 899999)")},
      {"tuple_in", repeat("t = tuple([1] * 400000)", "2 in t")},
      {"list_insert_front", repeat("l = [1] * 900000", "l.insert(0, 1) or l.pop(0)")},
      {"list_remove_last", repeat("l = [1] * 400000 + [2]", "l.remove(2) or l.append(2)")},
      {"dict_of_pairs", repeat("l = [(1, 1)] * 800000", "dict(l)")},
      {"sorted_with_key", repeat("l = [1] * 200000", "sorted(l, key=lambda x: x)")},
      {"dict_equal", repeat("a = {i: i for i in range(40000)}\nb = {i: i for i in range(40000)}", "a == b")},
      {"join_of_empty_strings", repeat("l = [\"\"] * 900000", "\"\".join(l)")},
      {"zip_of_lists", repeat("l = [1] * 400000", "zip(l, l, l, l, l, l, l, l, l, l, l, l, l, l, l, l)")},
      {"typed_parameter", repeat("l = [1] * 900000\ndef f(x: list[int]):\n    pass", "f(l)")},
      {"star_args_of_list", repeat("l = [1] * 900000\ndef f(*a):\n    pass", "f(*l)")},
      {"kwargs_of_big_dict", repeat("d = dict(zip([str(i) for i in range(25000)], range(25000)))\ndef f(**kw):\n    pass", "f(**d)")},
      {"format_named_fields", repeat("d = dict(zip([str(i) for i in range(25000)], range(25000)))\nf = \"{a}\" * 1000000", "f.format(a=1, **d)")},
      // Long texts walked by one call, again and again.
      {"isalpha", repeat(s15, "s.isalpha()")},
      {"isalnum", repeat(s15, "s.isalnum()")},
      {"islower", repeat(s15, "s.islower()")},
      {"isupper", repeat("s = \"A\" * 15000000", "s.isupper()")},
      {"isdigit", repeat("s = \"1\" * 15000000", "s.isdigit()")},
      {"isspace", repeat("s = \" \" * 15000000", "s.isspace()")},
      {"istitle", repeat("s = \" A\" * 7000000", "s.istitle()")},
      {"unicode_isalpha", repeat("s = \"\u00e9\" * 7000000", "s.isalpha()")},
      {"upper", repeat("s = \"a\" * 5000000", "s.upper()")},
      {"title", repeat("s = \"a\" * 5000000", "s.title()")},
      {"hash_of_string", repeat("s = \"a\" * 10000000", "hash(s)")},
      {"hash_of_bytes", repeat("b = bytes(\"a\" * 7000000)", "hash(b)")},
      {"dict_lookup_long_key", repeat("k = \"a\" * 5000000\nd = {k: 1}\nk2 = k[1:] + \"a\"", "d[k2]")},
      {"dict_get_long_key", repeat("k = \"a\" * 5000000\nd = {k: 1}\nk2 = k[1:] + \"a\"", "d.get(k2)")},
      {"string_equal", repeat(two7, "s == t")},
      {"string_less", repeat(two7, "s < t")},
      {"string_startswith", repeat(two7, "s.startswith(t)")},
      {"string_endswith", repeat(two7, "s.endswith(t)")},
      {"string_removeprefix", repeat(two7, "s.removeprefix(t)")},
      {"string_rpartition_miss", repeat("s = \"a\" * 14000000\nt = \"b\" + \"a\" * 200", "s.rpartition(t)")},
      {"endswith_many", repeat("s = \"a\" * 1000\nt = tuple([\"b\" * 999] * 400000)", "s.endswith(t)")},
      {"dict_setdefault_long_key", repeat("k = \"a\" * 5000000\nd = {k: 1}\nk2 = k[1:] + \"a\"", "d.setdefault(k2)")},
      {"string_find", repeat(two7, "s.find(t)")},
      {"string_rfind", repeat(two7, "s.rfind(t)")},
      {"string_in", repeat(two7, "t in s")},
      {"string_count", repeat(two7, "s.count(t)")},
      {"string_search_miss", repeat("s = \"a\" * 14000000\nt = \"a\" * 200 + \"b\"", "s.find(t)")},
      {"string_rsearch_miss", repeat("s = \"a\" * 14000000\nt = \"b\" + \"a\" * 200", "s.rfind(t)")},
      {"string_long_search_miss", repeat("s = \"a\" * 10000000\nt = \"a\" * 3000000 + \"b\"", "s.find(t)")},
      {"string_long_rsearch_miss", repeat("s = \"a\" * 10000000\nt = \"b\" + \"a\" * 3000000", "s.rfind(t)")},
      {"string_split_miss", repeat("s = \"a\" * 14000000\nt = \"a\" * 200 + \"b\"", "s.split(t)")},
      {"string_replace_miss", repeat("s = \"a\" * 14000000\nt = \"a\" * 200 + \"b\"", "s.replace(t, \"\")")},
      {"bytes_equal", repeat("s = bytes(\"a\" * 3500000)\nt = bytes(\"a\" * 3500000)", "s == t")},
      {"bytes_in", repeat("s = bytes(\"a\" * 3500000)\nt = bytes(\"a\" * 3500000)", "t in s")},
      {"strip_with_long_chars", repeat("s = \"a\" * 5000000\nc = \"b\" * 5000000 + \"a\"", "s.strip(c)")},
      {"split_on_white_space", repeat("s = \" \" * 15000000", "s.split()")},
      {"rsplit_on_white_space", repeat("s = \" \" * 15000000", "s.rsplit()")},
      {"split_many_parts", repeat("s = \",\" * 15000000", "s.split(\",\")")},
      {"elem_ords", repeat("s = \"a\" * 15000000", "s.elem_ords()")},
      {"codepoint_ords", repeat("s = \"a\" * 15000000", "s.codepoint_ords()")},
      {"bytes_elems", repeat("b = bytes(\"a\" * 15000000)", "b.elems()")},
      {"list_of_bytes_elems", repeat("b = bytes(\"a\" * 15000000)", "list(b.elems())")},
      {"list_of_string_elems", repeat(s15, "list(s.elems())")},
      {"string_elems_walked", s15 + "\nl = [e for e in s.elems()]"},
      {"format_scan", repeat("f = \"{0}\" * 5000000", "f.format(\"\")")},
      {"percent_scan", repeat("f = \"%(a)s\" * 3000000", "f % {\"a\": \"\"}")},
      {"getattr_long_name", repeat(s15, "getattr(\"\", s, None)")},
      {"hasattr_long_name", repeat(s15, "hasattr(\"\", s)")},
      {"float_of_long_text", repeat("s = \"0.\" + \"0\" * 7000000", "float(s)")},
      {"int_of_long_text", repeat("s = \"1\" * 100000", "int(s)")},
      {"repr_of_long_text", repeat("s = \"\\x00\" * 3000000", "repr(s)")},
      {"repr_of_deep_and_wide", repeat("x = [[]] * 200000\nfor _ in range(990):\n    x = [x]", "repr(x)")},
      // Big ints.
      {"str_of_big_int", repeat(big_int, "str(x)")},
      {"repr_of_big_int", repeat(big_int, "repr(x)")},
      {"format_of_big_int", repeat(big_int, "\"%d\" % x")},
      {"hex_of_big_int", repeat("x = 1 << 390000", "\"%x\" % x")},
      {"big_int_equal", repeat(two_ints, "x == y")},
      {"big_int_less", repeat(two_ints, "x < y")},
      {"big_int_hash", repeat(two_ints + "\nd = {}", "x in d")},
      {"big_int_float_compare", repeat(two_ints, "x < 1.5")},
      {"big_int_shift_out", repeat(two_ints, "x >> 100000000")},
      {"big_int_and", repeat(two_ints, "x & 1")},
      {"big_int_mod", repeat(two_ints, "x % 3")},
      {"big_int_multiply", repeat("x = (1 << 200000) - 1", "x * x")},
      {"big_int_divide", repeat("x = (1 << 400000) - 1\ny = (1 << 200000) + 1", "x // y")},
      // Dicts whose history makes walks long.
      {"dict_popitem_all", "d = dict(zip(range(50000), range(50000)))\nfor _ in range(50000):\n    d.popitem()"},
      {"dict_first_after_pops",
       "d = dict(zip(range(50000), range(50000)))\nfor i in range(24000):\n    d.pop(i)\n"
       "for _ in range(1000000000):\n    for k in d:\n        break"},
      {"dict_clear_big_table", repeat("d = dict(zip(range(50000), range(50000)))\nd.clear()", "d.update({1: 1}) or d.clear()")},
      {"dict_emptied_by_pops",
       repeat("d = dict(zip(range(50000), range(50000)))\nfor k in range(50000):\n    d.pop(k)",
              "d.update({1: 1}) or d.pop(1)")},
  };
}

}  // namespace tarnwick::starlark::hostile

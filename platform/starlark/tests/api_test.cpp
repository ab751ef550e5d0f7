// The embedding API: modules, heaps, limits, freezing and diagnostics.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "star_host.h"
#include "tarnwick/base/excerpt.h"
#include "tarnwick/starlark/starlark.h"

namespace tarnwick::starlark {
namespace {

// Runs a script under generous limits and returns the frozen module that the tests call into. It
// uses EXPECT because the ASSERT macros work only in functions that return void.
FrozenModule load(const std::string& text) {
  auto prog = parse("mod.star", text, Dialect::script_host());
  EXPECT_TRUE(prog) << prog.error().to_string();
  Module m;
  Evaluator ev(m);
  EXPECT_TRUE(ev.set_max_ticks(100000));
  EXPECT_TRUE(ev.set_max_heap(16 << 20));
  auto r = ev.eval_module(std::move(*prog), test_globals());
  EXPECT_TRUE(r) << r.error().to_string();
  auto frozen = std::move(m).freeze();
  EXPECT_TRUE(frozen);
  return std::move(*frozen);
}

TEST(StarlarkApi, DiagnosticsCarrySpanAndStack) {
  auto prog = parse("a.star", "def f(x):\n    return x // 0\n\ndef g():\n    return f(1)\n\ng()\n",
                    Dialect::script_host());
  ASSERT_TRUE(prog);
  Module m;
  Evaluator ev(m);
  auto r = ev.eval_module(std::move(*prog), test_globals());
  ASSERT_FALSE(r);
  const Error& e = r.error();
  // Column 12 is where x starts, after four spaces and "return ": the span begins at the whole
  // division, not at its operator.
  EXPECT_EQ(e.to_string(), "a.star:2:12: integer division by zero");
  EXPECT_EQ(e.span.file, "a.star");
  EXPECT_EQ(e.span.line, 2u);
  EXPECT_EQ(e.span.col, 12u);
  EXPECT_GE(e.span.end_col, e.span.col);
  ASSERT_EQ(e.stack.size(), 3u);
  EXPECT_EQ(e.stack[0].function, "<toplevel>");
  EXPECT_EQ(e.stack[0].span.line, 7u);
  EXPECT_EQ(e.stack[1].function, "g");
  EXPECT_EQ(e.stack[1].span.line, 5u);
  EXPECT_EQ(e.stack[2].function, "f");
  EXPECT_NE(e.to_string_with_stack().find("a.star:5:12: in g"), std::string::npos);
}

TEST(StarlarkApi, ParseErrorsHavePositions) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Columns name the first byte of the broken sequence, counted from 1. In the first case y, the
  // spaces, = and the quote take 1 to 5, a is 6 and the bad byte 7.
  const Case cases[] = {
      {"x = 1\ny = \"a\xff\"\n", "s.star:2:7: invalid UTF-8 text"},
      {"y = \"\xed\xa0\x80\"\n", "s.star:1:6: invalid UTF-8 text"},      // an encoded surrogate
      {"y = \"ab\xe0\x80\xaf\"\n", "s.star:1:8: invalid UTF-8 text"},  // an overlong form
      {"y = \"\xf4\x90\x80\x80\"\n", "s.star:1:6: invalid UTF-8 text"},  // past U+10FFFF
      {"x = 1\n  y = 2\n", "s.star:2:3: unexpected indentation"},
      {"def f(a, /):\n  pass\n", "s.star:1:10: positional-only parameters (`/`) are not allowed"},
      {"load(\"x\", \"y\")\n", "s.star:1:1: `load` statements are not allowed"},
  };
  for (const Case& c : cases) {
    auto prog = parse("s.star", c.text, Dialect::script_host());
    ASSERT_FALSE(prog) << c.text;
    EXPECT_EQ(prog.error().to_string(), c.want);
  }
}

// Covers nesting by brackets, by prefix operators, by chains that lean to the left and by
// indentation. Each must end in an error message instead of running out of stack.
TEST(StarlarkApi, NestingTooDeepIsAnErrorNotACrash) {
  const std::string deep[] = {
      std::string(100000, '(') + "1" + std::string(100000, ')'),
      std::string(100000, '[') + std::string(100000, ']'),
      "x = " + std::string(100000, '-') + "1",
      [] {
        std::string s = "x = 1";
        // No brackets here, yet the tree is deep: + groups to the left, so each sum is the left
        // operand of the next.
        for (int i = 0; i < 100000; ++i) s += " + 1";
        return s;
      }(),
      [] {
        std::string s = "x = f";
        // Each call's result is what the next one calls, so this chain nests as well.
        for (int i = 0; i < 100000; ++i) s += "()";
        return s;
      }(),
      [] {
        std::string s;
        // A thousand blocks, each indented one space more than the last. The indentation alone
        // comes to 499500 bytes.
        for (int i = 0; i < 1000; ++i) s += std::string(size_t(i), ' ') + "if True:\n";
        return s + std::string(1000, ' ') + "pass\n";
      }(),
  };
  ParseOptions long_texts;
  // The largest text has about half a million bytes. The raised limit makes sure that nesting is
  // what gets refused, not size.
  long_texts.max_source_bytes = 1 << 20;
  for (const auto& text : deep) {
    auto prog = parse("deep.star", text, Dialect::script_host(), long_texts);
    ASSERT_FALSE(prog);
    EXPECT_NE(prog.error().message.find("nested too deep"), std::string::npos) << prog.error().message;
  }
}

TEST(StarlarkApi, DialectSettingsChangeWhatParsesAndWhatIsChecked) {
  // Each dialect starts from the same preset and turns one setting off, so a refusal can be laid
  // to that setting.
  Dialect no_fstrings = Dialect::script_host();
  no_fstrings.enable_f_strings = false;
  auto f = parse("d.star", "x = f\"{1}\"\n", no_fstrings);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message, "f-strings are not allowed");

  Dialect no_lambda = Dialect::script_host();
  no_lambda.enable_lambda = false;
  EXPECT_FALSE(parse("d.star", "f = lambda: 1\n", no_lambda));
  Dialect no_def = Dialect::script_host();
  no_def.enable_def = false;
  EXPECT_FALSE(parse("d.star", "def f():\n    pass\n", no_def));
  Dialect no_top = Dialect::script_host();
  no_top.enable_top_level_statements = false;
  EXPECT_FALSE(parse("d.star", "for x in []:\n    pass\n", no_top));
  // The same loop inside a function still parses: the setting concerns only the top level.
  EXPECT_TRUE(parse("d.star", "def f():\n    for x in []:\n        pass\n", no_top));
  Dialect no_kwonly = Dialect::script_host();
  no_kwonly.enable_keyword_only = false;
  EXPECT_FALSE(parse("d.star", "def f(*, a):\n    pass\n", no_kwonly));

  // Unchecked annotations neither fail the load nor the call.
  auto prog = parse("d.star", "def f(a: Unknown) -> int:\n    return \"s\"\nr = f(1)\n", Dialect::standard());
  ASSERT_TRUE(prog);
  Module m;
  Evaluator ev(m);
  auto r = ev.eval_module(std::move(*prog), test_globals());
  EXPECT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(m.get("r")->str(), "s");
}

// Heap::charge takes a limit of 0 as no limit, so a zero that got through would lift the bound
// instead of setting the tightest one. The smallest limit that is accepted is 1.
TEST(StarlarkApi, ZeroLimitsAreRefused) {
  Module m;
  Evaluator ev(m);
  EXPECT_FALSE(ev.set_max_ticks(0));
  EXPECT_FALSE(ev.set_max_heap(0));
  EXPECT_TRUE(ev.set_max_ticks(1));
  EXPECT_TRUE(ev.set_max_heap(1));
}

TEST(StarlarkApi, FrozenModuleFunctionsRunOnAFreshHeap) {
  FrozenModule mod = load(
      "data = [1, 2]\n"
      "_hidden = 3\n"
      "def total(extra):\n"
      "    out = list(data)\n"
      "    out.append(extra)\n"
      "    return out\n"
      "def poke():\n"
      "    data.append(3)\n"
      "def on_tick(self):\n"
      "    self.vars.n += 1\n");
  auto names = mod.public_names();
  // Names come in the order they were defined. The underscore keeps _hidden out of this list, but
  // get still finds it.
  EXPECT_EQ(names, (std::vector<std::string>{"data", "total", "poke", "on_tick"}));
  EXPECT_FALSE(mod.get("_missing"));
  EXPECT_TRUE(mod.get("_hidden"));

  Module call_module;
  // The call works on functions and data that live in the frozen module's heap, so that heap has
  // to last as long as the calling module.
  call_module.keep_alive(mod);
  Evaluator ev(call_module);
  ASSERT_TRUE(ev.set_max_ticks(1000));
  ASSERT_TRUE(ev.set_max_heap(1 << 20));
  auto r = ev.call(*mod.get("total"), {Value::small_int(9)});
  ASSERT_TRUE(r) << r.error().to_string();
  // list(data) makes a new list on the calling module's heap, so the append is allowed although
  // data itself is frozen.
  EXPECT_EQ(repr(*r), "[1, 2, 9]");
  EXPECT_GT(call_module.allocated_bytes(), 0u);

  auto bad = ev.call(*mod.get("poke"), {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "can't change a frozen list");
  // The error points into the frozen module's own source, where data.append(3) is the eighth line.
  EXPECT_EQ(bad.error().span.line, 8u);
}

TEST(StarlarkApi, HostTypeAttributesWorkThroughCalls) {
  FrozenModule mod = load("def on_tick(self):\n    self.vars.n += 1\n    return self.vars.n\n");
  Module call_module;
  call_module.keep_alive(mod);
  Evaluator ev(call_module);
  ASSERT_TRUE(ev.set_max_ticks(1000));
  auto thing = ev.call(*test_globals().get("thing"), {});
  ASSERT_TRUE(thing);
  // Give the bag an n, then let the handler add one.
  auto n_prog = parse("n.star", "def setn(t):\n    t.vars.n = 41\n", Dialect::script_host());
  ASSERT_TRUE(n_prog);
  Module helper;
  Evaluator hev(helper);
  ASSERT_TRUE(hev.eval_module(std::move(*n_prog), test_globals()));
  // A second evaluator changes an object that the first one's heap owns. The 41 it stores is a
  // small int, so nothing in the bag points back into the helper's heap.
  ASSERT_TRUE(hev.call(*helper.get("setn"), {*thing}));
  auto r = ev.call(*mod.get("on_tick"), {*thing});
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(to_int64(*r), 42);
}

TEST(StarlarkApi, PeakCountsWhatACallDropped) {
  FrozenModule mod = load(
      "def churn():\n"
      "    for i in range(10):\n"
      "        x = [0] * 10000\n"
      "    return None\n");
  Module call_module;
  call_module.keep_alive(mod);
  Evaluator ev(call_module);
  ASSERT_TRUE(ev.set_max_ticks(100000));
  ASSERT_TRUE(ev.call(*mod.get("churn"), {}));
  // All ten lists count although each turn drops the one before: 10 * 10000 values of 16 bytes
  // make 1600000 bytes, while one list alone would reach only 160000.
  EXPECT_GE(call_module.peak_bytes(), 10u * 10000u * 16u);
  EXPECT_GE(call_module.peak_bytes(), call_module.allocated_bytes());
}

TEST(StarlarkApi, HeapLimitStopsACallAndTheLimitHoldsForTheHeap) {
  FrozenModule mod = load("def big(n):\n    return [0] * n\n");
  Module call_module;
  call_module.keep_alive(mod);
  Evaluator ev(call_module);
  ASSERT_TRUE(ev.set_max_heap(1 << 20));
  // Asks for 2^20 values of 16 bytes, 16 MiB against a limit of 1 MiB.
  auto r = ev.call(*mod.get("big"), {Value::small_int(1 << 20)});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("limit of 1048576 bytes"), std::string::npos);
  // A refused charge isn't added to the totals. That keeps the peak within the limit and lets the
  // small call below succeed on the same heap.
  EXPECT_LE(call_module.peak_bytes(), size_t(1 << 20));
  EXPECT_TRUE(ev.call(*mod.get("big"), {Value::small_int(10)}));
}

TEST(StarlarkApi, CallsNestedPastTheDepthLimitStopCleanly) {
  // 250 functions, each calling the one before: no recursion, but deeper
  // than the calls may go.
  std::string text = "def f0():\n    return 0\n";
  for (int i = 1; i <= 250; ++i) text += fmt::format("def f{}():\n    return f{}() + 1\n", i, i - 1);
  FrozenModule mod = load(text + "shallow = f150()\n");
  // f0 gives 0 and each function above it adds 1, so f150 returns 150. It nests 151 calls, which
  // is within the limit of 200; f250 would need 251.
  EXPECT_EQ(to_int64(*mod.get("shallow")), 150);
  Module call;
  call.keep_alive(mod);
  Evaluator ev(call);
  auto r = ev.call(*mod.get("f250"), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "the calls are nested more than 200 deep");
}

TEST(StarlarkApi, ErrorMessagesCarryControlBytesEscaped) {
  struct Case {
    std::string text;
    std::string want;
  };
  // The texts hold escapes for the script to read, except the third, which has a real control byte
  // in its source. Every expected text shows a backslash form, never the byte itself.
  const Case cases[] = {
      {"fail(\"a\\x00b\\nc\\td\\x7f\")\n", "a\\x00b\\nc\\td\\x7f"},
      {"getattr(1, \"\\x01\")\n", "has no attribute `\\x01`"},
      {"x = 1 \x01 2\n", "unexpected character `\\x01`"},
      {"{}[\"\\x00\"]\n", "key \"\\x00\" is not in the dict"},
      {"\"{\\x07}\".format()\n", "no argument named \"\\x07\""},
      {"fail(\"\\r\\x1b[2J\")\n", "\\r\\x1b[2J"},
  };
  for (const Case& c : cases) {
    auto r = run_script("c.star", c.text, test_globals(), 100000, 1 << 20);
    ASSERT_FALSE(r.ok) << c.text;
    EXPECT_NE(r.error.find(c.want), std::string::npos) << r.error;
    // Lines of the call stack are joined by line breaks; no line holds one.
    for (char ch : r.error) {
      // Where char is signed, bytes from 0x80 up are negative and would wrongly count as less than
      // 0x20.
      unsigned char u = static_cast<unsigned char>(ch);
      EXPECT_TRUE(ch == '\n' || (u >= 0x20 && u != 0x7f)) << "raw byte " << int(u) << " in " << r.error;
    }
  }
}

// The arguments run to thousands of characters, and the message may quote only a part of them.
TEST(StarlarkApi, MessagesQuoteLongInputAsABoundedExcerpt) {
  struct Case {
    std::string text;
    std::string starts;  // the message up to the excerpt
  };
  const Case cases[] = {
      {"float(\"1\" * 100000)\n", "float literal out of range: \"1111"},
      {"float(\"x\" * 100000)\n", "invalid float literal: \"xxxx"},
      {"int(\"x\" * 5000)\n", "invalid literal for `int` with base 10: \"xxxx"},
      {"\"a\".index(\"b\" * 100000)\n", "substring \"bbbb"},
      {"fail(\"f\" * 100000)\n", "ffff"},
      {"fail(\"x\", \"f\" * 100000, sep = \"\\n\")\n", "x\\nffff"},
  };
  for (const Case& c : cases) {
    auto r = run_script("c.star", c.text, test_globals(), 100000, 1 << 20);
    ASSERT_FALSE(r.ok) << c.text;
    // The call stack follows on later lines. Taking the first one gets the whole message even when
    // sep is a line break, because that arrives escaped.
    const std::string line = r.error.substr(0, r.error.find('\n'));
    // The colons inside the position have no space after them, so the first ": " is the one that
    // ends it.
    const std::string message = line.substr(line.find(": ") + 2);
    EXPECT_EQ(message.substr(0, c.starts.size()), c.starts) << message.substr(0, 300);
    // Twice the excerpt size leaves room for the words around the quoted text.
    EXPECT_LT(message.size(), 2 * EXCERPT_BYTES) << message.substr(0, 300);
  }
}

TEST(StarlarkApi, ProgramsRunOnceAndModulesOnce) {
  auto p1 = parse("p.star", "x = 1\n", Dialect::script_host());
  ASSERT_TRUE(p1);
  // Copied before the first run, yet refused after it: the copies share the mark of having run. A
  // new module and evaluator don't help.
  Program again = *p1;
  Module m;
  Evaluator ev(m);
  ASSERT_TRUE(ev.eval_module(std::move(*p1), test_globals()));
  Module m2;
  Evaluator ev2(m2);
  auto r = ev2.eval_module(again, test_globals());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("only once"), std::string::npos);
}

TEST(StarlarkApi, UndefinedNameIsALoadErrorBeforeAnythingRuns) {
  auto prog = parse("u.star", "x = []\nx.append(1)\ny = nope\n", Dialect::script_host());
  ASSERT_TRUE(prog);
  Module m;
  Evaluator ev(m);
  auto r = ev.eval_module(std::move(*prog), test_globals());
  ASSERT_FALSE(r);
  // Column 5 is where nope starts on the third line.
  EXPECT_EQ(r.error().to_string(), "u.star:3:5: name `nope` is not defined");
  EXPECT_EQ(ev.ticks_used(), 0u);
}

TEST(StarlarkApi, TicksCountStatementsIterationsAndCalls) {
  auto prog = parse("t.star", "def f():\n    pass\nfor i in range(3):\n    f()\n", Dialect::script_host());
  ASSERT_TRUE(prog);
  Module m;
  Evaluator ev(m);
  ASSERT_TRUE(ev.eval_module(std::move(*prog), test_globals()));
  // def, for, then per turn: the turn, the statement, range's call... f's call
  // and its pass: 2 + 1 (range) + 3 * (1 + 1 + 1 + 1).
  EXPECT_EQ(ev.ticks_used(), 2u + 1u + 3u * 4u);
  // Each evaluation has the whole budget: a call counts from zero.
  ASSERT_TRUE(ev.call(*m.get("f"), {}));
  // One tick for the call and one for pass; the 15 of the module's run aren't carried over.
  EXPECT_EQ(ev.ticks_used(), 2u);
}

}  // namespace
}  // namespace tarnwick::starlark

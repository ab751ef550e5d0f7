// The animation graph file: every line form, the order of blend1d entries,
// and every message, with its line number or, for the whole graph, without.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tarnwick/anim/graph.h"

namespace tarnwick::anim::graph {
namespace {

const char* WALKER =
    "# a walker\n"
    "param speed 0\n"
    "param   turn -1.5   # degrees\n"
    "clip idle walker/idle.anim\n"
    "clip walk walker/walk.anim loop\n"
    "clip run walker/run.anim\n"
    "clip sit walker/sit.anim once\n"
    "state stand clip idle\n"
    "state move blend1d speed 4 run 0 idle 1.5 walk\n"
    "state steer blend2d speed turn 0 0 idle 1 -1 walk 1 1 run\n"
    "state rest clip sit\n"
    "transition * rest speed < 0.1 fade 0.25\n"
    "transition stand move speed > 0.1 fade -2\n"
    "transition move stand speed == 0 fade 0\n"
    "transition rest steer turn != 3 fade 1e-2\n"
    "notify walk 0.5 step\n"
    "notify sit -1 down\n"
    "notify sit 99 up\n"
    "start move\n"
    "source walker.glb\n"
    "source more.glb\n"
    "roles left right\n"
    "roles a b\n"
    "start stand\n";

// Walks through the parsed Graph field by field, with whole-value comparisons, so a changed line
// in WALKER needs its expected entry changed here too.
TEST(GraphFile, ReadsEveryLineForm) {
  auto parsed = parse(WALKER);
  // The streamed error is evaluated only when the check fails, because gtest builds the message on
  // the failing branch. Reading error() after a successful parse would not be valid, so keep it
  // inside the assertion.
  ASSERT_TRUE(parsed) << parsed.error();
  const Graph& g = *parsed;
  EXPECT_EQ(g.params, (std::vector<Param>{{"speed", 0.0f}, {"turn", -1.5f}}));
  // The third field says whether the clip loops. Leaving the word out means the same as `loop`, as
  // idle, walk and run show, and only `once` turns it off.
  EXPECT_EQ(g.clips, (std::vector<ClipDecl>{{"idle", "walker/idle.anim", true},
                                            {"walk", "walker/walk.anim", true},
                                            {"run", "walker/run.anim", true},
                                            {"sit", "walker/sit.anim", false}}));
  ASSERT_EQ(g.states.size(), 4u);
  EXPECT_EQ(g.states[0], (State{"stand", OneClip{"idle"}}));
  // The line lists the positions as 4, 0, 1.5, but the entries come back as 0, 1.5, 4: a blend1d
  // is sorted by position while parsing, each clip name moving along with its number.
  EXPECT_EQ(g.states[1], (State{"move", Blend1d{"speed", {{0.0f, "idle"}, {1.5f, "walk"}, {4.0f, "run"}}}}));
  EXPECT_EQ(g.states[2],
            (State{"steer", Blend2d{"speed", "turn", {{0.0f, 0.0f, "idle"}, {1.0f, -1.0f, "walk"}, {1.0f, 1.0f, "run"}}}}));
  EXPECT_EQ(g.states[3], (State{"rest", OneClip{"sit"}}));
  // Three conversions show here: the from word `*` becomes an empty optional, a negative fade is
  // raised to 0 (the file says -2), and exponents are read, so 1e-2 gives 0.01. Transitions keep
  // the order of the file, which matters because the animator tries them in that order.
  EXPECT_EQ(g.transitions,
            (std::vector<Transition>{{std::nullopt, "rest", "speed", Comparison::Less, 0.1f, 0.25f},
                                     {"stand", "move", "speed", Comparison::Greater, 0.1f, 0.0f},
                                     {"move", "stand", "speed", Comparison::Equal, 0.0f, 0.0f},
                                     {"rest", "steer", "turn", Comparison::NotEqual, 3.0f, 0.01f}}));
  // Notify times are stored exactly as written. Neither -1 nor 99 is clamped or wrapped here; what
  // such a time means depends on whether the clip loops, and is settled when the animator runs.
  EXPECT_EQ(g.notifies, (std::vector<Notify>{{"walk", 0.5f, "step"}, {"sit", -1.0f, "down"}, {"sit", 99.0f, "up"}}));
  EXPECT_EQ(g.start, "stand") << "the last start line wins";
  EXPECT_EQ(g.sources, (std::vector<std::string>{"walker.glb", "more.glb"}));
  EXPECT_EQ(g.roles, (std::pair<std::string, std::string>{"a", "b"})) << "the last roles line wins";
}

TEST(GraphFile, WindowsLineEndsAndSpacingChangeNothing) {
  std::string crlf;
  for (char c : std::string(WALKER)) {
    // The carriage return goes in before its line feed, so each line ends in \r\n. A parser that
    // left the \r on the last word would read `loop\r` or a state named `stand\r`.
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  // Each space turns into a tab, including the runs in the `turn` line and the spaces inside
  // comments, so words must be split on either character and on runs of them.
  std::string tabs = WALKER;
  for (char& c : tabs)
    if (c == ' ') c = '\t';
  auto plain = parse(WALKER);
  ASSERT_TRUE(plain);
  EXPECT_EQ(parse(crlf).value(), *plain);
  EXPECT_EQ(parse(tabs).value(), *plain);
}

// Sorting has two rules: equal positions keep their order in the file, and -0 comes before 0. With
// a plain `<` the two zeros would tie, and the third case would stay plus, minus, plus2, minus2
// instead of giving minus, minus2, plus, plus2.
TEST(GraphFile, Blend1dEntriesSortStablyByTotalOrder) {
  struct Case {
    std::string pairs;
    std::vector<std::string> clips;
  };
  const std::vector<Case> cases = {
      {"4 c 0 a 1.5 b", {"a", "b", "c"}},
      {"1 first 0 zero 1 second 1 third", {"zero", "first", "second", "third"}},
      {"0 plus -0 minus 0 plus2 -0 minus2", {"minus", "minus2", "plus", "plus2"}},
      {"-1e6 low 1e6 high -0.5 mid", {"low", "mid", "high"}},
  };
  for (const Case& c : cases) {
    // The clip lines are added after the start line, built from the expected names, because a
    // state using an undeclared clip would fail the parse before the order could be looked at.
    std::string text = "param p 0\nstate s blend1d p " + c.pairs + "\nstart s\n";
    for (const std::string& clip : c.clips) text += "clip " + clip + " " + clip + ".anim\n";
    auto parsed = parse(text);
    ASSERT_TRUE(parsed) << c.pairs << ": " << parsed.error();
    const auto& entries = std::get<Blend1d>(parsed->states[0].motion).entries;
    std::vector<std::string> clips;
    for (const auto& e : entries) clips.push_back(e.clip);
    EXPECT_EQ(clips, c.clips) << c.pairs;
  }
  auto zeros = parse("param p 0\nstate s blend1d p 0 a -0 b\nstart s\nclip a a\nclip b b\n");
  ASSERT_TRUE(zeros);
  // The sign bit has to be tested because -0.0f == 0.0f holds, so comparing the position with a
  // number could not tell which zero came first. It also shows that the minus sign survives
  // parsing.
  EXPECT_TRUE(std::signbit(std::get<Blend1d>(zeros->states[0].motion).entries[0].position));
}

// Graphs that look doubtful but must load. Making one of the checks stricter would turn files of
// these shapes into errors, so each text pins down one freedom.
TEST(GraphFile, AcceptsWhatTheChecksAllow) {
  const std::vector<std::string> texts = {
      // Two states of one name; lookups find the first.
      "state a clip x\nstate a clip y\nclip x x\nclip y y\nstart a\n",
      // Lines in any order: the clip is declared after the state using it.
      "start a\nstate a clip x\nclip x x.anim\n",
      // A blend of clips that all play once.
      "param p 0\nclip x x once\nclip y y once\nstate a blend1d p 0 x 1 y\nstart a\n",
      // A from word containing * names a state.
      "state a* clip x\nstate b clip x\nclip x x\nparam p 0\ntransition a* b p < 1 fade 0\nstart b\n",
      // A notify time past the clip's end or below 0.
      "state a clip x\nclip x x\nnotify x 1000 late\nnotify x -3 early\nstart a\n",
  };
  for (const std::string& text : texts) {
    auto parsed = parse(text);
    EXPECT_TRUE(parsed) << text << "\n" << parsed.error();
  }
  // Picks the `a*` text by its index, so a new text must go in after it or the index must change.
  // Only a from word that is exactly `*` means any state; `a*` stays a literal name.
  auto star = parse(texts[3]);
  ASSERT_TRUE(star);
  EXPECT_EQ(star->transitions[0].from, std::optional<std::string>("a*"));
  EXPECT_EQ(*parse(texts[0])->state("a"), 0u);
}

TEST(GraphFile, FaultsOnALineCarryItsNumber) {
  // These four lines form a valid graph by themselves, so the line under test is the only source
  // of a fault. They stand both before and after it.
  const std::string ok = "param p 0\nclip x x\nstate s clip x\nstart s\n";  // lines 1-4
  struct Case {
    std::string line;
    std::string message;
  };
  // Quoted lines come back with the comment cut off and the spacing squeezed: `param   speed # x`
  // is reported as `param speed`. Within a line the first fault from the left wins, so `<= x`
  // complains of the operator and `< x fade y` of x. Words are case-sensitive, and numbers must be
  // finite floats: 1e39 is above the largest float, about 3.4e38, and is refused.
  const std::vector<Case> cases = {
      {"walk fast", "didn't understand `walk fast`"},
      {"param   speed # x", "didn't understand `param speed`"},
      {"param a 1 2", "didn't understand `param a 1 2`"},
      {"param a fast", "`fast` is not a number"},
      {"param a inf", "`inf` is not a number"},
      {"param a nan", "`nan` is not a number"},
      {"param a 1e39", "`1e39` is not a number"},
      {"clip y", "didn't understand `clip y`"},
      {"clip y y forever", "didn't understand `clip y y forever`"},
      {"clip y y once more", "didn't understand `clip y y once more`"},
      {"clip y y Once", "didn't understand `clip y y Once`"},
      {"state t clip", "didn't understand `state t clip`"},
      {"state t", "didn't understand `state t`"},
      {"state t blend2d p", "didn't understand `state t blend2d p`"},
      {"state t pose x", "didn't understand `state t pose x`"},
      {"state t clip x y", "didn't understand `state t clip x y`"},
      {"state t blend3d p 0 x", "didn't understand `state t blend3d p 0 x`"},
      {"state t blend1d p", "a blend1d lists position and clip, in pairs"},
      {"state t blend1d p 0", "a blend1d lists position and clip, in pairs"},
      {"state t blend1d p 0 x 1", "a blend1d lists position and clip, in pairs"},
      {"state t blend1d p 0 x one y", "`one` is not a number"},
      {"state t blend2d p q", "a blend2d lists x, y and clip, in threes"},
      {"state t blend2d p q 0", "a blend2d lists x, y and clip, in threes"},
      {"state t blend2d p q 0 0", "a blend2d lists x, y and clip, in threes"},
      {"state t blend2d p q 0 0 x 1", "a blend2d lists x, y and clip, in threes"},
      {"state t blend2d p q 0 up x", "`up` is not a number"},
      {"state t blend2d p q 0 0 x left 1 y", "`left` is not a number"},
      {"transition s s p < 1 fade", "didn't understand `transition s s p < 1 fade`"},
      {"transition s s p < 1 over 1", "didn't understand `transition s s p < 1 over 1`"},
      {"transition s s p <= 1 fade 1", "`<=` is not <, >, == or !="},
      {"transition s s p <= x fade 1", "`<=` is not <, >, == or !="},
      {"transition s s p = 1 fade 1", "`=` is not <, >, == or !="},
      {"transition s s p < x fade y", "`x` is not a number"},
      {"transition s s p < 1 fade y", "`y` is not a number"},
      {"notify x soon step", "`soon` is not a number"},
      {"notify x 1", "didn't understand `notify x 1`"},
      {"start", "didn't understand `start`"},
      {"start a b", "didn't understand `start a b`"},
      {"source", "didn't understand `source`"},
      {"roles a", "didn't understand `roles a`"},
      {"Param a 1", "didn't understand `Param a 1`"},
  };
  for (const Case& c : cases) {
    // Three blank or comment lines before the fault.
    const std::string text = ok + "\n# note\n   \n" + c.line + "\n" + ok;
    auto parsed = parse(text);
    ASSERT_FALSE(parsed) << c.line;
    // The number is 8 because four lines of `ok`, an empty line, a comment and a line of spaces
    // come first. Blank and comment lines therefore count; a parser numbering only meaningful
    // lines would say 5.
    EXPECT_EQ(parsed.error(), "line 8: " + c.message) << c.line;
  }
}

// These faults show only once every line has been read, so no single line can be blamed. The exact
// comparison below also proves that no `line N:` prefix slips in.
TEST(GraphFile, FaultsOfTheWholeGraphCarryNoLineNumber) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Several texts hold more than one fault and so fix the order of the checks. A graph without
  // states says so before complaining about `start`, and a missing start line is reported as an
  // empty name. In the second `mix` case the undeclared clip counts as not looping, so the blend
  // with the looping x is reported rather than the missing clip.
  const std::vector<Case> cases = {
      {"", "a graph needs at least one state"},
      {"# only\n\n# comments\n", "a graph needs at least one state"},
      {"param p 0\nclip x x\nstart s\n", "a graph needs at least one state"},
      {"clip x x\nstate s clip x\n", "`start` names no state: ``"},
      {"clip x x\nstate s clip x\nstart run\n", "`start` names no state: `run`"},
      {"param p 0\nclip x x\nclip y y once\nstate s clip x\nstate mix blend1d p 0 x 1 y\nstart s\n",
       "state `mix` blends clips that loop with clips that don't"},
      {"param p 0\nclip x x\nstate s clip x\nstate mix blend1d p 0 x 1 undeclared\nstart s\n",
       "state `mix` blends clips that loop with clips that don't"},
      {"clip x x\nstate s blend1d speed 0 x\nstart s\n", "state `s` blends by `speed`: no `param` line names it"},
      {"param p 0\nclip x x\nstate s blend2d p q 0 0 x\nstart s\n", "state `s` blends by `q`: no `param` line names it"},
      {"param q 0\nclip x x\nstate s blend2d p q 0 0 x\nstart s\n", "state `s` blends by `p`: no `param` line names it"},
      {"clip x x\nstate s clip y\nstart s\n", "state `s` uses a clip no `clip` line names"},
      // Without any clip line the loop test is skipped.
      {"param p 0\nstate s blend1d p 0 x 1 y\nstart s\n", "state `s` uses a clip no `clip` line names"},
      {"param p 0\nclip x x\nstate s clip x\ntransition s t p < 1 fade 0\nstart s\n",
       "a transition names a state that doesn't exist"},
      {"param p 0\nclip x x\nstate s clip x\ntransition t s p < 1 fade 0\nstart s\n",
       "a transition names a state that doesn't exist"},
      {"clip x x\nstate s clip x\nstate t clip x\ntransition s t speed < 1 fade 0\nstart s\n",
       "a transition reads `speed`: no `param` line names it"},
      {"clip x x\nstate s clip x\nnotify jog 0.5 step\nstart s\n", "notify `step` names no clip: `jog`"},
      // The checks run in order: states before transitions before notifies.
      {"clip x x\nstate s clip y\ntransition s t p < 1 fade 0\nnotify z 0 e\nstart s\n",
       "state `s` uses a clip no `clip` line names"},
  };
  for (const Case& c : cases) {
    auto parsed = parse(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error(), c.message) << c.text;
  }
}

}  // namespace
}  // namespace tarnwick::anim::graph

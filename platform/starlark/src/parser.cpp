/*
 * Turns Starlark source text into a syntax tree by recursive descent, with one method or loop
 * level per grammar rule. parse_program sets up a lexer, a parser and a heap for constants, and
 * parse_file then collects the top-level statements. Statement methods call down into expression
 * methods, which run from loosest to tightest binding: parse_test, parse_or, parse_and, parse_not,
 * parse_compare, parse_bits, parse_unary, parse_primary, parse_operand. Lookahead tokens and the
 * nesting, loop and function counters are shared by them. Syntax errors don't return to the
 * caller, so no method hands back a partial node.
 */
#include "parser.h"

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <set>
#include <unordered_map>

#include "bigint.h"
#include "lexer.h"
#include "objects.h"
#include "tarnwick/base/excerpt.h"

namespace tarnwick::starlark {

namespace {

// The result starts where `a` starts and ends where `b` ends, so `a` must come first in the
// source.
Pos span(Pos a, Pos b) { return Pos{a.line, a.col, b.end_line, b.end_col}; }

// Reads from one lexer and holds references to the lexer, dialect and heap, which must all outlive
// it. The nodes it builds are owned through the returned pointers, while string and number
// constants are made in the heap.
class Parser {
 public:
  Parser(std::string_view file, Lexer& lexer, const Dialect& d, Heap& constants)
      : file_(file), lexer_(lexer), d_(d), heap_(constants) {}

  // Newline tokens between statements are dropped here, because parse_statement expects to start
  // on a real token. Passing true marks these statements as top level, which is what the dialect
  // check on `if` and `for` looks at.
  std::vector<StmtPtr> parse_file() {
    std::vector<StmtPtr> out;
    while (peek() != Tok::Eof) {
      if (peek() == Tok::Newline) {
        next();
        continue;
      }
      parse_statement(out, true);
    }
    return out;
  }

  // Entry point for the sub-parser that parse_fstring creates. One expression must use up the
  // whole text, so leftovers such as the `:5` in `{x:5}` are an error.
  ExprPtr parse_fstring_expression() {
    ExprPtr e = parse_test();
    if (peek() != Tok::Eof) error_here("unexpected text in an f-string expression");
    return e;
  }

 private:
  // --- tokens ---
  // Tokens come from the lexer as they are needed; the grammar looks at most
  // one token past the current one.
  void fill(size_t n) {
    while (look_.size() < n) {
      // Once Eof is in the queue it is copied instead of asking the lexer for more, so looking
      // ahead near the end of the input still gives Eof.
      if (!look_.empty() && look_.back().kind == Tok::Eof) {
        look_.push_back(look_.back());
      } else {
        look_.push_back(lexer_.next());
      }
    }
  }
  Tok peek(size_t k = 0) {
    fill(k + 1);
    return look_[k].kind;
  }
  // The reference points into the queue. Further peeking leaves it valid, since push_back on a
  // deque doesn't move elements, but next() removes the token, so copy it first if it is needed
  // later.
  const Token& cur() {
    fill(1);
    return look_.front();
  }
  // Where the token taken last was.
  Pos prev_pos() const { return prev_pos_; }
  Token next() {
    fill(1);
    Token t = look_.front();
    prev_pos_ = t.pos;
    // Eof is never removed, so a loop that tests for Eof still sees it however often next() is
    // called.
    if (t.kind != Tok::Eof) look_.pop_front();
    return t;
  }
  bool accept(Tok k) {
    if (peek() != k) return false;
    next();
    return true;
  }
  // Takes a token that the grammar requires. A mismatch is reported at the token found, which is
  // still unconsumed at that point.
  Token expect(Tok k) {
    if (peek() != k) {
      error_here(fmt::format("expected {}, got {}", token_name(k), describe(cur())));
    }
    return next();
  }
  // Names a token for an error message. Identifiers and numbers show their own text, the listed
  // structural and string kinds show a plain kind name, and the rest appear in backticks.
  static std::string describe(const Token& t) {
    switch (t.kind) {
      case Tok::Ident: return fmt::format("identifier `{}`", excerpt(t.text));
      case Tok::Int:
      case Tok::Float: return fmt::format("number {}", excerpt(t.text));
      case Tok::Newline:
      case Tok::Indent:
      case Tok::Outdent:
      case Tok::Eof:
      case Tok::String:
      case Tok::Bytes:
      case Tok::FString: return std::string(token_name(t.kind));
      default: return fmt::format("`{}`", token_name(t.kind));
    }
  }
  [[noreturn]] void error_here(std::string msg) { syntax_error(file_, cur().pos, std::move(msg)); }
  [[noreturn]] void error_at(Pos p, std::string msg) { syntax_error(file_, p, std::move(msg)); }

  // Counts one level of recursion for as long as it is in scope, so early returns give the level
  // back too. Any method that can recurse on script input needs one somewhere in its cycle, or a
  // long run of brackets could use up the stack.
  struct Nest {
    Parser& p;
    explicit Nest(Parser& pp, Pos pos) : p(pp) {
      if (++p.nesting_ > kMaxNesting) p.error_at(pos, "the script is nested too deep");
    }
    ~Nest() { --p.nesting_; }
  };

  ExprPtr mk(ExprKind k, Pos p) { return std::make_unique<Expr>(k, p); }

  // --- statements ---
  void parse_statement(std::vector<StmtPtr>& out, bool top) {
    Nest n(*this, cur().pos);
    switch (peek()) {
      case Tok::Def: out.push_back(parse_def()); return;
      case Tok::If:
        if (top && fn_depth_ == 0 && !d_.enable_top_level_statements) error_here("`if` is not allowed at the top level");
        out.push_back(parse_if());
        return;
      case Tok::For:
        if (top && fn_depth_ == 0 && !d_.enable_top_level_statements) error_here("`for` is not allowed at the top level");
        out.push_back(parse_for());
        return;
      // error_here doesn't return, so this case can't fall through into the default.
      case Tok::Indent: error_here("unexpected indentation");
      default: parse_simple(out);
    }
  }

  void parse_simple(std::vector<StmtPtr>& out) {
    while (true) {
      out.push_back(parse_small());
      if (!accept(Tok::Semi)) break;
      // A semicolon may end the line: `a = 1;` stops here instead of looking for another
      // statement.
      if (peek() == Tok::Newline || peek() == Tok::Eof) break;
    }
    // The last line of a script may end without a newline, so Eof is accepted in its place.
    if (peek() != Tok::Eof) expect(Tok::Newline);
  }

  // Parses one statement that has no suite. Assignments are read as an expression first and
  // checked as a target afterwards, because `a, b = 1, 2` and `a, b` look the same until the `=`
  // is reached.
  StmtPtr parse_small() {
    Pos p = cur().pos;
    switch (peek()) {
      case Tok::Pass: next(); return std::make_unique<Stmt>(StmtKind::Pass, p);
      case Tok::Break:
      case Tok::Continue: {
        Tok k = next().kind;
        if (loop_depth_ == 0) {
          error_at(p, fmt::format("`{}` is not inside a loop", token_name(k)));
        }
        return std::make_unique<Stmt>(k == Tok::Break ? StmtKind::Break : StmtKind::Continue, p);
      }
      case Tok::Return: {
        next();
        if (fn_depth_ == 0) error_at(p, "`return` is not inside a function");
        auto s = std::make_unique<Stmt>(StmtKind::Return, p);
        // A bare `return` leaves `value` null. The three tokens tested are the ones that can end a
        // small statement.
        if (peek() != Tok::Newline && peek() != Tok::Semi && peek() != Tok::Eof) s->value = parse_expr_list();
        return s;
      }
      case Tok::Load:
        if (!d_.enable_load) error_here("`load` statements are not allowed");
        error_here("`load` statements are not supported");
      default: break;
    }
    ExprPtr lhs = parse_expr_list();
    // Only a plain name can be annotated. For `a.b: int = 1` this test fails, the expression
    // becomes a statement of its own, and parse_simple then rejects the `:`. A value is required,
    // so `x: int` alone is an error as well.
    if (peek() == Tok::Colon && lhs->kind == ExprKind::Name) {
      // An annotated assignment: `x: int = 1`.
      next();
      auto ty = parse_type();
      expect(Tok::Assign);
      auto s = std::make_unique<Stmt>(StmtKind::Assign, p);
      s->x().annotation = std::move(ty);
      s->target = std::move(lhs);
      s->value = parse_expr_list();
      return s;
    }
    if (peek() == Tok::Assign) {
      next();
      check_target(*lhs, false);
      auto s = std::make_unique<Stmt>(StmtKind::Assign, p);
      s->target = std::move(lhs);
      s->value = parse_expr_list();
      // In `a = b = 1` the value parsed is `b`, and the second `=` is caught here for a clearer
      // message than a missing newline would give.
      if (peek() == Tok::Assign) error_here("chained assignment is not allowed");
      return s;
    }
    std::optional<Op> aug;
    switch (peek()) {
      case Tok::PlusEq: aug = Op::Add; break;
      case Tok::MinusEq: aug = Op::Sub; break;
      case Tok::StarEq: aug = Op::Mul; break;
      case Tok::SlashEq: aug = Op::Div; break;
      case Tok::SlashSlashEq: aug = Op::FloorDiv; break;
      case Tok::PercentEq: aug = Op::Mod; break;
      case Tok::AmpEq: aug = Op::BitAnd; break;
      case Tok::PipeEq: aug = Op::BitOr; break;
      case Tok::CaretEq: aug = Op::BitXor; break;
      case Tok::ShlEq: aug = Op::Shl; break;
      case Tok::ShrEq: aug = Op::Shr; break;
      default: break;
    }
    if (aug) {
      next();
      // The target is checked before the right side is parsed, so `(a, b) += 1` is reported at the
      // target.
      check_target(*lhs, true);
      auto s = std::make_unique<Stmt>(StmtKind::AugAssign, p);
      s->op = *aug;
      s->target = std::move(lhs);
      s->value = parse_expr_list();
      return s;
    }
    auto s = std::make_unique<Stmt>(StmtKind::Expr, p);
    s->value = std::move(lhs);
    return s;
  }

  // Walks nested tuples and lists, so `(a, [b, c.d]) = v` passes if each leaf is a name, index or
  // attribute. Other kinds are refused, including calls, literals and slices: `a[1:2] = v` is an
  // error.
  void check_target(const Expr& e, bool augmented) {
    switch (e.kind) {
      case ExprKind::Name:
      case ExprKind::Index:
      case ExprKind::Dot: return;
      case ExprKind::Tuple:
      case ExprKind::List:
        // `() = ()` and `[] = []` are valid: they unpack nothing.
        if (augmented) error_at(e.pos, "an augmented assignment needs a single target");
        for (auto& i : e.x().items) check_target(*i, false);
        return;
      default: error_at(e.pos, "can't assign to this expression");
    }
  }

  // Reads the `:` and the body after it. If the body starts on the same line it goes to
  // parse_simple, so `if x: pass` works but a `for` can't follow the colon directly. Otherwise a
  // Newline, an Indent and a block are expected.
  std::vector<StmtPtr> parse_suite() {
    expect(Tok::Colon);
    std::vector<StmtPtr> body;
    if (peek() != Tok::Newline) {
      parse_simple(body);
      return body;
    }
    next();
    expect(Tok::Indent);
    while (peek() != Tok::Outdent && peek() != Tok::Eof) {
      if (accept(Tok::Newline)) continue;
      parse_statement(body, false);
    }
    // The loop can also stop at Eof, so the Outdent is taken if present but not demanded.
    accept(Tok::Outdent);
    return body;
  }

  // An `elif` becomes a nested If that is the sole statement in `orelse`. For `if a: ... elif b:
  // ... else: ...` the outer node tests `a`, the inner one tests `b`, and the inner one owns the
  // `else` body.
  StmtPtr parse_if() {
    Pos p = next().pos;  // if or elif
    auto s = std::make_unique<Stmt>(StmtKind::If, p);
    s->value = parse_test();
    s->x().body = parse_suite();
    if (peek() == Tok::Elif) {
      // A chain of `elif` recurses straight into parse_if without passing through parse_statement,
      // so it has to count its own levels.
      Nest n(*this, cur().pos);
      s->x().orelse.push_back(parse_if());
    } else if (accept(Tok::Else)) {
      s->x().orelse = parse_suite();
    }
    return s;
  }

  StmtPtr parse_for() {
    Pos p = next().pos;
    auto s = std::make_unique<Stmt>(StmtKind::For, p);
    s->target = parse_loop_vars();
    expect(Tok::In);
    s->value = parse_expr_list();
    // Raised around the body only, which is what makes `break` and `continue` legal there. The
    // loop variables and the iterable are parsed before it.
    ++loop_depth_;
    s->x().body = parse_suite();
    --loop_depth_;
    return s;
  }

  // Uses parse_primary and not parse_test, because a full expression would read `x in xs` as a
  // membership test and swallow the `in` that parse_for and parse_clauses expect next.
  ExprPtr parse_loop_vars() {
    Pos p = cur().pos;
    ExprPtr first = parse_primary();
    if (peek() != Tok::Comma) {
      check_target(*first, false);
      return first;
    }
    auto t = mk(ExprKind::Tuple, p);
    t->x().items.push_back(std::move(first));
    while (accept(Tok::Comma)) {
      // Lets a trailing comma stand before `in`: `for x, in pairs` unpacks into a tuple of one.
      if (peek() == Tok::In) break;
      t->x().items.push_back(parse_primary());
    }
    check_target(*t, false);
    return t;
  }

  StmtPtr parse_def() {
    Pos p = next().pos;
    if (!d_.enable_def) error_at(p, "`def` statements are not allowed");
    Token name = expect(Tok::Ident);
    auto s = std::make_unique<Stmt>(StmtKind::Def, p);
    s->x().def_name = name.text;
    auto code = std::make_shared<FunctionCode>();
    code->name = name.text;
    code->pos = p;
    expect(Tok::LParen);
    parse_params(*code, Tok::RParen, true);
    expect(Tok::RParen);
    if (accept(Tok::Arrow)) code->result_type = parse_type();
    ++fn_depth_;
    int saved_loops = loop_depth_;
    // A loop around the `def` doesn't count inside it, so `break` in the function body is refused
    // unless the function has a loop of its own. The old depth comes back after the body.
    loop_depth_ = 0;
    code->body = parse_suite();
    loop_depth_ = saved_loops;
    --fn_depth_;
    s->x().code = std::move(code);
    return s;
  }

  // Shared by `def` and `lambda`, and stops at `end` without taking it. `typed` is false for a
  // lambda because there the `:` closes the parameter list and can't start an annotation.
  void parse_params(FunctionCode& code, Tok end, bool typed) {
    bool seen_star = false, seen_kwargs = false, seen_default = false;
    std::set<std::string> names;
    while (peek() != end) {
      Param prm;
      prm.pos = cur().pos;
      if (seen_kwargs) error_here("`**kwargs` must be the last parameter");
      if (peek() == Tok::Slash) {
        if (!d_.enable_positional_only) error_here("positional-only parameters (`/`) are not allowed");
        error_here("positional-only parameters are not supported");
      }
      if (accept(Tok::StarStar)) {
        prm.kind = Param::Kwargs;
        prm.name = expect(Tok::Ident).text;
        seen_kwargs = true;
      } else if (accept(Tok::Star)) {
        if (seen_star) error_at(prm.pos, "only one `*` may appear in the parameters");
        seen_star = true;
        if (peek() == Tok::Ident) {
          prm.kind = Param::Args;
          prm.name = next().text;
        } else {
          if (!d_.enable_keyword_only) error_at(prm.pos, "keyword-only parameters are not allowed");
          // A bare `*`: the parameters after it are keyword-only.
          if (peek() == end || peek(1) == end || peek() != Tok::Comma || peek(1) == Tok::StarStar) {
            error_at(prm.pos, "a bare `*` must be followed by a named parameter");
          }
          next();
          continue;
        }
      } else {
        prm.name = expect(Tok::Ident).text;
        prm.kind = seen_star ? Param::KwOnly : Param::Normal;
      }
      if (typed && prm.kind != Param::Kwargs && prm.kind != Param::Args && accept(Tok::Colon)) {
        prm.type = parse_type();
      } else if (typed && accept(Tok::Colon)) {
        prm.type = parse_type();
      }
      if (prm.kind == Param::Normal || prm.kind == Param::KwOnly) {
        if (accept(Tok::Assign)) {
          prm.default_value = parse_test();
          // Only normal parameters set the flag. `def f(a=1, b)` is an error, while `def f(a=1, *,
          // b)` is fine because `b` is passed by name.
          if (prm.kind == Param::Normal) seen_default = true;
        } else if (prm.kind == Param::Normal && seen_default) {
          error_at(prm.pos, "a required parameter can't follow an optional one");
        }
      }
      if (!names.insert(prm.name).second) error_at(prm.pos, fmt::format("duplicate parameter `{}`", excerpt(prm.name)));
      code.params.push_back(std::move(prm));
      if (!accept(Tok::Comma)) break;
    }
  }

  // --- types ---
  std::unique_ptr<TypeExpr> parse_type() {
    Nest n(*this, cur().pos);
    auto first = parse_type_atom();
    if (peek() != Tok::Pipe) return first;
    auto u = std::make_unique<TypeExpr>();
    u->kind = TypeExpr::Union;
    u->pos = first->pos;
    u->args.push_back(std::move(first));
    while (accept(Tok::Pipe)) u->args.push_back(parse_type_atom());
    return u;
  }

  // A quoted type keeps its text as the name, with no parsing of what is inside. Brackets need at
  // least one argument: `dict[str, int]` gives two args, and `list[]` fails when parse_type meets
  // the `]`.
  std::unique_ptr<TypeExpr> parse_type_atom() {
    auto t = std::make_unique<TypeExpr>();
    t->pos = cur().pos;
    if (peek() == Tok::String) {
      t->name = next().text;
      return t;
    }
    if (peek() != Tok::Ident) error_here(fmt::format("expected a type, got {}", describe(cur())));
    t->name = next().text;
    if (accept(Tok::LBrack)) {
      Nest n(*this, t->pos);
      t->args.push_back(parse_type());
      while (accept(Tok::Comma)) t->args.push_back(parse_type());
      expect(Tok::RBrack);
    }
    return t;
  }

  // --- expressions ---
  ExprPtr parse_expr_list() {
    Pos p = cur().pos;
    ExprPtr first = parse_test();
    if (peek() != Tok::Comma) return first;
    auto t = mk(ExprKind::Tuple, p);
    t->x().items.push_back(std::move(first));
    while (accept(Tok::Comma)) {
      if (!starts_expr()) break;
      t->x().items.push_back(parse_test());
    }
    t->pos = span(p, prev_pos());
    return seal(std::move(t));
  }

  // Tells a trailing comma from one with another item after it. It must match the tokens that
  // parse_test and the methods below it can begin with; a new kind of operand missing here would
  // end a list such as `a, b` early.
  bool starts_expr() {
    switch (peek()) {
      case Tok::Ident: case Tok::Int: case Tok::Float: case Tok::String: case Tok::Bytes:
      case Tok::FString: case Tok::LParen: case Tok::LBrack: case Tok::LBrace: case Tok::Minus:
      case Tok::Plus: case Tok::Tilde: case Tok::Not: case Tok::Lambda:
        return true;
      default: return false;
    }
  }

  ExprPtr parse_test() {
    Nest n(*this, cur().pos);
    if (peek() == Tok::Lambda) return parse_lambda();
    Pos p = cur().pos;
    ExprPtr e = parse_or();
    if (peek() == Tok::If) {
      next();
      // For `x if p else y`, `a` holds `x`, `b` holds the condition `p` and `c` holds `y`. The
      // else part goes back through parse_test, so `x if p else y if q else z` groups to the
      // right.
      auto c = mk(ExprKind::Cond, p);
      c->b = parse_or();
      expect(Tok::Else);
      c->x().c = parse_test();
      c->a = std::move(e);
      c->pos = span(p, prev_pos());
      return seal(std::move(c));
    }
    return e;
  }

  // In a comprehension's clauses an expression has no `if ... else` of its
  // own (the next `if` starts a clause), and neither has a lambda's body.
  ExprPtr parse_test_no_cond() {
    Nest n(*this, cur().pos);
    if (peek() == Tok::Lambda) return parse_lambda(false);
    return parse_or();
  }

  // The body is stored as a function whose single statement is a Return. `allow_cond` is false
  // inside comprehension clauses, where an `if` after the body has to start the next clause.
  ExprPtr parse_lambda(bool allow_cond = true) {
    Pos p = next().pos;
    if (!d_.enable_lambda) error_at(p, "`lambda` expressions are not allowed");
    auto code = std::make_shared<FunctionCode>();
    code->name = "lambda";
    code->pos = p;
    parse_params(*code, Tok::Colon, false);
    expect(Tok::Colon);
    ++fn_depth_;
    int saved = loop_depth_;
    loop_depth_ = 0;
    auto ret = std::make_unique<Stmt>(StmtKind::Return, cur().pos);
    ret->value = allow_cond ? parse_test() : parse_test_no_cond();
    loop_depth_ = saved;
    --fn_depth_;
    code->body.push_back(std::move(ret));
    auto e = mk(ExprKind::Lambda, p);
    e->x().code = std::move(code);
    return seal(std::move(e));
  }

  // Records a node's height (from its children's) and keeps every tree within
  // a fixed height, so that nothing walking it later runs out of stack. Chains
  // that loops build (operators, calls, indexing) count as much as brackets.
  static uint32_t height_of(const Expr* c) { return c ? c->height : 0; }
  // Call it after all children are attached, since the height is read from them: children of
  // heights 2 and 5 give 6. Moving a child in later would leave the recorded height too small.
  ExprPtr seal(ExprPtr e) {
    uint32_t h = 0;
    auto see = [&](const Expr* c) { h = std::max(h, height_of(c)); };
    see(e->a.get());
    see(e->b.get());
    if (e->more) {
      ExprMore& m = e->x();
      see(m.c.get());
      see(m.d.get());
      for (auto& i : m.items) see(i.get());
      for (auto& a : m.args) see(a.value.get());
      for (auto& cl : m.clauses) {
        see(cl.target.get());
        see(cl.expr.get());
      }
      for (auto& p : m.parts) see(p.expr.get());
      // A lambda's body is one Return statement, so its expression counts as a child of the lambda
      // node.
      if (m.code && !m.code->body.empty()) see(m.code->body[0]->value.get());
    }
    if (h + 1 > kMaxNesting * 2) error_at(e->pos, "the expression is nested too deep");
    // The check above caps the value at twice kMaxNesting, so the cast loses nothing while that
    // product fits in 16 bits.
    e->height = uint16_t(h + 1);
    return e;
  }

  ExprPtr binary(Op op, ExprPtr a, ExprPtr b, ExprKind k = ExprKind::Binary) {
    Pos p = span(a->pos, b->pos);
    auto e = mk(k, p);
    e->op = op;
    e->a = std::move(a);
    e->b = std::move(b);
    return seal(std::move(e));
  }

  ExprPtr parse_or() {
    ExprPtr e = parse_and();
    while (accept(Tok::Or)) e = binary(Op::Add, std::move(e), parse_and(), ExprKind::Or);
    return e;
  }
  ExprPtr parse_and() {
    ExprPtr e = parse_not();
    while (accept(Tok::And)) e = binary(Op::Add, std::move(e), parse_not(), ExprKind::And);
    return e;
  }
  // Binds looser than comparisons, so `not a in b` means `not (a in b)`. It recurses on itself to
  // allow `not not x`.
  ExprPtr parse_not() {
    if (peek() == Tok::Not) {
      Nest n(*this, cur().pos);
      Pos p = next().pos;
      auto e = mk(ExprKind::Unary, p);
      e->op = Op::Not;
      e->a = parse_not();
      e->pos = span(p, e->a->pos);
      return seal(std::move(e));
    }
    return parse_compare();
  }
  std::optional<Op> compare_op() {
    switch (peek()) {
      case Tok::Eq: return Op::Eq;
      case Tok::Ne: return Op::Ne;
      case Tok::Lt: return Op::Lt;
      case Tok::Le: return Op::Le;
      case Tok::Gt: return Op::Gt;
      case Tok::Ge: return Op::Ge;
      case Tok::In: return Op::In;
      case Tok::Not:
        // `not in` is two tokens, so the second must be seen before the first counts as an
        // operator. Nothing is consumed here; parse_compare takes both.
        if (peek(1) == Tok::In) return Op::NotIn;
        return std::nullopt;
      default: return std::nullopt;
    }
  }
  ExprPtr parse_compare() {
    ExprPtr e = parse_bits(0);
    if (auto op = compare_op()) {
      next();
      if (*op == Op::NotIn) next();
      e = binary(*op, std::move(e), parse_bits(0));
      // `a < b < c` stops here, while `(a < b) < c` works because the parentheses make the first
      // comparison an operand.
      if (compare_op()) error_here("comparisons can't be chained; use parentheses");
    }
    return e;
  }

  // Levels: | ^ & (<< >>) (+ -) (* / // %)
  ExprPtr parse_bits(int level) {
    if (level == 6) return parse_unary();
    ExprPtr e = parse_bits(level + 1);
    while (true) {
      std::optional<Op> op;
      Tok k = peek();
      switch (level) {
        case 0: if (k == Tok::Pipe) op = Op::BitOr; break;
        case 1: if (k == Tok::Caret) op = Op::BitXor; break;
        case 2: if (k == Tok::Amp) op = Op::BitAnd; break;
        case 3: if (k == Tok::Shl) op = Op::Shl; else if (k == Tok::Shr) op = Op::Shr; break;
        case 4: if (k == Tok::Plus) op = Op::Add; else if (k == Tok::Minus) op = Op::Sub; break;
        case 5:
          if (k == Tok::Star) op = Op::Mul;
          else if (k == Tok::Slash) op = Op::Div;
          else if (k == Tok::SlashSlash) op = Op::FloorDiv;
          else if (k == Tok::Percent) op = Op::Mod;
          else if (k == Tok::StarStar) error_here("there is no `**` operator");
          break;
      }
      if (!op) return e;
      next();
      e = binary(*op, std::move(e), parse_bits(level + 1));
    }
  }

  ExprPtr parse_unary() {
    Op op;
    switch (peek()) {
      case Tok::Minus: op = Op::Neg; break;
      case Tok::Plus: op = Op::Plus; break;
      case Tok::Tilde: op = Op::Invert; break;
      default: return parse_primary();
    }
    Nest n(*this, cur().pos);
    Pos p = next().pos;
    auto e = mk(ExprKind::Unary, p);
    e->op = op;
    // Recursing here permits `--x`. The operand ends in parse_primary, so suffixes bind first and
    // `-a.b` negates `a.b`.
    e->a = parse_unary();
    e->pos = span(p, e->a->pos);
    return seal(std::move(e));
  }

  // Applies suffixes in a loop, each wrapping the node so far: `a.b(1)[2]` becomes an index of a
  // call of an attribute. The loop adds no recursion, so long chains are limited by the height
  // check in seal().
  ExprPtr parse_primary() {
    ExprPtr e = parse_operand();
    while (true) {
      Pos p = e->pos;
      if (accept(Tok::Dot)) {
        auto d = mk(ExprKind::Dot, p);
        Token name = expect(Tok::Ident);
        d->name = name.text;
        // The attribute name is also stored as a heap string, alongside the plain text in `name`.
        d->value = heap_.str(name.text);
        d->pos = span(p, name.pos);
        d->a = std::move(e);
        e = seal(std::move(d));
      } else if (peek() == Tok::LParen) {
        next();
        auto c = mk(ExprKind::Call, p);
        parse_args(*c);
        c->pos = span(p, expect(Tok::RParen).pos);
        c->a = std::move(e);
        e = seal(std::move(c));
      } else if (peek() == Tok::LBrack) {
        next();
        e = parse_index(std::move(e));
      } else {
        return e;
      }
    }
  }

  // Called with the `[` already taken. Omitted slice parts stay null: in `a[::2]` both bounds are
  // null and the step is 2. `a[]` is an error because an expression is required before the `]`,
  // and `a[1, 2]` indexes with a tuple.
  ExprPtr parse_index(ExprPtr obj) {
    Pos p = obj->pos;
    Nest n(*this, p);
    ExprPtr lo, hi, step;
    bool slice = false;
    if (peek() != Tok::Colon) lo = parse_expr_list();
    if (accept(Tok::Colon)) {
      slice = true;
      if (peek() != Tok::Colon && peek() != Tok::RBrack) hi = parse_test();
      if (accept(Tok::Colon)) {
        if (peek() != Tok::RBrack) step = parse_test();
      }
    }
    Pos end = expect(Tok::RBrack).pos;
    auto e = mk(slice ? ExprKind::Slice : ExprKind::Index, span(p, end));
    e->a = std::move(obj);
    e->b = std::move(lo);
    if (slice) {
      e->x().c = std::move(hi);
      e->x().d = std::move(step);
    }
    return seal(std::move(e));
  }

  // Leaves the `)` to the caller. Positional arguments come first, then named ones and one `*`,
  // which may be mixed, and `**` is last. Only names written out are checked for repeats; keys
  // inside a `**` value aren't visible to the parser.
  void parse_args(Expr& call) {
    bool seen_named = false, seen_star = false, seen_starstar = false;
    std::set<std::string> names;
    while (peek() != Tok::RParen) {
      Arg a;
      Pos p = cur().pos;
      if (seen_starstar) error_here("`**` argument must be the last");
      if (accept(Tok::StarStar)) {
        a.kind = Arg::StarStar;
        seen_starstar = true;
        a.value = parse_test();
      } else if (accept(Tok::Star)) {
        if (seen_star) error_at(p, "only one `*` argument is allowed");
        a.kind = Arg::Star;
        seen_star = true;
        a.value = parse_test();
      } else if (peek() == Tok::Ident && peek(1) == Tok::Assign) {
        a.kind = Arg::Named;
        std::string name = next().text;
        a.name_value = heap_.str(name);
        next();
        if (!names.insert(name).second) error_at(p, fmt::format("argument `{}` is given twice", excerpt(name)));
        a.value = parse_test();
        seen_named = true;
      } else {
        if (seen_named || seen_star) error_at(p, "a positional argument can't follow named or `*` arguments");
        a.value = parse_test();
        if (peek() == Tok::For) error_here("a comprehension as an argument needs its own brackets");
      }
      call.x().args.push_back(std::move(a));
      if (!accept(Tok::Comma)) break;
    }
  }

  ExprPtr parse_operand() {
    Nest n(*this, cur().pos);
    // A copy, because next() removes the token from the queue while the cases below still use its
    // text and position.
    Token t = cur();
    Pos p = t.pos;
    switch (t.kind) {
      case Tok::Ident: {
        next();
        auto e = mk(ExprKind::Name, p);
        e->name = t.text;
        return e;
      }
      case Tok::Int: {
        next();
        auto e = mk(ExprKind::Literal, p);
        e->value = int_literal(t);
        return e;
      }
      case Tok::Float: {
        next();
        double d = decimal_to_double(t.text);
        if (std::isinf(d)) error_at(p, "float literal out of range");
        auto e = mk(ExprKind::Literal, p);
        e->value = Value::floating(d);
        return e;
      }
      case Tok::String: {
        next();
        auto e = mk(ExprKind::Literal, p);
        e->value = heap_.str(t.text);
        return e;
      }
      case Tok::Bytes: {
        next();
        auto e = mk(ExprKind::Literal, p);
        e->value = heap_.bytes(t.text);
        return e;
      }
      case Tok::FString: {
        next();
        if (!d_.enable_f_strings) error_at(p, "f-strings are not allowed");
        return parse_fstring(t);
      }
      case Tok::LParen: {
        next();
        if (peek() == Tok::RParen) {
          // `()` is the empty tuple. It is the one form where parentheses alone, without a comma,
          // make a tuple.
          auto e = mk(ExprKind::Tuple, span(p, next().pos));
          return e;
        }
        ExprPtr e = parse_test();
        if (peek() == Tok::For) error_here("a comprehension needs [] or {}");
        if (peek() == Tok::Comma) {
          auto tup = mk(ExprKind::Tuple, p);
          tup->x().items.push_back(std::move(e));
          while (accept(Tok::Comma)) {
            if (peek() == Tok::RParen) break;
            tup->x().items.push_back(parse_test());
          }
          tup->pos = span(p, expect(Tok::RParen).pos);
          return seal(std::move(tup));
        }
        expect(Tok::RParen);
        // Plain parentheses leave no node behind, so `(a)` is the same tree as `a`. They do count
        // towards nesting: each pair goes through both parse_operand and parse_test, using two
        // levels.
        return e;
      }
      case Tok::LBrack: {
        next();
        auto e = mk(ExprKind::List, p);
        if (peek() != Tok::RBrack) {
          ExprPtr first = parse_test();
          if (peek() == Tok::For) {
            // The first element was parsed before the `for` showed that this is a comprehension,
            // so it moves to a new node and the List node made above is dropped.
            auto c = mk(ExprKind::ListComp, p);
            c->a = std::move(first);
            parse_clauses(*c);
            c->pos = span(p, expect(Tok::RBrack).pos);
            return seal(std::move(c));
          }
          e->x().items.push_back(std::move(first));
          while (accept(Tok::Comma)) {
            if (peek() == Tok::RBrack) break;
            e->x().items.push_back(parse_test());
          }
        }
        e->pos = span(p, expect(Tok::RBrack).pos);
        return seal(std::move(e));
      }
      case Tok::LBrace: {
        next();
        auto e = mk(ExprKind::Dict, p);
        if (peek() != Tok::RBrace) {
          ExprPtr k = parse_test();
          expect(Tok::Colon);
          ExprPtr v = parse_test();
          if (peek() == Tok::For) {
            auto c = mk(ExprKind::DictComp, p);
            c->a = std::move(k);
            c->b = std::move(v);
            parse_clauses(*c);
            c->pos = span(p, expect(Tok::RBrace).pos);
            return seal(std::move(c));
          }
          // Keys and values alternate in one list: `{1: 2, 3: 4}` stores 1, 2, 3, 4, so the item
          // count is always even. In a comprehension the key is `a` and the value is `b`.
          e->x().items.push_back(std::move(k));
          e->x().items.push_back(std::move(v));
          while (accept(Tok::Comma)) {
            if (peek() == Tok::RBrace) break;
            e->x().items.push_back(parse_test());
            expect(Tok::Colon);
            e->x().items.push_back(parse_test());
          }
        }
        e->pos = span(p, expect(Tok::RBrace).pos);
        return seal(std::move(e));
      }
      default:
        error_here(fmt::format("unexpected {}", describe(t)));
    }
  }

  // Callers come here only on a `for`, so the first clause is a loop. Later `for` and `if` clauses
  // stay in source order.
  void parse_clauses(Expr& c) {
    while (peek() == Tok::For || peek() == Tok::If) {
      // seal() takes the greatest height among the clauses, not their sum, so a long list of
      // clauses would pass it. This limits their number separately.
      if (c.x().clauses.size() >= kMaxNesting) error_here("the comprehension has too many clauses");
      Clause cl;
      if (accept(Tok::For)) {
        cl.target = parse_loop_vars();
        expect(Tok::In);
        cl.expr = parse_test_no_cond();
      } else {
        next();
        cl.is_if = true;
        cl.expr = parse_test_no_cond();
      }
      c.x().clauses.push_back(std::move(cl));
    }
  }

  // Drops underscores and then reads the prefix: `1_000` is parsed as `1000` in base 10, and
  // `0xFF` as `FF` in base 16, giving 255. A lone `0` has no second character and stays decimal.
  Value int_literal(const Token& t) {
    std::string digits;
    for (char c : t.text) if (c != '_') digits.push_back(c);
    int base = 10;
    std::string_view body = digits;
    if (digits.size() > 1 && digits[0] == '0') {
      char c = char(std::tolower(static_cast<unsigned char>(digits[1])));
      if (c == 'x') base = 16;
      else if (c == 'o') base = 8;
      else if (c == 'b') base = 2;
      if (base != 10) body = body.substr(2);
    }
    auto big = BigInt::parse(body, base);
    if (!big) error_at(t.pos, "invalid int literal");
    return make_int(heap_, std::move(*big));
  }

  // Splits the body into parts, each holding the text before an expression and the expression
  // itself. `a{x}b` gives one part with text `a` and expression `x`, then a tail with text `b` and
  // no expression. The tail is added even when its text is empty.
  ExprPtr parse_fstring(const Token& t) {
    auto e = mk(ExprKind::FString, t.pos);
    std::string_view s = t.text;
    std::string lit;
    size_t i = 0;
    // Column of the body's first character, for positions inside it (a
    // multi-line f-string reports the string's own start).
    Pos base = t.pos;
    auto flush_text = [&](std::string_view raw) {
      lit += t.raw ? std::string(raw) : decode_escapes(file_, raw, false, t.pos);
    };
    // Start of the literal text not yet copied to `lit`. Whenever a brace is handled, s[run..i) is
    // flushed and `run` moves past the brace or expression.
    size_t run = 0;
    while (i < s.size()) {
      char c = s[i];
      // Doubled braces are tested before single ones; otherwise `{{` would open an expression and
      // `}}` would be reported as stray.
      if (c == '{' && i + 1 < s.size() && s[i + 1] == '{') {
        flush_text(s.substr(run, i - run));
        lit.push_back('{');
        i += 2;
        run = i;
        continue;
      }
      if (c == '}' && i + 1 < s.size() && s[i + 1] == '}') {
        flush_text(s.substr(run, i - run));
        lit.push_back('}');
        i += 2;
        run = i;
        continue;
      }
      if (c == '}') error_at(base, "a single `}` in an f-string must be written `}}`");
      if (c == '\\' && !t.raw) {
        // Skips the escaped character so that it isn't examined on its own; flush_text decodes the
        // pair later. This may step past the end, which is harmless because the final flush starts
        // from `run`.
        i += 2;
        continue;
      }
      if (c == '{') {
        flush_text(s.substr(run, i - run));
        size_t j = i + 1;
        // Finds the end of the expression without parsing it. Brackets are counted and quoted text
        // is skipped, so the inner `}` of `{f({1: 2})}` and the one in `{d["}"]}` don't end it.
        int depth = 0;
        char quote = 0;
        while (j < s.size()) {
          char d = s[j];
          if (quote) {
            if (d == quote) quote = 0;
          } else if (d == '\'' || d == '"') {
            quote = d;
          } else if (d == '[' || d == '(' || d == '{') {
            ++depth;
          } else if (d == ']' || d == ')' || d == '}') {
            if (d == '}' && depth == 0) break;
            --depth;
          } else if (d == '!' && depth == 0 && j + 1 < s.size() && s[j + 1] != '=') {
            break;
          }
          ++j;
        }
        if (j >= s.size()) error_at(base, "an f-string expression is missing its `}`");
        std::string_view expr_text = s.substr(i + 1, j - i - 1);
        char conv = 's';
        if (s[j] == '!') {
          if (j + 2 >= s.size() || (s[j + 1] != 'r' && s[j + 1] != 's') || s[j + 2] != '}') {
            error_at(base, "an f-string conversion must be !r or !s");
          }
          conv = s[j + 1];
          // Moves from the `!` to the closing brace. For `{x!r}`, j goes from 2 to 4 after `x` was
          // cut out as the expression, and scanning resumes at 5.
          j += 2;
        }
        if (expr_text.find_first_not_of(" \t") == std::string_view::npos) {
          error_at(base, "an f-string has an empty expression");
        }
        Lexer lexer(file_, expr_text, base.line, base.col, true);
        Parser sub(file_, lexer, d_, heap_);
        // The depth carries over, so f-strings nested in expressions share one limit instead of
        // starting from zero each time.
        sub.nesting_ = nesting_;
        sub.fn_depth_ = fn_depth_;
        FStringPart part;
        part.text = std::move(lit);
        // A moved-from string has an unspecified value, so it is cleared before text for the next
        // part is added.
        lit.clear();
        part.expr = sub.parse_fstring_expression();
        part.conversion = conv;
        e->x().parts.push_back(std::move(part));
        i = j + 1;
        run = i;
        continue;
      }
      ++i;
    }
    flush_text(s.substr(run));
    FStringPart tail;
    tail.text = std::move(lit);
    e->x().parts.push_back(std::move(tail));
    return seal(std::move(e));
  }

  std::string_view file_;
  Lexer& lexer_;
  std::deque<Token> look_;
  // Position of the last token taken by next(), used to end the span of a node once its final
  // token is consumed.
  Pos prev_pos_;
  const Dialect& d_;
  Heap& heap_;
  // Number of open Nest scopes, including those inherited from the outer parser when this one
  // reads an f-string expression.
  uint32_t nesting_ = 0;
  // Open `for` bodies within the current function; `def` and `lambda` set it to zero for their own
  // bodies and restore it afterwards.
  int loop_depth_ = 0;
  int fn_depth_ = 0;
};

}  // namespace

std::shared_ptr<ProgramData> parse_program(std::string_view file, std::string_view text, const Dialect& d) {
  auto prog = std::make_shared<ProgramData>();
  prog->file = std::string(file);
  prog->dialect = d;
  prog->constants = std::make_shared<Heap>();
  Lexer lexer(file, text);
  Parser p(file, lexer, d, *prog->constants);
  auto code = std::make_shared<FunctionCode>();
  code->name = "<toplevel>";
  code->pos = Pos{1, 1, 1, 1};
  code->body = p.parse_file();
  prog->toplevel = std::move(code);
  return prog;
}

}  // namespace tarnwick::starlark

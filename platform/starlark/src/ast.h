#pragma once
// The syntax tree of a parsed file, with the fields that resolution fills in.

#include <memory>
#include <string>
#include <vector>

#include "tarnwick/starlark/value.h"

namespace tarnwick::starlark {

struct Pos {
  uint32_t line = 0, col = 0, end_line = 0, end_col = 0;
};

struct TypeExpr;
struct FunctionCode;

// How a name is reached once resolved.
enum class Scope : uint8_t { Unresolved, Local, Cell, Free, Global, Predeclared };

struct Binding {
  Scope scope = Scope::Unresolved;
  uint32_t index = 0;  // local slot, free-variable index or global slot
};

enum class ExprKind : uint8_t {
  Literal,
  Name,
  Tuple,
  List,
  Dict,
  Unary,
  Binary,
  And,
  Or,
  Cond,
  Index,
  Slice,
  Dot,
  Call,
  Lambda,
  ListComp,
  DictComp,
  FString,
};

enum class Op : uint8_t {
  // binary, in the same order as BinOp for the arithmetic ones
  Add,
  Sub,
  Mul,
  Div,
  FloorDiv,
  Mod,
  BitAnd,
  BitOr,
  BitXor,
  Shl,
  Shr,
  In,
  NotIn,
  Eq,
  Ne,
  Lt,
  Le,
  Gt,
  Ge,
  // unary
  Neg,
  Plus,
  Invert,
  Not,
};

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;
struct Stmt;
using StmtPtr = std::unique_ptr<Stmt>;

struct Arg {
  enum Kind : uint8_t { Positional, Named, Star, StarStar } kind = Positional;
  Value name_value;  // Named: the name as a string constant
  ExprPtr value;
};

struct Clause {
  bool is_if = false;
  ExprPtr target;  // for
  ExprPtr expr;    // the iterable, or the condition
};

struct FStringPart {
  std::string text;  // literal text before the expression
  ExprPtr expr;      // may be null for the tail
  char conversion = 's';
};

// The parts of the rarer kinds of expression, kept apart so that the common
// nodes (names, literals, operators) stay small.
struct ExprMore {
  ExprPtr c, d;  // Cond: a if b else c; Slice: a[b:c:d]
  // Tuple, List, Dict (pairs as consecutive entries)
  std::vector<ExprPtr> items;
  // Call
  std::vector<Arg> args;
  // Lambda
  std::shared_ptr<FunctionCode> code;
  // comprehensions: body in a (and b for a dict's value), and the local
  // slots of the names its clauses bind (unbound again each time it runs)
  std::vector<Clause> clauses;
  std::vector<uint32_t> slots;
  // FString
  std::vector<FStringPart> parts;
};

struct Expr {
  ExprKind kind;
  Op op = Op::Add;
  // The height of the tree from here (the parser keeps it bounded).
  uint16_t height = 1;
  Binding binding;  // Name
  Pos pos;
  // Literal; Dot: the name as a string; Name: a predeclared value
  Value value;
  ExprPtr a, b;  // operands; Index: a[b]; Slice: a[b:...]
  std::string name;  // Name, Dot
  std::unique_ptr<ExprMore> more;  // the kinds that need it have it

  Expr(ExprKind k, Pos p) : kind(k), pos(p) {
    switch (k) {
      case ExprKind::Tuple:
      case ExprKind::List:
      case ExprKind::Dict:
      case ExprKind::Cond:
      case ExprKind::Slice:
      case ExprKind::Call:
      case ExprKind::Lambda:
      case ExprKind::ListComp:
      case ExprKind::DictComp:
      case ExprKind::FString: more = std::make_unique<ExprMore>(); break;
      default: break;
    }
  }
  ExprMore& x() { return *more; }
  const ExprMore& x() const { return *more; }
};

enum class StmtKind : uint8_t { Expr, Assign, AugAssign, If, For, Return, Break, Continue, Pass, Def, Load };

// The parts of blocks, definitions and annotated assignments.
struct StmtMore {
  std::unique_ptr<TypeExpr> annotation;  // Assign with a type
  std::vector<StmtPtr> body, orelse;     // If, For, Def
  std::shared_ptr<FunctionCode> code;    // Def
  Binding def_binding;                   // Def: where the function goes
  std::string def_name;
};

struct Stmt {
  StmtKind kind;
  Op op = Op::Add;  // AugAssign
  Pos pos;
  ExprPtr target;  // Assign, AugAssign, For
  ExprPtr value;   // Expr, Assign, AugAssign, If (condition), For (iterable), Return
  std::unique_ptr<StmtMore> more;  // If, For and Def have it; Assign with a type

  Stmt(StmtKind k, Pos p) : kind(k), pos(p) {
    if (k == StmtKind::If || k == StmtKind::For || k == StmtKind::Def) more = std::make_unique<StmtMore>();
  }
  StmtMore& x() {
    if (!more) more = std::make_unique<StmtMore>();
    return *more;
  }
  // The annotation of an assignment, or null.
  const TypeExpr* annotation() const { return more ? more->annotation.get() : nullptr; }
};

// A type annotation: a name, `T[...]`, a union, a string naming a host type,
// or None.
struct TypeExpr {
  enum Kind : uint8_t { Named, Union, Any } kind = Named;
  std::string name;  // None, bool, int, ..., or a host type's name
  std::vector<std::unique_ptr<TypeExpr>> args;  // list[T], dict[K, V], union members
  Pos pos;
};

struct Param {
  enum Kind : uint8_t { Normal, KwOnly, Args, Kwargs } kind = Normal;
  std::string name;
  ExprPtr default_value;
  std::unique_ptr<TypeExpr> type;
  Pos pos;
  uint32_t slot = 0;
};

// The code of one `def` or `lambda` (or of a module's top level).
struct FunctionCode {
  std::string name;
  Pos pos;
  std::vector<Param> params;
  std::unique_ptr<TypeExpr> result_type;
  std::vector<StmtPtr> body;  // a lambda's body is one Return
  // Filled by resolution.
  uint32_t num_locals = 0;
  uint32_t num_positional = 0;  // params before * / *args
  int32_t args_index = -1;      // index into params of *args
  int32_t kwargs_index = -1;
  uint32_t num_kwonly = 0;
  std::vector<uint32_t> cell_slots;  // locals that nested functions capture
  std::vector<Binding> freevars;     // how the enclosing function reaches each free variable
  bool has_types = false;
};

}  // namespace tarnwick::starlark

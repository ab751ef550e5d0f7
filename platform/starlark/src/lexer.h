#pragma once
// Splits a script into tokens, with the layout tokens (newline, indent,
// outdent) that the grammar reads.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ast.h"

namespace tarnwick::starlark {

// Appends the code point as UTF-8 (one to four bytes).
void append_utf8(std::string& out, uint32_t cp);

enum class Tok : uint8_t {
  Eof,
  Newline,
  Indent,
  Outdent,
  Ident,
  Int,
  Float,
  String,
  Bytes,
  FString,
  // punctuation
  LParen,
  RParen,
  LBrack,
  RBrack,
  LBrace,
  RBrace,
  Comma,
  Colon,
  Semi,
  Dot,
  Assign,
  Arrow,
  Plus,
  Minus,
  Star,
  StarStar,
  Slash,
  SlashSlash,
  Percent,
  Amp,
  Pipe,
  Caret,
  Tilde,
  Shl,
  Shr,
  Eq,
  Ne,
  Lt,
  Le,
  Gt,
  Ge,
  PlusEq,
  MinusEq,
  StarEq,
  SlashEq,
  SlashSlashEq,
  PercentEq,
  AmpEq,
  PipeEq,
  CaretEq,
  ShlEq,
  ShrEq,
  // keywords
  And,
  Break,
  Continue,
  Def,
  Elif,
  Else,
  For,
  If,
  In,
  Lambda,
  Load,
  Not,
  Or,
  Pass,
  Return,
};

struct Token {
  Tok kind;
  Pos pos;
  std::string text;  // identifier, number text, decoded string, raw f-string
  bool raw = false;  // f-string: written with an r prefix
};

// Scans a text a token at a time, so that a file's tokens never all exist at
// once. Raises an Error (with file and position) on bad input. `line0` and
// `col0` shift positions for text that sits inside another file (an
// f-string part); an expression alone has no layout tokens.
class Lexer {
 public:
  Lexer(std::string_view file, std::string_view text, uint32_t line0 = 1, uint32_t col0 = 1,
        bool expression_only = false);
  ~Lexer();
  Lexer(const Lexer&) = delete;
  Lexer& operator=(const Lexer&) = delete;
  // The next token; Eof at the end, again and again.
  Token next();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Every token of a text, ending with Eof.
std::vector<Token> tokenize(std::string_view file, std::string_view text, uint32_t line0 = 1,
                            uint32_t col0 = 1, bool expression_only = false);

// Decodes the escapes of a string literal's body (not raw).
std::string decode_escapes(std::string_view file, std::string_view body, bool bytes, Pos pos);

std::string_view token_name(Tok t);

[[noreturn]] void syntax_error(std::string_view file, Pos pos, std::string message);

}  // namespace tarnwick::starlark

/*
 * Turns source text into tokens on demand, giving each a line and column, and throws an Error at
 * the first fault it meets. Lexer::next takes from the front of a queue; when the queue is empty,
 * Impl::step scans a little further, which can add no token, one or several, until the text ends
 * and finish closes the last line and the open blocks. The steps share a cursor, a bracket depth
 * that makes line breaks count as space, and a stack of indentation widths. Expression-only mode
 * leaves out line and block tokens. String bodies are first delimited, then decoded by
 * decode_escapes.
 */
#include "lexer.h"

#include <fmt/format.h>

#include <cstring>
#include <deque>
#include <unordered_map>

#include "tarnwick/text/utf8.h"
#include "utf8.h"

namespace tarnwick::starlark {

// Throws, so callers rely on not running past it. An end line or column of 0 counts as unset and
// falls back to the start.
void syntax_error(std::string_view file, Pos pos, std::string message) {
  Error e;
  e.message = text::escape_controls(message);
  e.span = Span{std::string(file), pos.line, pos.col, pos.end_line ? pos.end_line : pos.line,
                pos.end_col ? pos.end_col : pos.col};
  throw e;
}

std::string_view token_name(Tok t) {
  switch (t) {
    case Tok::Eof: return "end of file";
    case Tok::Newline: return "newline";
    case Tok::Indent: return "indentation";
    case Tok::Outdent: return "outdent";
    case Tok::Ident: return "identifier";
    case Tok::Int: return "int literal";
    case Tok::Float: return "float literal";
    case Tok::String: return "string literal";
    case Tok::Bytes: return "bytes literal";
    case Tok::FString: return "f-string";
    case Tok::LParen: return "(";
    case Tok::RParen: return ")";
    case Tok::LBrack: return "[";
    case Tok::RBrack: return "]";
    case Tok::LBrace: return "{";
    case Tok::RBrace: return "}";
    case Tok::Comma: return ",";
    case Tok::Colon: return ":";
    case Tok::Semi: return ";";
    case Tok::Dot: return ".";
    case Tok::Assign: return "=";
    case Tok::Arrow: return "->";
    case Tok::Plus: return "+";
    case Tok::Minus: return "-";
    case Tok::Star: return "*";
    case Tok::StarStar: return "**";
    case Tok::Slash: return "/";
    case Tok::SlashSlash: return "//";
    case Tok::Percent: return "%";
    case Tok::Amp: return "&";
    case Tok::Pipe: return "|";
    case Tok::Caret: return "^";
    case Tok::Tilde: return "~";
    case Tok::Shl: return "<<";
    case Tok::Shr: return ">>";
    case Tok::Eq: return "==";
    case Tok::Ne: return "!=";
    case Tok::Lt: return "<";
    case Tok::Le: return "<=";
    case Tok::Gt: return ">";
    case Tok::Ge: return ">=";
    case Tok::PlusEq: return "+=";
    case Tok::MinusEq: return "-=";
    case Tok::StarEq: return "*=";
    case Tok::SlashEq: return "/=";
    case Tok::SlashSlashEq: return "//=";
    case Tok::PercentEq: return "%=";
    case Tok::AmpEq: return "&=";
    case Tok::PipeEq: return "|=";
    case Tok::CaretEq: return "^=";
    case Tok::ShlEq: return "<<=";
    case Tok::ShrEq: return ">>=";
    case Tok::And: return "and";
    case Tok::Break: return "break";
    case Tok::Continue: return "continue";
    case Tok::Def: return "def";
    case Tok::Elif: return "elif";
    case Tok::Else: return "else";
    case Tok::For: return "for";
    case Tok::If: return "if";
    case Tok::In: return "in";
    case Tok::Lambda: return "lambda";
    case Tok::Load: return "load";
    case Tok::Not: return "not";
    case Tok::Or: return "or";
    case Tok::Pass: return "pass";
    case Tok::Return: return "return";
  }
  // Reached by a kind without a case above. As the switch has no default, compilers that check
  // enum switches can still point out a missing one.
  return "?";
}

namespace {

// The keys view string literals, which live as long as the program. lex_number uses this table
// too, to decide which words may touch a number.
const std::unordered_map<std::string_view, Tok>& keywords() {
  static const std::unordered_map<std::string_view, Tok> k = {
      {"and", Tok::And},       {"break", Tok::Break}, {"continue", Tok::Continue}, {"def", Tok::Def},
      {"elif", Tok::Elif},     {"else", Tok::Else},   {"for", Tok::For},           {"if", Tok::If},
      {"in", Tok::In},         {"lambda", Tok::Lambda}, {"load", Tok::Load},       {"not", Tok::Not},
      {"or", Tok::Or},         {"pass", Tok::Pass},   {"return", Tok::Return},
  };
  return k;
}

// These words get no token kind: lex_token raises an error on them, so a script can't use them as
// names.
bool reserved(std::string_view w) {
  static const char* words[] = {"as",    "class",  "del", "except", "finally", "from", "global",
                                "import", "is", "nonlocal", "raise", "try",   "while",  "with",  "yield"};
  for (const char* r : words) {
    if (w == r) return true;
  }
  return false;
}

// Gives -1 for a character that isn't a hex digit, so callers test for a negative result. For `b`
// it gives 98 - 97 + 10 = 11.
int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Names are ASCII only. A letter such as é fails both tests, and lex_token then rejects it at its
// first byte.
bool ident_start(unsigned char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ident_char(unsigned char c) { return ident_start(c) || (c >= '0' && c <= '9'); }

}  // namespace

struct Lexer::Impl {
  Impl(std::string_view file, std::string_view text, uint32_t line0, uint32_t col0, bool expr_only)
      : file_(file), s_(text), line_(line0), col_(col0), expr_only_(expr_only), at_line_start_(!expr_only) {
    // Must come before any scanning: it lets the later steps move by whole characters without
    // checking the encoding again.
    check_utf8();
    // The base width 0 is never popped, since an unsigned width can't be below it and finish stops
    // at one entry. So indents_.back() is valid throughout.
    indents_.push_back(0);
  }

  // Loops because a step may yield nothing, as for a comment. Once the text is used up, each
  // further call gives Eof again.
  Token next() {
    while (out_.empty()) {
      if (done_) {
        push(Tok::Eof, here());
        break;
      }
      // finish sets done_ and may queue tokens, which go out first. Eof is pushed only once they
      // have been taken.
      if (!step()) finish();
    }
    Token t = std::move(out_.front());
    out_.pop_front();
    return t;
  }

  // One turn of the scan: a line's indentation, a comment, a line break or
  // a token. False at the end of the text.
  bool step() {
    if (at_line_start_) {
      at_line_start_ = false;
      if (!handle_indent()) return false;
    }
    skip_space();
    if (i_ >= s_.size()) return false;
    char c = s_[i_];
    // The line break after the comment is left for the next step, so `x  # note` still ends with a
    // Newline.
    if (c == '#') {
      while (i_ < s_.size() && s_[i_] != '\n' && s_[i_] != '\r') advance();
      return true;
    }
    if (c == '\n' || c == '\r') {
      newline_char();
      // Inside brackets and in expression-only mode a line break yields no token, and the next
      // line's indentation isn't measured.
      if (depth_ == 0 && !expr_only_) {
        // Avoids a Newline for a line without tokens, such as one following a line that holds only
        // a backslash. The cursor has already moved, so the token's position is column 1 of the
        // next line.
        if (last_ != Tok::Newline && last_ != Tok::Indent && last_ != Tok::Outdent) push(Tok::Newline, here());
        at_line_start_ = true;
      }
      return true;
    }
    if (c == '\\') {
      if (i_ + 1 < s_.size() && (s_[i_ + 1] == '\n' || s_[i_ + 1] == '\r')) {
        // at_line_start_ stays false here, so leading spaces on the continued line are skipped as
        // plain space and can't open or close a block.
        advance();
        newline_char();
        return true;
      }
      syntax_error(file_, here(), "a backslash must end the line it continues");
    }
    lex_token();
    return true;
  }

  void finish() {
    // The order below matters: the last line gets its Newline before the blocks close. Text ending
    // in an indented `y` without a line break yields Newline, Outdent, Eof after it.
    done_ = true;
    if (depth_ > 0 && !expr_only_) syntax_error(file_, here(), "unexpected end of file inside brackets");
    if (!expr_only_) {
      if (last_ != Tok::Newline && last_ != Tok::Outdent && last_ != Tok::Indent) push(Tok::Newline, here());
      while (indents_.size() > 1) {
        indents_.pop_back();
        push(Tok::Outdent, here());
      }
    }
  }

  Pos here() const { return Pos{line_, col_, line_, col_}; }

  // Counts with its own line and column, so the cursor stays at the start. Columns count
  // characters, not bytes; a length of 0 marks an invalid sequence.
  void check_utf8() {
    uint32_t line = line_, col = col_;
    for (size_t i = 0; i < s_.size();) {
      size_t n = text::utf8_length(s_, i);
      if (n == 0) syntax_error(file_, Pos{line, col, line, col}, "invalid UTF-8 text");
      if (s_[i] == '\n') {
        ++line;
        col = 1;
      } else {
        ++col;
      }
      i += n;
    }
  }

  // Steps over one character and one column, whatever its byte length. It doesn't touch line_, so
  // line breaks must go through newline_char. The fallback to 1 keeps scanning loops moving.
  void advance() {
    size_t n = text::utf8_length(s_, i_);
    i_ += n ? n : 1;
    ++col_;
  }

  // Expects the cursor on \r or \n. The pair \r\n counts as one line break.
  void newline_char() {
    if (s_[i_] == '\r' && i_ + 1 < s_.size() && s_[i_ + 1] == '\n') ++i_;
    ++i_;
    ++line_;
    col_ = 1;
  }

  void skip_space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\f')) advance();
  }

  // Measures the indentation of a new line; emits indents and outdents.
  // Returns false at the end of the text.
  bool handle_indent() {
    // Each blank or comment-only line starts the loop again, so its width is dropped and can't
    // change the blocks.
    while (true) {
      uint32_t width = 0;
      while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\f')) {
        // A tab goes to the next multiple of 8: from width 3 to 8, from 8 to 16. Other blanks add
        // 1. The column still grows by one per character.
        width = s_[i_] == '\t' ? (width / 8 + 1) * 8 : width + 1;
        advance();
      }
      // Trailing blanks at the end of the text open no block; finish emits the outdents.
      if (i_ >= s_.size()) return false;
      char c = s_[i_];
      if (c == '#') {
        while (i_ < s_.size() && s_[i_] != '\n' && s_[i_] != '\r') advance();
        if (i_ >= s_.size()) return false;
      }
      c = s_[i_];
      if (c == '\n' || c == '\r') {
        newline_char();
        continue;
      }
      if (c == '\\' && i_ + 1 < s_.size() && (s_[i_ + 1] == '\n' || s_[i_ + 1] == '\r')) {
        // A continued line counts with the line it continues into.
      }
      if (width > indents_.back()) {
        // The stack includes the base width, so 200 open levels are allowed and the next one
        // fails.
        if (indents_.size() > 200) syntax_error(file_, here(), "indentation is nested too deep");
        indents_.push_back(width);
        push(Tok::Indent, here());
      } else {
        // One line can close several blocks. With widths 0, 4, 8, a line at 0 gives two Outdents;
        // a line at 6 pops the 8, then fails because 6 isn't 4.
        while (width < indents_.back()) {
          indents_.pop_back();
          push(Tok::Outdent, here());
        }
        if (width != indents_.back()) {
          syntax_error(file_, here(), "unindent does not match any outer indentation level");
        }
      }
      return true;
    }
  }

  // Recording last_ here is what lets step and finish avoid doubled Newline tokens. Code that
  // queues a token by itself must set it too.
  void push(Tok k, Pos p, std::string text = {}) {
    Token t;
    t.kind = k;
    t.pos = p;
    t.text = std::move(text);
    last_ = k;
    out_.push_back(std::move(t));
  }

  void lex_token() {
    Pos start = here();
    size_t b = i_;
    unsigned char c = static_cast<unsigned char>(s_[i_]);
    // string prefixes
    if (c == 'r' || c == 'b' || c == 'f' || c == 'R' || c == 'B' || c == 'F') {
      // Looks ahead with j and leaves the cursor alone, because `for` and `b` start like prefixes.
      // Only a quote right after the letters makes them one. Two letters at most, in either case
      // and order: `rb` and `fr` are accepted, while b and f exclude each other.
      size_t j = i_;
      bool raw = false, bytes = false, f = false;
      while (j < s_.size() && j - i_ < 2) {
        char p = char(std::tolower(static_cast<unsigned char>(s_[j])));
        if (p == 'r' && !raw) raw = true;
        else if (p == 'b' && !bytes && !f) bytes = true;
        else if (p == 'f' && !f && !bytes) f = true;
        else break;
        ++j;
      }
      if (j < s_.size() && (s_[j] == '"' || s_[j] == '\'')) {
        while (i_ < j) advance();
        lex_string(start, raw, bytes, f);
        return;
      }
    }
    if (ident_start(c)) {
      while (i_ < s_.size() && ident_char(static_cast<unsigned char>(s_[i_]))) advance();
      std::string_view w = s_.substr(b, i_ - b);
      Pos p = start;
      p.end_line = line_;
      p.end_col = col_;
      auto it = keywords().find(w);
      if (it != keywords().end()) {
        // A keyword token carries no text; its kind says it all. Names below keep their spelling.
        push(it->second, p);
      } else if (reserved(w)) {
        syntax_error(file_, p, fmt::format("`{}` is a reserved word", w));
      } else {
        push(Tok::Ident, p, std::string(w));
      }
      return;
    }
    // A point starts a number only when a digit follows: `.5` is a float, while `x.y` gets a Dot.
    if ((c >= '0' && c <= '9') || (c == '.' && i_ + 1 < s_.size() && s_[i_ + 1] >= '0' && s_[i_ + 1] <= '9')) {
      lex_number(start);
      return;
    }
    if (c == '"' || c == '\'') {
      lex_string(start, false, false, false);
      return;
    }
    // Caught before the switch below, whose message prints a single byte and would show only part
    // of a multi-byte character.
    if (c >= 0x80) syntax_error(file_, start, "unexpected character");
    auto two = [&](char a, char b2) { return s_[i_] == a && i_ + 1 < s_.size() && s_[i_ + 1] == b2; };
    auto three = [&](const char* t) { return s_.substr(i_, 3) == t; };
    Tok k;
    size_t n = 1;
    // Longer operators are tried first; otherwise `//=` would come out as `//` and `=`. Near the
    // end of the text the compared piece is just shorter and doesn't match.
    if (three("//=")) k = Tok::SlashSlashEq, n = 3;
    else if (three("<<=")) k = Tok::ShlEq, n = 3;
    else if (three(">>=")) k = Tok::ShrEq, n = 3;
    else if (two('*', '*')) k = Tok::StarStar, n = 2;
    else if (two('/', '/')) k = Tok::SlashSlash, n = 2;
    else if (two('<', '<')) k = Tok::Shl, n = 2;
    else if (two('>', '>')) k = Tok::Shr, n = 2;
    else if (two('=', '=')) k = Tok::Eq, n = 2;
    else if (two('!', '=')) k = Tok::Ne, n = 2;
    else if (two('<', '=')) k = Tok::Le, n = 2;
    else if (two('>', '=')) k = Tok::Ge, n = 2;
    else if (two('+', '=')) k = Tok::PlusEq, n = 2;
    else if (two('-', '=')) k = Tok::MinusEq, n = 2;
    else if (two('*', '=')) k = Tok::StarEq, n = 2;
    else if (two('/', '=')) k = Tok::SlashEq, n = 2;
    else if (two('%', '=')) k = Tok::PercentEq, n = 2;
    else if (two('&', '=')) k = Tok::AmpEq, n = 2;
    else if (two('|', '=')) k = Tok::PipeEq, n = 2;
    else if (two('^', '=')) k = Tok::CaretEq, n = 2;
    else if (two('-', '>')) k = Tok::Arrow, n = 2;
    else {
      switch (c) {
        case '(': k = Tok::LParen; ++depth_; break;
        case ')': k = Tok::RParen; close(start); break;
        case '[': k = Tok::LBrack; ++depth_; break;
        case ']': k = Tok::RBrack; close(start); break;
        case '{': k = Tok::LBrace; ++depth_; break;
        case '}': k = Tok::RBrace; close(start); break;
        case ',': k = Tok::Comma; break;
        case ':': k = Tok::Colon; break;
        case ';': k = Tok::Semi; break;
        case '.': k = Tok::Dot; break;
        case '=': k = Tok::Assign; break;
        case '+': k = Tok::Plus; break;
        case '-': k = Tok::Minus; break;
        case '*': k = Tok::Star; break;
        case '/': k = Tok::Slash; break;
        case '%': k = Tok::Percent; break;
        case '&': k = Tok::Amp; break;
        case '|': k = Tok::Pipe; break;
        case '^': k = Tok::Caret; break;
        case '~': k = Tok::Tilde; break;
        case '<': k = Tok::Lt; break;
        case '>': k = Tok::Gt; break;
        // A lone `!` ends up here too, as it has meaning only in `!=`.
        default:
          syntax_error(file_, start, fmt::format("unexpected character `{}`", char(c)));
      }
    }
    for (size_t k2 = 0; k2 < n; ++k2) advance();
    start.end_line = line_;
    start.end_col = col_;
    push(k, start);
  }

  // Keeps only a count, so `(]` returns the depth to 0 without an error here. In expression-only
  // mode an extra closing bracket passes as an ordinary token and the depth stays at 0.
  void close(Pos p) {
    if (depth_ == 0 && !expr_only_) syntax_error(file_, p, "unbalanced closing bracket");
    if (depth_ > 0) --depth_;
  }

  // The token keeps the literal as written, with prefix and underscores; no value is computed
  // here.
  void lex_number(Pos start) {
    size_t b = i_;
    // Takes underscores wherever they stand; their placement is checked once the whole literal is
    // known.
    auto digits = [&](auto pred) {
      while (i_ < s_.size() && (pred(s_[i_]) || s_[i_] == '_')) advance();
    };
    auto dec = [](char ch) { return ch >= '0' && ch <= '9'; };
    bool is_float = false;
    // strchr also finds the string's closing NUL, so the last test keeps a NUL byte after 0 from
    // passing as a prefix.
    if (s_[i_] == '0' && i_ + 1 < s_.size() && std::strchr("xXoObB", s_[i_ + 1]) && s_[i_ + 1] != 0) {
      char p = char(std::tolower(static_cast<unsigned char>(s_[i_ + 1])));
      advance();
      advance();
      auto pred = [p](char ch) {
        if (p == 'x') return hexval(ch) >= 0;
        if (p == 'o') return ch >= '0' && ch <= '7';
        return ch == '0' || ch == '1';
      };
      size_t db = i_;
      digits(pred);
      // An underscore moves the cursor as well, so `0x_` gets past this test and fails the one for
      // a trailing underscore.
      if (i_ == db) syntax_error(file_, start, "an int literal needs digits after its prefix");
    } else {
      digits(dec);
      // Digits are optional on either side here, so `1.` and `.5` are both floats.
      if (i_ < s_.size() && s_[i_] == '.') {
        is_float = true;
        advance();
        digits(dec);
      }
      // An exponent has digits; `1else` is 1 and `else`.
      auto at = [&](size_t k) { return i_ + k < s_.size() ? s_[i_ + k] : '\0'; };
      // Without a digit nothing is consumed: `1e+` stops before the e, and the word test below
      // rejects it.
      if ((at(0) == 'e' || at(0) == 'E') &&
          (dec(at(1)) || ((at(1) == '+' || at(1) == '-') && dec(at(2))))) {
        is_float = true;
        advance();
        if (s_[i_] == '+' || s_[i_] == '-') advance();
        digits(dec);
      }
    }
    // A keyword may follow a number without a space (`0in[1]`); any other
    // word or a point may not.
    if (i_ < s_.size() && s_[i_] == '.') syntax_error(file_, start, "invalid number literal");
    if (i_ < s_.size() && ident_char(static_cast<unsigned char>(s_[i_]))) {
      // Tests the whole following word without moving the cursor. `0in` passes and `in` becomes
      // the next token; `0inx` fails because `inx` is no keyword.
      size_t e = i_;
      while (e < s_.size() && ident_char(static_cast<unsigned char>(s_[e]))) ++e;
      if (!keywords().count(s_.substr(i_, e - i_))) syntax_error(file_, start, "invalid number literal");
    }
    std::string text(s_.substr(b, i_ - b));
    if (text.find("__") != std::string::npos || text.back() == '_') {
      syntax_error(file_, start, "invalid underscore in a number literal");
    }
    // `012` fails and `00` passes. Floats are exempt, and a prefixed int has a letter in second
    // place.
    if (!is_float && text.size() > 1 && text[0] == '0' && dec(text[1])) {
      bool all_zero = text.find_first_not_of("0_") == std::string::npos;
      if (!all_zero) syntax_error(file_, start, "an int literal can't start with 0; write 0o for octal");
    }
    start.end_line = line_;
    start.end_col = col_;
    push(is_float ? Tok::Float : Tok::Int, start, std::move(text));
  }

  // Called with the cursor on the opening quote, past any prefix; start lies at the prefix, so the
  // token's span covers it. The first pass only finds the end of the body.
  void lex_string(Pos start, bool raw, bool bytes, bool f) {
    char q = s_[i_];
    // An empty `""` isn't taken for a triple quote, as three equal characters are needed; its
    // second quote then ends the body at once.
    bool triple = s_.substr(i_, 3) == std::string(3, q);
    size_t qn = triple ? 3 : 1;
    for (size_t k = 0; k < qn; ++k) advance();
    size_t body = i_;
    while (true) {
      if (i_ >= s_.size()) syntax_error(file_, start, "unterminated string literal");
      char c = s_[i_];
      // The character after a backslash is skipped unseen, so an escaped quote doesn't end the
      // string, in raw strings too. An escaped line break is allowed even in a single-quoted
      // string.
      if (c == '\\') {
        advance();
        if (i_ >= s_.size()) syntax_error(file_, start, "unterminated string literal");
        if (s_[i_] == '\n' || s_[i_] == '\r') newline_char();
        else advance();
        continue;
      }
      if (c == '\n' || c == '\r') {
        if (!triple) syntax_error(file_, start, "unterminated string literal");
        newline_char();
        continue;
      }
      // In a triple-quoted string, one or two quotes in a row are part of the body.
      if (c == q && (!triple || s_.substr(i_, 3) == std::string(3, q))) break;
      advance();
    }
    std::string_view text = s_.substr(body, i_ - body);
    for (size_t k = 0; k < qn; ++k) advance();
    Pos p = start;
    p.end_line = line_;
    p.end_col = col_;
    std::string value;
    if (f) {
      // The parser splits an f-string into text and expressions.
      value = std::string(text);
      // Built by hand because push doesn't set raw. The text is still undecoded, so the raw flag
      // has to travel with it.
      Token t;
      t.kind = Tok::FString;
      t.pos = p;
      t.text = std::move(value);
      t.raw = raw;
      last_ = t.kind;
      out_.push_back(std::move(t));
      return;
    }
    if (raw) {
      // In a raw string a backslash stays, and a line break is a plain \n.
      for (size_t k = 0; k < text.size(); ++k) {
        if (text[k] == '\r') {
          value.push_back('\n');
          if (k + 1 < text.size() && text[k + 1] == '\n') ++k;
        } else {
          value.push_back(text[k]);
        }
      }
    } else {
      value = decode_escapes(file_, text, bytes, start);
    }
    push(bytes ? Tok::Bytes : Tok::String, p, std::move(value));
  }

  // Both views borrow the caller's memory, which must outlive the lexer.
  std::string_view file_;
  std::string_view s_;
  // A byte offset, while col_ counts characters. All three move together through advance and
  // newline_char.
  size_t i_ = 0;
  uint32_t line_, col_;
  bool expr_only_;
  int depth_ = 0;
  // Widths of the open blocks, strictly increasing from 0.
  std::vector<uint32_t> indents_;
  // Tokens scanned and not yet taken (a line's outdents come together).
  std::deque<Token> out_;
  // The kind of the last token scanned (a line break before any token
  // counts as following one).
  Tok last_ = Tok::Newline;
  bool at_line_start_;
  bool done_ = false;
};

Lexer::Lexer(std::string_view file, std::string_view text, uint32_t line0, uint32_t col0, bool expression_only)
    : impl_(std::make_unique<Impl>(file, text, line0, col0, expression_only)) {}
// Defined here because destroying the owned Impl needs its full type.
Lexer::~Lexer() = default;
Token Lexer::next() { return impl_->next(); }

// Doesn't check the value, so callers must pass a valid code point. For 0xE9 the two-byte form
// gives 0xC0 | 3 and 0x80 | 0x29, that is C3 A9.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(char(cp));
  } else if (cp < 0x800) {
    out.push_back(char(0xC0 | (cp >> 6)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(char(0xE0 | (cp >> 12)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (cp >> 18)));
    out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  }
}

// Takes the body without its quotes; file and pos serve only for errors, which all point at the
// one position given. No escape yields more bytes than it takes up, so the reserved size is
// enough.
std::string decode_escapes(std::string_view file, std::string_view t, bool bytes, Pos pos) {
  std::string out;
  out.reserve(t.size());
  for (size_t k = 0; k < t.size(); ++k) {
    char c = t[k];
    if (c == '\r') {
      out.push_back('\n');
      if (k + 1 < t.size() && t[k + 1] == '\n') ++k;
      continue;
    }
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    ++k;
    // lex_string keeps the character after each backslash in the body, so only text obtained in
    // another way can end like this.
    if (k >= t.size()) syntax_error(file, pos, "a string can't end with a backslash");
    char e = t[k];
    switch (e) {
      // A backslash before a line break adds nothing, which joins the two lines.
      case '\n': break;
      case '\r':
        if (k + 1 < t.size() && t[k + 1] == '\n') ++k;
        break;
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'v': out.push_back('\v'); break;
      case '\\': out.push_back('\\'); break;
      case '\'': out.push_back('\''); break;
      case '"': out.push_back('"'); break;
      // Reads up to three digits: `\101` is 1 * 64 + 0 * 8 + 1 = 65, the letter A.
      case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
        int v = 0, n = 0;
        while (n < 3 && k < t.size() && t[k] >= '0' && t[k] <= '7') {
          v = v * 8 + (t[k] - '0');
          ++k;
          ++n;
        }
        // The loop stops one past the last digit; stepping back offsets the outer loop's own ++k.
        --k;
        if (v > 255) syntax_error(file, pos, "octal escape value out of range");
        // A lone byte above 127 would break the string's UTF-8, so such values are allowed only in
        // bytes literals.
        if (!bytes && v > 127) syntax_error(file, pos, "non-ASCII octal escape in a string; use \\u");
        out.push_back(char(v));
        break;
      }
      case 'x': {
        // k stands on the x, so both k + 1 and k + 2 must lie inside the text.
        if (k + 2 >= t.size() || hexval(t[k + 1]) < 0 || hexval(t[k + 2]) < 0) {
          syntax_error(file, pos, "\\x needs two hexadecimal digits");
        }
        int v = hexval(t[k + 1]) * 16 + hexval(t[k + 2]);
        k += 2;
        if (!bytes && v > 127) syntax_error(file, pos, "non-ASCII \\x escape in a string; use \\u");
        out.push_back(char(v));
        break;
      }
      case 'u':
      case 'U': {
        size_t n = e == 'u' ? 4 : 8;
        if (k + n >= t.size()) syntax_error(file, pos, fmt::format("\\{} needs {} hexadecimal digits", e, n));
        uint32_t v = 0;
        for (size_t d = 1; d <= n; ++d) {
          int h = hexval(t[k + d]);
          if (h < 0) syntax_error(file, pos, fmt::format("\\{} needs {} hexadecimal digits", e, n));
          // Eight hex digits fill 32 bits exactly, so this can't overflow.
          v = v * 16 + uint32_t(h);
        }
        k += n;
        if (!is_scalar_value(v)) {
          syntax_error(file, pos, "invalid Unicode code point in an escape");
        }
        append_utf8(out, v);
        break;
      }
      default:
        syntax_error(file, pos, fmt::format("invalid escape sequence \\{}", e));
    }
  }
  return out;
}

// The result isn't empty, and its last token is Eof. A fault anywhere throws, so no partial list
// is returned.
std::vector<Token> tokenize(std::string_view file, std::string_view text, uint32_t line0, uint32_t col0,
                            bool expression_only) {
  Lexer lx(file, text, line0, col0, expression_only);
  std::vector<Token> out;
  do {
    out.push_back(lx.next());
  } while (out.back().kind != Tok::Eof);
  return out;
}

}  // namespace tarnwick::starlark

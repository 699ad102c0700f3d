// One pass from text to bytecode. Nesting is counted so that the recursive descent stays within a
// few thousand frames whatever the text; chains (a + b + c, else if) loop instead of recursing.
#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <unordered_map>

#include "bytecode.h"
#include "script_vm.h"

namespace hostimpl::script {

const Function* Program::Find(std::string_view name) const {
  for (const Function& f : functions)
    if (f.name == name) return &f;
  return nullptr;
}

namespace {

enum class Tok : std::uint8_t {
  End,
  Ident,
  IntLit,
  RealLit,
  Var,
  If,
  Else,
  While,
  Return,
  LParen,
  RParen,
  LBrace,
  RBrace,
  Comma,
  Semicolon,
  Dot,
  Assign,
  Plus,
  Minus,
  Star,
  Slash,
  Bang,
  Eq,
  Ne,
  Lt,
  Le,
  Gt,
  Ge,
  AndAnd,
  OrOr,
  Bad,          // a character the language has no use for
  BadNumber,    // digits that make no number
  BadComment,   // a comment left open
};

// A token holds offsets into the text, not a copy, so the text must outlive it. The position is
// kept apart for error messages.
struct Token {
  Tok kind = Tok::End;
  std::uint32_t begin = 0, end = 0;
  Position at;
};

bool IsIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsIdentChar(char c) { return IsIdentStart(c) || IsDigit(c); }

// Splits the text into tokens on demand. Its whole state is a few plain members, so a copy is a
// cheap bookmark: Statement saves one, reads ahead and puts it back.
class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  Token Next() {
    SkipSpace();
    Token t;
    t.begin = pos_;
    t.at = Here();
    if (comment_open_) {
      // The error points at where the comment began, since the scan itself has already run to the
      // end of the text.
      t.at = comment_at_;
      t.kind = Tok::BadComment;
      t.end = pos_;
      return t;
    }
    if (pos_ >= text_.size()) {
      t.kind = Tok::End;
      t.end = pos_;
      return t;
    }
    const char c = text_[pos_];
    if (IsIdentStart(c)) {
      while (pos_ < text_.size() && IsIdentChar(text_[pos_])) ++pos_;
      t.end = pos_;
      t.kind = Keyword(text_.substr(t.begin, t.end - t.begin));
      return t;
    }
    if (IsDigit(c) || (c == '.' && pos_ + 1 < text_.size() && IsDigit(text_[pos_ + 1]))) {
      t.kind = Number();
      t.end = pos_;
      return t;
    }
    ++pos_;
    // At the end of the text d is a zero character, which matches none of the second characters
    // tested below, so no case needs its own bounds check.
    const char d = pos_ < text_.size() ? text_[pos_] : '\0';
    auto two = [&](Tok k) {
      ++pos_;
      return k;
    };
    switch (c) {
      case '(': t.kind = Tok::LParen; break;
      case ')': t.kind = Tok::RParen; break;
      case '{': t.kind = Tok::LBrace; break;
      case '}': t.kind = Tok::RBrace; break;
      case ',': t.kind = Tok::Comma; break;
      case ';': t.kind = Tok::Semicolon; break;
      case '.': t.kind = Tok::Dot; break;
      case '+': t.kind = Tok::Plus; break;
      case '-': t.kind = Tok::Minus; break;
      case '*': t.kind = Tok::Star; break;
      case '/': t.kind = Tok::Slash; break;
      case '=': t.kind = d == '=' ? two(Tok::Eq) : Tok::Assign; break;
      case '!': t.kind = d == '=' ? two(Tok::Ne) : Tok::Bang; break;
      case '<': t.kind = d == '=' ? two(Tok::Le) : Tok::Lt; break;
      case '>': t.kind = d == '=' ? two(Tok::Ge) : Tok::Gt; break;
      case '&': t.kind = d == '&' ? two(Tok::AndAnd) : Tok::Bad; break;
      case '|': t.kind = d == '|' ? two(Tok::OrOr) : Tok::Bad; break;
      default: t.kind = Tok::Bad; break;
    }
    t.end = pos_;
    return t;
  }

  std::string_view Text(const Token& t) const { return text_.substr(t.begin, t.end - t.begin); }

 private:
  // Columns count bytes from 1: with the line starting at offset 4, offset 6 is column 3.
  Position Here() const { return {line_, pos_ - line_start_ + 1}; }

  void SkipSpace() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '\n') {
        ++pos_;
        ++line_;
        line_start_ = pos_;
      } else if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
        ++pos_;
      } else if (c == '/' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '/') {
        while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
      } else if (c == '/' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '*') {
        // Taken before the opening marks are skipped, for the error in case the comment never
        // closes.
        const Position at = Here();
        pos_ += 2;
        bool closed = false;
        while (pos_ < text_.size()) {
          if (text_[pos_] == '*' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '/') {
            pos_ += 2;
            closed = true;
            break;
          }
          if (text_[pos_] == '\n') {
            // Lines inside a comment count too, or every later position would be off.
            ++line_;
            line_start_ = pos_ + 1;
          }
          ++pos_;
        }
        if (!closed) {
          comment_open_ = true;
          comment_at_ = at;
          return;
        }
      } else {
        return;
      }
    }
  }

  Tok Number() {
    bool real = false;
    while (pos_ < text_.size() && IsDigit(text_[pos_])) ++pos_;
    // The dot belongs to the number only when a digit follows. In \"1.5\" it does; in \"1.\" it
    // does not, and the check at the end then rejects the text as malformed.
    if (pos_ < text_.size() && text_[pos_] == '.' && pos_ + 1 < text_.size() && IsDigit(text_[pos_ + 1])) {
      real = true;
      ++pos_;
      while (pos_ < text_.size() && IsDigit(text_[pos_])) ++pos_;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      std::uint32_t p = pos_ + 1;
      if (p < text_.size() && (text_[p] == '+' || text_[p] == '-')) ++p;
      if (p >= text_.size() || !IsDigit(text_[p])) {
        // The exponent mark and its sign are consumed, so that the message for \"1e+\" quotes all
        // three characters.
        pos_ = p;
        return Tok::BadNumber;
      }
      real = true;
      pos_ = p;
      while (pos_ < text_.size() && IsDigit(text_[pos_])) ++pos_;
    }
    // Letters or dots stuck to a number are swallowed with it, so \"2x\" and \"1.2.3\" each give
    // one bad token instead of a number followed by something puzzling.
    if (pos_ < text_.size() && (IsIdentChar(text_[pos_]) || text_[pos_] == '.')) {
      while (pos_ < text_.size() && (IsIdentChar(text_[pos_]) || text_[pos_] == '.')) ++pos_;
      return Tok::BadNumber;
    }
    return real ? Tok::RealLit : Tok::IntLit;
  }

  // The length picks the single keyword that could match, so each word costs at most one
  // comparison.
  static Tok Keyword(std::string_view w) {
    switch (w.size()) {
      case 2: return w == "if" ? Tok::If : Tok::Ident;
      case 3: return w == "var" ? Tok::Var : Tok::Ident;
      case 4: return w == "else" ? Tok::Else : Tok::Ident;
      case 5: return w == "while" ? Tok::While : Tok::Ident;
      case 6: return w == "return" ? Tok::Return : Tok::Ident;
      default: return Tok::Ident;
    }
  }

  std::string_view text_;
  std::uint32_t pos_ = 0;
  std::uint32_t line_ = 1;
  std::uint32_t line_start_ = 0;
  bool comment_open_ = false;
  Position comment_at_;
};

struct BuiltinInfo {
  const char* name;
  Builtin id;
  std::uint8_t arities;  // bit n: n arguments accepted
  const char* usage;
};

constexpr BuiltinInfo kBuiltins[] = {
    {"vector", kBVector, 1 << 3, "3 arguments"},
    {"Noise", kBNoise, (1 << 1) | (1 << 3), "1 or 3 arguments"},
    {"abs", kBAbs, 1 << 1, "1 argument"},
    {"sqrt", kBSqrt, 1 << 1, "1 argument"},
    {"sin", kBSin, 1 << 1, "1 argument"},
    {"cos", kBCos, 1 << 1, "1 argument"},
    {"atan2", kBAtan2, 1 << 2, "2 arguments"},
    {"pow", kBPow, 1 << 2, "2 arguments"},
    {"exp", kBExp, 1 << 1, "1 argument"},
    {"log", kBLog, 1 << 1, "1 argument"},
    {"floor", kBFloor, 1 << 1, "1 argument"},
    {"min", kBMin, 1 << 2, "2 arguments"},
    {"max", kBMax, 1 << 2, "2 arguments"},
    {"length", kBLength, 1 << 1, "1 argument"},
    {"dot", kBDot, 1 << 2, "2 arguments"},
    {"cross", kBCross, 1 << 2, "2 arguments"},
};

const BuiltinInfo* FindBuiltin(std::string_view name) {
  for (const BuiltinInfo& b : kBuiltins)
    if (name == b.name) return &b;
  return nullptr;
}

// Thrown from any depth of the descent and caught only in Run, which turns it into the result's
// error. The first failure ends the compile.
struct Failure {
  std::string message;
  Position at;
};

std::string Quoted(std::string_view name) {
  // Appended piece by piece: g++ 12 misreads the inlined concatenation of a literal as an overflow.
  std::string out;
  out.reserve(name.size() + 2);
  out.push_back('\'');
  out.append(name);
  out.push_back('\'');
  return out;
}

// Stack effect of each opcode (calls are counted where they are emitted).
int Effect(Opcode op) {
  switch (op) {
    case kConst:
    case kInt:
    case kLocal:
    case kGlobal:
    case kGlobalX:
    case kGlobalY:
    case kGlobalZ:
    case kLocalX:
    case kLocalY:
    case kLocalZ: return 1;
    case kSetLocal:
    case kPop:
    case kAdd:
    case kSub:
    case kMul:
    case kDiv:
    case kEq:
    case kNe:
    case kLt:
    case kLe:
    case kGt:
    case kGe:
    case kJumpFalse:
    case kReturn: return -1;
    case kAndJump:
    // When the jump is taken, the value stays as the result. Falling through pops it and the right
    // operand pushes its own, so both paths reach the target at the same depth.
    case kOrJump: return -1;  // on the path that falls through
    // Unary operators and component reads replace the top value. For kCall and kBuiltin the 0 is a
    // placeholder that Call corrects, as the effect depends on the argument count.
    default: return 0;
  }
}

// Parses and emits in the same step, with no syntax tree: each expression method leaves code that
// pushes exactly one value. Jumps whose target is not known yet are emitted with operand 0 and
// patched later. A function called before its definition gets its index early, and Run settles
// what remains open once the whole text is read.
class Compiler {
 public:
  Compiler(std::string_view text, const std::vector<std::string>& globals) : text_(text), lex_(text) {
    program_ = std::make_shared<Program>();
    program_->globals = std::uint32_t(globals.size());
    globals_.reserve(globals.size());
    // The index in the list becomes the slot used by kGlobal. The keys only view the caller's
    // strings, which must stay alive and unchanged during the compile.
    for (std::uint32_t i = 0; i < globals.size(); ++i) globals_.emplace(globals[i], i);
  }

  CompileResult Run() {
    CompileResult result;
    try {
      Advance();
      while (cur_.kind != Tok::End) FunctionDefinition();
      // Only now is it certain that a function declared ahead by a call has no definition. The
      // error points at its first use.
      for (std::size_t i = 0; i < program_->functions.size(); ++i)
        if (!defined_[i]) throw Failure{"unknown function " + Quoted(program_->functions[i].name), first_use_[i]};
      // Calls made ahead of a definition were checked against the scanned header; here they are
      // checked against the parameters actually parsed.
      for (const CallSite& c : calls_) {
        const Function& f = program_->functions[c.fn];
        if (c.args != f.params) throw Failure{ArityMessage(f.name, f.params), c.at};
      }
      // Reached only when nothing failed, so a null program in the result means an error.
      result.program = std::move(program_);
    } catch (const Failure& f) {
      result.error.message = f.message;
      result.error.at = f.at;
    }
    return result;
  }

 private:
  struct Local {
    std::string_view name;
    std::uint32_t slot;
    std::uint32_t scope;
  };
  struct CallSite {
    std::uint32_t fn, args;
    Position at;
  };

  [[noreturn]] void Fail(const Token& t, std::string message) { throw Failure{std::move(message), t.at}; }

  [[noreturn]] void Unexpected(const Token& t, const char* wanted) {
    switch (t.kind) {
      case Tok::End: Fail(t, std::string("expected ") + wanted + " before the end of the text");
      case Tok::Bad: Fail(t, "unexpected character " + Quoted(lex_.Text(t)));
      case Tok::BadNumber: Fail(t, "malformed number " + Quoted(lex_.Text(t)));
      case Tok::BadComment: Fail(t, "comment never closed");
      default: Fail(t, std::string("expected ") + wanted + ", found " + Quoted(lex_.Text(t)));
    }
  }

  // Bad tokens fail here, as soon as they are read, so the parsing methods need no cases for them.
  void Advance() {
    cur_ = lex_.Next();
    if (cur_.kind == Tok::Bad || cur_.kind == Tok::BadNumber || cur_.kind == Tok::BadComment) Unexpected(cur_, "");
  }

  Token Expect(Tok kind, const char* wanted) {
    if (cur_.kind != kind) Unexpected(cur_, wanted);
    Token t = cur_;
    Advance();
    return t;
  }

  // Counts open blocks, branches, parentheses, calls and unary operators together, which bounds
  // the recursion. A throw skips Leave, which does no harm because it ends the compile.
  void Enter(const Token& t) {
    if (++nesting_ > kMaxNesting) Fail(t, "nesting deeper than " + std::to_string(kMaxNesting));
  }
  void Leave() { --nesting_; }

  // Code.
  std::uint32_t Here() const { return std::uint32_t(program_->code.size()); }

  std::uint32_t Emit(Opcode op, std::uint32_t a, const Token& at) {
    // Jump targets and code indices must fit the 24-bit operand, so the code stops growing at that
    // limit.
    if (program_->code.size() >= kMaxOperand) Fail(at, "the script is too long");
    // The mask cuts a negative immediate to its low 24 bits: -1 becomes 0xFFFFFF, and SignedArgOf
    // shifts it back to -1.
    program_->code.push_back(Encode(op, a & kMaxOperand));
    // One position per instruction; code and where must always grow together.
    program_->where.push_back(at.at);
    Grow(Effect(op), at);
    return Here() - 1;
  }

  // Follows the stack depth while emitting and keeps the peak. Locals and temporaries share one
  // frame, so the limit applies to their sum.
  void Grow(int delta, const Token& at) {
    depth_ += delta;
    if (depth_ > max_depth_) {
      max_depth_ = depth_;
      if (int(max_locals_) + max_depth_ > kMaxFrameValues) Fail(at, "the function needs too many values");
    }
  }

  void Patch(std::uint32_t at, std::uint32_t target) {
    // Only the operand changes; the opcode emitted earlier is kept.
    program_->code[at] = Encode(OpOf(program_->code[at]), target);
  }

  void EmitInt(std::int64_t v, const Token& at) {
    // 8388607 still fits the instruction, while 8388608 goes through the constant table.
    if (v >= kMinImmediate && v <= kMaxImmediate) {
      Emit(kInt, std::uint32_t(std::int32_t(v)), at);
    } else {
      program_->constants.push_back(Value::Int(std::int32_t(std::uint32_t(v))));
      Emit(kConst, std::uint32_t(program_->constants.size() - 1), at);
    }
  }

  void EmitReal(double v, const Token& at) {
    if (program_->constants.size() >= kMaxOperand) Fail(at, "the script is too long");
    program_->constants.push_back(Value::Real(v));
    Emit(kConst, std::uint32_t(program_->constants.size() - 1), at);
  }

  // Names.
  const Local* FindLocal(std::string_view name) const {
    // Searched from the newest, so an inner variable hides an outer one of the same name.
    for (auto it = locals_.rbegin(); it != locals_.rend(); ++it)
      if (it->name == name) return &*it;
    return nullptr;
  }

  static std::string ArityMessage(std::string_view name, std::uint32_t params) {
    return Quoted(name) + " takes " + std::to_string(params) + (params == 1 ? " argument" : " arguments");
  }

  // Top-level headers, found once when a call names a function not defined yet.
  void ScanHeaders() {
    scanned_ = true;
    Lexer lx(text_);
    int depth = 0;
    Token t = lx.Next();
    while (t.kind != Tok::End && t.kind != Tok::BadComment) {
      if (t.kind == Tok::LBrace) {
        ++depth;
      } else if (t.kind == Tok::RBrace) {
        // A stray closing brace does not take the depth below zero, so headers after it are still
        // seen.
        if (depth > 0) --depth;
      } else if (depth == 0 && t.kind == Tok::Ident) {
        const std::string_view name = lx.Text(t);
        t = lx.Next();
        // The token just read may itself start a header or open a brace, so it goes round the loop
        // again without being skipped.
        if (t.kind != Tok::LParen) continue;
        std::uint32_t params = 0;
        t = lx.Next();
        bool ok = true;
        if (t.kind == Tok::Ident) {
          for (;;) {
            ++params;
            t = lx.Next();
            if (t.kind != Tok::Comma) break;
            t = lx.Next();
            if (t.kind != Tok::Ident) {
              ok = false;
              break;
            }
          }
        }
        if (!ok || t.kind != Tok::RParen) continue;
        t = lx.Next();
        if (t.kind != Tok::LBrace) continue;
        // Only name, parameters and opening brace in a row make a header: \"f(a, b) {\" records 2.
        // For a repeated name the first one counts.
        headers_.emplace(name, params);
        continue;  // t is the body's brace
      }
      t = lx.Next();
    }
  }

  // The function's index, declared ahead of its definition when needed; -1 when there is none.
  int FunctionIndex(std::string_view name, const Token& at) {
    if (auto it = functions_.find(name); it != functions_.end()) return int(it->second);
    if (!scanned_) ScanHeaders();
    auto h = headers_.find(name);
    if (h == headers_.end()) return -1;
    // A placeholder with name and parameter count, enough to emit the call. FunctionDefinition
    // later fills in the entry under the same index.
    Function f;
    f.name = std::string(name);
    f.params = h->second;
    program_->functions.push_back(std::move(f));
    defined_.push_back(false);
    first_use_.push_back(at.at);
    const std::uint32_t index = std::uint32_t(program_->functions.size() - 1);
    // The key views the script text and not f.name, whose storage may move when the vector of
    // functions grows.
    functions_.emplace(name, index);
    return int(index);
  }

  void FunctionDefinition() {
    const Token name = Expect(Tok::Ident, "a function");
    const std::string_view n = lex_.Text(name);
    if (FindBuiltin(n)) Fail(name, Quoted(n) + " is a built-in function");
    std::uint32_t index;
    // The entry may already exist because an earlier call declared it; its index must be kept,
    // since emitted calls refer to it.
    if (auto it = functions_.find(n); it != functions_.end()) {
      index = it->second;
      if (defined_[index]) Fail(name, "function " + Quoted(n) + " is already defined");
    } else {
      Function f;
      f.name = std::string(n);
      program_->functions.push_back(std::move(f));
      defined_.push_back(false);
      first_use_.push_back(name.at);
      index = std::uint32_t(program_->functions.size() - 1);
      functions_.emplace(n, index);
    }
    locals_.clear();
    scope_ = 0;
    depth_ = 0;
    max_depth_ = 0;
    max_locals_ = 0;
    Expect(Tok::LParen, "'('");
    std::uint32_t params = 0;
    if (cur_.kind != Tok::RParen) {
      for (;;) {
        const Token p = Expect(Tok::Ident, "a parameter name");
        if (FindLocal(lex_.Text(p))) Fail(p, "parameter " + Quoted(lex_.Text(p)) + " is already declared");
        if (params == std::uint32_t(kMaxArguments)) Fail(p, "too many parameters");
        // Parameters take slots 0, 1, 2 and so on, in scope 0. The body's block is scope 1, so a
        // variable there may reuse a parameter's name and hide it.
        locals_.push_back({lex_.Text(p), params++, 0});
        max_locals_ = params;
        if (cur_.kind != Tok::Comma) break;
        Advance();
      }
    }
    Expect(Tok::RParen, "')'");
    Function& f = program_->functions[index];
    // Set before the body is parsed, so that a recursive call is checked against this count.
    f.params = params;
    f.entry = Here();
    f.at = name.at;
    defined_[index] = true;
    const Token open = cur_;
    if (open.kind != Tok::LBrace) Unexpected(open, "'{'");
    const Token close = Block();
    // Ends a body that runs off its closing brace; without it execution would go on into the next
    // function's code.
    Emit(kReturnNil, 0, close);
    // Looked up again because calls in the body may have added functions and moved the vector,
    // leaving f dangling.
    Function& g = program_->functions[index];
    g.locals = max_locals_;
    // Room for all locals plus the deepest stack: 3 locals and a peak of 4 need 7 values. The
    // program keeps the largest frame of its functions.
    g.frame = max_locals_ + std::uint32_t(max_depth_);
    if (g.frame > program_->frame) program_->frame = g.frame;
  }

  // `{ ... }`; answers the closing brace.
  Token Block() {
    Enter(cur_);
    Advance();
    const std::size_t outer = locals_.size();
    ++scope_;
    while (cur_.kind != Tok::RBrace) {
      if (cur_.kind == Tok::End) Unexpected(cur_, "'}'");
      Statement();
    }
    const Token close = cur_;
    Advance();
    --scope_;
    // Drops the block's variables, which frees their slots for the next block.
    locals_.resize(outer);
    Leave();
    return close;
  }

  void Statement() {
    switch (cur_.kind) {
      case Tok::LBrace: Block(); return;
      case Tok::Semicolon: Advance(); return;
      case Tok::Var: VarStatement(); return;
      case Tok::If: IfStatement(); return;
      case Tok::While: WhileStatement(); return;
      case Tok::Return: ReturnStatement(); return;
      case Tok::Ident: {
        // One token of lookahead decides between assignment and expression. If no '=' follows,
        // lexer and token are put back and the name is parsed again as part of an expression.
        // \"==\" is a token of its own, so \"a == b;\" is not taken for an assignment.
        Lexer saved = lex_;
        const Token name = cur_;
        Advance();
        if (cur_.kind == Tok::Assign) {
          Advance();
          Assignment(name);
          return;
        }
        lex_ = saved;
        cur_ = name;
        break;
      }
      default: break;
    }
    const Token start = cur_;
    Expression();
    // An expression used as a statement leaves its value on the stack; it must go, or the depth
    // would drift from statement to statement.
    Emit(kPop, 0, start);
    Expect(Tok::Semicolon, "';'");
  }

  void Assignment(const Token& name) {
    const std::string_view n = lex_.Text(name);
    const Local* l = FindLocal(n);
    if (!l) {
      // Scripts may read globals but not set them; this case only gives a clearer message.
      if (globals_.count(n)) Fail(name, "cannot assign the global " + Quoted(n));
      Fail(name, "unknown name " + Quoted(n));
    }
    const std::uint32_t slot = l->slot;
    Expression();
    Emit(kSetLocal, slot, name);
    Expect(Tok::Semicolon, "';'");
  }

  void VarStatement() {
    Advance();
    const Token name = Expect(Tok::Ident, "a variable name");
    const std::string_view n = lex_.Text(name);
    // Only the current scope is searched, and its variables are the last ones in the list, so
    // hiding an outer variable is allowed.
    for (auto it = locals_.rbegin(); it != locals_.rend() && it->scope == scope_; ++it)
      if (it->name == n) Fail(name, "variable " + Quoted(n) + " is already declared");
    if (cur_.kind == Tok::Assign) {
      Advance();
      Expression();
    } else {
      // Without an initial value the variable is set to 0 explicitly, because its slot may still
      // hold a value from an earlier block.
      Emit(kInt, 0, name);
    }
    const std::uint32_t slot = std::uint32_t(locals_.size());
    if (slot >= std::uint32_t(kMaxFrameValues)) Fail(name, "too many variables");
    // Added after the initial value is parsed, so in \"var a = a;\" the right side reads an outer
    // a. The slot equals the index in the list, which FindLocal's callers rely on.
    locals_.push_back({n, slot, scope_});
    if (slot + 1 > max_locals_) {
      max_locals_ = slot + 1;
      // Checked here as well as in Grow, since either part of the frame may be the one that grows.
      if (int(max_locals_) + max_depth_ > kMaxFrameValues) Fail(name, "the function needs too many values");
    }
    Emit(kSetLocal, slot, name);
    Expect(Tok::Semicolon, "';'");
  }

  void Condition() {
    Expect(Tok::LParen, "'('");
    Expression();
    Expect(Tok::RParen, "')'");
  }

  // if / else if / else chains loop, so a long chain is not deep nesting.
  void IfStatement() {
    // The jumps from the end of each taken branch past the rest of the chain; their common target
    // is known only after the last branch.
    std::vector<std::uint32_t> ends;
    for (;;) {
      const Token kw = cur_;
      Advance();
      Condition();
      const std::uint32_t skip = Emit(kJumpFalse, 0, kw);
      Enter(kw);
      Statement();
      Leave();
      if (cur_.kind != Tok::Else) {
        Patch(skip, Here());
        break;
      }
      const Token els = cur_;
      ends.push_back(Emit(kJump, 0, els));
      // A false condition lands just after the jump that closes the branch, which is where the
      // else part begins.
      Patch(skip, Here());
      Advance();
      if (cur_.kind == Tok::If) continue;
      Enter(els);
      Statement();
      Leave();
      break;
    }
    for (std::uint32_t e : ends) Patch(e, Here());
  }

  void WhileStatement() {
    const Token kw = cur_;
    Advance();
    // The loop jumps back to before the condition, so it is evaluated again on every round.
    const std::uint32_t top = Here();
    Condition();
    const std::uint32_t exit = Emit(kJumpFalse, 0, kw);
    Enter(kw);
    Statement();
    Leave();
    Emit(kJump, top, kw);
    Patch(exit, Here());
  }

  void ReturnStatement() {
    const Token kw = cur_;
    Advance();
    if (cur_.kind == Tok::Semicolon) {
      Emit(kReturnNil, 0, kw);
    } else {
      Expression();
      Emit(kReturn, 0, kw);
    }
    Expect(Tok::Semicolon, "';'");
  }

  // Expressions: precedence climbing over the binary operators.
  static int Precedence(Tok t) {
    switch (t) {
      case Tok::OrOr: return 1;
      case Tok::AndAnd: return 2;
      case Tok::Eq:
      case Tok::Ne: return 3;
      case Tok::Lt:
      case Tok::Le:
      case Tok::Gt:
      case Tok::Ge: return 4;
      case Tok::Plus:
      case Tok::Minus: return 5;
      case Tok::Star:
      case Tok::Slash: return 6;
      default: return 0;
    }
  }

  static Opcode BinaryOp(Tok t) {
    switch (t) {
      case Tok::Eq: return kEq;
      case Tok::Ne: return kNe;
      case Tok::Lt: return kLt;
      case Tok::Le: return kLe;
      case Tok::Gt: return kGt;
      case Tok::Ge: return kGe;
      case Tok::Plus: return kAdd;
      case Tok::Minus: return kSub;
      case Tok::Star: return kMul;
      // Only the slash is left here: Binary handles && and || itself and stops at tokens that are
      // no operator.
      default: return kDiv;
    }
  }

  void Expression() { Binary(1); }

  // Parses operators that bind at least as tightly as min. The right side is parsed with p + 1, so
  // equal operators group to the left: a - b - c is (a - b) - c. In 1 + 2 * 3 the right side of +
  // asks for level 6, takes the *, and the addition is emitted last.
  void Binary(int min) {
    Unary();
    for (;;) {
      const int p = Precedence(cur_.kind);
      // Any other token has precedence 0 and ends the expression, leaving it to the caller.
      if (p < min || p == 0) return;
      const Token op = cur_;
      Advance();
      if (op.kind == Tok::AndAnd || op.kind == Tok::OrOr) {
        const std::uint32_t jump = Emit(op.kind == Tok::AndAnd ? kAndJump : kOrJump, 0, op);
        Binary(p + 1);
        Emit(kBool, 0, op);
        // The target lies after kBool, since the jump itself already leaves 0 or 1. \"a && b\"
        // becomes a, kAndJump, b, kBool, and the target follows.
        Patch(jump, Here());
      } else {
        Binary(p + 1);
        Emit(BinaryOp(op.kind), 0, op);
      }
    }
  }

  void Unary() {
    if (cur_.kind == Tok::Minus || cur_.kind == Tok::Bang) {
      const Token op = cur_;
      Enter(op);
      Advance();
      if (op.kind == Tok::Minus && (cur_.kind == Tok::IntLit || cur_.kind == Tok::RealLit)) {
        // A negative literal is one constant (and lets the least integer be written).
        Literal(true);
        Postfix();
      } else {
        // The operand is parsed with its component reads first, so -a.x negates the component and
        // not the vector.
        Unary();
        Emit(op.kind == Tok::Minus ? kNeg : kNot, 0, op);
      }
      Leave();
      return;
    }
    Primary();
    Postfix();
  }

  void Literal(bool negative) {
    const Token t = cur_;
    const std::string_view s = lex_.Text(t);
    if (t.kind == Tok::IntLit) {
      std::int64_t v = 0;
      for (char c : s) {
        v = v * 10 + (c - '0');
        // Tested after every digit, so v stays far below the 64-bit limit however long the literal
        // is. 2147483648 itself passes here because it is valid with a minus sign; the test below
        // refuses it without one.
        if (v > std::int64_t(2147483648LL)) Fail(t, "integer " + Quoted(s) + " is too large");
      }
      if (negative) v = -v;
      if (v > 2147483647LL) Fail(t, "integer " + Quoted(s) + " is too large");
      EmitInt(v, t);
    } else {
      double v = 0.0;
      // Out of range leaves v alone; strtod saturates to infinity (or underflows to zero).
      if (std::from_chars(s.data(), s.data() + s.size(), v).ec == std::errc::result_out_of_range)
        v = std::strtod(std::string(s).c_str(), nullptr);
      EmitReal(negative ? -v : v, t);
    }
    Advance();
  }

  void Primary() {
    const Token t = cur_;
    switch (t.kind) {
      case Tok::IntLit:
      case Tok::RealLit: Literal(false); return;
      case Tok::LParen: {
        Enter(t);
        Advance();
        Expression();
        Expect(Tok::RParen, "')'");
        Leave();
        return;
      }
      case Tok::Ident: break;
      default: Unexpected(t, "an expression");
    }
    Advance();
    const std::string_view n = lex_.Text(t);
    // A name before a parenthesis is always a call, even when a variable has the same name.
    if (cur_.kind == Tok::LParen) {
      Call(t);
      return;
    }
    // Locals come first, so a parameter or variable hides a global of the same name.
    if (const Local* l = FindLocal(n)) {
      Emit(kLocal, l->slot, t);
      return;
    }
    if (auto g = globals_.find(n); g != globals_.end()) {
      Emit(kGlobal, g->second, t);
      return;
    }
    Fail(t, "unknown name " + Quoted(n));
  }

  void Call(const Token& name) {
    const std::string_view n = lex_.Text(name);
    // Built-ins win without a conflict, because FunctionDefinition refuses to define their names.
    const BuiltinInfo* b = FindBuiltin(n);
    int fn = -1;
    if (!b) {
      fn = FunctionIndex(n, name);
      if (fn < 0) Fail(name, "unknown function " + Quoted(n));
    }
    Enter(cur_);
    Advance();
    std::uint32_t args = 0;
    if (cur_.kind != Tok::RParen) {
      for (;;) {
        if (args == std::uint32_t(kMaxArguments)) Fail(cur_, "too many arguments");
        Expression();
        ++args;
        if (cur_.kind != Tok::Comma) break;
        Advance();
      }
    }
    Expect(Tok::RParen, "')'");
    Leave();
    if (b) {
      // Noise accepts 1 or 3 arguments, so its bits are 2 + 8 = 10; two arguments test bit 4 and
      // fail. Counts above 7 are tested as 7, a bit no built-in sets.
      if (!(b->arities & (1u << std::min<std::uint32_t>(args, 7)))) Fail(name, Quoted(n) + " takes " + b->usage);
      // Identifier and count share the operand: Noise, number 1, with 3 arguments gives 1 + 3 *
      // 256 = 769.
      Emit(kBuiltin, std::uint32_t(b->id) | (args << 8), name);
    } else {
      // Fetched only after the arguments are parsed, as calls among them may have moved the
      // vector.
      const Function& f = program_->functions[std::size_t(fn)];
      if (args != f.params) Fail(name, ArityMessage(n, f.params));
      calls_.push_back({std::uint32_t(fn), args, name.at});
      Emit(kCall, std::uint32_t(fn), name);
    }
    // The arguments are replaced by one result: three arguments lower the depth by 2, none raises
    // it by 1.
    Grow(1 - int(args), name);
  }

  void Postfix() {
    while (cur_.kind == Tok::Dot) {
      Advance();
      const Token m = cur_;
      const std::string_view n = m.kind == Tok::Ident ? lex_.Text(m) : std::string_view();
      if (n != "x" && n != "y" && n != "z") Unexpected(m, "x, y or z");
      Advance();
      const int axis = n[0] - 'x';
      std::vector<std::uint32_t>& code = program_->code;
      const Opcode last = code.empty() ? kOpcodeCount : OpOf(code.back());
      if (last == kGlobal || last == kLocal) {
        // Relies on the X, Y and Z opcodes following each other in the enum: the axis 0, 1 or 2 is
        // added to the first.
        const Opcode fused = Opcode((last == kGlobal ? kGlobalX : kLocalX) + axis);
        // The load just emitted is rewritten in place and keeps its slot. The depth needs no
        // correction, as both forms push one value.
        code.back() = Encode(fused, ArgOf(code.back()));
        program_->where.back() = m.at;
      } else {
        Emit(Opcode(kX + axis), 0, m);
      }
    }
  }

  std::string_view text_;
  Lexer lex_;
  Token cur_;
  std::shared_ptr<Program> program_;
  // The keys of these maps are views: globals_ looks into the caller's list, the other two into
  // the script text.
  std::unordered_map<std::string_view, std::uint32_t> globals_;
  std::unordered_map<std::string_view, std::uint32_t> functions_;
  std::unordered_map<std::string_view, std::uint32_t> headers_;
  // Indexed like program_->functions, as is first_use_; an entry is added to all three together.
  std::vector<bool> defined_;
  std::vector<Position> first_use_;
  std::vector<CallSite> calls_;
  std::vector<Local> locals_;
  bool scanned_ = false;
  std::uint32_t scope_ = 0;
  int nesting_ = 0;
  int depth_ = 0;
  int max_depth_ = 0;
  std::uint32_t max_locals_ = 0;
};

}  // namespace

CompileResult Compile(std::string_view text, const std::vector<std::string>& globals) {
  // Token offsets are 32 bits wide; the limit leaves room for the small steps past the current
  // position without wrapping.
  if (text.size() >= std::size_t(1u << 31)) {
    CompileResult r;
    r.error.message = "the script is too long";
    r.error.at = {1, 1};
    return r;
  }
  return Compiler(text, globals).Run();
}

}  // namespace hostimpl::script

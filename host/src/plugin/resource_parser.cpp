/*
 * Reads the three text formats of plug-in resources: description files, symbol headers and string
 * tables. Lexer cuts the text into tokens, TokenStream adds one token of look-ahead, and ResParser
 * and the two other Parse functions build their models from it. Parsing stops at the first error:
 * each step returns false and the caller's ResError then holds file, line and message, which
 * AddResourceError can put in a shared list. Element and property rules live in tables that are
 * checked while reading.
 */
#include "host/resource_parser.h"

#include <cctype>
#include <charconv>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <mutex>
#include <sstream>

namespace hostimpl {

// Gives "file:line: message", as in "a.res:12: second NAME"; a line of 0 is left out, which suits
// errors about a whole file.
std::string ResError::Text() const {
  std::string s = file;
  if (line > 0) {
    s += ':';
    s += std::to_string(line);
  }
  s += ": ";
  s += message;
  return s;
}

// These spellings also define the input format, because ElementKeyword compares against them.
const char* ResKindKeyword(ResKind kind) {
  switch (kind) {
    case ResKind::Group: return "GROUP";
    case ResKind::Include: return "INCLUDE";
    case ResKind::Real: return "REAL";
    case ResKind::Long: return "LONG";
    case ResKind::Bool: return "BOOL";
    case ResKind::Vector: return "VECTOR";
    case ResKind::Color: return "COLOR";
    case ResKind::String: return "STRING";
    case ResKind::Filename: return "FILENAME";
    case ResKind::Link: return "LINK";
    case ResKind::Spline: return "SPLINE";
    case ResKind::Gradient: return "GRADIENT";
    case ResKind::InExclude: return "IN_EXCLUDE";
    case ResKind::Button: return "BUTTON";
    case ResKind::StaticText: return "STATICTEXT";
    case ResKind::Separator: return "SEPARATOR";
    case ResKind::BitmapButton: return "BITMAPBUTTON";
    case ResKind::Matrix: return "MATRIX";
  }
  return "?";
}

namespace {
std::mutex g_errorMutex;
std::vector<std::string> g_errors;
}  // namespace

void AddResourceError(const ResError& err) {
  // Guards g_errors, which ResourceErrors and ClearResourceErrors use under the same mutex.
  std::lock_guard lock(g_errorMutex);
  g_errors.push_back(err.Text());
}

std::vector<std::string> ResourceErrors() {
  std::lock_guard lock(g_errorMutex);
  // Returns a copy, so the caller can read it while further errors are added.
  return g_errors;
}

void ClearResourceErrors() {
  std::lock_guard lock(g_errorMutex);
  g_errors.clear();
}

bool ReadTextFile(const std::string& path, std::string& out) {
  // Binary mode leaves line breaks as they are in the file; the lexer counts CR, LF and CR LF
  // itself.
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  // Only a read error of the file counts. An empty file makes the insertion above set a fail state
  // on ss, which is not looked at, so the result is an empty text. On failure out keeps its old
  // value.
  if (in.bad()) return false;
  out = ss.str();
  return true;
}

namespace {

enum class Tok { Ident, Number, Text, Punct, End };

// A fresh token has kind End, which is how Next reports the end of the text.
struct Token {
  Tok kind = Tok::End;
  std::string text;
  int line = 0;
  bool Is(char c) const { return kind == Tok::Punct && text.size() == 1 && text[0] == c; }
  bool IsIdent(const char* s) const { return kind == Tok::Ident && text == s; }
  std::string Describe() const {
    switch (kind) {
      case Tok::End: return "end of file";
      case Tok::Text: return "text \"" + text + "\"";
      default: return "'" + text + "'";
    }
  }
};

// One lexer for the three formats; `hashLines` skips preprocessor lines of headers.
class Lexer {
 public:
  // The text and the file name are kept as a view and a reference, so both must outlive the lexer.
  Lexer(std::string_view text, const std::string& file, bool hashLines)
      : s_(text), file_(file), hashLines_(hashLines) {}

  // Reads the next token into `tok`; false (with `err`) on a lexical error.
  bool Next(Token& tok, ResError& err) {
    if (!SkipSpace(err)) return false;
    tok = Token();
    // The line is taken after the white space and before the token is read, so messages point to
    // where the token begins.
    tok.line = line_;
    // The end of the text is an ordinary token, not an error; the parsers decide whether it may
    // come at that point.
    if (pos_ >= s_.size()) return true;
    char c = s_[pos_];
    if (std::isalpha((unsigned char)c) || c == '_') {
      size_t b = pos_;
      while (pos_ < s_.size() && (std::isalnum((unsigned char)s_[pos_]) || s_[pos_] == '_')) ++pos_;
      tok.kind = Tok::Ident;
      tok.text = std::string(s_.substr(b, pos_ - b));
      return true;
    }
    // A sign or a dot starts a number only if digits follow: -5, .5 and -.5 are numbers, while a
    // lone minus ends up as an unexpected character.
    if (std::isdigit((unsigned char)c) || ((c == '-' || c == '+' || c == '.') && NumberFollows())) return Number(tok, err);
    if (c == '"') return Quoted(tok, err);
    if (std::strchr("{};=,", c)) {
      tok.kind = Tok::Punct;
      tok.text = std::string(1, c);
      ++pos_;
      return true;
    }
    return Fail(err, std::string("unexpected character '") + c + "'");
  }

  // Returns false so that callers can report and return in one statement. A line of 0 stands for
  // the lexer's current line.
  bool Fail(ResError& err, const std::string& msg, int line = 0) const {
    err.file = file_;
    err.line = line ? line : line_;
    err.message = msg;
    return false;
  }

 private:
  // A line break is CR, LF or CR LF.
  void Advance() {
    char c = s_[pos_++];
    if (c == '\r') {
      // The LF of a CR LF is taken along with its CR, so the pair counts as one line.
      if (pos_ < s_.size() && s_[pos_] == '\n') ++pos_;
      ++line_;
      atLineStart_ = true;
    } else if (c == '\n') {
      ++line_;
      atLineStart_ = true;
    }
  }

  // Skips blanks, both comment styles and, for headers, lines starting with '#'. It fails only on
  // a block comment that is not closed.
  bool SkipSpace(ResError& err) {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == '\r' || c == '\n') {
        Advance();
      } else if (c == ' ' || c == '\t' || c == '\f' || c == '\v') {
        ++pos_;
      } else if (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '/') {
        while (pos_ < s_.size() && s_[pos_] != '\r' && s_[pos_] != '\n') ++pos_;
      } else if (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '*') {
        // Kept so that an open comment is reported where it starts, not at the end of the file.
        int start = line_;
        pos_ += 2;
        while (pos_ < s_.size() && !(s_[pos_] == '*' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '/')) Advance();
        if (pos_ >= s_.size()) return Fail(err, "comment not closed", start);
        pos_ += 2;
      } else if (c == '#' && hashLines_ && atLineStart_) {
        while (pos_ < s_.size() && s_[pos_] != '\r' && s_[pos_] != '\n') ++pos_;
      } else {
        // Something other than white space begins here, so a '#' later on the same line is not
        // taken for a preprocessor line.
        atLineStart_ = false;
        return true;
      }
    }
    return true;
  }

  bool NumberFollows() const {
    size_t p = pos_ + 1;
    // After a sign, one dot may come before the first digit. A leading dot gets no second one, so
    // "..5" does not begin a number.
    if (s_[pos_] != '.' && p < s_.size() && s_[p] == '.') ++p;
    return p < s_.size() && std::isdigit((unsigned char)s_[p]);
  }

  // Checks the shape only and keeps the spelling; ResInteger and ResReal turn the text into values
  // later.
  bool Number(Token& tok, ResError& err) {
    size_t b = pos_;
    if (s_[pos_] == '-' || s_[pos_] == '+') ++pos_;
    if (pos_ + 1 < s_.size() && s_[pos_] == '0' && (s_[pos_ + 1] == 'x' || s_[pos_ + 1] == 'X')) {
      // A hex number has neither fraction nor exponent, so it gets its own branch; its digits may
      // include e, which would otherwise start an exponent.
      pos_ += 2;
      while (pos_ < s_.size() && std::isxdigit((unsigned char)s_[pos_])) ++pos_;
    } else {
      while (pos_ < s_.size() && std::isdigit((unsigned char)s_[pos_])) ++pos_;
      if (pos_ < s_.size() && s_[pos_] == '.') {
        ++pos_;
        while (pos_ < s_.size() && std::isdigit((unsigned char)s_[pos_])) ++pos_;
      }
      if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
        ++pos_;
        if (pos_ < s_.size() && (s_[pos_] == '-' || s_[pos_] == '+')) ++pos_;
        while (pos_ < s_.size() && std::isdigit((unsigned char)s_[pos_])) ++pos_;
      }
    }
    // A number must not run into a name: 12abc fails here with "bad number '12a'" instead of
    // becoming two tokens.
    if (pos_ < s_.size() && (std::isalpha((unsigned char)s_[pos_]) || s_[pos_] == '_'))
      return Fail(err, "bad number '" + std::string(s_.substr(b, pos_ - b + 1)) + "'");
    tok.kind = Tok::Number;
    tok.text = std::string(s_.substr(b, pos_ - b));
    return true;
  }

  bool Quoted(Token& tok, ResError& err) {
    int start = line_;
    ++pos_;
    std::string t;
    while (pos_ < s_.size() && s_[pos_] != '"') {
      char c = s_[pos_];
      if (c == '\r' || c == '\n') return Fail(err, "text not closed on its line", start);
      // Only an escaped quote and an escaped backslash are resolved. Another backslash stays in
      // the text, so \n remains two characters.
      if (c == '\\' && pos_ + 1 < s_.size() && (s_[pos_ + 1] == '"' || s_[pos_ + 1] == '\\')) {
        t += s_[pos_ + 1];
        pos_ += 2;
        continue;
      }
      t += c;
      ++pos_;
    }
    // Reached when the text runs out before the closing quote; the test also guards the step past
    // that quote.
    if (pos_ >= s_.size()) return Fail(err, "text not closed", start);
    ++pos_;
    tok.kind = Tok::Text;
    tok.text = std::move(t);
    return true;
  }

  std::string_view s_;
  const std::string& file_;
  bool hashLines_;
  size_t pos_ = 0;
  int line_ = 1;
  // True at the start, so a '#' on the very first line is recognised.
  bool atLineStart_ = true;
};

// A one-token look-ahead over the lexer.
class TokenStream {
 public:
  // Start has to succeed before Peek shows a real token. Errors go into the caller's err, which
  // must outlive the stream.
  TokenStream(std::string_view text, const std::string& file, bool hashLines, ResError& err)
      : lex_(text, file, hashLines), err_(err) {}

  bool Start() { return lex_.Next(cur_, err_); }
  // The reference is to the look-ahead itself, so its content changes with the next Take, Skip or
  // Expect; copy what is needed before that.
  const Token& Peek() const { return cur_; }
  // Hands out the current token and reads the one after it. A false result therefore concerns the
  // following token, although out is already filled.
  bool Take(Token& out) {
    out = cur_;
    return lex_.Next(cur_, err_);
  }
  bool Skip() {
    Token t;
    return Take(t);
  }
  bool Expect(char c, const std::string& where) {
    if (!cur_.Is(c)) return Fail(std::string("expected '") + c + "' " + where + ", found " + cur_.Describe());
    return Skip();
  }
  // Without a line of its own, an error is placed at the look-ahead token.
  bool Fail(const std::string& msg, int line = 0) { return lex_.Fail(err_, msg, line ? line : cur_.line); }

 private:
  Lexer lex_;
  ResError& err_;
  Token cur_;
};

ResToken ToResToken(const Token& t) {
  ResToken r;
  // Kinds other than Number and Text become Ident, so callers make sure that punctuation and the
  // end of the text do not get here.
  r.kind = t.kind == Tok::Number ? ResToken::Kind::Number : t.kind == Tok::Text ? ResToken::Kind::Text : ResToken::Kind::Ident;
  r.text = t.text;
  r.line = t.line;
  return r;
}

// Decided by the spelling, not the value: 5 is an integer, while 5.0 and 5e2 are not.
bool IsInteger(const ResToken& t) {
  return t.kind == ResToken::Kind::Number && t.text.find_first_of(".eE") == std::string::npos;
}

// INCLUDE is not in this list because it has a syntax of its own, without braces; Statement tests
// for it separately.
bool ElementKeyword(const std::string& kw, ResKind& kind) {
  static const ResKind kinds[] = {ResKind::Group,     ResKind::Real,       ResKind::Long,      ResKind::Bool,
                                  ResKind::Vector,    ResKind::Color,      ResKind::String,    ResKind::Filename,
                                  ResKind::Link,      ResKind::Spline,     ResKind::Gradient,  ResKind::InExclude,
                                  ResKind::Button,    ResKind::StaticText, ResKind::Separator, ResKind::BitmapButton,
                                  ResKind::Matrix};
  for (ResKind k : kinds)
    if (kw == ResKindKeyword(k)) {
      kind = k;
      return true;
    }
  return false;
}

// What a property keyword takes and on which element kinds.
enum class Args { None, Number, Integer, Numbers1or3, Word, IdentOrNumber, List, ListOrSingle, Default };

// An empty list of kinds means that the property is allowed everywhere.
struct PropRule {
  const char* keyword;
  Args args;
  std::initializer_list<ResKind> kinds;
  std::initializer_list<const char*> words;  // allowed words for Args::Word
};

// The kinds that hold or show a value; groups, includes and separators are left out.
constexpr std::initializer_list<ResKind> kValueKinds = {
    ResKind::Real,   ResKind::Long,     ResKind::Bool,     ResKind::Vector,    ResKind::Color,
    ResKind::String, ResKind::Filename, ResKind::Link,     ResKind::Spline,    ResKind::Gradient,
    ResKind::InExclude, ResKind::Button, ResKind::StaticText, ResKind::BitmapButton, ResKind::Matrix};
// Compared with kValueKinds, this lacks BUTTON, STATICTEXT, BITMAPBUTTON and MATRIX, so ANIM is
// refused on those.
constexpr std::initializer_list<ResKind> kAnimKinds = {ResKind::Real,   ResKind::Long,   ResKind::Bool,     ResKind::Vector,
                                                       ResKind::Color,  ResKind::Link,   ResKind::Spline,   ResKind::Gradient,
                                                       ResKind::String, ResKind::Filename, ResKind::InExclude};
constexpr std::initializer_list<ResKind> kCurveKinds = {ResKind::Spline, ResKind::Gradient};

// One row per property keyword. A new property needs a row here, and CheckArgs needs a new case
// only if the property's arguments fit none of the existing forms.
const PropRule kProps[] = {
    {"MIN", Args::Numbers1or3, {ResKind::Real, ResKind::Long, ResKind::Vector, ResKind::Color}, {}},
    {"MAX", Args::Numbers1or3, {ResKind::Real, ResKind::Long, ResKind::Vector, ResKind::Color}, {}},
    {"STEP", Args::Numbers1or3, {ResKind::Real, ResKind::Long, ResKind::Vector, ResKind::Color}, {}},
    {"MINSLIDER", Args::Number, {ResKind::Real, ResKind::Long}, {}},
    {"MAXSLIDER", Args::Number, {ResKind::Real, ResKind::Long}, {}},
    {"UNIT", Args::Word, {ResKind::Real, ResKind::Vector}, {"METER", "DEGREE", "PERCENT", "REAL"}},
    {"ANIM", Args::Word, kAnimKinds, {"ON", "OFF", "MIX"}},
    {"CUSTOMGUI", Args::IdentOrNumber, kValueKinds, {}},
    {"HIDDEN", Args::None, {}, {}},  // every kind
    {"DEFAULT", Args::Default, {}, {}},
    {"COLUMNS", Args::Integer, {ResKind::Group}, {}},
    {"LINE", Args::None, {ResKind::Separator}, {}},
    {"CYCLE", Args::List, {ResKind::Long}, {}},
    {"ACCEPT", Args::ListOrSingle, {ResKind::Link, ResKind::InExclude}, {}},
    {"NUM_FLAGS", Args::Integer, {ResKind::InExclude}, {}},
    {"INIT_STATE", Args::Integer, {ResKind::InExclude}, {}},
    {"SEND_SELCHNGMSG", Args::Integer, {ResKind::InExclude}, {}},
    // Node-graph ports.
    {"INPORT", Args::None, kValueKinds, {}},
    {"OUTPORT", Args::None, kValueKinds, {}},
    {"MULTIPLE", Args::None, kValueKinds, {}},
    {"CREATEPORT", Args::None, kValueKinds, {}},
    // Curve editor layout: read so that written resources load; the model keeps none of it.
    {"SHOWGRID_H", Args::None, kCurveKinds, {}},
    {"SHOWGRID_V", Args::None, kCurveKinds, {}},
    {"GRIDSIZE_H", Args::Integer, kCurveKinds, {}},
    {"GRIDSIZE_V", Args::Integer, kCurveKinds, {}},
    {"MINSIZE_H", Args::Integer, kCurveKinds, {}},
    {"MINSIZE_V", Args::Integer, kCurveKinds, {}},
    {"X_MIN", Args::Number, kCurveKinds, {}},
    {"X_MAX", Args::Number, kCurveKinds, {}},
    {"Y_MIN", Args::Number, kCurveKinds, {}},
    {"Y_MAX", Args::Number, kCurveKinds, {}},
    {"X_STEPS", Args::Number, kCurveKinds, {}},
    {"Y_STEPS", Args::Number, kCurveKinds, {}},
};

// Null means the keyword is unknown; Property then decides whether a custom GUI may own it.
const PropRule* FindProp(const std::string& kw) {
  for (const auto& p : kProps)
    if (kw == p.keyword) return &p;
  return nullptr;
}

bool KindAllowed(const PropRule& rule, ResKind kind) {
  if (rule.kinds.size() == 0) return true;
  for (ResKind k : rule.kinds)
    if (k == kind) return true;
  return false;
}

// True for an empty list as well, so the callers also test the number of arguments.
bool AllNumbers(const std::vector<ResToken>& args) {
  for (const auto& a : args)
    if (a.kind != ResToken::Kind::Number) return false;
  return true;
}

// Checks a property's arguments against its kind; answers the problem or an empty text.
std::string CheckArgs(const PropRule& rule, ResKind kind, const ResProperty& p) {
  const auto& a = p.args;
  // Refused at the start, because most of the cases below look only at the plain arguments and
  // would miss a list.
  if (p.hasList && rule.args != Args::List && rule.args != Args::ListOrSingle) return "does not take a list";
  switch (rule.args) {
    case Args::None:
      return a.empty() ? "" : "takes no value";
    case Args::Number:
      return a.size() == 1 && AllNumbers(a) ? "" : "takes one number";
    case Args::Integer:
      return a.size() == 1 && IsInteger(a[0]) ? "" : "takes one integer";
    case Args::Numbers1or3: {
      bool vec = kind == ResKind::Vector || kind == ResKind::Color;
      // Vectors and colours take one number or three, so "MIN 0;" and "MIN 0 0 0;" both pass, but
      // two numbers do not. The other kinds take exactly one.
      if (!AllNumbers(a) || !(a.size() == 1 || (vec && a.size() == 3))) return vec ? "takes one or three numbers" : "takes one number";
      // LONG has the stricter rule that the number must be written as an integer, so MIN 0.5 is
      // refused.
      if (kind == ResKind::Long && !IsInteger(a[0])) return "takes one integer";
      return "";
    }
    case Args::Word:
      // Without a match, control falls through to the block below, which lists the allowed words
      // in the message.
      if (a.size() == 1 && a[0].kind == ResToken::Kind::Ident)
        for (const char* w : rule.words)
          if (a[0].text == w) return "";
      {
        std::string s = "takes one of";
        for (const char* w : rule.words) s += std::string(" ") + w;
        return s;
      }
    case Args::IdentOrNumber:
      return a.size() == 1 && a[0].kind != ResToken::Kind::Text ? "" : "takes a name or a number";
    case Args::List:
      // Both conditions are needed: CYCLE must have braces and no plain argument.
      if (!p.hasList || !a.empty()) return "takes a list in braces";
      for (const auto& t : p.list)
        if (t.kind == ResToken::Kind::Text) return "takes names or numbers";
      return "";
    case Args::ListOrSingle:
      if (p.hasList) {
        for (const auto& t : p.list)
          if (t.kind == ResToken::Kind::Text) return "takes names or numbers";
        return "";
      }
      return a.size() == 1 && a[0].kind != ResToken::Kind::Text ? "" : "takes a name, a number or a list in braces";
    case Args::Default:
      // DEFAULT is allowed on each kind by the table, so what it takes is decided here by the
      // element kind.
      switch (kind) {
        case ResKind::Group:
        case ResKind::Bool:
          return a.size() == 1 && IsInteger(a[0]) ? "" : "takes one integer";
        case ResKind::Real:
          return a.size() == 1 && AllNumbers(a) ? "" : "takes one number";
        case ResKind::Long:
          // A name is accepted as a cycle entry but is not compared with the element's CYCLE list
          // here.
          return a.size() == 1 && (IsInteger(a[0]) || a[0].kind == ResToken::Kind::Ident) ? "" : "takes an integer or a cycle entry";
        case ResKind::Vector:
        case ResKind::Color:
          return (a.size() == 1 || a.size() == 3) && AllNumbers(a) ? "" : "takes one or three numbers";
        case ResKind::String:
        case ResKind::Filename:
          return a.size() == 1 && a[0].kind == ResToken::Kind::Text ? "" : "takes a quoted text";
        default:
          // Links, splines, gradients, buttons and the remaining kinds have no DEFAULT.
          return std::string("is not allowed in ") + ResKindKeyword(kind);
      }
  }
  return "";
}

// A recursive descent parser: Run reads the container, Statement an element with its nested
// elements, and Property one setting. Each returns false as soon as something is wrong, with the
// error already filled in.
class ResParser {
 public:
  ResParser(std::string_view text, const std::string& file, ResError& err) : ts_(text, file, false, err), file_(file) {}

  bool Run(ResDocument& doc) {
    // The document is reset first, so nothing from an earlier run remains; after a failure it
    // holds the elements completed up to that point.
    doc = ResDocument();
    doc.file = file_;
    if (!ts_.Start()) return false;
    if (!ts_.Peek().IsIdent("CONTAINER")) return ts_.Fail("expected CONTAINER, found " + ts_.Peek().Describe());
    if (!ts_.Skip()) return false;
    Token name;
    if (ts_.Peek().kind != Tok::Ident) return ts_.Fail("expected the container's name after CONTAINER");
    if (!ts_.Take(name)) return false;
    doc.container = name.text;
    if (!ts_.Expect('{', "after CONTAINER " + name.text)) return false;
    // NAME may stand anywhere among the elements, but only once.
    bool sawName = false;
    while (!ts_.Peek().Is('}')) {
      // Tested before Statement so that a missing brace is reported as such, not as an unknown
      // keyword.
      if (ts_.Peek().kind == Tok::End) return ts_.Fail("CONTAINER " + name.text + " is not closed");
      if (ts_.Peek().IsIdent("NAME")) {
        if (sawName) return ts_.Fail("second NAME");
        sawName = true;
        Token n;
        if (!ts_.Skip()) return false;
        if (ts_.Peek().kind != Tok::Ident) return ts_.Fail("expected a name after NAME");
        if (!ts_.Take(n) || !ts_.Expect(';', "after NAME " + n.text)) return false;
        doc.name = n.text;
        continue;
      }
      ResElement e;
      if (!Statement(e)) return false;
      doc.elements.push_back(std::move(e));
    }
    if (!ts_.Skip()) return false;
    // A semicolon after the closing brace is accepted but not required; after it, only the end of
    // the text may follow.
    if (ts_.Peek().Is(';') && !ts_.Skip()) return false;
    if (ts_.Peek().kind != Tok::End) return ts_.Fail("unexpected " + ts_.Peek().Describe() + " after the container");
    return true;
  }

 private:
  // An INCLUDE or an element.
  bool Statement(ResElement& e) {
    const Token& t = ts_.Peek();
    if (t.IsIdent("INCLUDE")) {
      e.kind = ResKind::Include;
      e.line = t.line;
      if (!ts_.Skip()) return false;
      if (ts_.Peek().kind != Tok::Ident) return ts_.Fail("expected a resource name after INCLUDE");
      Token n;
      if (!ts_.Take(n)) return false;
      e.symbol = ToResToken(n);
      return ts_.Expect(';', "after INCLUDE " + n.text);
    }
    if (t.kind != Tok::Ident || !ElementKeyword(t.text, e.kind)) {
      // A known property in this place most likely lost its element, so it gets a message of its
      // own.
      if (t.kind == Tok::Ident && FindProp(t.text)) return ts_.Fail("property " + t.text + " outside an element");
      return ts_.Fail("unknown keyword " + t.Describe());
    }
    e.line = t.line;
    // The keyword and line are copied before Skip, because t refers to the look-ahead and changes
    // with it.
    std::string kw = t.text;
    if (!ts_.Skip()) return false;
    // The symbol may be a name or a number. Only GROUP and SEPARATOR may go without one.
    if (ts_.Peek().kind == Tok::Ident || ts_.Peek().kind == Tok::Number) {
      Token s;
      if (!ts_.Take(s)) return false;
      e.symbol = ToResToken(s);
    } else if (e.kind != ResKind::Group && e.kind != ResKind::Separator) {
      return ts_.Fail("expected a symbol after " + kw);
    }
    std::string what = kw + (e.symbol.text.empty() ? "" : " " + e.symbol.text);
    if (!ts_.Expect('{', "after " + what)) return false;
    while (!ts_.Peek().Is('}')) {
      const Token& p = ts_.Peek();
      // Reported at the line where the element began, since the end of the file says little about
      // which one is open.
      if (p.kind == Tok::End) return ts_.Fail(what + " is not closed", e.line);
      ResKind childKind;
      // Only groups contain other elements; in other kinds an element keyword goes on to Property,
      // which refuses it.
      if (e.kind == ResKind::Group && p.kind == Tok::Ident && (p.text == "INCLUDE" || ElementKeyword(p.text, childKind))) {
        // Bounded so that a damaged file cannot exhaust the stack.
        if (depth_ >= kMaxGroupDepth) return ts_.Fail("groups nested deeper than " + std::to_string(kMaxGroupDepth));
        ResElement child;
        ++depth_;
        bool ok = Statement(child);
        // Lowered again before the result is tested, so the counter matches the nesting on each
        // way out.
        --depth_;
        if (!ok) return false;
        e.children.push_back(std::move(child));
        continue;
      }
      if (!Property(e)) return false;
    }
    if (!ts_.Skip()) return false;
    if (ts_.Peek().Is(';')) return ts_.Skip();
    return true;
  }

  bool Property(ResElement& e) {
    Token kw;
    if (ts_.Peek().kind != Tok::Ident)
      return ts_.Fail(std::string("expected a property in ") + ResKindKeyword(e.kind) + ", found " + ts_.Peek().Describe());
    // Take copies the keyword, so its text and line remain usable while the arguments are read.
    if (!ts_.Take(kw)) return false;
    const PropRule* rule = FindProp(kw.text);
    ResKind k;
    if (!rule) {
      if (ElementKeyword(kw.text, k)) return ts_.Fail(kw.text + " is not allowed inside " + ResKindKeyword(e.kind), kw.line);
      // An unknown keyword is accepted only once CUSTOMGUI has been read in the same element, so
      // the order in the file matters.
      if (HasCustomGui(e)) return CustomProperty(e, kw);
      return ts_.Fail("unknown property " + kw.text, kw.line);
    }
    if (!KindAllowed(*rule, e.kind))
      return ts_.Fail("property " + kw.text + " is not allowed in " + ResKindKeyword(e.kind), kw.line);
    ResProperty p;
    p.keyword = kw.text;
    p.line = kw.line;
    // Two forms exist: a list in braces, after which the semicolon is optional, or plain values
    // that must end with one.
    if (ts_.Peek().Is('{')) {
      p.hasList = true;
      if (!ts_.Skip()) return false;
      while (!ts_.Peek().Is('}')) {
        const Token& it = ts_.Peek();
        if (it.kind == Tok::End) return ts_.Fail(kw.text + " list is not closed", kw.line);
        if (it.kind != Tok::Ident && it.kind != Tok::Number && it.kind != Tok::Text)
          return ts_.Fail("unexpected " + it.Describe() + " in the " + kw.text + " list");
        Token item;
        if (!ts_.Take(item)) return false;
        p.list.push_back(ToResToken(item));
        // Semicolons between entries are optional, so "{ A; B; }" and "{ A B }" give the same
        // list.
        if (ts_.Peek().Is(';') && !ts_.Skip()) return false;
      }
      if (!ts_.Skip()) return false;
      if (ts_.Peek().Is(';') && !ts_.Skip()) return false;
    } else {
      // Values are collected up to the semicolon without judging them. If one is missing, as in
      // "MIN 0 MAX 5;", all three tokens become arguments of MIN, and CheckArgs refuses them.
      while (!ts_.Peek().Is(';')) {
        const Token& a = ts_.Peek();
        if (a.kind == Tok::End || a.kind == Tok::Punct)
          return ts_.Fail("expected ';' after property " + kw.text + ", found " + a.Describe());
        Token arg;
        if (!ts_.Take(arg)) return false;
        p.args.push_back(ToResToken(arg));
      }
      if (!ts_.Skip()) return false;
    }
    // Checked once the property is complete; an empty text means that no problem was found.
    std::string problem = CheckArgs(*rule, e.kind, p);
    if (!problem.empty()) return ts_.Fail("property " + kw.text + " " + problem, kw.line);
    e.properties.push_back(std::move(p));
    return true;
  }

  static bool HasCustomGui(const ResElement& e) {
    for (const auto& p : e.properties)
      if (p.keyword == "CUSTOMGUI") return true;
    return false;
  }

  // `KEYWORD;` or `KEYWORD value;`: what the value means is the GUI's to say.
  bool CustomProperty(ResElement& e, const Token& kw) {
    ResProperty p;
    p.keyword = kw.text;
    p.line = kw.line;
    // Marks that the keyword is not in kProps and its value was not checked.
    p.custom = true;
    const Token& a = ts_.Peek();
    if (a.kind == Tok::Ident || a.kind == Tok::Number || a.kind == Tok::Text) {
      Token arg;
      if (!ts_.Take(arg)) return false;
      p.args.push_back(ToResToken(arg));
    }
    // A second value or a brace stops here, because the parser knows no rule for longer forms.
    if (!ts_.Peek().Is(';')) return ts_.Fail("custom GUI property " + kw.text + " takes at most one value, then ';'", kw.line);
    if (!ts_.Skip()) return false;
    e.properties.push_back(std::move(p));
    return true;
  }

  static constexpr int kMaxGroupDepth = 64;
  TokenStream ts_;
  const std::string& file_;
  int depth_ = 0;
};

}  // namespace

// Takes an optional sign and then decimal or 0x digits, and must use up the whole text. On failure
// v is left unchanged.
bool ResInteger(const std::string& text, LONG& v) {
  std::string s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.erase(0, 1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.erase(0, 2);
  }
  if (s.empty()) return false;
  long long r = 0;
  for (char c : s) {
    // A character that is no digit in either base gets 99, which the test against the base
    // refuses; a letter in a decimal number fails there too, since a counts as 10.
    int d = std::isdigit((unsigned char)c) ? c - '0' : std::isxdigit((unsigned char)c) ? std::tolower(c) - 'a' + 10 : 99;
    if (d >= base) return false;
    r = r * base + d;
    // Tested after each digit, so r never exceeds 32 bits before the next multiplication and the
    // long long cannot overflow.
    if (r > 0xFFFFFFFFLL) return false;
  }
  if (neg) r = -r;
  // Hex constants may spell the full unsigned range.
  if (r > 0x7FFFFFFFLL) {
    if (base != 16) return false;
    // Wraps to the signed value with the same bits: 0xFFFFFFFF becomes -1 and 0x80000000 becomes
    // -2147483648. The decimal 4294967295 was refused just above.
    r -= 0x100000000LL;
  }
  // Catches negative numbers below the 32-bit range, such as -3000000000; -2147483648 itself
  // passes.
  if (r < INT32_MIN) return false;
  v = LONG(r);
  return true;
}

bool ResReal(const std::string& text, Real& v) {
  const char* b = text.data();
  const char* e = b + text.size();
  // std::from_chars does not accept a leading plus, so it is passed over first.
  if (b != e && *b == '+') ++b;
  auto [p, ec] = std::from_chars(b, e, v);
  // The conversion must reach the end of the text, so "1.5x" fails although 1.5 could be read from
  // it.
  return ec == std::errc() && p == e && b != e;
}

bool ParseResource(std::string_view text, const std::string& file, ResDocument& out, ResError& err) {
  ResParser p(text, file, err);
  return p.Run(out);
}

// Collects the names and values of the first enum in a header. What comes before it is skipped
// token by token, with preprocessor lines left out by the lexer.
bool ParseSymbolHeader(std::string_view text, const std::string& file, std::vector<ResSymbol>& out, ResError& err) {
  out.clear();
  TokenStream ts(text, file, true, err);
  if (!ts.Start()) return false;
  while (!ts.Peek().IsIdent("enum")) {
    if (ts.Peek().kind == Tok::End) return true;  // a header without enum defines nothing
    if (!ts.Skip()) return false;
  }
  if (!ts.Skip()) return false;
  if (ts.Peek().kind == Tok::Ident && !ts.Skip()) return false;  // enum name
  if (!ts.Expect('{', "after enum")) return false;
  // Counts as C does: in "A, B = 10, C" the values are 0, 10 and 11.
  LONG next = 0;
  while (!ts.Peek().Is('}')) {
    Token name;
    if (ts.Peek().kind != Tok::Ident) return ts.Fail("expected a symbol in the enum, found " + ts.Peek().Describe());
    if (!ts.Take(name)) return false;
    LONG value = next;
    if (ts.Peek().Is('=')) {
      if (!ts.Skip()) return false;
      Token v;
      // Only a literal number may follow the equals sign; another symbol or an expression is
      // refused.
      if (ts.Peek().kind != Tok::Number) return ts.Fail("expected an integer after " + name.text + " =");
      if (!ts.Take(v)) return false;
      if (!ResInteger(v.text, value)) return ts.Fail("bad integer '" + v.text + "' for " + name.text, v.line);
    }
    for (const auto& s : out)
      if (s.name == name.text) return ts.Fail("symbol " + name.text + " defined twice", name.line);
    out.push_back({name.text, value, name.line});
    // Stays at the maximum, because adding one would overflow a signed integer.
    next = value == MAXLONGl ? value : value + 1;
    // A comma may also follow the last symbol, because the loop ends at the brace either way.
    if (ts.Peek().Is(',')) {
      if (!ts.Skip()) return false;
    } else if (!ts.Peek().Is('}')) {
      return ts.Fail("expected ',' or '}' after " + name.text + ", found " + ts.Peek().Describe());
    }
  }
  // Reading ends just after the closing brace, so later declarations in the header are not looked
  // at.
  return ts.Skip();
}

// Reads entries of the form key, quoted text, semicolon. Keys stay as written, and the caller
// turns them into numbers.
bool ParseStringTable(std::string_view text, const std::string& file, ResStringTable& out, ResError& err) {
  out = ResStringTable();
  TokenStream ts(text, file, false, err);
  if (!ts.Start()) return false;
  if (!ts.Peek().IsIdent("STRINGTABLE")) return ts.Fail("expected STRINGTABLE, found " + ts.Peek().Describe());
  if (!ts.Skip()) return false;
  // The table's name is optional; without one, out.name stays empty.
  if (ts.Peek().kind == Tok::Ident) {
    Token n;
    if (!ts.Take(n)) return false;
    out.name = n.text;
  }
  if (!ts.Expect('{', "after STRINGTABLE")) return false;
  while (!ts.Peek().Is('}')) {
    const Token& k = ts.Peek();
    if (k.kind == Tok::End) return ts.Fail("STRINGTABLE is not closed");
    if (k.kind != Tok::Ident && k.kind != Tok::Number) return ts.Fail("expected a symbol, found " + k.Describe());
    // The key is copied out because k refers to the look-ahead, which moves on to the text.
    Token key, val;
    if (!ts.Take(key)) return false;
    if (ts.Peek().kind != Tok::Text) return ts.Fail("expected a quoted text after " + key.text + ", found " + ts.Peek().Describe());
    if (!ts.Take(val)) return false;
    if (!ts.Expect(';', "after the text of " + key.text)) return false;
    // Keys are compared by spelling, so 16 and 0x10 count as different here.
    for (const auto& e : out.entries)
      if (e.symbol == key.text) return ts.Fail("text for " + key.text + " given twice", key.line);
    out.entries.push_back({key.text, val.text, key.line});
  }
  if (!ts.Skip()) return false;
  if (ts.Peek().kind != Tok::End) return ts.Fail("unexpected " + ts.Peek().Describe() + " after the string table");
  return true;
}

}  // namespace hostimpl

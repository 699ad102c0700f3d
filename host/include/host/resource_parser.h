// Reader of the description resource texts: `.res` (layout), `.h` (symbol enum) and `.str`
// (display names). The reader only checks syntax and which properties an element kind takes;
// symbols, names and INCLUDEs are resolved when a description is registered (description.h).
//
// A `.res` file, as read here (lines may end with CR, LF or CR LF; `//` and `/* */` comments):
//
//   CONTAINER tl_example
//   {
//     NAME tl_example;
//     INCLUDE Obase;
//     GROUP ID_EXAMPLE_GROUP
//     {
//       COLUMNS 2; DEFAULT 1;
//       REAL ID_SIZE { MIN 0; MAX 100; STEP 0.5; UNIT METER; DEFAULT 10; }
//       LONG ID_MODE { CYCLE { ID_MODE_A; ID_MODE_B; } }
//       LINK ID_TARGET { ACCEPT { Obase; tl_base; 1300150; } }
//       SEPARATOR { LINE; }
//       REAL ID_LENGTH { CUSTOMGUI DOUBLE; DUNIT METER; DDIGITS 2; }   // custom GUI properties
//     }
//   }
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "host/types.h"

namespace hostimpl {

// A problem in a resource text, with where it was found.
struct ResError {
  std::string file;
  int line = 0;
  std::string message;
  // "<file>:<line>: <message>" (without the line when it is 0).
  std::string Text() const;
};

struct ResToken {
  enum class Kind { Ident, Number, Text } kind = Kind::Ident;
  std::string text;  // identifier, number as written, or the unquoted text
  int line = 0;
};

enum class ResKind {
  Group,
  Include,
  Real,
  Long,
  Bool,
  Vector,
  Color,
  String,
  Filename,
  Link,
  Spline,
  Gradient,
  InExclude,
  Button,
  StaticText,
  Separator,
  BitmapButton,
  Matrix,
};

// The keyword of an element kind ("REAL", "IN_EXCLUDE", ...).
const char* ResKindKeyword(ResKind kind);

// `KEYWORD arg arg;` or `KEYWORD { item; item; }`.
struct ResProperty {
  std::string keyword;
  std::vector<ResToken> args;
  std::vector<ResToken> list;
  bool hasList = false;
  int line = 0;
  // A property of the element's custom GUI (a keyword after CUSTOMGUI that the reader does not
  // know; at most one argument): checked against the GUI's table when the description is registered.
  bool custom = false;
};

struct ResElement {
  ResKind kind = ResKind::Group;
  ResToken symbol;  // empty text for anonymous groups and separators; the resource name of an INCLUDE
  int line = 0;
  std::vector<ResProperty> properties;
  std::vector<ResElement> children;  // groups only, in file order (INCLUDEs among them)
};

struct ResDocument {
  std::string file;
  std::string container;  // the name after CONTAINER
  std::string name;       // NAME; empty when absent
  std::vector<ResElement> elements;
};

struct ResSymbol {
  std::string name;
  LONG value = 0;
  int line = 0;
};

struct ResString {
  std::string symbol;  // symbol or number as written
  std::string text;
  int line = 0;
};

struct ResStringTable {
  std::string name;  // may be empty
  std::vector<ResString> entries;
};

// Each answers false and fills `err` on the first problem; `file` is only used in messages.
bool ParseResource(std::string_view text, const std::string& file, ResDocument& out, ResError& err);
// The first enum of a header: `NAME = value,` entries (decimal or 0x hex, optionally negative);
// an entry without a value is the previous one plus 1. Preprocessor lines are skipped.
bool ParseSymbolHeader(std::string_view text, const std::string& file, std::vector<ResSymbol>& out,
                       ResError& err);
// `STRINGTABLE [name] { SYMBOL "text"; ... }`; texts may use \" and \\.
bool ParseStringTable(std::string_view text, const std::string& file, ResStringTable& out, ResError& err);

// Number texts as the reader writes them: integers in decimal or 0x hex (hex may spell the
// unsigned range), reals in decimal with an optional exponent.
bool ResInteger(const std::string& text, LONG& v);
bool ResReal(const std::string& text, Real& v);

// Reads a whole file; false when it does not exist or cannot be read.
bool ReadTextFile(const std::string& path, std::string& out);

// Problems met while registering descriptions or loading plug-in strings, as
// "<file>:<line>: <message>", oldest first. Registration calls only answer false; this says why.
void AddResourceError(const ResError& err);
std::vector<std::string> ResourceErrors();
void ClearResourceErrors();

}  // namespace hostimpl

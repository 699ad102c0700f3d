/*
 * Builds a host description in memory and, once Open has been called, writes the same layout as
 * three resource files: texts, symbol numbers and structure. An Add method fills a member
 * container and registers it with the description first; what is refused there is not written.
 * Groups set level_ and advance id counters, which together give later elements their default
 * parent and indentation, so calls must follow the order of the layout. For complete files the
 * order is Open, WriteHeader, the groups and elements with their CloseGroup calls, then
 * WriteFooter.
 */
#include "utilities/description_writer.h"

#include <cctype>

#include "host/file_system.h"
#include "host/ge_data.h"
#include "host/in_exclude_data.h"
#include "host/spline_data.h"

namespace {

// Lines end in a lone carriage return, without a line feed.
constexpr char kEnd = '\r';
// Fixed text for the file, used for splines and gradients alike. It is not derived from the
// containers those methods fill.
constexpr const char* kCurveSettings =
    "SHOWGRID_H; GRIDSIZE_V 100; GRIDSIZE_H 10; MINSIZE_H 80; MINSIZE_V 30; X_MIN 0; X_MAX 1; Y_MIN 0; "
    "Y_MAX 1; X_STEPS 0.01; Y_STEPS 0.01; ";
constexpr const char* kLong = "LONG ";

constexpr LONG kTypeGradient = 1000481;
constexpr LONG kGuiLink = 1009415;
constexpr LONG kGuiSpline = 1009059;
constexpr LONG kGuiGradient = 1000480;
constexpr LONG kGuiSwitch = 1022772;
constexpr LONG kSwitchTwoState = 1000000001;
constexpr LONG kLinkFlag = 65;
// Stand for a slider limit that was not given. RealRange compares for equality, so only these
// exact values bring the fallback to min and max.
constexpr Real kLowest = -1e308, kHighest = 1e308;

std::string Upper(const String& s) {
  std::string u = s.Std();
  // The cast matters: toupper on a negative char, as bytes above 127 can be, is undefined.
  for (char& c : u) c = char(std::toupper(static_cast<unsigned char>(c)));
  return u;
}

// A cycle entry becomes a symbol of its own: anything that cannot stand in a name becomes '_'.
std::string SymbolWord(const String& s) {
  // "Soft light 2" becomes SOFT_LIGHT_2. Letters are raised first, so the loop below has just the
  // other characters to replace.
  std::string u = Upper(s);
  for (char& c : u)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') c = '_';
  return u;
}

// A title as string-table text: quotes and backslashes escaped, line breaks as blanks.
std::string Quoted(const String& title) {
  std::string q;
  for (char c : title.Std()) {
    if (c == '"' || c == '\\') q += '\\';
    // A CR LF pair gives two blanks, one for each character.
    q += c == '\r' || c == '\n' ? ' ' : c;
  }
  return q;
}

std::string Num(Real v) { return RealToString(v).Std(); }
std::string Num(LONG v) { return LongToString(v).Std(); }
// Blanks between the components let WriteRange print a vector like a single number, as in "MIN 0 0
// 0".
std::string Num(const Vector& v) { return Num(v.x) + " " + Num(v.y) + " " + Num(v.z); }

// Symbols carry one trailing blank to part them from what follows. It has to go before a cycle
// entry is appended, or the name would break in two.
std::string Trimmed(const std::string& symbol) {
  return !symbol.empty() && symbol.back() == ' ' ? symbol.substr(0, symbol.size() - 1) : symbol;
}

}  // namespace

// Keeps the description by pointer without owning it, so it must outlive the Add calls; with null
// they return FALSE. The files are allocated here but stay closed until Open, so a writer that is
// never opened still builds the description.
DescriptionResourceWriter::DescriptionResourceWriter(Description* description, LONG firstElementId,
                                                     LONG firstSubGroupId, LONG firstInnerGroupId,
                                                     LONG firstGroupId)
    : lastElementId_(firstElementId),
      nextGroupId_(firstGroupId),
      nextSubGroupId_(firstSubGroupId),
      nextInnerGroupId_(firstInnerGroupId),
      description_(description) {
  for (auto*& f : file_) f = BaseFile::Alloc();
}

DescriptionResourceWriter::~DescriptionResourceWriter() {
  for (auto*& f : file_) {
    if (f && f->IsOpen()) f->Close();
    BaseFile::Free(f);
  }
}

void DescriptionResourceWriter::Open(const Filename& folder, const String& name, const String& groupPrefix,
                                     const String& subGroupPrefix, const String& elementPrefix) {
  // Write uses the numeric value of FileKind as index into file_, so this order has to match that
  // enum.
  static const char* const kSuffix[3] = {"str", "h", "res"};
  for (int i = 0; i < 3; ++i) {
    files_[i] = folder + Filename(name);
    files_[i].SetSuffix(String(kSuffix[i]));
    if (file_[i]) file_[i]->Open(files_[i], FILEOPEN_WRITE, FILEDIALOG_IGNOREOPEN, BYTEORDER_MOTOROLA, 'C4DC', 'C4D1');
  }
  keywords_.groupPrefix = groupPrefix.Std();
  keywords_.subGroupPrefix = subGroupPrefix.Std();
  keywords_.elementPrefix = elementPrefix.Std();
  // From here on the Add methods write to the files as well as to the description.
  writing_ = TRUE;
}

void DescriptionResourceWriter::Write(FileKind f, const std::string& text) {
  BaseFile* file = file_[int(f)];
  // Text for a file that is not open is dropped here, so callers need no check of their own.
  if (!writing_ || !file || !file->IsOpen() || text.empty()) return;
  file->WriteBytes(text.data(), LLONG(text.size()));
}

// The line end is added before Write tests for empty text, so an empty string still gives a blank
// line.
void DescriptionResourceWriter::Line(FileKind f, const std::string& text) { Write(f, text + kEnd); }

// Opens one block in each of the three files, which WriteFooter closes. The name is raised to
// capitals for the include guard but not otherwise changed, so "bx_demo" gives BX_DEMO_H and the
// name must already be a valid identifier.
void DescriptionResourceWriter::WriteHeader(const String& name) {
  if (!writing_) return;
  const std::string n = name.Std(), upper = Upper(name);
  Line(FileKind::Res, "CONTAINER " + n);
  Line(FileKind::Res, "{");
  Line(FileKind::Res, "NAME " + n + ";");
  Line(FileKind::Res, "INCLUDE Obase;");
  Line(FileKind::Res, "");
  Line(FileKind::H, "#ifndef " + upper + "_H");
  Line(FileKind::H, "#define " + upper + "_H");
  Line(FileKind::H, "");
  Line(FileKind::H, "enum ");
  Line(FileKind::H, "{");
  Line(FileKind::Str, "STRINGTABLE " + n);
  Line(FileKind::Str, "{");
  Line(FileKind::Str, n + " \"Name\";");
  Line(FileKind::Str, "");
}

// Closes just the outer blocks, so open groups need their CloseGroup first. The enum may end in a
// comma, which C++ allows. The files themselves stay open until the destructor closes them.
void DescriptionResourceWriter::WriteFooter() {
  if (!writing_) return;
  Write(FileKind::Res, "}");
  Write(FileKind::H, std::string("};") + kEnd + kEnd + "#endif");
  Write(FileKind::Str, "}");
}

const char* DescriptionResourceWriter::UnitKeyword(LONG unit) {
  switch (unit) {
    case DESC_UNIT_DEGREE: return "DEGREE";
    case DESC_UNIT_METER: return "METER";
    case DESC_UNIT_PERCENT: return "PERCENT";
    default: return "REAL";
  }
}

// Resolves the parent value -1, meaning "the current group". The counters hold the next free id,
// so one less is the group made last on that level: with sub-groups numbered from 2000 and two
// made, the counter stands at 2002 and the parent is 2001. Levels other than 1 and 2 fall back to
// the last top group.
LONG DescriptionResourceWriter::ParentFor(LONG parent) const {
  if (parent != -1) return parent;
  if (level_ == 1) return nextSubGroupId_ - 1;
  if (level_ == 2) return nextInnerGroupId_ - 1;
  return nextGroupId_ - 1;
}

Bool DescriptionResourceWriter::Describe(LONG id, LONG dtype, const BaseContainer& bc, LONG parent) {
  if (!description_) return FALSE;
  return description_->SetParameter(DescID(DescLevel(id, dtype, 0)), bc, DescID(DescLevel(parent)));
}

// Sets the same four entries at each call, because the containers are members and keep their
// contents from one element to the next.
void DescriptionResourceWriter::Names(BaseContainer& bc, const String& title, Bool hide, LONG gui) {
  bc.SetBool(DESC_HIDE, hide);
  bc.SetString(DESC_NAME, title);
  bc.SetString(DESC_SHORT_NAME, title);
  bc.SetLong(DESC_CUSTOMGUI, gui);
}

// Names that are no identifiers would make symbols the files cannot be read back with.
std::string DescriptionResourceWriter::Symbol(const std::string& prefix, const String& name) const {
  // Prefix "ID_" and name "Radius" give "ID_RADIUS ". The prefix is taken as it is; just the name
  // is cleaned. The trailing blank means the result is never empty, which Element relies on.
  return prefix + SymbolWord(name) + " ";
}

// The common path of the elements that have an id. An empty result has two meanings, told apart by
// `ok`: FALSE when the description refused the element, TRUE when it was accepted but no files are
// being written. Callers therefore return `ok` on an empty symbol and otherwise go on to write
// their layout.
std::string DescriptionResourceWriter::Element(LONG id, LONG dtype, const BaseContainer& bc, LONG parent,
                                               const String& name, const String& title, Bool& ok) {
  lastElementId_ = id;
  ok = Describe(id, dtype, bc, ParentFor(parent));
  if (!ok || !writing_) return std::string();
  const std::string symbol = Symbol(keywords_.elementPrefix, name);
  WriteSymbol(symbol, title, id);
  return symbol;
}

// Puts the symbol in two files, once with its text and once with its number, so that text, number
// and layout are joined by name.
void DescriptionResourceWriter::WriteSymbol(const std::string& symbol, const String& title, LONG id) {
  Line(FileKind::Str, symbol + "\t\t \"" + Quoted(title) + "\";");
  Line(FileKind::H, symbol + "\t\t = " + Num(id) + ",");
}

// With symbol "ID_RADIUS " and limits 0 and 10 in metres the line reads "REAL ID_RADIUS {MIN 0;MAX
// 10;UNIT METER;STEP 1;}". The keyword brings its own blank. A null unit leaves the UNIT entry
// out, as the whole-number switch needs.
void DescriptionResourceWriter::WriteRange(const char* keyword, const std::string& symbol, const std::string& min,
                                           const std::string& max, const std::string& step, const char* unit) {
  std::string s = Tabs(level_ + 1) + keyword + symbol + "{MIN " + min + ";MAX " + max + ";";
  if (unit) s += std::string("UNIT ") + unit + ";";
  Line(FileKind::Res, s + "STEP " + step + ";}");
}

void DescriptionResourceWriter::WriteCurve(const char* keyword, const std::string& symbol) {
  Line(FileKind::Res, Tabs(level_ + 1) + keyword + symbol);
  Line(FileKind::Res, Tabs(level_ + 1) + "{");
  Line(FileKind::Res, Tabs(level_ + 2) + kCurveSettings);
  Line(FileKind::Res, Tabs(level_ + 1) + "}");
}

// Fills the range entries of real_ for both real-number methods, so it has to run before Element
// passes that container on.
void DescriptionResourceWriter::RealRange(Real min, Real max, Real step, LONG unit, Bool slider, Real sliderMin,
                                          Real sliderMax) {
  real_.SetReal(DESC_MIN, min);
  real_.SetReal(DESC_MAX, max);
  real_.SetReal(DESC_STEP, step);
  real_.SetLong(DESC_UNIT, unit);
  real_.SetLong(DESC_ANIMATE, DESC_ANIMATE_ON);
  if (slider) {
    // A limit not given follows the value range. With min 0, max 100 and just a slider maximum of
    // 10, the slider gets 0 to 10 while the value range stays 0 to 100.
    real_.SetReal(DESC_MINSLIDER, sliderMin == kLowest ? min : sliderMin);
    real_.SetReal(DESC_MAXSLIDER, sliderMax == kHighest ? max : sliderMax);
  }
}

// `slider` also picks the control here, unlike in AddReal. The file line carries range, step and
// unit; the control and the slider limits go to the live description alone.
Bool DescriptionResourceWriter::AddRealSlider(LONG id, const String& name, const String& title, Real min, Real max,
                                              Real step, LONG unit, Bool slider, Real sliderMin, Real sliderMax,
                                              Bool hide, LONG parent) {
  Names(real_, title, hide, slider ? CUSTOMGUI_REALSLIDER : DA_REAL);
  RealRange(min, max, step, unit, slider, sliderMin, sliderMax);
  real_.SetBool(50, TRUE);
  real_.SetBool(60, TRUE);
  real_.SetBool(56, TRUE);
  real_.SetLong(58, 20);
  Bool ok = FALSE;
  const std::string symbol = Element(id, DA_REAL, real_, parent, name, title, ok);
  if (symbol.empty()) return ok;
  WriteRange("REAL ", symbol, Num(min), Num(max), Num(step), UnitKeyword(unit));
  return TRUE;
}

Bool DescriptionResourceWriter::AddReal(LONG id, const String& name, const String& title, Real min, Real max,
                                        Real step, LONG unit, Bool slider, Real sliderMin, Real sliderMax, Bool hide,
                                        LONG parent) {
  Names(real_, title, hide, DA_REAL);
  RealRange(min, max, step, unit, slider, sliderMin, sliderMax);
  Bool ok = FALSE;
  const std::string symbol = Element(id, DA_REAL, real_, parent, name, title, ok);
  if (symbol.empty()) return ok;
  WriteRange("REAL ", symbol, Num(min), Num(max), Num(step), UnitKeyword(unit));
  return TRUE;
}

// Written to the file as an ordinary LONG with its range. The special control and the unit are set
// in the live description alone.
Bool DescriptionResourceWriter::AddVisibilitySwitch(LONG id, const String& name, const String& title, LONG min,
                                                    LONG max, LONG step, LONG unit, Bool hide, LONG parent) {
  Names(switch_, title, hide, kGuiSwitch);
  switch_.SetLong(DESC_MIN, min);
  switch_.SetLong(DESC_MAX, max);
  switch_.SetLong(DESC_STEP, step);
  switch_.SetLong(DESC_UNIT, unit);
  switch_.SetLong(DESC_ANIMATE, DESC_ANIMATE_ON);
  switch_.SetBool(kSwitchTwoState, TRUE);
  Bool ok = FALSE;
  const std::string symbol = Element(id, DA_LONG, switch_, parent, name, title, ok);
  if (symbol.empty()) return ok;
  WriteRange(kLong, symbol, Num(min), Num(max), Num(step), nullptr);
  return TRUE;
}

Bool DescriptionResourceWriter::AddCycle(LONG id, const String& name, const String& title,
                                         const std::vector<String>& entries, Bool hide, LONG parent) {
  Names(cycle_, title, hide, DA_LONG);
  BaseContainer names;
  // The place in the list is the stored value: entries "Off" and "Soft" get 0 and 1. Inserting an
  // entry in the middle therefore changes what the later numbers mean.
  for (size_t i = 0; i < entries.size(); ++i) names.SetString(LONG(i), entries[i]);
  // The list is built afresh and replaces the one before, so a shorter cycle keeps no entries of a
  // longer one.
  cycle_.SetContainer(DESC_CYCLE, names);
  cycle_.SetLong(DESC_ANIMATE, DESC_ANIMATE_ON);
  Bool ok = FALSE;
  const std::string symbol = Element(id, DA_LONG, cycle_, parent, name, title, ok);
  if (symbol.empty()) return ok;
  // Each entry is a symbol of its own, valued by its place, so that the file reads back.
  std::vector<std::string> entrySymbols;
  for (size_t i = 0; i < entries.size(); ++i) {
    // Starting with the element's symbol keeps equal entries of different cycles apart: "ID_MODE "
    // and "Soft light" give ID_MODE_SOFT_LIGHT.
    entrySymbols.push_back(Trimmed(symbol) + "_" + SymbolWord(entries[i]));
    WriteSymbol(entrySymbols.back() + " ", entries[i], LONG(i));
  }
  Line(FileKind::Res, Tabs(level_ + 1) + kLong + symbol);
  Line(FileKind::Res, Tabs(level_ + 1) + "{");
  Line(FileKind::Res, Tabs(level_ + 2) + "CYCLE ");
  Line(FileKind::Res, Tabs(level_ + 2) + "{");
  for (const auto& e : entrySymbols) Line(FileKind::Res, Tabs(level_ + 3) + e + ";");
  Line(FileKind::Res, Tabs(level_ + 2) + "}");
  Line(FileKind::Res, Tabs(level_ + 1) + "}");
  return TRUE;
}

// Serves the elements whose layout fits on one line. The caller fills `bc` beforehand and passes
// the braces with their contents as `body`.
Bool DescriptionResourceWriter::Plain(LONG id, LONG dtype, const BaseContainer& bc, LONG parent, const String& name,
                                      const String& title, const char* keyword, const char* body) {
  Bool ok = FALSE;
  const std::string symbol = Element(id, dtype, bc, parent, name, title, ok);
  if (symbol.empty()) return ok;
  Line(FileKind::Res, Tabs(level_ + 1) + keyword + symbol + body);
  return TRUE;
}

Bool DescriptionResourceWriter::AddBool(LONG id, const String& name, const String& title, Bool hide, LONG parent) {
  Names(bool_, title, hide, DTYPE_BOOL);
  bool_.SetLong(DESC_ANIMATE, DESC_ANIMATE_ON);
  return Plain(id, DTYPE_BOOL, bool_, parent, name, title, "BOOL ", "{}");
}

Bool DescriptionResourceWriter::AddButton(LONG id, const String& name, const String& title, Bool hide, LONG parent) {
  Names(button_, title, hide, DTYPE_BUTTON);
  return Plain(id, DTYPE_BUTTON, button_, parent, name, title, "BUTTON ", "{}");
}

Bool DescriptionResourceWriter::AddStaticText(LONG id, const String& name, const String& title, Bool hide,
                                              LONG parent) {
  Names(staticText_, title, hide, DTYPE_STATICTEXT);
  return Plain(id, DTYPE_STATICTEXT, staticText_, parent, name, title, "STATICTEXT ", "{}");
}

Bool DescriptionResourceWriter::AddObjectLink(LONG id, const String& name, const String& title, Bool hide,
                                              LONG parent) {
  Names(objectLink_, title, hide, kGuiLink);
  BaseContainer accept;
  // The accepted type stands here and again in the body text below; the two have to agree for the
  // live link and the loaded one to take the same objects.
  accept.SetString(0, String("Obase"));
  objectLink_.SetContainer(DESC_ACCEPT, accept);
  return Plain(id, DA_ALIASLINK, objectLink_, parent, name, title, "LINK ", "{ACCEPT Obase;}");
}

// Writes a symbol, its text and its number but no layout line, so Element's returned symbol is not
// needed and `ok` is the whole result.
Bool DescriptionResourceWriter::AddLink(LONG id, const String& name, const String& title, Bool flag, Bool hide,
                                        LONG parent) {
  Names(link_, title, hide, kGuiLink);
  link_.SetBool(kLinkFlag, flag);
  Bool ok = FALSE;
  Element(id, DA_ALIASLINK, link_, parent, name, title, ok);
  return ok;
}

Bool DescriptionResourceWriter::AddVector(LONG id, const String& name, const String& title, const Vector& min,
                                          const Vector& max, const Vector& step, LONG unit, Bool hide, LONG parent) {
  Names(vector_, title, hide, DA_VECTOR);
  vector_.SetVector(DESC_MIN, min);
  vector_.SetVector(DESC_MAX, max);
  vector_.SetVector(DESC_STEP, step);
  vector_.SetLong(DESC_UNIT, unit);
  vector_.SetLong(DESC_ANIMATE, DESC_ANIMATE_ON);
  Bool ok = FALSE;
  const std::string symbol = Element(id, DA_VECTOR, vector_, parent, name, title, ok);
  if (symbol.empty()) return ok;
  WriteRange("VECTOR ", symbol, Num(min), Num(max), Num(step), UnitKeyword(unit));
  return TRUE;
}

// The entries set here reach the live description; the file gets the fixed kCurveSettings text. A
// change to the curve's look has to be made in both places.
Bool DescriptionResourceWriter::AddSpline(LONG id, const String& name, const String& title, Bool hide, LONG parent) {
  Names(spline_, title, hide, kGuiSpline);
  spline_.SetLong(DESC_ANIMATE, DESC_ANIMATE_ON);
  spline_.SetLong(10014, 1);
  spline_.SetLong(10015, 1);
  spline_.SetBool(10002, TRUE);
  spline_.SetBool(10003, TRUE);
  spline_.SetReal(10011, 0.0);
  spline_.SetLong(10016, 100);
  spline_.SetLong(10017, 50);
  spline_.SetBool(10013, TRUE);
  spline_.SetBool(10028, TRUE);
  spline_.SetString(10022, String("Position"));
  spline_.SetString(10023, String("Intensity"));
  spline_.SetString(10018, String("0.0"));
  spline_.SetString(10019, String("1.0"));
  spline_.SetString(10020, String("0.0"));
  spline_.SetString(10021, String("1.0"));
  Bool ok = FALSE;
  const std::string symbol = Element(id, CUSTOMDATATYPE_SPLINE, spline_, parent, name, title, ok);
  if (symbol.empty()) return ok;
  WriteCurve("SPLINE ", symbol);
  return TRUE;
}

Bool DescriptionResourceWriter::AddGradient(LONG id, const String& name, const String& title, Bool hide,
                                            LONG parent) {
  Names(gradient_, title, hide, kGuiGradient);
  gradient_.SetLong(DESC_ANIMATE, DESC_ANIMATE_ON);
  Bool ok = FALSE;
  const std::string symbol = Element(id, kTypeGradient, gradient_, parent, name, title, ok);
  if (symbol.empty()) return ok;
  WriteCurve("GRADIENT ", symbol);
  return TRUE;
}

Bool DescriptionResourceWriter::AddInExclude(LONG id, const String& name, const String& title,
                                             const String& typeName, Bool hide, LONG parent) {
  Names(inExclude_, title, hide, CUSTOMDATATYPE_INEXCLUDE_LIST);
  inExclude_.SetLong(DESC_ANIMATE, DESC_ANIMATE_OFF);
  BaseContainer accept;
  accept.SetString(0, typeName);
  // The material type brings two more accepted types with it; any other name is accepted alone.
  // The list is new at each call, so these extra entries do not carry over to the next element.
  if (typeName == String("Mmaterial")) {
    accept.SetString(1, String("Mbase"));
    accept.SetString(2, String("Mplugin"));
  }
  inExclude_.SetContainer(DESC_ACCEPT, accept);
  Bool ok = FALSE;
  Element(id, CUSTOMDATATYPE_INEXCLUDE_LIST, inExclude_, parent, name, title, ok);
  return ok;
}

// Has no symbol, so nothing goes to the string table or the header, and it is described under id
// 0. It bypasses Element and leaves lastElementId_ as it was.
Bool DescriptionResourceWriter::AddSeparator(Bool line, Bool hide, LONG parent) {
  separator_.SetBool(DESC_SEPARATORLINE, line);
  separator_.SetLong(DESC_CUSTOMGUI, DTYPE_SEPARATOR);
  separator_.SetBool(DESC_HIDE, hide);
  // Typed as a separator, not a group, so that the live element matches the one the file loads.
  if (!Describe(0, DTYPE_SEPARATOR, separator_, ParentFor(parent))) return FALSE;
  if (!writing_) return TRUE;
  Line(FileKind::Res, "");
  // kEnd here comes on top of the one Line adds, which leaves a blank line after the separator to
  // match the one before it.
  Line(FileKind::Res, Tabs(level_ + 1) + (line ? "SEPARATOR {LINE;}" : "SEPARATOR {}") + kEnd);
  return TRUE;
}

Bool DescriptionResourceWriter::AddGroup(const String& name, const String& title, Bool open, LONG columns, Bool hide,
                                         LONG parent) {
  group_.SetString(DESC_NAME, title);
  group_.SetString(DESC_SHORT_NAME, title);
  group_.SetBool(DESC_DEFAULT, open);
  group_.SetBool(DESC_HIDE, hide);
  group_.SetLong(DESC_COLUMNS, columns);
  // Set outright rather than counted up, so a top group starts at level 0 whatever came before it.
  level_ = 0;
  // The counter moves on at once, so ParentFor names this group for the elements added next.
  const LONG id = nextGroupId_++;
  if (!Describe(id, DTYPE_GROUP, group_, parent == -1 ? DESCID_ROOT : parent)) return FALSE;
  if (!writing_) return TRUE;
  const std::string symbol = Symbol(keywords_.groupPrefix, name);
  WriteSymbol(symbol, title, id);
  Line(FileKind::Res, Tabs(level_) + "GROUP " + symbol);
  // The brace stays open for the elements that follow, until CloseGroup writes its partner.
  Line(FileKind::Res, Tabs(level_) + "{");
  Line(FileKind::Res, Tabs(level_ + 1) + "COLUMNS " + Num(columns) + ";" + (open ? "DEFAULT 1;" : ""));
  return TRUE;
}

Bool DescriptionResourceWriter::AddSubGroup(const String& name, const String& title, Bool open, LONG columns,
                                            Bool hide, LONG parent) {
  if (title.Content()) {
    group_.SetString(DESC_NAME, title);
    group_.SetString(DESC_SHORT_NAME, title);
  }
  group_.SetBool(DESC_DEFAULT, open);
  group_.SetBool(DESC_HIDE, hide);
  group_.SetLong(DESC_COLUMNS, columns);
  level_ = 1;
  const LONG id = nextSubGroupId_++;
  if (!Describe(id, DTYPE_GROUP, group_, parent == -1 ? nextGroupId_ - 1 : parent)) return FALSE;
  // A sub-group without a name lives in the description alone and opens no brace in the file. Its
  // CloseGroup call must pass FALSE for `write`, or the file gets a closing brace too many.
  if (!writing_ || !name.Content()) return TRUE;
  const std::string symbol = Symbol(keywords_.subGroupPrefix, name);
  WriteSymbol(symbol, title, id);
  Line(FileKind::Res, Tabs(level_) + "GROUP " + symbol);
  Line(FileKind::Res, Tabs(level_) + "{");
  Line(FileKind::Res, Tabs(level_ + 1) + "COLUMNS " + Num(columns) + ";" + (open ? "DEFAULT 1;" : ""));
  return TRUE;
}

Bool DescriptionResourceWriter::AddInnerGroup(const String& title, Bool open, LONG columns, Bool hide, LONG parent) {
  innerGroup_.SetString(DESC_NAME, title);
  innerGroup_.SetString(DESC_SHORT_NAME, title);
  innerGroup_.SetBool(DESC_DEFAULT, open);
  innerGroup_.SetLong(DESC_COLUMNS, columns);
  innerGroup_.SetBool(DESC_HIDE, hide);
  level_ = 2;
  const LONG id = nextInnerGroupId_++;
  if (!Describe(id, DTYPE_GROUP, innerGroup_, parent == -1 ? nextSubGroupId_ - 1 : parent)) return FALSE;
  if (!writing_) return TRUE;
  // An inner group has no symbol, so its title appears just in the live description and the file
  // holds a bare GROUP block.
  Line(FileKind::Res, Tabs(level_) + "GROUP ");
  Line(FileKind::Res, Tabs(level_) + "{");
  Line(FileKind::Res, Tabs(level_ + 1) + "COLUMNS " + Num(columns) + ";" + (open ? "DEFAULT 1;" : ""));
  return TRUE;
}

// The brace is written before the level drops, so it lines up with the group's opening one.
// Closing an inner group goes from 2 to 1, and later elements land in the last sub-group again.
// The level must drop even when nothing is written, since ParentFor depends on it. After a top
// group it is -1, until AddGroup sets it back to 0.
void DescriptionResourceWriter::CloseGroup(Bool write) {
  if (write && writing_) Line(FileKind::Res, Tabs(level_) + "}");
  --level_;
}

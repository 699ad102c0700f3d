// Registered descriptions: resource files compiled into element templates (symbols resolved,
// names applied, INCLUDEs expanded) and copied into a `Description` on load.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <unordered_map>

#include "description_impl.h"
#include "host/custom_gui.h"
#include "host/plugin_registration.h"
#include "host/graph.h"
#include "host/in_exclude_data.h"
#include "host/resource_parser.h"
#include "host/resources.h"
#include "host/spline_data.h"

#ifndef HOST_RES_DIR
// The build may define this itself. The value only seeds Registry::hostFolder, which
// SetHostResourceFolder can replace at run time.
#define HOST_RES_DIR ""
#endif

namespace hostimpl {
namespace {

// Custom data types of description elements.
constexpr LONG kTypeInExclude = CUSTOMDATATYPE_INEXCLUDE_LIST;
constexpr LONG kTypeSpline = CUSTOMDATATYPE_SPLINE;
constexpr LONG kTypeGradient = 1000481;
constexpr LONG kTypeBitmapButton = 1001053;
// Custom GUIs the kinds are shown with.
constexpr LONG kGuiLink = 1009415;
constexpr LONG kGuiSpline = 1009059;
constexpr LONG kGuiGradient = 1000480;

// Starting values for an element of one kind. Element writes them before it reads the properties,
// so a CUSTOMGUI or ANIM line in the resource overrides them.
struct KindInfo {
  ResKind kind;
  LONG dtype;
  LONG gui;   // 0: none
  LONG anim;  // -1: not animatable
};

// The Group row must stay first, because InfoOf falls back on kKinds[0]. Vector and Color share
// DA_VECTOR, so a compiled element no longer tells which of the two it was.
const KindInfo kKinds[] = {
    {ResKind::Group, DTYPE_GROUP, 0, -1},
    {ResKind::Real, DA_REAL, DA_REAL, DESC_ANIMATE_ON},
    {ResKind::Long, DA_LONG, DA_LONG, DESC_ANIMATE_ON},
    {ResKind::Bool, DTYPE_BOOL, DTYPE_BOOL, DESC_ANIMATE_ON},
    {ResKind::Vector, DA_VECTOR, DA_VECTOR, DESC_ANIMATE_ON},
    {ResKind::Color, DA_VECTOR, DA_VECTOR, DESC_ANIMATE_ON},
    {ResKind::String, DA_STRING, DA_STRING, -1},
    {ResKind::Filename, DA_FILENAME, DA_FILENAME, -1},
    {ResKind::Link, DA_ALIASLINK, kGuiLink, -1},
    {ResKind::Spline, kTypeSpline, kGuiSpline, DESC_ANIMATE_ON},
    {ResKind::Gradient, kTypeGradient, kGuiGradient, DESC_ANIMATE_ON},
    {ResKind::InExclude, kTypeInExclude, kTypeInExclude, DESC_ANIMATE_OFF},
    {ResKind::Button, DTYPE_BUTTON, DTYPE_BUTTON, -1},
    {ResKind::StaticText, DTYPE_STATICTEXT, DTYPE_STATICTEXT, -1},
    {ResKind::Separator, DTYPE_SEPARATOR, DTYPE_SEPARATOR, -1},
    {ResKind::BitmapButton, kTypeBitmapButton, kTypeBitmapButton, -1},
    {ResKind::Matrix, DA_MATRIX, DA_MATRIX, -1},
};

const KindInfo& InfoOf(ResKind kind) {
  for (const auto& k : kKinds)
    if (k.kind == kind) return k;
  return kKinds[0];
}

// An ACCEPT entry: a type id, or a resource name resolved when the description is loaded (the
// accepted classes may register after the class that accepts them).
struct AcceptItem {
  // Kept for numeric entries too: Instantiate stores it as the label under the type id.
  std::string text;
  // Set only when `numeric` is true; for a name it stays 0 and Instantiate looks the id up.
  LONG id = 0;
  bool numeric = false;
};

// One compiled resource element. Children are held by value, so copying an element copies its
// whole subtree; Include relies on this when it takes the elements of a registered template.
struct TElement {
  DescID id;
  BaseContainer bc;
  std::string symbol;
  std::vector<AcceptItem> accept;
  CustomGuiData* gui = nullptr;  // the custom GUI the resource named by its symbol
  std::deque<TElement> children;  // a deque keeps element addresses while siblings are added
};

// The compiled form of one description. RegisterLocked fills it and publishes it as const; after
// that it is only read, by Instantiate for a load, by Flatten for a listing and by Include as the
// source of a copy.
struct Template {
  LONG id = 0;
  std::string name;
  std::string title;
  std::deque<TElement> elements;
  // Names of every description it INCLUDEs, directly or further down.
  std::vector<std::string> includes;
};

// The lock guards both maps, the flag and the folder. Each id in byName also has an entry in byId,
// which is why Include may use at(). Two ids may share a resource name; byName then gives the one
// registered last.
struct Registry {
  std::recursive_mutex mutex;
  std::map<LONG, std::shared_ptr<const Template>> byId;
  std::map<std::string, LONG> byName;
  bool hostInstalled = false;
  Filename hostFolder{String(HOST_RES_DIR)};
};

// The function-local static makes the first call thread-safe, but access to the contents still
// needs the mutex.
Registry& Reg() {
  static Registry* r = new Registry();  // outlives every static that may still ask
  return *r;
}

void EnsureHostDescriptions();

std::string PathText(const Filename& f) { return f.GetString().Std(); }

// Compiles one resource (and what it INCLUDEs) into element templates.
class Compiler {
 public:
  // The error object is held by reference and must outlive the compiler. Each failure returns
  // false straight up through the recursion, so it describes the point where compiling stopped.
  Compiler(ResError& err) : err_(err) {}

  // Starts from empty state and compiles depth first into `out`. On failure `out` may be partly
  // filled, so the caller has to discard it.
  bool Compile(const std::string& name, const Filename& folder, Template& out) {
    stack_.clear();
    ids_.clear();
    out.name = name;
    includes_ = &out.includes;
    return CompileInto(name, folder, out.elements, &out.title, 0, "");
  }

 private:
  // Where an id was first placed. `own` is true for an element written in the resource being
  // compiled and false for one brought by an INCLUDE; it selects the wording of the duplicate
  // error.
  struct Origin {
    TElement* element;
    std::string where;  // "line N" or "INCLUDE name"
    bool own;
  };

  // Paths and lookup tables of a single resource. Each CompileInto call makes its own, so an
  // included resource resolves symbols through its own header and takes names from its own string
  // table, not from those of its includer.
  struct Files {
    std::string res, h, str;
    std::unordered_map<std::string, LONG> symbols;
    std::unordered_map<std::string, std::string> names;
    bool haveHeader = false;
  };

  // Returns false so that callers can record the error and leave in one statement.
  bool Fail(const std::string& file, int line, const std::string& msg) {
    err_.file = file;
    err_.line = line;
    err_.message = msg;
    return false;
  }

  // `into` receives the top-level elements; `includeLine`/`includer` name the INCLUDE (if any).
  bool CompileInto(const std::string& name, const Filename& folder, std::deque<TElement>& into, std::string* title,
                   int includeLine, const std::string& includer) {
    Files f;
    // For a resource "Foo" these are description/Foo.res, description/Foo.h and
    // strings_en/description/Foo.str below the folder. Only the first must exist.
    f.res = PathText(folder + Filename("description") + Filename(String(name + ".res")));
    f.h = PathText(folder + Filename("description") + Filename(String(name + ".h")));
    f.str = PathText(folder + Filename("strings_en") + Filename("description") + Filename(String(name + ".str")));
    std::string text;
    if (!ReadTextFile(f.res, text)) {
      if (!includer.empty()) return Fail(includer, includeLine, "INCLUDE " + name + ": " + f.res + " not found");
      return Fail(f.res, 0, "description resource not found");
    }
    ResDocument doc;
    if (!ParseResource(text, f.res, doc, err_)) return false;
    if (doc.container != name) return Fail(f.res, 1, "CONTAINER " + doc.container + " does not match the resource name " + name);
    // A missing header is no error here. It matters only once a symbol has to be resolved, and
    // Resolve then reports that the header was not found. If a symbol is defined twice, the later
    // value wins.
    if (ReadTextFile(f.h, text)) {
      std::vector<ResSymbol> syms;
      if (!ParseSymbolHeader(text, f.h, syms, err_)) return false;
      for (const auto& s : syms) f.symbols[s.name] = s.value;
      f.haveHeader = true;
    }
    // Also optional: NameOf shows the bare symbol when no text is found.
    if (ReadTextFile(f.str, text)) {
      ResStringTable table;
      if (!ParseStringTable(text, f.str, table, err_)) return false;
      for (const auto& e : table.entries) f.names[e.symbol] = e.text;
    }
    // Only the outermost resource asks for a title; includes pass nullptr. Unlike element names, a
    // title without a string entry stays empty instead of falling back to the symbol.
    if (title) {
      auto it = f.names.find(doc.name.empty() ? name : doc.name);
      *title = it != f.names.end() ? it->second : std::string();
    }
    // Pushed only after the early returns above and popped whether or not Elements succeeds, so
    // the stack stays balanced.
    stack_.push_back(name);
    bool ok = Elements(doc.elements, f, folder, into);
    stack_.pop_back();
    return ok;
  }

  // Compiles siblings in resource order, so an INCLUDE adds its elements at the point where it
  // stands. Ids are checked against the whole tree at any depth, not just among these siblings.
  bool Elements(const std::vector<ResElement>& src, Files& f, const Filename& folder, std::deque<TElement>& into) {
    for (const auto& e : src) {
      if (e.kind == ResKind::Include) {
        if (!Include(e, f, folder, into)) return false;
        continue;
      }
      TElement t;
      if (!Element(e, f, t)) return false;
      LONG id = t.id[0].id;
      if (id != 0) {
        auto it = ids_.find(id);
        if (it != ids_.end() && e.kind == ResKind::Group && it->second.element->id[0].dtype == DTYPE_GROUP) {
          // A group given again is opened again: its properties and children are added.
          TElement& g = *it->second.element;
          // These properties were already read into `t`, which is dropped here. Applying them to
          // `g` overwrites the matching keys and leaves the rest, including its name, alone. `g`
          // refers to the element and not to the map entry, so it stays valid when compiling the
          // children adds to ids_.
          for (const auto& p : e.properties)
            if (!Property(p, e.kind, f, g)) return false;
          if (!Elements(e.children, f, folder, g.children)) return false;
          continue;
        }
        if (it != ids_.end()) {
          std::string where = it->second.own ? "also defined at " + it->second.where : "already defined by " + it->second.where;
          return Fail(f.res, e.line, "id " + std::to_string(id) + " of " + e.symbol.text + " is " + where);
        }
      }
      // The element goes to its final place before its children are compiled, so the pointers kept
      // in ids_ are those of the finished tree. Id 0 is not recorded, so any number of untitled
      // elements can coexist.
      into.push_back(std::move(t));
      TElement& placed = into.back();
      if (id != 0) ids_[id] = {&placed, "line " + std::to_string(e.line), true};
      if (!Elements(e.children, f, folder, placed.children)) return false;
    }
    return true;
  }

  // Collects the included elements in a separate list, from a registered template if the name is
  // known and from a file otherwise, then lets Merge decide what is added to the includer.
  bool Include(const ResElement& e, const Files& f, const Filename& folder, std::deque<TElement>& into) {
    const std::string& name = e.symbol.text;
    // stack_ holds the resources now being compiled, outermost first. If A includes B and B
    // includes A, the message reads "INCLUDE cycle: A -> B -> A".
    if (std::find(stack_.begin(), stack_.end(), name) != stack_.end()) {
      std::string chain;
      for (const auto& s : stack_) chain += s + " -> ";
      return Fail(f.res, e.line, "INCLUDE cycle: " + chain + name);
    }
    std::deque<TElement> got;
    auto& reg = Reg();
    auto byName = reg.byName.find(name);
    Included(name);
    if (byName != reg.byName.end()) {
      const Template& base = *reg.byId.at(byName->second);
      // A deep copy: the registered template is shared and const, while Merge moves elements out
      // of the list it is given. Its own includes are added below, because its files are not read
      // again.
      got = base.elements;
      for (const auto& n : base.includes) Included(n);
    } else {
      // The error_code overload keeps a failing file system query from throwing; it simply counts
      // as not found.
      auto has = [&](const Filename& dir) {
        std::error_code ec;
        return dir.Content() && std::filesystem::is_regular_file((dir + Filename(String(name + ".res"))).Path(), ec);
      };
      Filename own = folder + Filename("description"), host = reg.hostFolder + Filename("description");
      if (!has(own) && !has(host))
        return Fail(f.res, e.line, "INCLUDE " + name + ": no description of that name is registered or in " + PathText(own) +
                                       (reg.hostFolder.Content() ? " or " + PathText(host) : std::string()));
      // The including resource's folder wins over the host folder. The chosen folder is passed
      // down, so nested INCLUDEs are looked up from there as well.
      Filename from = has(own) ? folder : reg.hostFolder;
      // Ids seen inside the include must not clash with the includer's own later on, but the
      // include itself may repeat what an earlier include brought (both INCLUDE a common base).
      auto saved = std::move(ids_);
      // A moved-from map is in an unspecified state, so it is emptied explicitly.
      ids_.clear();
      bool ok = CompileInto(name, from, got, nullptr, e.line, f.res);
      // Restored on failure too. This also drops the pointers into `got` recorded during the
      // nested compile; Merge records the final addresses instead.
      ids_ = std::move(saved);
      if (!ok) return false;
    }
    Merge(got, into, "INCLUDE " + name);
    return true;
  }

  // includes_ belongs to the outermost template, and nested compiles add to the same list. A name
  // reached by several routes is listed once.
  void Included(const std::string& name) {
    if (includes_ && std::find(includes_->begin(), includes_->end(), name) == includes_->end())
      includes_->push_back(name);
  }

  // Adds included elements; an id already present is kept as it is, its children merged.
  void Merge(std::deque<TElement>& from, std::deque<TElement>& into, const std::string& where) {
    // Say group 10 with child 11 is already present and the include brings group 10 with children
    // 11 and 12. The present 10 and 11 stay as they are, and only 12 is appended to the existing
    // group. The element that came first wins, even if it is the includer's own.
    for (auto& t : from) {
      LONG id = t.id[0].id;
      auto it = id != 0 ? ids_.find(id) : ids_.end();
      if (it != ids_.end()) {
        Merge(t.children, it->second.element->children, where);
        continue;
      }
      // The children are taken out before the element is placed and then merged one by one. Each
      // of them is thereby checked against ids_ and recorded at its new address, which moving the
      // whole subtree would skip.
      auto children = std::move(t.children);
      t.children.clear();
      into.push_back(std::move(t));
      TElement& placed = into.back();
      if (id != 0) ids_[id] = {&placed, where, false};
      Merge(children, placed.children, where);
    }
  }

  // Accepts a literal or a symbol of this resource's header. `v` is written only on success as far
  // as symbols go, so callers must not use it after a false return.
  bool Resolve(const ResToken& tok, const Files& f, LONG& v) {
    if (tok.kind == ResToken::Kind::Number) {
      if (ResInteger(tok.text, v)) return true;
      return Fail(f.res, tok.line, "bad integer '" + tok.text + "'");
    }
    auto it = f.symbols.find(tok.text);
    if (it != f.symbols.end()) {
      v = it->second;
      return true;
    }
    std::string hname = std::filesystem::path(f.h).filename().string();
    return Fail(f.res, tok.line, "unknown symbol " + tok.text + (f.haveHeader ? " (not in " + hname + ")" : " (" + hname + " not found)"));
  }

  std::string NameOf(const std::string& symbol, const Files& f) const {
    auto it = f.names.find(symbol);
    return it != f.names.end() ? it->second : symbol;
  }

  // Literals only: real values are not looked up among the header symbols.
  bool Number(const ResToken& tok, const Files& f, Real& v) {
    if (ResReal(tok.text, v)) return true;
    return Fail(f.res, tok.line, "bad number '" + tok.text + "'");
  }

  // Like Resolve, but a symbol name is refused.
  bool Integer(const ResToken& tok, const Files& f, LONG& v) {
    if (ResInteger(tok.text, v)) return true;
    return Fail(f.res, tok.line, "bad integer '" + tok.text + "'");
  }

  // A typed value from a property's arguments (kinds and counts are checked by the reader).
  bool Value(const ResProperty& p, ResKind kind, const Files& f, GeData& out) {
    // The element's kind, not the look of the argument, decides the type stored. Integer kinds go
    // through Resolve, so a DEFAULT can name a cycle entry by its symbol.
    switch (kind) {
      case ResKind::Long:
      case ResKind::Bool:
      case ResKind::Group: {
        LONG v;
        if (!Resolve(p.args[0], f, v)) return false;
        out = GeData(v);
        return true;
      }
      case ResKind::Vector:
      case ResKind::Color: {
        // One argument is spread over all components: a single 0.5 gives (0.5, 0.5, 0.5), while
        // three arguments are taken in order.
        Real c[3];
        for (size_t i = 0; i < 3; ++i)
          if (!Number(p.args[p.args.size() == 3 ? i : 0], f, c[i])) return false;
        out = GeData(Vector(c[0], c[1], c[2]));
        return true;
      }
      case ResKind::String:
        out = GeData(String(p.args[0].text));
        return true;
      case ResKind::Filename:
        out = GeData(Filename(String(p.args[0].text)));
        return true;
      default: {
        Real v;
        if (!Number(p.args[0], f, v)) return false;
        out = GeData(v);
        return true;
      }
    }
  }

  // Compiles an element without its children; Elements handles those after placing it. A symbol
  // whose value is 0 is refused because ids_ and Merge treat 0 as "no id" and could not detect a
  // repeat.
  bool Element(const ResElement& e, const Files& f, TElement& t) {
    const KindInfo& info = InfoOf(e.kind);
    LONG id = 0;
    if (!e.symbol.text.empty()) {
      if (!Resolve(e.symbol, f, id)) return false;
      if (id == 0) return Fail(f.res, e.line, "id 0 of " + e.symbol.text + " is reserved for untitled elements");
    }
    t.id = DescID(DescLevel(id, info.dtype, 0));
    t.symbol = e.symbol.text;
    String name(e.symbol.text.empty() ? std::string() : NameOf(e.symbol.text, f));
    t.bc.SetString(DESC_NAME, name);
    t.bc.SetString(DESC_SHORT_NAME, name);
    if (!e.symbol.text.empty()) t.bc.SetString(DESC_IDENT, String(e.symbol.text));
    // These defaults must precede the property loop, or they would overwrite what the resource
    // states.
    if (info.gui) t.bc.SetLong(DESC_CUSTOMGUI, info.gui);
    // With -1 the key stays unset, which differs from InExclude, where DESC_ANIMATE_OFF is stored.
    if (info.anim >= 0) t.bc.SetLong(DESC_ANIMATE, info.anim);
    for (const auto& p : e.properties)
      if (!Property(p, e.kind, f, t)) return false;
    return true;
  }

  // A property from the table of the element's custom GUI, stored under the property's id.
  bool GuiProperty(const ResProperty& p, const Files& f, TElement& t) {
    // t.gui is set by a CUSTOMGUI property that names a registered GUI, so that property has to
    // come before the ones read here. Without it there is no table and the keyword is reported as
    // unknown. The table is scanned up to CUSTOMTYPE_END, passing over rows without an ident.
    const CustomProperty* prop = t.gui ? t.gui->GetProperties() : nullptr;
    for (; prop && prop->type != CUSTOMTYPE_END; ++prop)
      if (prop->ident && p.keyword == prop->ident) break;
    if (!prop || prop->type == CUSTOMTYPE_END) {
      const CHAR* sym = t.gui ? t.gui->GetResourceSym() : nullptr;
      return Fail(f.res, p.line, "unknown property " + p.keyword + (sym ? std::string(" of custom GUI ") + sym : std::string()));
    }
    const ResToken* arg = p.args.empty() ? nullptr : &p.args[0];
    switch (prop->type) {
      case CUSTOMTYPE_STRING:
        if (!arg || arg->kind == ResToken::Kind::Number) return Fail(f.res, p.line, "property " + p.keyword + " takes a name or a quoted text");
        t.bc.SetString(prop->id, String(arg->text));
        return true;
      case CUSTOMTYPE_LONG: {
        LONG v;
        if (!arg || arg->kind != ResToken::Kind::Number || !ResInteger(arg->text, v))
          return Fail(f.res, p.line, "property " + p.keyword + " takes one integer");
        t.bc.SetLong(prop->id, v);
        return true;
      }
      case CUSTOMTYPE_FLAG: {
        // The bare keyword means true; a following 0 stores false and any other integer true.
        LONG v = 1;
        if (arg && (arg->kind != ResToken::Kind::Number || !ResInteger(arg->text, v)))
          return Fail(f.res, p.line, "property " + p.keyword + " takes nothing or an integer");
        t.bc.SetBool(prop->id, v != 0);
        return true;
      }
      default:
        return Fail(f.res, p.line, "property " + p.keyword + " has a kind the host does not read");
    }
  }

  // Properties are applied in resource order and a repeated one replaces the earlier value. Most
  // go straight into the element's container; ACCEPT is kept aside in t.accept because its names
  // are resolved at load time.
  bool Property(const ResProperty& p, ResKind kind, const Files& f, TElement& t) {
    if (p.custom) return GuiProperty(p, f, t);
    const std::string& k = p.keyword;
    BaseContainer& bc = t.bc;
    if (k == "MIN" || k == "MAX" || k == "STEP" || k == "MINSLIDER" || k == "MAXSLIDER" || k == "DEFAULT") {
      static const std::map<std::string, LONG> keys = {{"MIN", DESC_MIN},         {"MAX", DESC_MAX},
                                                       {"STEP", DESC_STEP},       {"MINSLIDER", DESC_MINSLIDER},
                                                       {"MAXSLIDER", DESC_MAXSLIDER}, {"DEFAULT", DESC_DEFAULT}};
      GeData v;
      if (!Value(p, kind, f, v)) return false;
      bc.SetData(keys.at(k), v);
    } else if (k == "UNIT") {
      static const std::map<std::string, LONG> units = {
          {"METER", DESC_UNIT_METER}, {"DEGREE", DESC_UNIT_DEGREE}, {"PERCENT", DESC_UNIT_PERCENT}, {"REAL", DESC_UNIT_REAL}};
      // at() throws for a word outside this table, so a unit newly accepted by the reader needs a
      // row here too.
      bc.SetLong(DESC_UNIT, units.at(p.args[0].text));
    } else if (k == "ANIM") {
      const std::string& a = p.args[0].text;
      bc.SetLong(DESC_ANIMATE, a == "OFF" ? DESC_ANIMATE_OFF : a == "ON" ? DESC_ANIMATE_ON : DESC_ANIMATE_MIX);
    } else if (k == "CUSTOMGUI") {
      const ResToken& g = p.args[0];
      LONG gui;
      if (g.kind == ResToken::Kind::Number) {
        if (!Integer(g, f, gui)) return false;
      } else if (g.text == "REALSLIDER") {
        gui = CUSTOMGUI_REALSLIDER;
      } else if (CustomGuiData* registered = FindCustomGuiBySymbol(g.text)) {
        // The container stores just the id; the pointer is kept so that GuiProperty can find the
        // GUI's own property table. A GUI given by number or as REALSLIDER does not set it.
        gui = registered->GetId();
        t.gui = registered;
      } else {
        return Fail(f.res, g.line, "unknown custom GUI " + g.text);
      }
      bc.SetLong(DESC_CUSTOMGUI, gui);
    } else if (k == "INPORT") {
      bc.SetBool(DESC_GV_INPORT, TRUE);
    } else if (k == "OUTPORT") {
      bc.SetBool(DESC_GV_OUTPORT, TRUE);
    } else if (k == "MULTIPLE") {
      bc.SetBool(DESC_GV_MULTIPLE, TRUE);
    } else if (k == "CREATEPORT") {
      bc.SetBool(DESC_GV_CREATEPORT, TRUE);
    } else if (k == "HIDDEN") {
      bc.SetBool(DESC_HIDE, TRUE);
    } else if (k == "COLUMNS") {
      LONG n;
      if (!Integer(p.args[0], f, n)) return false;
      bc.SetLong(DESC_COLUMNS, n);
    } else if (k == "LINE") {
      bc.SetBool(DESC_SEPARATORLINE, TRUE);
    } else if (k == "NUM_FLAGS") {
      LONG n;
      if (!Integer(p.args[0], f, n)) return false;
      bc.SetLong(DESC_INEXCLUDE_NUMFLAGS, n);
    } else if (k == "CYCLE") {
      // Entries are keyed by value and labelled through the string table. Two symbols with the
      // same value would share one key and lose a label, so the second is refused.
      BaseContainer cycle;
      for (const auto& item : p.list) {
        LONG v;
        if (!Resolve(item, f, v)) return false;
        if (cycle.GetDataPointer(v))
          return Fail(f.res, item.line, "cycle entry " + item.text + " repeats the value " + std::to_string(v));
        cycle.SetString(v, String(NameOf(item.text, f)));
      }
      bc.SetContainer(DESC_CYCLE, cycle);
    } else if (k == "ACCEPT") {
      // A later ACCEPT replaces an earlier one instead of adding to it.
      t.accept.clear();
      const auto& items = p.hasList ? p.list : p.args;
      for (const auto& item : items) {
        AcceptItem a;
        a.text = item.text;
        a.numeric = item.kind == ResToken::Kind::Number;
        if (a.numeric && !Integer(item, f, a.id)) return false;
        t.accept.push_back(a);
      }
    }
    // Curve-editor layout and the remaining in/exclude settings are read but not kept.
    return true;
  }

  ResError& err_;
  std::vector<std::string>* includes_ = nullptr;
  std::vector<std::string> stack_;
  // Covers the whole tree under construction. The element pointers rely on deques keeping
  // addresses on push_back.
  std::unordered_map<LONG, Origin> ids_;
};

// Descriptions of the host's own bases and of its built-in classes with parameters (render.h), so
// that listings and scene files name those parameters; registered on first use.
const struct {
  // The name must match both the file name and the CONTAINER inside it. Entries are registered in
  // this order, so with the bases first, later INCLUDEs of them copy a compiled template instead
  // of reading the files again.
  LONG id;
  const char* name;
} kHostBases[] = {
    {ID_OBASE, "Obase"}, {ID_TBASE, "Tbase"}, {ID_MBASE, "Mbase"}, {ID_XBASE, "Xbase"}, {ID_VPBASE, "VPbase"}, {ID_GVBASE, "GVbase"},
    {5102, "Olight"}, {5103, "Ocamera"}, {5104, "Oplane"}, {5159, "Ocube"}, {5160, "Osphere"}, {5126, "Oinstance"},
    {5703, "Mmaterial"}, {1011116, "Xmix"}, {5616, "Ttexture"}, {5612, "Tphong"}, {5101, "Ospline"}, {5109, "Oparticle"},
    {Texpresso, "Texpresso"}, {ID_GV_OPERATOR_CONSTANT, "GVconst"}, {ID_GV_OPERATOR_OBJECT, "GVobject"},
    {ID_GV_OPERATOR_RECORD, "GVrecord"},
};

// Registry lock held.
bool RegisterLocked(LONG id, const std::string& name, const Filename& folder) {
  ResError err;
  if (name.empty()) {
    err.file = PathText(folder);
    err.message = "RegisterDescription(" + std::to_string(id) + ") without a resource name";
    AddResourceError(err);
    return false;
  }
  // Compiled into a fresh template that is published only on success, so a failed registration
  // leaves an earlier one for the same id in place.
  auto t = std::make_shared<Template>();
  t->id = id;
  Compiler c(err);
  if (!c.Compile(name, folder, *t)) {
    AddResourceError(err);
    return false;
  }
  auto& reg = Reg();
  // The old name is released unless another id has taken it over. If 1 and then 2 register "A",
  // the name points to 2, and registering 1 again as "B" must leave that alone.
  auto old = reg.byId.find(id);
  if (old != reg.byId.end()) {
    auto n = reg.byName.find(old->second->name);
    if (n != reg.byName.end() && n->second == id) reg.byName.erase(n);
  }
  // Templates that included the previous version hold copies of its elements and do not change.
  reg.byId[id] = t;
  reg.byName[name] = id;
  return true;
}

void EnsureHostDescriptions() {
  auto& reg = Reg();
  if (reg.hostInstalled) return;
  // Set before the loop and not undone, so a host description that fails to compile is reported
  // once and not tried again until ResetDescriptions clears the flag.
  reg.hostInstalled = true;
  for (const auto& b : kHostBases) RegisterLocked(b.id, b.name, reg.hostFolder);
}

// The registry lock must be held. The result is null for an unknown id; otherwise it shares
// ownership, so it stays usable after the entry is replaced.
std::shared_ptr<const Template> FindTemplate(LONG id) {
  auto& reg = Reg();
  EnsureHostDescriptions();
  auto it = reg.byId.find(id);
  return it == reg.byId.end() ? nullptr : it->second;
}

// Registry lock held.
void Instantiate(const std::deque<TElement>& src, DescriptionAccess::Impl& d, DescEntry* parent) {
  auto& reg = Reg();
  for (const auto& t : src) {
    DescEntry* e = d.Append(parent, t.id, t.bc);
    if (!t.accept.empty()) {
      BaseContainer accept;
      for (const auto& a : t.accept) {
        LONG type = a.id;
        if (!a.numeric) {
          auto it = reg.byName.find(a.text);
          // A name not registered yet is left out of this load only; the next load looks it up
          // again.
          if (it == reg.byName.end()) continue;
          type = it->second;
        }
        accept.SetString(type, String(a.text));
      }
      // Written to the new entry, not the template. It is set even if no name could be resolved,
      // so an empty list stays distinct from an element without ACCEPT.
      e->bc.SetContainer(DESC_ACCEPT, accept);
    }
    Instantiate(t.children, d, e);
  }
}

// Lists each element before its children, with the enclosing element's id as parent. Children of
// an untitled group therefore get parent 0, while top-level elements get the value the caller
// passes.
void Flatten(const std::deque<TElement>& src, LONG parent, std::vector<DescriptionParameter>& out) {
  for (const auto& t : src) {
    DescriptionParameter p;
    p.id = t.id[0].id;
    p.symbol = String(t.symbol);
    p.dtype = t.id[0].dtype;
    p.name = t.bc.GetString(DESC_NAME);
    p.parent = parent;
    if (p.dtype != DTYPE_GROUP) {
      p.defaultValue = t.bc.GetData(DESC_DEFAULT);
      p.minValue = t.bc.GetData(DESC_MIN);
      p.maxValue = t.bc.GetData(DESC_MAX);
    }
    out.push_back(p);
    Flatten(t.children, p.id, out);
  }
}

// The descriptions being built on this thread, innermost first, each on its builder's stack: a
// plain pointer, so that no thread registers a destructor for it (which could be refused and abort
// the process).
struct Building {
  // Used for comparison only and never dereferenced.
  const void* node;
  const Building* outer;
};
thread_local const Building* t_building = nullptr;

}  // namespace

Bool IsDescriptionRegistered(LONG id) {
  std::lock_guard lock(Reg().mutex);
  return FindTemplate(id) != nullptr;
}

String DescriptionResourceName(LONG id) {
  std::lock_guard lock(Reg().mutex);
  auto t = FindTemplate(id);
  return t ? String(t->name) : String();
}

LONG FindDescriptionId(const String& resourceName) {
  auto& reg = Reg();
  std::lock_guard lock(reg.mutex);
  EnsureHostDescriptions();
  auto it = reg.byName.find(resourceName.Std());
  return it == reg.byName.end() ? 0 : it->second;
}

// Both ids must be registered. The match is by resource name, so it also holds for bases reached
// through other includes.
Bool DescriptionIncludes(LONG id, LONG baseId) {
  std::lock_guard lock(Reg().mutex);
  auto t = FindTemplate(id);
  auto base = t ? FindTemplate(baseId) : nullptr;
  return base && std::find(t->includes.begin(), t->includes.end(), base->name) != t->includes.end();
}

String DescriptionTitle(LONG id) {
  std::lock_guard lock(Reg().mutex);
  auto t = FindTemplate(id);
  return t ? String(t->title) : String();
}

std::vector<DescriptionParameter> DescribeParameters(LONG id) {
  std::vector<DescriptionParameter> out;
  std::lock_guard lock(Reg().mutex);
  if (auto t = FindTemplate(id)) Flatten(t->elements, DESCID_ROOT, out);
  return out;
}

// Registering an id again creates a new template, so a changed pointer tells a caller that its
// cached data is stale. Holding the result keeps the address from being reused in the meantime.
// Null for an unknown id.
std::shared_ptr<const void> DescriptionIdentity(LONG id) {
  std::lock_guard lock(Reg().mutex);
  return FindTemplate(id);
}

// Drops plugin registrations as well. The host's own come back at the next lookup, but plugins
// have to register theirs again. The host folder is kept.
void ResetDescriptions() {
  auto& reg = Reg();
  std::lock_guard lock(reg.mutex);
  reg.byId.clear();
  reg.byName.clear();
  reg.hostInstalled = false;
}

Filename GetHostResourceFolder() {
  auto& reg = Reg();
  std::lock_guard lock(reg.mutex);
  return reg.hostFolder;
}

// Does not recompile anything. Host descriptions already installed stay as they are until
// ResetDescriptions; later registrations and INCLUDE lookups use the new folder at once.
void SetHostResourceFolder(const Filename& folder) {
  auto& reg = Reg();
  std::lock_guard lock(reg.mutex);
  reg.hostFolder = folder;
}

// Empties `desc`, then runs `build` with the node on this thread's chain. If building A asks for
// B, and B asks for A again, the walk finds A at any depth and sets the recursion lock, on which
// DefaultGetDDescription refuses to load.
Bool BuildDescription(const void* node, Description* desc, LONG flags, const DescriptionBuilder& build) {
  if (!desc || !build) return FALSE;
  desc->FreeAll();
  for (const Building* b = t_building; b; b = b->outer)
    if (b->node == node) flags |= DESCFLAGS_DESC_RECURSIONLOCK;
  const Building here{node, t_building};
  t_building = &here;
  // The destructor restores the chain even if `build` throws. Declared after `here`, it runs
  // first, so t_building never points at a dead object.
  struct Pop {
    const Building* outer;
    ~Pop() { t_building = outer; }
  } pop{here.outer};
  return build(desc, flags);
}

// `flags` is updated for the caller: loading replaces the whole tree, so a second load would
// discard elements added since the first. The loaded flag prevents that.
Bool DefaultGetDDescription(LONG type, Description* desc, LONG& flags) {
  if (!desc || (flags & DESCFLAGS_DESC_RECURSIONLOCK)) return FALSE;
  if (!(flags & DESCFLAGS_DESC_LOADED)) {
    if (!desc->LoadDescription(type)) return FALSE;
    flags |= DESCFLAGS_DESC_LOADED;
  }
  return TRUE;
}

namespace {

// A bound of one component; FALSE when the description gives none.
bool Bound(const GeData& b, int component, Real& out) {
  // A scalar bound applies to whichever component is asked for, so one MIN can limit all of a
  // vector. `out` is untouched when the result is false.
  switch (b.GetType()) {
    case DA_LONG: out = Real(b.GetLong()); return true;
    case DA_REAL: out = b.GetReal(); return true;
    case DA_VECTOR: out = b.GetVector()[component]; return true;
    default: return false;
  }
}

// One component kept in [lo, hi]; NaN takes `fallback` when that lies inside, else a bound.
Real ClampComponent(Real v, bool hasLo, Real lo, bool hasHi, Real hi, bool hasFallback, Real fallback) {
  // NaN fails both comparisons below and would slip through, so it is handled first. In the range
  // 0 to 1 a default of 0.5 is used, but a default of 2 is not and the result is 0.
  if (std::isnan(v)) {
    if (hasFallback && !std::isnan(fallback) && (!hasLo || fallback >= lo) && (!hasHi || fallback <= hi))
      return fallback;
    return hasLo ? lo : hi;
  }
  if (hasLo && v < lo) return lo;
  if (hasHi && v > hi) return hi;
  return v;
}

std::string NumberText(Real v) {
  char buf[64];
  // to_chars gives the shortest text that reads back to the same double and ignores the locale, so
  // 0.1 prints as "0.1".
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, double(v));
  return ec == std::errc() ? std::string(buf, end) : std::string("?");
}

std::string ValueText(const GeData& d) {
  switch (d.GetType()) {
    case DA_LONG: return std::to_string(d.GetLong());
    case DA_REAL: return NumberText(d.GetReal());
    case DA_VECTOR: {
      const Vector v = d.GetVector();
      return "[" + NumberText(v.x) + ", " + NumberText(v.y) + ", " + NumberText(v.z) + "]";
    }
    default: return "?";
  }
}

}  // namespace

// Returns TRUE only if `value` was changed. The value's type must equal the parameter's dtype, and
// only integers, reals and vectors are handled; anything else is left as it is.
Bool ClampToDescription(const DescriptionParameter& param, GeData& value) {
  const LONG type = value.GetType();
  if (param.minValue.GetType() == DA_NIL && param.maxValue.GetType() == DA_NIL) return FALSE;
  if (type == DA_LONG && param.dtype == DA_LONG) {
    // In 64 bits, so a real bound beyond the integers still compares.
    Real lo = 0, hi = 0;
    const bool hasLo = Bound(param.minValue, 0, lo), hasHi = Bound(param.maxValue, 0, hi);
    const LONG v = value.GetLong();
    LONG kept = v;
    // Rounds inwards: with a minimum of 0.5, a value of 0 becomes 1. The clamp comes before the
    // cast because converting a real beyond the integer range is undefined.
    if (hasLo && Real(v) < lo) kept = LONG(std::clamp(std::ceil(lo), Real(MINLONGl), Real(MAXLONGl)));
    // Rounds down, so a maximum of 9.5 turns 12 into 9.
    if (hasHi && Real(v) > hi) kept = LONG(std::clamp(std::floor(hi), Real(MINLONGl), Real(MAXLONGl)));
    if (kept == v) return FALSE;
    value = GeData(kept);
    return TRUE;
  }
  if (type == DA_REAL && param.dtype == DA_REAL) {
    Real lo = 0, hi = 0, fallback = 0;
    const bool hasLo = Bound(param.minValue, 0, lo), hasHi = Bound(param.maxValue, 0, hi);
    const bool hasFallback = Bound(param.defaultValue, 0, fallback);
    const Real v = value.GetReal();
    const Real kept = ClampComponent(v, hasLo, lo, hasHi, hi, hasFallback, fallback);
    // NaN compares unequal to itself, so the second test is needed to keep an unchanged NaN from
    // being reported as a change.
    if (kept == v || (std::isnan(kept) && std::isnan(v))) return FALSE;
    value = GeData(kept);
    return TRUE;
  }
  if (type == DA_VECTOR && param.dtype == DA_VECTOR) {
    const Vector v = value.GetVector();
    Vector kept = v;
    // Components are limited independently: with bounds 0 and 1, (2, 0.5, -1) becomes (1, 0.5, 0).
    for (int c = 0; c < 3; ++c) {
      Real lo = 0, hi = 0, fallback = 0;
      const bool hasLo = Bound(param.minValue, c, lo), hasHi = Bound(param.maxValue, c, hi);
      const bool hasFallback = Bound(param.defaultValue, c, fallback);
      kept[c] = ClampComponent(v[c], hasLo, lo, hasHi, hi, hasFallback, fallback);
    }
    bool changed = false;
    for (int c = 0; c < 3; ++c) changed = changed || !(kept[c] == v[c] || (std::isnan(kept[c]) && std::isnan(v[c])));
    if (!changed) return FALSE;
    value = GeData(kept);
    return TRUE;
  }
  return FALSE;
}

// For a real of 12 limited to 10 the text reads: parameter "Radius" (1000): 12 is above its
// maximum 10; set to 10. Vectors and NaN get the wording with the whole range, since no single
// bound describes them.
std::string ClampedText(const DescriptionParameter& param, const GeData& given, const GeData& kept) {
  std::string name = param.name.Std();
  if (name.empty()) name = param.symbol.Std();
  std::string text = "parameter \"" + name + "\" (" + std::to_string(param.id) + "): " + ValueText(given);
  const bool scalar = given.GetType() != DA_VECTOR;
  // `v` is filled by the Bound call in the first condition, and the minimum test after it reuses
  // that value, so the order of the two matters.
  Real v = 0, lo = 0, hi = 0;
  if (scalar && Bound(given, 0, v) && !std::isnan(v) && Bound(param.maxValue, 0, hi) && v > hi)
    text += " is above its maximum " + ValueText(param.maxValue);
  else if (scalar && !std::isnan(v) && Bound(param.minValue, 0, lo) && v < lo)
    text += " is below its minimum " + ValueText(param.minValue);
  else {
    text += " lies outside its range";
    if (param.minValue.GetType() != DA_NIL) text += " from " + ValueText(param.minValue);
    if (param.maxValue.GetType() != DA_NIL) text += " to " + ValueText(param.maxValue);
  }
  return text + "; set to " + ValueText(kept);
}

}  // namespace hostimpl

Bool Description::LoadDescription(LONG type) {
  auto& reg = hostimpl::Reg();
  std::lock_guard lock(reg.mutex);
  auto t = hostimpl::FindTemplate(type);
  if (!t) return FALSE;
  // Built completely before it replaces the current tree, so an unknown type leaves the
  // description untouched. After a successful load, pointers to the old entries are invalid. The
  // lock is held throughout because Instantiate looks up ACCEPT names in the registry.
  auto fresh = std::make_unique<Impl>();
  hostimpl::Instantiate(t->elements, *fresh, nullptr);
  p_ = std::move(fresh);
  return TRUE;
}

Bool RegisterDescription(LONG id, const String& name, GeResource* res) {
  auto& reg = hostimpl::Reg();
  std::lock_guard lock(reg.mutex);
  // Host descriptions go in first, so that INCLUDE finds them by name and a plugin registering one
  // of their ids replaces the entry instead of being overwritten by a later install.
  hostimpl::EnsureHostDescriptions();
  if (!res) res = hostimpl::CurrentPluginResource();
  // Without a loaded resource, either passed in or belonging to the current plugin, the files are
  // looked for in the host folder.
  Filename folder = res && res->IsLoaded() ? res->GetResourceFolder() : reg.hostFolder;
  return hostimpl::RegisterLocked(id, name.Std(), folder);
}

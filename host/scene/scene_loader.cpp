/*
 * Turns JSON scene text into a host document, plays its tracks and actions frame by frame, and
 * writes a document back as JSON. Text passes a UTF-8 check and a streaming reader; a builder then
 * collects ids, makes the nodes, resolves links and replays the file's values as edits. Tracks and
 * actions are also stored in the document's own container, so that a document read later plays
 * without its scene file. Errors while building travel as exceptions and leave `ParseScene` as one
 * error text. The writer names nodes before it writes them and tallies what the JSON cannot hold.
 * Dialog scripts share the JSON reader.
 */
#include "hostscene/scene_loader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>


#include "host/gradient.h"
#include "host/mograph.h"
#include "host/graph.h"
#include "host/render.h"
#include "host/threads.h"
#include "host/value_check.h"
#include "host/variable_tags.h"

namespace hostscene {

using Json = nlohmann::ordered_json;
using hostimpl::NodeKind;
using hostimpl::NodeType;
using hostimpl::BaseDescriptionOf;
using hostimpl::DescriptionCycle;
using hostimpl::FiniteValue;
using hostimpl::IsLayoutElement;
using hostimpl::ShownValue;
using hostimpl::ValueCheck;

namespace {

// The menu-prepare message of `menu` actions (data: the document).
constexpr LONG kMsgMenuPrepare = 22;
// Levels of children below the top object, and of shaders below their material, as a document
// takes them. Loading walks them recursively (a few KB of stack a level in the sanitizer build);
// writing does not.
constexpr int kMaxObjectDepth = 1000;

// Thrown inside the loader only; `LoadScene` turns it into the one error line.
struct SceneError {
  std::string text;
};
// Thrown when the stop was asked for while loading.
struct Stop {};
constexpr const char* kStoppedWords = "loading stopped: a stop was asked for";

// ---- small helpers ----

// How often the long loops of loading look at the stop.
constexpr LONG kStopEvery = 4096;

// A null thread means that no stop can be asked for: `ParseDialogScript` passes nullptr to the
// JSON reader and always runs to its end.
bool Stopped(BaseThread* stop) { return stop && stop->TestBreak(); }

// The whole string must be the number: from_chars takes no leading space or plus sign, and the end
// test refuses anything behind the digits. "12" gives 12, while "12a", " 12" and "+12" are
// refused, as is a number too large for LONG. For "12a" `v` has already become 12 when FALSE is
// returned, so a caller may use `v` only after TRUE.
bool ParseInt(std::string_view s, LONG& v) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size();
}

// Only puts the quotes around: a quote or a line break inside `s` goes into the message as it is.
std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

// How a value of the file is named in errors.
std::string Shown(const Json& v) {
  // Scalars are quoted through `dump`, which escapes strings, so a line break inside a string of
  // the file does not break the error's line. Arrays give only their length and objects only their
  // kind, which keeps a message short however large the value is.
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "the number " + v.dump();
    case Json::value_t::string: return "the string " + v.dump();
    case Json::value_t::array: return "an array of " + std::to_string(v.size());
    case Json::value_t::object: return "an object";
    default: return "a value";
  }
}

// Integers of the file: JSON integers, and numbers with an integral value, in the 32-bit range.
bool JsonLong(const Json& v, LONG& out) {
  // `is_number_integer` is also true for unsigned numbers, so the inner test takes those out
  // first. Read as a signed 64-bit number, 18446744073709551615 would become -1 and pass the range
  // test; compared unsigned against MAXLONGl it is refused. Negative numbers go down the signed
  // path and are tested at both ends.
  if (v.is_number_integer() || v.is_number_unsigned()) {
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u > std::uint64_t(MAXLONGl)) return false;
      out = LONG(u);
      return true;
    }
    auto i = v.get<std::int64_t>();
    if (i < MINLONGl || i > MAXLONGl) return false;
    out = LONG(i);
    return true;
  }
  if (v.is_number_float()) {
    // 3.0 and 1e3 pass as 3 and 1000; 2.5 differs from its floor and is refused. The range is
    // tested before the cast, because converting a double outside the integer's range is
    // undefined.
    double d = v.get<double>();
    if (!std::isfinite(d) || d != std::floor(d) || d < MINLONGl || d > MAXLONGl) return false;
    out = LONG(d);
    return true;
  }
  return false;
}

bool JsonVector(const Json& v, Vector& out) {
  // Integers and reals both count as components. `out` may already hold the first components when
  // a later one is no number, so it means something only after TRUE.
  if (!v.is_array() || v.size() != 3) return false;
  for (int i = 0; i < 3; ++i) {
    if (!v[size_t(i)].is_number()) return false;
    out[i] = v[size_t(i)].get<double>();
  }
  return true;
}

// The kinds of values the file can give, by the parameter's value type.
enum class ValueKind { Integer, Bool, Real, Vector, String, Filename, Link, List, Spline, Gradient, Unsupported };

// The one place that turns a parameter's type into what the file may give. A type not listed
// becomes Unsupported, which `PlainValue` refuses and `Expected` words for the error. A new kind
// needs a case here, its words in `Expected`, and a reader in `PlainValue` or, if it names other
// nodes, in `SceneBuilder::Value`.
ValueKind KindOfType(LONG type) {
  switch (type) {
    case DA_LONG: return ValueKind::Integer;
    case DTYPE_BOOL: return ValueKind::Bool;
    case DA_REAL: return ValueKind::Real;
    case DA_VECTOR: return ValueKind::Vector;
    case DA_STRING: return ValueKind::String;
    case DA_FILENAME: return ValueKind::Filename;
    case DA_ALIASLINK: return ValueKind::Link;
    case CUSTOMDATATYPE_INEXCLUDE_LIST: return ValueKind::List;
    case CUSTOMDATATYPE_SPLINE: return ValueKind::Spline;
    case CUSTOMDATATYPE_GRADIENT: return ValueKind::Gradient;
    default: return ValueKind::Unsupported;
  }
}

const char* Expected(ValueKind kind) {
  switch (kind) {
    case ValueKind::Integer: return "an integer";
    case ValueKind::Bool: return "true or false";
    case ValueKind::Real: return "a number";
    case ValueKind::Vector: return "a vector [x, y, z]";
    case ValueKind::String: return "a string";
    case ValueKind::Filename: return "a file name (string)";
    case ValueKind::Link: return "a link {\"link\": \"id\"}";
    case ValueKind::List: return "an object list {\"list\": [[\"id\", flags], ...]}";
    case ValueKind::Spline: return "a curve {\"spline\": [[x, y], ...]}";
    case ValueKind::Gradient: return "a gradient {\"gradient\": [[position, [r, g, b]], ...]}";
    case ValueKind::Unsupported: break;
  }
  return "a value of a type scene files cannot hold";
}

// What the loader knows of one parameter of a node.
struct ParamInfo {
  LONG id = 0;
  // The description's data type where it has the parameter, else the type of the value the node
  // holds; `KindOfType` reads both alike.
  LONG type = DA_NIL;
  BaseContainer cycle;  // of an integer with choices: value -> label
  const hostimpl::DescriptionParameter* element = nullptr;  // the description's, if it has one
};

using DescParams = std::vector<hostimpl::DescriptionParameter>;

// The element a key names: an id, a symbol of the description, or "@Display Name". nullptr with
// `why` empty when nothing matches.
const hostimpl::DescriptionParameter* FindElement(const DescParams& desc, const std::string& key, std::string& why) {
  // The form of the key is settled once, before the search: a key that parses whole as a number is
  // an id, so a symbol made of digits alone cannot be reached by its text. A leading '@' selects
  // display names, compared without the '@'; anything else must equal a symbol exactly, case
  // included.
  LONG id = 0;
  const bool byId = ParseInt(key, id);
  const bool byName = !byId && !key.empty() && key[0] == '@';
  const hostimpl::DescriptionParameter* found = nullptr;
  for (const auto& p : desc) {
    if (IsLayoutElement(p.dtype)) continue;
    const bool match = byId ? p.id == id : byName ? p.name.Std() == key.substr(1) : p.symbol.Std() == key;
    if (!match) continue;
    // The description may list one id more than once; that is still one match, and the last entry
    // is returned. Two matches with different ids make the key ambiguous, and `why` is what tells
    // this from a key that matched nothing. An id key cannot end here, since all its matches share
    // the id.
    if (found && found->id != p.id) {
      why = "the name " + Quoted(key.substr(1)) + " is shared by parameters " + std::to_string(found->id) + " and " +
            std::to_string(p.id) + "; use the id";
      return nullptr;
    }
    found = &p;
  }
  return found;
}

// ---- values ----// ---- values ----

// A link value: null, {"link": null} or {"link": "id"}. Sets `target` (empty for an empty link).
bool JsonLinkTarget(const Json& v, std::string& target) {
  // The value must be an object with "link" as its only key. {"link": ""} leaves the target empty
  // just as null does, and so reads as an empty link; no node can have an empty id, because
  // `AddId` refuses one.
  target.clear();
  if (v.is_null()) return true;
  if (!v.is_object() || v.size() != 1 || !v.contains("link")) return false;
  const Json& t = v["link"];
  if (t.is_null()) return true;
  if (!t.is_string()) return false;
  target = t.get<std::string>();
  return true;
}

struct ListEntry {
  std::string target;
  LONG flags = 0;
};

// An entry is "id", ["id"] or ["id", flags]; the flags stay 0 where the file gives none. Null is
// not accepted as a target, unlike in a link, which is why the writer drops entries it cannot
// name. After FALSE `out` still holds the entries read before the bad one.
bool JsonList(const Json& v, std::vector<ListEntry>& out) {
  if (!v.is_object() || v.size() != 1 || !v.contains("list") || !v["list"].is_array()) return false;
  for (const Json& e : v["list"]) {
    ListEntry entry;
    if (e.is_string()) {
      entry.target = e.get<std::string>();
    } else if (e.is_array() && (e.size() == 1 || e.size() == 2) && e[0].is_string()) {
      entry.target = e[0].get<std::string>();
      if (e.size() == 2 && !JsonLong(e[1], entry.flags)) return false;
    } else {
      return false;
    }
    out.push_back(std::move(entry));
  }
  return true;
}

// The targets a list names more than once, in the order they are named a second time, each with
// the flags of its last entry: the host's list holds an object once, in the place of its first
// entry, with the flags it was given last.
std::vector<ListEntry> RepeatedTargets(const std::vector<ListEntry>& entries) {
  std::vector<ListEntry> out;
  std::unordered_map<std::string, std::size_t> seen;  // entries of the target so far
  std::unordered_map<std::string, std::size_t> at;    // its place in `out`
  for (const ListEntry& e : entries) {
    // For the entries A(1), B(2), A(3), A(4) the first A and B are only counted. The second A
    // opens the entry A(3) in the result, and the third finds it through `at` and changes its
    // flags, so the result is A(4) alone. `try_emplace` is given the size before the push, which
    // is the index the new entry gets.
    if (++seen[e.target] < 2) continue;
    const auto [it, first] = at.try_emplace(e.target, out.size());
    if (first) out.push_back(e);
    else out[it->second].flags = e.flags;
  }
  return out;
}

bool JsonSpline(const Json& v, SplineData& out) {
  // The optional "interpolation" must be "linear" or "smooth"; without it the curve keeps the
  // interpolation a new SplineData has. Unknown keys refuse the whole value. Knots are put into
  // `out` as they are read, so after FALSE the curve may hold part of them and must not be used.
  if (!v.is_object() || !v.contains("spline") || !v["spline"].is_array()) return false;
  for (const auto& [k, x] : v.items())
    if (k != "spline" && k != "interpolation") return false;
  if (v.contains("interpolation")) {
    const Json& i = v["interpolation"];
    if (i == "linear")
      out.SetInterpolation(SplineData::LINEAR);
    else if (i == "smooth")
      out.SetInterpolation(SplineData::SMOOTH);
    else
      return false;
  }
  for (const Json& k : v["spline"]) {
    // A knot is [x, y] or [x, y, flags]. The writer makes use of the short form and adds the flags
    // only where they are not 0.
    if (!k.is_array() || k.size() < 2 || k.size() > 3 || !k[0].is_number() || !k[1].is_number()) return false;
    LONG flags = 0;
    if (k.size() == 3 && !JsonLong(k[2], flags)) return false;
    out.InsertKnot(k[0].get<double>(), k[1].get<double>(), flags);
  }
  return true;
}

// {"gradient": [[position, [r, g, b]] or [position, [r, g, b], brightness] or [..., brightness, bias], ...],
//  "mode": 0 colour | 1 alpha, "interpolation": n}. Numbers must be finite. FALSE with `why` empty
// when the value is no gradient at all, else with what is wrong in it.
bool JsonGradient(const Json& v, Gradient& out, std::string& why) {
  // With `why` left empty, `CheckGradient` stays silent and `Value` reports that the parameter
  // takes a gradient. The refusals further down fill `why` instead, so the user learns which knot
  // or key is at fault.
  if (!v.is_object() || !v.contains("gradient")) return false;
  if (!v["gradient"].is_array()) {
    why = "the gradient's knots must be an array, not " + Shown(v["gradient"]);
    return false;
  }
  for (const auto& [k, x] : v.items())
    if (k != "gradient" && k != "mode" && k != "interpolation") {
      why = "the gradient has an unknown key " + Quoted(k) + " (it takes \"gradient\", \"mode\" and \"interpolation\")";
      return false;
    }
  if (v.contains("mode")) {
    LONG mode = 0;
    if (!JsonLong(v["mode"], mode) || (mode != Gradient::MODE_COLOR && mode != Gradient::MODE_ALPHA)) {
      why = "the gradient's \"mode\" must be 0 (colour) or 1 (alpha), not " + Shown(v["mode"]);
      return false;
    }
    out.SetMode(mode);
  }
  if (v.contains("interpolation")) {
    LONG interpolation = 0;
    if (!JsonLong(v["interpolation"], interpolation)) {
      why = "the gradient's \"interpolation\" must be an integer, not " + Shown(v["interpolation"]);
      return false;
    }
    out.SetInterpolation(interpolation);
  }
  auto finite = [](const Json& n) { return n.is_number() && std::isfinite(n.get<double>()); };
  const Json& knots = v["gradient"];
  for (size_t i = 0; i < knots.size(); ++i) {
    const Json& k = knots[i];
    const std::string knot = "gradient knot " + std::to_string(i);
    if (!k.is_array() || k.size() < 2 || k.size() > 4) {
      why = knot + " must be [position, [r, g, b]] with an optional brightness and bias, not " + Shown(k);
      return false;
    }
    GradientKnot g;
    const char* const names[] = {"position", "colour", "brightness", "bias"};
    // Index 1 is the colour, an array that `JsonVector` reads below; the others are single
    // numbers. The size test lets a short knot pass: in [0.5, [1, 0, 0]] only the position is
    // looked at, as there is no index 2 or 3.
    for (size_t n : {size_t(0), size_t(2), size_t(3)})
      if (n < k.size() && !finite(k[n])) {
        why = knot + ": its " + names[n] + " must be a number, not " + Shown(k[n]);
        return false;
      }
    g.pos = k[0].get<double>();
    if (!JsonVector(k[1], g.col)) {
      why = knot + ": its colour must be [r, g, b], not " + Shown(k[1]);
      return false;
    }
    // Whatever the knot leaves out keeps the value a new GradientKnot has.
    if (k.size() > 2) g.brightness = k[2].get<double>();
    if (k.size() > 3) g.bias = k[3].get<double>();
    out.InsertKnot(g);
  }
  return true;
}

// Values that hold no links. FALSE when the value does not suit the kind.
bool PlainValue(const Json& v, ValueKind kind, GeData& out) {
  // `out` is written only on TRUE. Some types convert: true becomes 1 for an integer, 0 and 1
  // (also 1.0) serve as a bool while 2 does not, and an integer will do for a real. Links and
  // lists end in the default case, because they need the ids of the scene; `SceneBuilder::Value`
  // deals with them before it comes here.
  switch (kind) {
    case ValueKind::Integer: {
      LONG l = 0;
      if (v.is_boolean())
        l = v.get<bool>() ? 1 : 0;
      else if (!JsonLong(v, l))
        return false;
      out = GeData(l);
      return true;
    }
    case ValueKind::Bool: {
      LONG l = 0;
      if (v.is_boolean())
        l = v.get<bool>() ? 1 : 0;
      else if (!JsonLong(v, l) || (l != 0 && l != 1))
        return false;
      out = GeData(l);
      return true;
    }
    case ValueKind::Real:
      if (!v.is_number()) return false;
      out = GeData(Real(v.get<double>()));
      return true;
    case ValueKind::Vector: {
      Vector vec;
      if (!JsonVector(v, vec)) return false;
      out = GeData(vec);
      return true;
    }
    case ValueKind::String:
      if (!v.is_string()) return false;
      out = GeData(String(v.get<std::string>()));
      return true;
    case ValueKind::Filename:
      if (!v.is_string()) return false;
      out = GeData(Filename(v.get<std::string>().c_str()));
      return true;
    case ValueKind::Spline: {
      SplineData curve;
      if (!JsonSpline(v, curve)) return false;
      out = GeData(CUSTOMDATATYPE_SPLINE, curve);
      return true;
    }
    case ValueKind::Gradient: {
      Gradient gradient;
      // Dropped on purpose at this level: `CheckGradient` has reported what is wrong inside a
      // gradient parameter before its value gets here.
      std::string why;
      if (!JsonGradient(v, gradient, why)) return false;
      out = GeData(CUSTOMDATATYPE_GRADIENT, gradient);
      return true;
    }
    default: return false;
  }
}

// ---- types ----

const char* KindWord(NodeKind kind) {
  switch (kind) {
    case NodeKind::Tag: return "tag";
    case NodeKind::Material: return "material";
    case NodeKind::Shader: return "shader";
    case NodeKind::GraphNode: return "graph node";
    case NodeKind::VideoPost: return "video post";
    default: return "object";
  }
}

// By id (number or digits) or by display name among the types of the kind.
const NodeType* FindType(const Json& v, NodeKind kind, std::string& why) {
  // A string of digits counts as an id as well, so a type whose display name is a number is
  // reached by its id alone. An id that is registered for another kind is reported as unknown for
  // this one: a tag's id does not work as the type of an object.
  LONG id = 0;
  if (JsonLong(v, id) || (v.is_string() && ParseInt(v.get<std::string>(), id))) {
    const NodeType* t = hostimpl::FindNodeType(id);
    if (t && t->kind == kind) return t;
    why = "unknown " + std::string(KindWord(kind)) + " type " + std::to_string(id);
    return nullptr;
  }
  if (!v.is_string()) {
    why = "\"type\" must be a display name or a plug-in id, not " + Shown(v);
    return nullptr;
  }
  const std::string name = v.get<std::string>();
  // Display names need not be unique within a kind, so all matches are collected and the error can
  // list the ids to choose from. `SceneWriter::Type` asks this function whether a name leads back
  // to the same type before it writes the name.
  std::vector<const NodeType*> found;
  for (const NodeType* t : hostimpl::RegisteredNodeTypes())
    if (t->kind == kind && t->name.Std() == name) found.push_back(t);
  if (found.size() == 1) return found[0];
  if (found.empty()) {
    why = "unknown " + std::string(KindWord(kind)) + " type " + Quoted(name);
  } else {
    why = "type " + Quoted(name) + " names " + std::to_string(found.size()) + " registered types (ids";
    for (const NodeType* t : found) why += " " + std::to_string(t->id);
    why += "); use the id";
  }
  return nullptr;
}

void SetLocalMatrix(BaseObject* op, const Vector& pos, const Vector& rotDeg, const Vector& scale) {
  // Scale first, then rotation, then the move, with `rotDeg` as heading, pitch and bank in
  // degrees. `WrittenLocalMatrix` repeats this very expression and compares its result bit for
  // bit; a changed order of the factors here has to be made there too, or the search no longer
  // finds the values a file gave.
  op->SetMl(MatrixMove(pos) * HPBToMatrix(Vector(Rad(rotDeg.x), Rad(rotDeg.y), Rad(rotDeg.z))) * MatrixScale(scale));
}

void GetLocalMatrix(const BaseObject* op, Vector& pos, Vector& rotDeg, Vector& scale) {
  Matrix m = op->GetMl();
  pos = m.off;
  // The lengths of the axes, so a scale read this way is never negative.
  scale = Vector(m.v1.GetLength(), m.v2.GetLength(), m.v3.GetLength());
  Vector hpb = MatrixToHPB(m);
  rotDeg = Vector(Deg(hpb.x), Deg(hpb.y), Deg(hpb.z));
}

// `x` rounded to 15 and 16 digits (what a person wrote, before the matrix's arithmetic), `x`, and
// its closest neighbours; for an angle also the rounded value a turn either way (190 reads -170).
std::vector<double> NearbyValues(double x, bool angle = false) {
  std::vector<double> out;
  auto add = [&](double c) {
    if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
  };
  // Returned alone, because NaN equals nothing, itself included, so the duplicate test above could
  // not work on it, and infinity has no neighbours worth trying.
  if (!std::isfinite(x)) return {x};
  // For 0.30000000000000004 the 15 and the 16 digit text both read back as 0.3, which is added
  // once, and 17 digits give the value itself. The shorter forms come first, so a caller that
  // takes the first fit prefers what a person would type.
  for (int digits = 15; digits <= 17; ++digits) {
    char text[40];
    std::snprintf(text, sizeof text, "%.*g", digits, x);
    add(std::strtod(text, nullptr));
  }
  double below = x, above = x;
  for (int i = 0; i < 3; ++i) {
    below = std::nextafter(below, -HUGE_VAL);
    above = std::nextafter(above, HUGE_VAL);
    add(below);
    add(above);
  }
  if (angle) {
    // The first candidate is the one of 15 digits. For an angle read as -170 this adds 190 and
    // -550, either of which turns an object the same way.
    add(out.front() + 360.0);
    add(out.front() - 360.0);
  }
  return out;
}

// What the file says of the object's local matrix: the position, rotation (degrees) and scale that
// `SetLocalMatrix` turns back into exactly this matrix, the rounded values first, so a document and
// its scene file go back and forth without drifting; the matrix's own reading where none does.
void WrittenLocalMatrix(const BaseObject* op, Vector& pos, Vector& rotDeg, Vector& scale) {
  // The plain reading goes into the results first and stays there when the search below finds no
  // exact fit, for instance for a matrix with skewed axes.
  GetLocalMatrix(op, pos, rotDeg, scale);
  const Matrix m = op->GetMl();
  const std::vector<double> h = NearbyValues(rotDeg.x, true), p = NearbyValues(rotDeg.y, true),
                            b = NearbyValues(rotDeg.z, true);
  const std::vector<double> sizes[3] = {NearbyValues(scale.x), NearbyValues(scale.y), NearbyValues(scale.z)};
  const Vector Matrix::*const axes[3] = {&Matrix::v1, &Matrix::v2, &Matrix::v3};
  // Each angle has at most 11 candidates (three rounded, six neighbours, two turns), so at most
  // 1331 rotations are tried. The scales are looked for one axis at a time, which costs up to 27
  // tests per rotation where trying them together would cost 729. The first fit ends the search,
  // and since rounded values lead each list they win whenever they reproduce the matrix.
  for (double ch : h)
    for (double cp : p)
      for (double cb : b) {
        const Matrix turned = MatrixMove(pos) * HPBToMatrix(Vector(Rad(ch), Rad(cp), Rad(cb)));
        Vector found;
        bool all = true;
        // A column of the matrix depends on its own axis' scale alone.
        for (int a = 0; a < 3 && all; ++a) {
          all = false;
          for (double s : sizes[a]) {
            Vector unit(1.0);
            unit[a] = s;
            if ((turned * MatrixScale(unit)).*axes[a] == m.*axes[a]) {
              found[a] = s;
              all = true;
              break;
            }
          }
        }
        if (!all) continue;
        // Each column has matched by itself so far; the whole product is now formed the way
        // `SetLocalMatrix` does it, and the comparison takes in the offset as well. Only a full
        // match is written to the results.
        const Matrix again = MatrixMove(pos) * HPBToMatrix(Vector(Rad(ch), Rad(cp), Rad(cb))) * MatrixScale(found);
        if (!(again == m)) continue;
        rotDeg = Vector(ch, cp, cb);
        scale = found;
        return;
      }
}

GeData Interpolate(const std::vector<SceneKey>& keys, LONG frame, bool steps) {
  // The keys must be sorted by frame with no frame twice; `ReadAnimation` and
  // `ReadStoredAnimation` see to that. Before the first key and after the last one the nearest
  // key's value is held, so nothing is extrapolated.
  if (keys.empty()) return GeData();
  if (frame <= keys.front().frame) return keys.front().value;
  if (frame >= keys.back().frame) return keys.back().value;
  // The first key at or after the frame.
  const size_t i = size_t(std::lower_bound(keys.begin(), keys.end(), frame,
                                           [](const SceneKey& k, LONG f) { return k.frame < f; }) -
                          keys.begin());
  if (keys[i].frame == frame) return keys[i].value;
  // `i` is at least 1 here: the frame lies strictly between the first and the last key and on no
  // key, so both neighbours exist and their frames differ, which keeps the division below from
  // dividing by zero.
  const SceneKey& a = keys[i - 1];
  const SceneKey& b = keys[i];
  if (steps) return a.value;
  // Frames of the file may lie the whole 32-bit range apart.
  const Real t = (Real(frame) - Real(a.frame)) / (Real(b.frame) - Real(a.frame));
  // Keys (10, 2.0) and (20, 4.0) give t = 0.5 at frame 15 and so the value 3.0. The type of the
  // earlier key decides how the two are blended; a type that cannot be blended holds the earlier
  // value until the next key, as stepping tracks do.
  switch (a.value.GetType()) {
    // The difference is taken in Real, because two LONGs may lie further apart than a LONG can
    // hold. The result is rounded, not cut: halfway from 1 to 4 is 2.5 and becomes 3.
    case DA_LONG:
      return GeData(LONG(std::lround(a.value.GetLong() + (b.value.GetLong() - Real(a.value.GetLong())) * t)));
    case DA_REAL: return GeData(Real(a.value.GetReal() + (b.value.GetReal() - a.value.GetReal()) * t));
    case DA_VECTOR: return GeData(a.value.GetVector() + (b.value.GetVector() - a.value.GetVector()) * t);
    default: return a.value;
  }
}

// Line and column of a byte offset, both from 1.
std::string Position(std::string_view text, std::size_t byte) {
  std::size_t line = 1, col = 1;
  for (std::size_t i = 0; i < byte && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(col);
}

// Builds the tree while parsing, so that a file is refused at the first value nested too deeply,
// at a key an object already holds or at a number beyond a double, before anything else is made.
class JsonReader {
 public:
  // Arrays and objects inside each other; the deepest object tree the loader takes needs 2 per level.
  static constexpr std::size_t kMaxNesting = 2 * kMaxObjectDepth + 16;

  // The functions named after JSON events are what `Json::sax_parse` calls, and a false from any
  // of them ends the parse. Values reach the tree through `Place`; an opening bracket also pushes
  // a level, the closing one pops it, and `key` prepares the slot the next value goes into. `root`
  // and `text` must outlive the reader, which keeps a reference and a view.
  JsonReader(Json& root, std::string_view text, BaseThread* stop) : root_(root), text_(text), stop_(stop) {}

  std::string problem;    // "line L, column C: what"
  bool malformed = false;  // the text is not JSON (else the reader refused what it holds)
  bool stopped = false;    // the stop was asked for

  bool null() { return Value(nullptr); }
  bool boolean(bool v) { return Value(v); }
  bool number_integer(Json::number_integer_t v) { return Value(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return Value(v); }
  bool number_float(Json::number_float_t v, const std::string&) { return Value(v); }
  bool string(std::string& v) { return Value(std::move(v)); }
  bool binary(Json::binary_t&) { return Fail(0, "binary values are not JSON"); }
  bool start_object(std::size_t) { return Open(Json::object()); }
  bool start_array(std::size_t) { return Open(Json::array()); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }

  bool key(std::string& k) {
    Level& level = stack_.back();
    if (!level.keys.insert(k).second) return Fail(0, "the key " + Quoted(k) + " appears twice in one object");
    // The key set already refused a repeat, so the ordered map's own search is not needed.
    auto& members = level.value->get_ref<Json::object_t&>();
    // The member is made with null, and `next_` points at it until its value arrives. Nothing is
    // added to this object in between, so the pointer stays valid although the map keeps its
    // members in a vector that moves when it grows.
    members.emplace_back(k, nullptr);
    next_ = &members.back().second;
    lastKey_ = std::move(k);
    return true;
  }

  bool parse_error(std::size_t byte, const std::string& token, const nlohmann::detail::exception& e) {
    // 406 is the library's id for a number beyond a double, such as 1e999. The text is proper JSON
    // in that case, so `malformed` stays false and the message names the last key read: for
    // {"pos": [1e999, 0, 0]} that is "pos".
    if (e.id == 406) {
      std::string field = lastKey_.empty() ? std::string() : " of " + Quoted(lastKey_);
      return Fail(byte, "the number " + token + field + " is out of range");
    }
    // The library's message repeats the position in its own terms; keep only its reason.
    std::string what = e.what();
    auto colon = what.rfind(": ");
    malformed = true;
    return Fail(byte, colon == std::string::npos ? what : what.substr(colon + 2));
  }

 private:
  // An open array or object. `keys` serves objects only and stays empty for an array.
  struct Level {
    Json* value;
    std::unordered_set<std::string> keys;
  };

  // Finds where the next value goes: the root when nothing is open, a new last element in an
  // array, or the member that `key` has just made. The `Stop` thrown here passes through the
  // library's parser and is caught in `ParseScene`.
  Json* Place() {
    if (++values_ % kStopEvery == 0 && Stopped(stop_)) throw Stop{};
    if (stack_.empty()) return &root_;
    Json* parent = stack_.back().value;
    if (parent->is_array()) {
      parent->get_ref<Json::array_t&>().emplace_back();
      return &parent->get_ref<Json::array_t&>().back();
    }
    return next_;
  }
  template <class T>
  bool Value(T&& v) {
    *Place() = Json(std::forward<T>(v));
    return true;
  }
  bool Open(Json v) {
    // Tested before anything is placed. With 1000 object levels the limit comes to 2016 open
    // containers, and one more is refused. This also bounds whatever later walks the tree by
    // recursion, the destruction of values included.
    if (stack_.size() >= kMaxNesting)
      return Fail(0, "values nest deeper than " + std::to_string(kMaxNesting) + " levels");
    // The level keeps a pointer into the parent's storage. It holds because the parent gets no new
    // element while this container is open; the parent can grow, and move its elements, only after
    // `Close` has popped the level.
    Json* place = Place();
    *place = std::move(v);
    stack_.push_back({place, {}});
    return true;
  }
  bool Close() {
    stack_.pop_back();
    return true;
  }
  // `byte` counts from 1, as the library's positions do; 0: where the reader stands.
  bool Fail(std::size_t byte, const std::string& what) {
    // The first problem stays; a later call changes nothing but still returns FALSE, so callers
    // can return its result directly and so end the parse.
    if (problem.empty()) problem = Position(text_, byte ? byte - 1 : Consumed()) + ": " + what;
    return false;
  }
  std::size_t Consumed() const { return at_; }

  friend class CountingIterator;
  Json& root_;
  std::string_view text_;
  std::vector<Level> stack_;
  Json* next_ = nullptr;
  std::string lastKey_;
  std::size_t at_ = 0;  // the byte the parser read last
  BaseThread* stop_;
  std::size_t values_ = 0;

 public:
  // Text for the parser that keeps `at_` at the byte read last, for the positions of the reader's
  // own errors.
  class CountingIterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;
    CountingIterator(const char* p, const char* base, JsonReader* reader) : p_(p), base_(base), reader_(reader) {}
    reference operator*() const {
      // Recorded on reading, not on advancing, so a copy of the iterator changes the position only
      // once it is read from. All copies share the one reader, whose `at_` therefore is the offset
      // of the byte the parser looked at last.
      reader_->at_ = std::size_t(p_ - base_);
      return *p_;
    }
    CountingIterator& operator++() {
      ++p_;
      return *this;
    }
    CountingIterator operator++(int) {
      CountingIterator before = *this;
      ++p_;
      return before;
    }
    bool operator==(const CountingIterator& o) const { return p_ == o.p_; }
    bool operator!=(const CountingIterator& o) const { return p_ != o.p_; }

   private:
    const char* p_;
    const char* base_;
    JsonReader* reader_;
  };
};

std::string ByteText(unsigned char b) {
  static const char digits[] = "0123456789ABCDEF";
  return std::string("0x") + digits[b >> 4] + digits[b & 15];
}

// The first byte where `text` stops being UTF-8, with what is wrong there; FALSE when it is all UTF-8.
bool FindInvalidUtf8(std::string_view text, std::size_t& at, std::string& what) {
  const auto* b = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = b[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    // A length that stays 0 marks a byte that cannot start a character: 80 to BF, C0, C1 and F5 to
    // FF. The special rules all bear on the second byte: after E0 and F0 a higher low end excludes
    // overlong forms, after ED a lower high end excludes surrogates, and after F4 one excludes
    // code points above U+10FFFF.
    std::size_t length = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    // Set before the character is checked, so an error points at its first byte and not at the
    // byte that breaks it. When FALSE is returned, `at` may still hold the start of the last
    // longer character and means nothing.
    at = i;
    if (length == 0) {
      what = c <= 0xBF ? "byte " + ByteText(c) + " continues a character that never started"
                       : "byte " + ByteText(c) + " never occurs in UTF-8";
      return true;
    }
    for (std::size_t k = 1; k < length; ++k) {
      if (i + k >= n) {
        what = "the character that byte " + ByteText(c) + " starts is cut short by the end of the file";
        return true;
      }
      const unsigned char d = b[i + k];
      // E0 80 80 fails at its second byte: 80 lies below the A0 that E0 demands, yet it is a
      // continuation byte, so the message speaks of a form that is not allowed. E0 41 fails at the
      // same place, but 41 continues nothing, so the character is reported as cut short.
      if (d < (k == 1 ? lo : 0x80) || d > (k == 1 ? hi : 0xBF)) {
        what = (k == 1 && d >= 0x80 && d <= 0xBF)
                   ? "bytes " + ByteText(c) + " " + ByteText(d) +
                         " start a form UTF-8 does not allow (overlong, a surrogate or beyond U+10FFFF)"
                   : "the character that byte " + ByteText(c) + " starts is cut short by byte " + ByteText(d);
        return true;
      }
    }
    i += length;
  }
  return false;
}

// FALSE with `err` ("<file>: malformed JSON at line L, column C: what").
bool ReadJson(std::string_view text, const std::string& file, Json& root, std::string& err, BaseThread* stop) {
  // Before the parser, whose own message would quote the raw byte.
  std::size_t bad = 0;
  std::string what;
  if (FindInvalidUtf8(text, bad, what)) {
    err = file + ": invalid UTF-8 at " + Position(text, bad) + " (byte offset " + std::to_string(bad) + "): " + what;
    return false;
  }
  // Fills `root` as it parses, so after FALSE the caller's tree may hold the part read before the
  // error. A stop is not reported through the result: the reader throws `Stop`, which leaves this
  // function.
  JsonReader reader(root, text, stop);
  const char* b = text.data();
  JsonReader::CountingIterator first(b, b, &reader), last(b + text.size(), b, &reader);
  // The library reports text behind the one JSON value as an error too, so TRUE means that the
  // whole text was a single value.
  if (Json::sax_parse(first, last, &reader)) return true;
  const std::string where = reader.problem.empty() ? "the end" : reader.problem;
  err = file + (reader.malformed || reader.problem.empty() ? ": malformed JSON at " : ": ") + where;
  return false;
}

// ---- animation and actions in a document ----

// The document's container keeps the scene's animation and actions under this id, so that a
// document carries them: a container of tracks (1) and one of actions (2), each entry a container
// numbered from 1. Links are the document's own and are stored as its nodes' numbers.
constexpr LONG kSceneAnimation = 'scna';
enum : LONG { kTracks = 1, kActions = 2 };
// Tracks and actions share these numbers: kEntryKind holds a track's channel or an action's kind,
// kEntryParam the track's parameter or the action's button, and kEntryValues a flat list of pairs.
// Only actions have kEntryFrame. Documents keep the numbers, so an entry stored under one is not
// found again once it is changed.
enum : LONG { kEntryObject = 1, kEntryNode = 2, kEntryKind = 3, kEntryParam = 4, kEntryValues = 5, kEntryFrame = 6 };

// Built in place: every number is new to its container (appended, not searched for) and each
// entry moves into it, so a long animation is stored in one pass. Throws `Stop` once `stop` breaks.
GeData StoredAnimation(const std::vector<SceneTrack>& tracks, const std::vector<SceneAction>& actions,
                       const BaseDocument* doc, BaseThread* stop) {
  LONG stored = 0;
  // Appends under the next number.
  auto append = [](GeData& list, GeData value) {
    BaseContainer& c = *list.GetContainer();
    // The next number is the count plus one, which gives 1, 2, 3 without gaps as long as nothing
    // else writes to the container. `ReadStoredAnimation` demands exactly this numbering.
    c.InsertData(c.GetCount() + 1, std::move(value));
  };
  auto entry = [doc](const std::string& object, const BaseLink& node, LONG kind, LONG param) {
    GeData made{BaseContainer()};
    BaseContainer& e = *made.GetContainer();
    e.SetString(kEntryObject, String(object));
    e.SetData(kEntryNode, GeData(node.GetLink(doc)));
    e.SetLong(kEntryKind, kind);
    e.SetLong(kEntryParam, param);
    return made;
  };
  GeData trackList{BaseContainer()}, actionList{BaseContainer()};
  for (const SceneTrack& track : tracks) {
    GeData e = entry(track.object, track.node, LONG(track.channel), track.param);
    GeData keys{BaseContainer()};
    for (const SceneKey& k : track.keys) {
      // Counts keys over all tracks, so many short tracks reach the test as surely as one long
      // one.
      if (++stored % kStopEvery == 0 && Stopped(stop)) throw Stop{};
      // Every key takes two entries, its frame and its value: keys at frames 0 and 10 are stored
      // as 1: 0, 2: first value, 3: 10, 4: second value. Actions store their parameter ids and
      // values in the same layout, and one lambda in `ReadStoredAnimation` reads both.
      append(keys, GeData(k.frame));
      append(keys, k.value);
    }
    e.GetContainer()->InsertData(kEntryValues, std::move(keys));
    append(trackList, std::move(e));
  }
  for (const SceneAction& action : actions) {
    GeData e = entry(action.object, action.node, LONG(action.kind), action.command);
    e.GetContainer()->SetLong(kEntryFrame, action.frame);
    GeData values{BaseContainer()};
    for (const auto& [id, value] : action.values) {
      append(values, GeData(id));
      append(values, value);
    }
    e.GetContainer()->InsertData(kEntryValues, std::move(values));
    append(actionList, std::move(e));
  }
  GeData animation{BaseContainer(kSceneAnimation)};
  animation.GetContainer()->InsertData(kTracks, std::move(trackList));
  animation.GetContainer()->InsertData(kActions, std::move(actionList));
  return animation;
}

// What reading a document's tracks and actions found.
struct StoredRead {
  LONG skipped = 0;                // tracks and actions left out whole
  std::vector<std::string> lines;  // each value set into its range or left out, with its node
  // Each value left out: whether for not being a finite number, and which ("n" 1013 at frame 4).
  std::vector<std::pair<bool, std::string>> refused;
  bool stopped = false;            // the stop was asked for: what was read is not all
};

// The tracks and actions a document carries, each checked as the loader checks a file's, since a
// document comes from outside: a value passes `check` as a file's key or `set` value does; one it
// refuses is left out with its line, and a track or action that cannot be played at all is left
// out whole and counted.
StoredRead ReadStoredAnimation(const BaseDocument* doc, ValueCheck& check, std::vector<SceneTrack>& tracks,
                               std::vector<SceneAction>& actions, BaseThread* stop = nullptr) {
  StoredRead read;
  const BaseContainer* stored = doc->GetDataInstance()->GetContainerInstance(kSceneAnimation);
  if (!stored) return read;
  LONG steps = 0;
  auto stopped = [&]() {
    // Once set, `read.stopped` stays set, and the loops below test it. The steps are counted over
    // all pairs read, not for each track anew.
    if (++steps % kStopEvery == 0 && Stopped(stop)) read.stopped = true;
    return read.stopped;
  };
  // Pairs of (number, value) numbered from 1 on, in order; each pair once, by its place.
  auto pairs = [&](const BaseContainer* list, auto&& take) {
    // A missing list passes as an empty one: a track then fails for having no keys, whereas a
    // press or menu action needs no values. An odd count means that a pair is broken and refuses
    // the list.
    if (!list) return true;
    const LONG count = list->GetCount();
    if (count % 2 != 0) return false;
    for (LONG i = 0; i < count; i += 2) {
      if (stopped()) return false;
      const GeData* first = list->GetIndexData(i);
      const GeData* second = list->GetIndexData(i + 1);
      // Each number must be the one `StoredAnimation` would have given, so a list with gaps or
      // another order is refused. `take` may return true without keeping the pair, which leaves
      // out that value alone; its false refuses the whole list and with it the track or action.
      if (list->GetIndexId(i) != i + 1 || list->GetIndexId(i + 1) != i + 2 || first->GetType() != DA_LONG ||
          !take(first->GetLong(), *second))
        return false;
    }
    return true;
  };
  auto node = [&](const BaseContainer& e) -> BaseList2D* {
    const GeData* d = e.GetDataPointer(kEntryNode);
    return d && d->GetType() == DA_ALIASLINK ? d->GetLink(doc) : nullptr;
  };
  auto named = [](const std::string& object, const BaseList2D* n) {
    return Quoted(object.empty() ? n->GetName().Std() : object);
  };
  auto labelOf = [&](const std::string& object, const BaseList2D* n) {
    return std::string(n->IsInstanceOf(Tbase) ? "tag " : "object ") + named(object, n);
  };
  const BaseContainer* t = stored->GetContainerInstance(kTracks);
  for (LONG i = 0; t && i < t->GetCount() && !read.stopped; ++i) {
    const BaseContainer* e = t->GetIndexData(i)->GetContainer();
    BaseList2D* target = e ? node(*e) : nullptr;
    // The default of -1 makes an entry without a kind fail the range test; it would otherwise pass
    // for channel 0.
    const LONG channel = e ? e->GetLong(kEntryKind, -1) : -1;
    SceneTrack track;
    bool ok = target && channel >= 0 && channel <= LONG(SceneTrack::Channel::Parameter);
    if (ok) {
      track.object = e->GetString(kEntryObject).Std();
      track.node.SetLink(target);
      track.channel = SceneTrack::Channel(channel);
      track.param = e->GetLong(kEntryParam);
      const bool vectors = track.channel != SceneTrack::Channel::Parameter;
      // `SetFrame` casts the node of a position, rotation or scale track to BaseObject without
      // asking, so a track of that sort on anything else has to be turned away here.
      // `ReadAnimation` makes the same test for files.
      ok = vectors ? target->IsInstanceOf(Obase) : track.param > 0;
      const std::string label = ok ? labelOf(track.object, target) : std::string();
      const std::string name = ok && !vectors ? check.NameOf(target, track.param) : std::string();
      ok = ok && pairs(e->GetContainerInstance(kEntryValues), [&](LONG frame, const GeData& v) {
             const LONG type = v.GetType();
             if (vectors ? type != DA_VECTOR : type != DA_LONG && type != DA_REAL && type != DA_VECTOR) return false;
             // Frames must rise strictly, compared with the last key that was kept, because
             // `Interpolate` searches by frame and divides by the distance between neighbours.
             if (!track.keys.empty() && track.keys.back().frame >= frame) return false;
             GeData value = v;
             const std::string at = " (the key at frame " + std::to_string(frame) + ")";
             // Components of a matrix have no parameter whose range could be looked up, so the
             // only demand on them is that they are finite. Parameter keys go through `check`,
             // which may change `value` to bring it into range.
             if (vectors) {
               if (!FiniteValue(value)) {
                 const char* what = channel == 0 ? "pos" : channel == 1 ? "rot" : "scale";
                 read.lines.push_back(label + ": " + Quoted(what) + " takes finite numbers, not " + ShownValue(value) + at +
                                      "; the key is left out");
                 read.refused.push_back({true, named(track.object, target) + " " + what + " at frame " + std::to_string(frame)});
                 return true;
               }
             } else {
               std::string words;
               const auto verdict = check.Check(target, track.param, value, name, [&v] { return ShownValue(v); }, words);
               if (verdict == ValueCheck::Verdict::Refused) {
                 read.lines.push_back(label + ": " + words + at + "; the key is left out");
                 read.refused.push_back({!FiniteValue(v), named(track.object, target) + " " + std::to_string(track.param) +
                                                         " at frame " + std::to_string(frame)});
                 return true;
               }
               if (verdict == ValueCheck::Verdict::Clamped) read.lines.push_back(label + ": " + words + at);
             }
             track.keys.push_back({frame, std::move(value)});
             return true;
           });
      // A track whose keys were all left out has nothing to play; it is counted as skipped in
      // addition to the lines about its keys.
      ok = ok && !track.keys.empty();
      if (ok && !vectors) track.steps = check.IsChoice(target, track.param);
    }
    // Looked at before `ok`, because `pairs` returns false for a stop as well, and the track would
    // be counted as one that cannot be played.
    if (read.stopped) break;
    if (ok)
      tracks.push_back(std::move(track));
    else
      ++read.skipped;
  }
  const BaseContainer* a = stored->GetContainerInstance(kActions);
  for (LONG i = 0; a && i < a->GetCount() && !read.stopped; ++i) {
    const BaseContainer* e = a->GetIndexData(i)->GetContainer();
    BaseList2D* target = e ? node(*e) : nullptr;
    const LONG kind = e ? e->GetLong(kEntryKind, -1) : -1;
    SceneAction action;
    bool ok = target && kind >= 0 && kind <= LONG(SceneAction::Kind::Menu);
    if (ok) {
      action.object = e->GetString(kEntryObject).Std();
      action.node.SetLink(target);
      action.kind = SceneAction::Kind(kind);
      action.frame = e->GetLong(kEntryFrame);
      action.command = e->GetLong(kEntryParam);
      const std::string label = "action at frame " + std::to_string(action.frame) + " on " + named(action.object, target);
      // An action is kept even if every one of its values was refused, unlike a track without
      // keys. An id that is not positive refuses the action as a whole.
      ok = pairs(e->GetContainerInstance(kEntryValues), [&](LONG id, const GeData& v) {
        if (id <= 0) return false;
        GeData value = v;
        std::string words;
        const auto verdict = check.Check(target, id, value, check.NameOf(target, id), [&v] { return ShownValue(v); }, words);
        if (verdict == ValueCheck::Verdict::Refused) {
          read.lines.push_back(label + ": " + words + "; the value is left out");
          read.refused.push_back(
              {!FiniteValue(v), named(action.object, target) + " " + std::to_string(id) + " at frame " + std::to_string(action.frame)});
          return true;
        }
        if (verdict == ValueCheck::Verdict::Clamped) read.lines.push_back(label + ": " + words);
        action.values.push_back({id, std::move(value)});
        return true;
      });
    }
    if (read.stopped) break;
    if (ok)
      actions.push_back(std::move(action));
    else
      ++read.skipped;
  }
  return read;
}

}  // namespace

// ---- the builder ----

class SceneBuilder {
 public:
  // `root` is kept by reference and `edits_` hold pointers into it, so the tree has to live
  // unchanged until `Build` returns. A builder makes one scene: `Build` moves it out, and the
  // collected ids and edits are not reset.
  SceneBuilder(const std::string& file, const Json& root, BaseThread* stop) : file_(file), root_(root), stop_(stop) {}

  // A loaded document as a scene of its frame range.
  // nullptr when the stop was asked for while its animation was read.
  static std::unique_ptr<Scene> FromDocument(BaseDocument* doc, const std::string& file, BaseThread* stop) {
    auto scene = std::make_unique<Scene>();
    // The scene owns the document from here on, so the early return below frees it through the
    // destructor of `Scene`. Unlike `Build`, this path adds no entries to the scene's `ids_`.
    scene->doc_ = doc;
    const LONG fps = doc->GetFps();
    scene->minFrame_ = doc->GetMinTime().GetFrame(fps);
    scene->maxFrame_ = doc->GetMaxTime().GetFrame(fps);
    ValueCheck check;
    const StoredRead read = ReadStoredAnimation(doc, check, scene->tracks_, scene->actions_, stop);
    if (read.stopped) return nullptr;
    for (const std::string& line : read.lines) GePrint(String("Document " + Quoted(file) + ": " + line));
    if (read.skipped > 0)
      GePrint(String("Document: left out " + std::to_string(read.skipped) +
                     " animation tracks or actions that name no node of the document or hold values they cannot play"));
    return scene;
  }

  // The order of the steps matters. Ids are collected before their nodes are made, so a value may
  // name an object further down. Links are resolved once objects, tags, materials, shaders and
  // video posts exist, and only then can the values be replayed as edits. Animation and actions
  // come after that, since their checks and choice labels look at the finished nodes. If a step
  // throws, the scene frees its document together with all nodes already inserted.
  std::unique_ptr<Scene> Build() {
    scene_ = std::make_unique<Scene>();
    CheckKeys(root_, "the file", {"document", "objects", "materials", "animation", "actions", "render"});
    scene_->doc_ = BaseDocument::Alloc();
    if (!scene_->doc_) throw SceneError{file_ + ": out of memory"};
    ReadDocumentSettings();
    const Json* materials = nullptr;
    if (root_.contains("materials")) {
      materials = &root_["materials"];
      if (!materials->is_array()) Fail("the file", "\"materials\" must be an array, not " + Shown(*materials));
      for (size_t i = 0; i < materials->size(); ++i) {
        const std::string here = "materials[" + std::to_string(i) + "]";
        if (!(*materials)[i].is_object())
          Fail("material at " + here, "must be a JSON object, not " + Shown((*materials)[i]));
        // Materials and their shaders register their ids before the objects do, but they are built
        // after them; parameters of objects that link to a material are held back until
        // `ResolveLinks`.
        AddId((*materials)[i], here, NodeKind::Material);
        CollectShaderIds((*materials)[i], here, 1);
      }
    }
    if (root_.contains("objects")) {
      const Json& objects = root_["objects"];
      if (!objects.is_array()) Fail("the file", "\"objects\" must be an array, not " + Shown(objects));
      CollectIds(objects, "objects");
      BuildObjects(objects, nullptr, "objects");
    }
    if (materials) BuildMaterials(*materials);
    if (root_.contains("render")) BuildVideoPosts(root_["render"]);
    ResolveLinks();
    EditInFileOrder();
    if (root_.contains("animation")) ReadAnimation(root_["animation"]);
    if (root_.contains("actions")) ReadActions(root_["actions"]);
    if (root_.contains("render")) ReadRender(root_["render"]);
    // A scene without tracks and actions leaves the document without this container, and
    // `ReadStoredAnimation` takes its absence for nothing stored.
    if (!scene_->tracks_.empty() || !scene_->actions_.empty())
      scene_->doc_->GetDataInstance()->SetData(kSceneAnimation,
                                               StoredAnimation(scene_->tracks_, scene_->actions_, scene_->doc_, stop_));
    // `byId_` is an ordered map, so the scene's ids come out sorted by text, not in the order of
    // the file. The raw pointers become links here, because the nodes may be removed from the
    // document while the scene lives on.
    for (const auto& [id, node] : byId_) {
      BaseLink link;
      link.SetLink(node);
      scene_->ids_.push_back({id, link});
    }
    return std::move(scene_);
  }

 private:
  struct PendingLink {
    BaseList2D* node;
    LONG param;
    ValueKind kind;
    Json value;
  };

  // A value of the file, kept to be made again as the user's edit once the document is whole.
  struct Edit {
    BaseList2D* node;
    LONG param;
    ValueKind kind;
    // The value after `CheckValue` has set it into its range; empty for links and lists, whose
    // value is made from `link` when the edit is carried out.
    GeData value;
    const Json* link;  // links and lists: their targets, resolved when the edit is made
    const Json* given;
    std::string key, label;
  };

  [[noreturn]] void Fail(const std::string& where, const std::string& what) const {
    throw SceneError{file_ + ": " + where + ": " + what};
  }

  void CheckKeys(const Json& obj, const std::string& where, std::initializer_list<const char*> allowed) const {
    // Also refuses a value that is no object, so callers can go on to `contains` without a test of
    // their own.
    if (!obj.is_object()) Fail(where, "must be a JSON object, not " + Shown(obj));
    for (const auto& [key, value] : obj.items())
      if (std::find_if(allowed.begin(), allowed.end(), [&](const char* a) { return key == a; }) == allowed.end())
        Fail(where, "unknown key " + Quoted(key));
  }

  // How an object or tag of the file is named in errors: its id, else where it stands.
  static std::string Label(const Json& obj, const std::string& path, NodeKind kind) {
    // An "id" that is no string is passed over in favour of the path, so a label can be made for
    // errors about the id itself.
    if (obj.is_object() && obj.contains("id") && obj["id"].is_string())
      return std::string(KindWord(kind)) + " " + Quoted(obj["id"].get<std::string>());
    return std::string(KindWord(kind)) + " at " + path;
  }

  void ReadDocumentSettings() {
    BaseDocument* doc = scene_->doc_;
    LONG fps = doc->GetFps();
    // Taken at the rate the document starts with and kept as a frame number when the file changes
    // the rate. The -1 below is never used: without a "maxFrame" the end is read from the document
    // further down.
    LONG minFrame = doc->GetMinTime().GetFrame(fps);
    LONG maxFrame = -1;
    bool maxGiven = false;
    if (root_.contains("document")) {
      const Json& d = root_["document"];
      const std::string where = "\"document\"";
      CheckKeys(d, where, {"fps", "minFrame", "maxFrame"});
      auto readLong = [&](const char* key, LONG& v) {
        if (!d.contains(key)) return false;
        if (!JsonLong(d[key], v)) Fail(where, Quoted(key) + " must be an integer, not " + Shown(d[key]));
        return true;
      };
      if (readLong("fps", fps) && fps <= 0) Fail(where, "\"fps\" must be positive");
      readLong("minFrame", minFrame);
      maxGiven = readLong("maxFrame", maxFrame);
    }
    doc->SetFps(fps);
    // Asked for after `SetFps`, so the document's end is counted in frames of the new rate: an end
    // at 2 seconds is frame 60 at 30 fps and frame 50 at 25 fps.
    if (!maxGiven) maxFrame = doc->GetMaxTime().GetFrame(fps);
    // A range of a single frame, with both ends equal, is accepted.
    if (maxFrame < minFrame) Fail("\"document\"", "\"maxFrame\" lies before \"minFrame\"");
    doc->SetMinTime(BaseTime(minFrame, fps));
    doc->SetMaxTime(BaseTime(maxFrame, fps));
    doc->SetTime(BaseTime(minFrame, fps));
    scene_->minFrame_ = minFrame;
    scene_->maxFrame_ = maxFrame;
  }

  // Ids first, so that links may name objects that come later in the file.
  void CollectIds(const Json& list, const std::string& path, int depth = 0) {
    // The top objects are depth 0, so 1000 levels of children below them pass and the next is
    // refused. `BuildObjects` recurses over the same tree without counting; it relies on this walk
    // having come first.
    if (depth > kMaxObjectDepth)
      Fail("\"objects\"", "children nest deeper than " + std::to_string(kMaxObjectDepth) + " levels");
    for (size_t i = 0; i < list.size(); ++i) {
      const Json& obj = list[i];
      const std::string here = path + "[" + std::to_string(i) + "]";
      if (!obj.is_object()) Fail("object at " + here, "must be a JSON object, not " + Shown(obj));
      AddId(obj, here, NodeKind::Object);
      // "tags" or "children" of another type are passed over without a word here, because
      // `BuildObjects` reports them with the object's label before it goes into them.
      if (obj.contains("tags") && obj["tags"].is_array()) {
        const Json& tags = obj["tags"];
        for (size_t t = 0; t < tags.size(); ++t) {
          const std::string tagPath = here + ".tags[" + std::to_string(t) + "]";
          if (!tags[t].is_object()) Fail("tag at " + tagPath, "must be a JSON object, not " + Shown(tags[t]));
          AddId(tags[t], tagPath, NodeKind::Tag);
        }
      }
      if (obj.contains("children") && obj["children"].is_array())
        CollectIds(obj["children"], here + ".children", depth + 1);
    }
  }

  // `level`: that of the owner's shaders, 1 for a material's, as a document counts them.
  void CollectShaderIds(const Json& owner, const std::string& path, int level) {
    // Like `CollectIds`, leaves a "shaders" that is no array for the building pass to report, and
    // bounds the recursion of `BuildShaders`, which counts no levels of its own.
    if (!owner.contains("shaders") || !owner["shaders"].is_array()) return;
    if (level > kMaxObjectDepth)
      Fail("\"materials\"", "shaders nest deeper than " + std::to_string(kMaxObjectDepth) + " levels");
    const Json& shaders = owner["shaders"];
    for (size_t i = 0; i < shaders.size(); ++i) {
      const std::string here = path + ".shaders[" + std::to_string(i) + "]";
      if (!shaders[i].is_object()) Fail("shader at " + here, "must be a JSON object, not " + Shown(shaders[i]));
      AddId(shaders[i], here, NodeKind::Shader);
      CollectShaderIds(shaders[i], here, level + 1);
    }
  }

  void AddId(const Json& obj, const std::string& path, NodeKind kind) {
    if (!obj.contains("id")) return;
    const Json& id = obj["id"];
    if (!id.is_string() || id.get<std::string>().empty())
      Fail(std::string(KindWord(kind)) + " at " + path, "\"id\" must be a non-empty string, not " + Shown(id));
    // One set serves all kinds, so a tag and an object, or a material and a shader, cannot share
    // an id either. Graph nodes are not in it; their ids are local to each graph.
    if (!ids_.insert(id.get<std::string>()).second) Fail(Label(obj, path, kind), "the id is used twice");
  }

  void BuildObjects(const Json& list, BaseObject* parent, const std::string& path) {
    BaseObject* last = nullptr;
    for (size_t i = 0; i < list.size(); ++i) {
      // `built_` runs on through the recursion, so the stop is looked at once in 4096 objects
      // however they are nested.
      if (++built_ % kStopEvery == 0 && Stopped(stop_)) throw Stop{};
      const std::string here = path + "[" + std::to_string(i) + "]";
      const Json& obj = list[i];
      const std::string label = Label(obj, here, NodeKind::Object);
      CheckKeys(obj, label,
                {"id", "type", "name", "pos", "rot", "scale", "params", "points", "polygons", "segments", "children",
                 "tags"});

      // The cast holds because `FindType` returns only types of the kind asked for, and `Allocate`
      // makes the node through the class of that kind.
      BaseObject* op = static_cast<BaseObject*>(Allocate(obj, label, NodeKind::Object));
      // Owned here until it lies in the document.
      std::unique_ptr<BaseObject, void (*)(BaseObject*)> owner(op, [](BaseObject* o) { BaseObject::Free(o); });
      Vector pos, rot, scale(1.0);
      auto readVector = [&](const char* key, Vector& v) {
        if (obj.contains(key) && !JsonVector(obj[key], v))
          Fail(label, Quoted(key) + " must be a vector [x, y, z], not " + Shown(obj[key]));
      };
      readVector("pos", pos);
      readVector("rot", rot);
      readVector("scale", scale);
      SetLocalMatrix(op, pos, rot, scale);
      WriteParams(op, obj, label);
      // After the parameters, because the check reads them from the node, and before the
      // insertion, so a refused object never enters the document.
      CheckClones(op, label);
      ReadPolygons(op, obj, label);
      // The document owns the object from here and frees it if anything below throws. It is
      // inserted before its children are made, since each child names it as parent; `last` is the
      // sibling it goes behind, which keeps the order of the file.
      scene_->doc_->InsertObject(owner.release(), parent, last);
      last = op;

      if (obj.contains("tags")) {
        const Json& tags = obj["tags"];
        if (!tags.is_array()) Fail(label, "\"tags\" must be an array, not " + Shown(tags));
        BaseTag* lastTag = nullptr;
        for (size_t t = 0; t < tags.size(); ++t) {
          const Json& tj = tags[t];
          const std::string tagLabel = Label(tj, here + ".tags[" + std::to_string(t) + "]", NodeKind::Tag);
          CheckKeys(tj, tagLabel, {"id", "type", "name", "params", "graph"});
          BaseTag* tag = static_cast<BaseTag*>(Allocate(tj, tagLabel, NodeKind::Tag));
          std::unique_ptr<BaseTag, void (*)(BaseTag*)> tagOwner(tag, [](BaseTag* x) { BaseTag::Free(x); });
          WriteParams(tag, tj, tagLabel);
          CheckClones(tag, tagLabel);
          // Inserted before its graph is built, so a failure in the graph leaves the tag to be
          // freed along with its object.
          op->InsertTag(tagOwner.release(), lastTag);
          lastTag = tag;
          if (tj.contains("graph")) BuildGraph(tag, tj["graph"], tagLabel);
        }
      }
      if (obj.contains("children")) {
        const Json& children = obj["children"];
        if (!children.is_array()) Fail(label, "\"children\" must be an array, not " + Shown(children));
        BuildObjects(children, op, here + ".children");
      }
    }
  }

  // A port of a graph node by its id, symbol or "@Name" among the node's described ports.
  LONG PortId(GvNode* n, const std::string& key, const std::string& label) {
    // A name must be in the node's description, while a number that the description lacks is
    // returned as it is. It is then judged by the caller: a listed port through `DescribedIO`, a
    // connection's port when it is added to the node.
    std::string why;
    const hostimpl::DescriptionParameter* e = FindElement(Desc(n), key, why);
    if (!why.empty()) Fail(label, why);
    LONG id = 0;
    if (e) id = e->id;
    else if (!ParseInt(key, id)) Fail(label, "node " + Quoted(n->GetName().Std()) + " has no port " + Quoted(key));
    return id;
  }

  static GvPortIO DescribedIO(GvNode* n, LONG id) {
    // Inputs are searched first, so an id described on both sides counts as an input.
    for (GvPortIO io : {GV_PORT_INPUT, GV_PORT_OUTPUT})
      for (const auto& [pid, pd] : n->GetDescribedPorts(io))
        if (pid == id) return io;
    return GV_PORT_INVALID;
  }

  // The graph of a graph tag: its nodes, their parameters and ports, then the connections
  // "node.port" to "node.port" (a port by id, symbol or "@Name").
  void BuildGraph(BaseTag* tag, const Json& g, const std::string& label) {
    GvNodeMaster* m = GvGetNodeMaster(tag);
    if (!m) Fail(label, "only graph tags (type " + std::to_string(Texpresso) + ") take a \"graph\"");
    CheckKeys(g, label + ": \"graph\"", {"nodes", "connections"});
    // Belongs to this graph alone: two graphs may use the same node ids, and since these nodes
    // never enter `byId_`, no link, animation or action of the file can name them.
    std::unordered_map<std::string, GvNode*> nodes;
    // Nodes whose "ports" list their unconnected ports: connections add ports of their own there.
    std::unordered_set<const GvNode*> listed;
    if (g.contains("nodes")) {
      const Json& list = g["nodes"];
      if (!list.is_array()) Fail(label, "\"nodes\" must be an array, not " + Shown(list));
      for (size_t i = 0; i < list.size(); ++i) {
        const Json& nj = list[i];
        const std::string at = label + ": graph node at nodes[" + std::to_string(i) + "]";
        if (!nj.is_object()) Fail(at, "must be a JSON object, not " + Shown(nj));
        if (!nj.contains("id") || !nj["id"].is_string() || nj["id"].get<std::string>().empty())
          Fail(at, "\"id\" must be a non-empty string, not " + (nj.contains("id") ? Shown(nj["id"]) : "missing"));
        const std::string id = nj["id"].get<std::string>();
        const std::string nlabel = label + ": graph node " + Quoted(id);
        CheckKeys(nj, nlabel, {"id", "type", "name", "params", "ports"});
        if (nodes.count(id)) Fail(nlabel, "the id is used twice in the graph");
        if (!nj.contains("type")) Fail(nlabel, "\"type\" is missing");
        std::string why;
        const NodeType* t = FindType(nj["type"], NodeKind::GraphNode, why);
        if (!t) Fail(nlabel, why);
        String err;
        GvNode* n = m->CreateNode(t->id, &err);
        if (!n) Fail(nlabel, err.Std());
        if (nj.contains("name") && !nj["name"].is_string()) Fail(nlabel, "\"name\" must be a string, not " + Shown(nj["name"]));
        n->SetName(String(nj.contains("name") ? nj["name"].get<std::string>() : id));
        nodes[id] = n;
        WriteParams(n, nj, nlabel);
        // Without "ports" the node keeps those it was made with, and connections may use them as
        // they are.
        if (!nj.contains("ports")) continue;
        // The ports as listed, in place of those the node is made with.
        const Json& ports = nj["ports"];
        if (!ports.is_array()) Fail(nlabel, "\"ports\" must be an array of port ids, not " + Shown(ports));
        // The node's own ports are all removed, inputs and outputs, before the listed ones are
        // added. "ports": [] therefore leaves the node with none until a connection adds one; the
        // writer gives the list even when it is empty.
        listed.insert(n);
        while (n->GetInPortCount() > 0) n->RemovePort(n->GetInPort(0));
        while (n->GetOutPortCount() > 0) n->RemovePort(n->GetOutPort(0));
        for (const Json& pj : ports) {
          LONG pid = 0;
          if (!JsonLong(pj, pid)) {
            if (!pj.is_string()) Fail(nlabel, "a port must be an id or a name, not " + Shown(pj));
            pid = PortId(n, pj.get<std::string>(), nlabel);
          }
          const GvPortIO io = DescribedIO(n, pid);
          if (io == GV_PORT_INVALID || !n->AddPort(io, pid, &err))
            Fail(nlabel, io == GV_PORT_INVALID ? "node " + Quoted(n->GetName().Std()) + " has no port " + std::to_string(pid)
                                               : err.Std());
        }
      }
    }
    if (!g.contains("connections")) return;
    const Json& list = g["connections"];
    if (!list.is_array()) Fail(label, "\"connections\" must be an array, not " + Shown(list));
    for (size_t i = 0; i < list.size(); ++i) {
      const Json& cj = list[i];
      const std::string clabel = label + ": connection " + std::to_string(i);
      if (!cj.is_array() || cj.size() != 2 || !cj[0].is_string() || !cj[1].is_string())
        Fail(clabel, "must be [\"node.port\", \"node.port\"], not " + Shown(cj));
      GvNode* ends[2] = {};
      LONG ids[2] = {};
      // The first end is the source, where an output is looked for, the second the target, where
      // an input is.
      for (int k = 0; k < 2; ++k) {
        const std::string s = cj[size_t(k)].get<std::string>();
        // Split at the last dot, so a node id may hold dots itself: "a.b.2000" is port 2000 of
        // node "a.b". An empty part on either side is refused.
        const size_t dot = s.rfind('.');
        if (dot == std::string::npos || dot == 0 || dot + 1 == s.size())
          Fail(clabel, Quoted(s) + " must be \"node.port\"");
        auto it = nodes.find(s.substr(0, dot));
        if (it == nodes.end()) Fail(clabel, Quoted(s) + ": no node " + Quoted(s.substr(0, dot)) + " in the graph");
        ends[k] = it->second;
        ids[k] = PortId(it->second, s.substr(dot + 1), clabel);
      }
      String err;
      GvPort* out = nullptr;
      // One output can feed several inputs, so a port with the right id is used again. On a node
      // that lists its ports an unconnected one is passed over: the list says that it stays
      // unconnected. A port that an earlier connection of this graph added there already has a
      // connection and is shared.
      for (LONG p = 0; p < ends[0]->GetOutPortCount() && !out; ++p)
        if (GvPort* q = ends[0]->GetOutPort(p); q->GetMainID() == ids[0] && (!listed.count(ends[0]) || q->GetNrOfConnections() > 0))
          out = q;
      if (!out) out = ends[0]->AddPort(GV_PORT_OUTPUT, ids[0], &err);
      if (!out) Fail(clabel, err.Std());
      GvPort* in = nullptr;
      // An input takes a single source, so only one without a connection will do. On a node that
      // lists its ports the search is not made at all, and every connection adds a new input with
      // the same main id, which leaves the listed ones free.
      for (LONG p = 0; p < ends[1]->GetInPortCount() && !in && !listed.count(ends[1]); ++p)
        if (GvPort* q = ends[1]->GetInPort(p); q->GetMainID() == ids[1] && !q->IsIncomingConnected()) in = q;
      if (!in) in = ends[1]->AddPort(GV_PORT_INPUT, ids[1], &err);
      if (!in) Fail(clabel, err.Std());
      if (!m->Connect(ends[0], out, ends[1], in, &err)) Fail(clabel, err.Std());
    }
  }

  void BuildMaterials(const Json& list) {
    for (size_t i = 0; i < list.size(); ++i) {
      const Json& mj = list[i];
      const std::string label = Label(mj, "materials[" + std::to_string(i) + "]", NodeKind::Material);
      CheckKeys(mj, label, {"id", "type", "name", "params", "shaders"});
      auto* mat = static_cast<BaseMaterial*>(Allocate(mj, label, NodeKind::Material));
      std::unique_ptr<BaseMaterial, void (*)(BaseMaterial*)> owner(mat, [](BaseMaterial* m) { BaseMaterial::Free(m); });
      WriteParams(mat, mj, label);
      // The shaders are hung on the material while `owner` still holds it, so a failure in one of
      // them frees the material and the shaders made so far.
      BuildShaders(mat, mj, label, "materials[" + std::to_string(i) + "]");
      scene_->doc_->InsertMaterial(owner.release());
    }
  }

  // The shaders of a material or shader, in file order, each with its own.
  template <class Owner>
  void BuildShaders(Owner* owner, const Json& oj, const std::string& ownerLabel, const std::string& path) {
    // Serves materials and shaders alike, as both take shaders. It recurses into each shader's own
    // list; `CollectShaderIds` has limited the depth before the first one is made.
    if (!oj.contains("shaders")) return;
    const Json& list = oj["shaders"];
    if (!list.is_array()) Fail(ownerLabel, "\"shaders\" must be an array, not " + Shown(list));
    BaseShader* last = nullptr;
    for (size_t i = 0; i < list.size(); ++i) {
      const Json& sj = list[i];
      const std::string here = path + ".shaders[" + std::to_string(i) + "]";
      const std::string label = Label(sj, here, NodeKind::Shader);
      CheckKeys(sj, label, {"id", "type", "name", "params", "shaders"});
      auto* sh = static_cast<BaseShader*>(Allocate(sj, label, NodeKind::Shader));
      owner->InsertShader(sh, last);  // freed with its owner from here on
      last = sh;
      WriteParams(sh, sj, label);
      BuildShaders(sh, sj, label, here);
    }
  }

  std::vector<Vector> ReadPoints(const Json& pj, const std::string& label) const {
    std::vector<Vector> points(pj.size());
    for (size_t i = 0; i < pj.size(); ++i)
      if (!JsonVector(pj[i], points[i]))
        Fail(label, "point " + std::to_string(i) + " must be [x, y, z], not " + Shown(pj[i]));
    return points;
  }

  // "segments": point counts, each at least 1, adding up to the points.
  void ReadSpline(SplineObject* spline, const Json& obj, const std::string& label) const {
    // Used for an absent key, so the same checks run whatever is given. "segments" without
    // "points" then fails at the sum, since every count is at least 1.
    const Json none = Json::array();
    const Json& pj = obj.contains("points") ? obj["points"] : none;
    const Json& sj = obj.contains("segments") ? obj["segments"] : none;
    if (!pj.is_array()) Fail(label, "\"points\" must be an array of [x, y, z], not " + Shown(pj));
    if (!sj.is_array()) Fail(label, "\"segments\" must be an array of point counts, not " + Shown(sj));
    if (pj.size() > size_t(MAXLONGl)) Fail(label, "holds too many points");
    const std::vector<Vector> points = ReadPoints(pj, label);
    std::vector<LONG> counts;
    // Wider than the counts, because two of them near the top of the 32-bit range already add up
    // to more than that range holds.
    LLONG sum = 0;
    for (size_t i = 0; i < sj.size(); ++i) {
      LONG c = 0;
      if (!JsonLong(sj[i], c) || c < 1)
        Fail(label, "segment " + std::to_string(i) + " must be a point count of at least 1, not " + Shown(sj[i]));
      counts.push_back(c);
      sum += c;
    }
    // Segments of 3 and 4 points need exactly 7 points. With no segments at all any number of
    // points is accepted.
    if (!counts.empty() && sum != LLONG(points.size()))
      Fail(label, "the segments count " + std::to_string(sum) + " points, the spline has " +
                      std::to_string(points.size()));
    if (!spline->ResizeObject(LONG(points.size()))) Fail(label, "out of memory for its points");
    std::copy(points.begin(), points.end(), spline->GetPointW());
    spline->SetSegments(counts);
  }

  // The points and polygons of a "Polygon" object, or the points and segments of a "Spline", checked
  // whole before the object takes them.
  void ReadPolygons(BaseObject* op, const Json& obj, const std::string& label) const {
    // An object given none of these keys keeps the points and polygons it was made with.
    if (!obj.contains("points") && !obj.contains("polygons") && !obj.contains("segments")) return;
    auto* spline = dynamic_cast<SplineObject*>(op);
    // The type is compared in addition to the cast, because other classes may derive from
    // SplineObject, and only the plain spline takes its points from the file.
    if (spline && op->GetType() == Ospline && !obj.contains("polygons")) {
      ReadSpline(spline, obj, label);
      return;
    }
    auto* poly = dynamic_cast<PolygonObject*>(op);
    if (!poly || op->GetType() != Opolygon || obj.contains("segments"))
      Fail(label, "only \"Polygon\" objects take \"points\" and \"polygons\", only \"Spline\" objects \"points\" and \"segments\"");
    const Json none = Json::array();
    const Json& pj = obj.contains("points") ? obj["points"] : none;
    const Json& qj = obj.contains("polygons") ? obj["polygons"] : none;
    if (!pj.is_array()) Fail(label, "\"points\" must be an array of [x, y, z], not " + Shown(pj));
    if (!qj.is_array()) Fail(label, "\"polygons\" must be an array of point index lists, not " + Shown(qj));
    if (pj.size() > size_t(MAXLONGl) || qj.size() > size_t(MAXLONGl)) Fail(label, "holds too many points or polygons");
    const std::vector<Vector> points = ReadPoints(pj, label);
    std::vector<CPolygon> polys(qj.size());
    for (size_t i = 0; i < qj.size(); ++i) {
      const Json& q = qj[i];
      const std::string what = "polygon " + std::to_string(i);
      if (!q.is_array() || (q.size() != 3 && q.size() != 4))
        Fail(label, what + " must list three or four point indices, not " + Shown(q));
      LONG corner[4] = {};
      for (size_t k = 0; k < q.size(); ++k) {
        if (!JsonLong(q[k], corner[k])) Fail(label, what + " must list point indices, not " + Shown(q[k]));
        // The sign is tested first; cast to size_t, a negative index would be a huge number and
        // only by luck give the right message. With 4 points the indices 0 to 3 are accepted.
        if (corner[k] < 0 || size_t(corner[k]) >= points.size())
          Fail(label, what + ": point index " + std::to_string(corner[k]) + " is out of range (" +
                          std::to_string(points.size()) + " points)");
      }
      polys[i] = q.size() == 3 ? CPolygon(corner[0], corner[1], corner[2])
                               : CPolygon(corner[0], corner[1], corner[2], corner[3]);
    }
    // Nothing has touched the object up to here, so a bad point or polygon never leaves it half
    // filled. The resize has to succeed before the write pointers are asked for.
    if (!poly->ResizeObject(LONG(points.size()), LONG(polys.size()))) Fail(label, "out of memory for its polygons");
    std::copy(points.begin(), points.end(), poly->GetPointW());
    std::copy(polys.begin(), polys.end(), poly->GetPolygonW());
  }

  // Clone generators and clone selections whose values would make no clones or too many.
  void CheckClones(const BaseList2D* node, const std::string& label) const {
    String why;
    if (!hostimpl::CheckMoGraphParameters(node, why)) Fail(label, why.Std());
  }

  BaseList2D* Allocate(const Json& obj, const std::string& label, NodeKind kind) {
    // Returns a node that belongs to the caller, who must put it into an owner or insert it before
    // anything can throw. Its id is recorded in `byId_` at once, so the values written later can
    // be linked to it.
    if (!obj.contains("type")) Fail(label, "\"type\" is missing");
    std::string why;
    const NodeType* type = FindType(obj["type"], kind, why);
    if (!type) Fail(label, why);
    BaseList2D* node = kind == NodeKind::Tag        ? static_cast<BaseList2D*>(BaseTag::Alloc(type->id))
                       : kind == NodeKind::Material ? static_cast<BaseList2D*>(BaseMaterial::Alloc(type->id))
                       : kind == NodeKind::Shader   ? static_cast<BaseList2D*>(BaseShader::Alloc(type->id))
                       : kind == NodeKind::VideoPost ? static_cast<BaseList2D*>(BaseVideoPost::Alloc(type->id))
                                                    : static_cast<BaseList2D*>(BaseObject::Alloc(type->id));
    if (!node)
      Fail(label, "the " + std::string(KindWord(kind)) + " " + Quoted(type->name.Std()) + " could not be made");
    // The name is the "name" given, else the "id", else the display name of the type.
    String name = type->name;
    if (obj.contains("name")) {
      if (!obj["name"].is_string()) {
        // Freed by hand, because no owner holds the node yet when this error is thrown.
        FreeNode(node, kind);
        Fail(label, "\"name\" must be a string, not " + Shown(obj["name"]));
      }
      name = String(obj["name"].get<std::string>());
    } else if (obj.contains("id")) {
      name = String(obj["id"].get<std::string>());
    }
    node->SetName(name);
    if (obj.contains("id")) byId_[obj["id"].get<std::string>()] = node;
    return node;
  }

  static void FreeNode(BaseList2D* node, NodeKind kind) {
    // The node goes back through the class that `Allocate` made it with. A new kind there needs
    // its branch here, or it would be freed as an object.
    if (kind == NodeKind::Material) {
      auto* m = static_cast<BaseMaterial*>(node);
      BaseMaterial::Free(m);
    } else if (kind == NodeKind::Shader) {
      auto* s = static_cast<BaseShader*>(node);
      BaseShader::Free(s);
    } else if (kind == NodeKind::Tag) {
      auto* t = static_cast<BaseTag*>(node);
      BaseTag::Free(t);
    } else if (kind == NodeKind::VideoPost) {
      auto* v = static_cast<BaseVideoPost*>(node);
      BaseVideoPost::Free(v);
    } else {
      auto* o = static_cast<BaseObject*>(node);
      BaseObject::Free(o);
    }
  }

  const DescParams& Desc(const BaseList2D* node) { return check_.Desc(node); }

  // The description decides; a parameter it lacks is known by the value it holds after `Init`
  // (or that its plug-in answers).
  ParamInfo Param(BaseList2D* node, const std::string& key, const std::string& label) {
    std::string why;
    const hostimpl::DescriptionParameter* e = FindElement(Desc(node), key, why);
    if (!why.empty()) Fail(label, why);
    ParamInfo param;
    if (e) {
      if (e->dtype == DTYPE_BUTTON) Fail(label, "parameter " + Quoted(key) + " is a button; press it in \"actions\"");
      param.id = e->id;
      param.type = e->dtype;
      if (e->dtype == DA_LONG) param.cycle = DescriptionCycle(node, e->id);
      param.element = e;
      return param;
    }
    // Only a numeric key gets past the first test, as a symbol or "@Name" has to be in the
    // description. The node must then answer with a value, and the type of that value decides what
    // the file may give. No choice labels are known for such a parameter.
    LONG id = 0;
    GeData value;
    if (!ParseInt(key, id) || id <= 0 || !node->GetParameter(DescID(id), value))
      Fail(label, "unknown parameter " + Quoted(key));
    param.id = id;
    param.type = value.GetType();
    return param;
  }

  // A button of the description; an id the description lacks is left to the node.
  LONG Command(BaseList2D* node, const Json& key, const std::string& label) {
    // A JSON number is returned as it stands. A string is looked up in the description and must
    // name a button there, or else be the digits of a positive id.
    LONG id = 0;
    if (JsonLong(key, id)) return id;
    if (!key.is_string()) Fail(label, "\"press\" must name a button, not " + Shown(key));
    const std::string k = key.get<std::string>();
    std::string why;
    const hostimpl::DescriptionParameter* e = FindElement(Desc(node), k, why);
    if (!why.empty()) Fail(label, why);
    if (e && e->dtype != DTYPE_BUTTON) Fail(label, Quoted(k) + " is not a button");
    if (e) return e->id;
    if (!ParseInt(k, id) || id <= 0) Fail(label, "unknown button " + Quoted(k));
    return id;
  }

  void CheckTarget(const std::string& target, const std::string& label, const std::string& key) const {
    // Looks into `ids_`, the ids collected in advance, and not into `byId_`, because the target
    // may come later in the file and not have been made yet.
    if (!target.empty() && !ids_.count(target))
      Fail(label, "parameter " + Quoted(key) + " links to " + Quoted(target) +
                      ", which is not the id of an object or tag of the scene");
  }

  // Checks a value against the parameter; links are only checked here and resolved later.
  GeData Value(const ParamInfo& param, const Json& v, const std::string& key, const std::string& label,
               bool* deferred) const {
    const ValueKind kind = KindOfType(param.type);
    auto wrong = [&]() { Fail(label, "parameter " + Quoted(key) + " takes " + Expected(kind) + ", not " + Shown(v)); };
    GeData out;
    if (kind == ValueKind::Link) {
      std::string target;
      if (!JsonLinkTarget(v, target)) wrong();
      CheckTarget(target, label, key);
    } else if (kind == ValueKind::List) {
      std::vector<ListEntry> entries;
      if (!JsonList(v, entries)) wrong();
      for (const auto& e : entries) CheckTarget(e.target, label, key);
      // A list holds an object once: what the earlier entries of one asked is dropped, never unsaid.
      for (const ListEntry& e : RepeatedTargets(entries))
        GePrint(String(file_ + ": " + label + ": parameter " + Quoted(key) + " lists " + Quoted(e.target) +
                       " more than once; a list holds an object once, and its last entry (flags " +
                       std::to_string(e.flags) + ") stands"));
    } else if (kind == ValueKind::Integer && v.is_string() && param.cycle.GetCount() > 0) {
      // A choice by its label, as `tolum describe` lists them.
      std::string labels;
      // `out` starts without a type and gets one at the first label that equals the text, which
      // ends the loop. Of two equal labels the earlier one therefore wins, and
      // `SceneWriter::ChoiceLabel` counts on that. The labels collected on the way are shown only
      // if none matched, and then the list is complete.
      for (LONG i = 0; i < param.cycle.GetCount() && out.GetType() == DA_NIL; ++i) {
        const LONG value = param.cycle.GetIndexId(i);
        const std::string name = param.cycle.GetString(value).Std();
        if (name == v.get<std::string>()) out = GeData(value);
        labels += (i ? ", " : "") + Quoted(name);
      }
      if (out.GetType() == DA_NIL)
        Fail(label, "parameter " + Quoted(key) + " takes an integer or one of " + labels + ", not " + Shown(v));
    } else if (!PlainValue(v, kind, out)) {
      wrong();
    }
    if (kind == ValueKind::Link || kind == ValueKind::List) {
      // `WriteParams` passes `deferred`, since targets may still be missing while the nodes are
      // built; the value then stays empty and is made later. `ReadActions` passes nullptr, as it
      // runs when all nodes exist, and gets the finished value.
      if (deferred)
        *deferred = true;
      else
        out = LinkValue(kind, v);
    }
    return out;
  }

  // A link or list value whose targets all exist by now.
  GeData LinkValue(ValueKind kind, const Json& v) const {
    if (kind == ValueKind::Link) {
      std::string target;
      // The results of the two readers need no test: `Value` has been through the same JSON and
      // refused what does not fit. `byId_` must hold all nodes by now, since `at` throws for an id
      // it lacks.
      JsonLinkTarget(v, target);
      return GeData(target.empty() ? nullptr : byId_.at(target));
    }
    std::vector<ListEntry> entries;
    JsonList(v, entries);
    InExcludeData list;
    for (const auto& e : entries) list.InsertObject(byId_.at(e.target), e.flags);
    return GeData(CUSTOMDATATYPE_INEXCLUDE_LIST, list);
  }

  void WriteParams(BaseList2D* node, const Json& obj, const std::string& label) {
    if (!obj.contains("params")) return;
    const Json& params = obj["params"];
    if (!params.is_object()) Fail(label, "\"params\" must be a JSON object, not " + Shown(params));
    // The container as the node was made, copied before the first value of the file goes in;
    // `EditInFileOrder` puts it back. A node with no parameters in the file needs no copy.
    if (!params.empty()) initial_.push_back({node, *node->GetDataInstance()});
    for (const auto& [key, v] : params.items()) {
      const ParamInfo param = Param(node, key, label);
      bool deferred = false;
      CheckGradient(param, v, key, label);
      GeData value = Value(param, v, key, label, &deferred);
      if (deferred) {
        // A deferred value is recorded twice: `pending_` is written by `ResolveLinks` before the
        // edits, and `edits_` keeps the value's place in the order of the file for the replay.
        pending_.push_back({node, param.id, KindOfType(param.type), v});
        edits_.push_back({node, param.id, KindOfType(param.type), GeData(), &v, &v, key, label});
        continue;
      }
      // The labels wait for the whole document: some classes fill their choices from the scene.
      CheckValue(node, param.id, value, v, key, label, "");
      // Written without the description's check, unlike the edit made of it later. `value` may
      // differ from the file's by now, as `CheckValue` brings it into range, and the edit keeps
      // this same value.
      node->SetParameter(DescID(param.id), value);
      edits_.push_back({node, param.id, KindOfType(param.type), value, nullptr, &v, key, label});
    }
  }

  // The file's values once more, each as a user's edit of a node as `Init` made it, in the order of
  // the file: a description's check then sets what a value implies (a mode's vector, a preset's
  // value), and where the file gives both, its later value stands. The values were written once
  // before only so that the checks while building see them.
  void EditInFileOrder() {
    // All labels are checked before anything is put back, while the nodes still hold the values
    // and links of the file, since choices may depend on them. Values given as plain integers are
    // caught here if they are no choice of the parameter.
    for (const Edit& e : edits_) {
      std::string why;
      if (e.kind == ValueKind::Integer && !check_.CheckLabels(e.node, e.param, e.value, Quoted(e.key), [&e] { return Shown(*e.given); }, why))
        Fail(e.label, why);
    }
    // All containers are put back before the first edit. Done node by node, an edit that looks at
    // another node could still find a value of the first writing there.
    for (auto& [node, bc] : initial_) node->SetData(bc);
    for (const Edit& e : edits_)
      EditParameter(e.node, DescID(e.param), e.link ? LinkValue(e.kind, *e.link) : e.value, scene_->doc_);
  }

  // The one check of a value (`ValueCheck`): set into its range with one console line, or the file
  // refused. Without `labels`, a choice's labels are left for later.
  void CheckValue(BaseList2D* node, LONG id, GeData& value, const Json& given, const std::string& key,
                  const std::string& label, const std::string& where, bool labels = false) {
    std::string words;
    const auto shown = [&given] { return Shown(given); };
    // `value` is changed in place when it lies outside the parameter's range, so the caller writes
    // or keeps the corrected one. A refusal leaves through `Fail` and does not return.
    const auto verdict = labels ? check_.Check(node, id, value, Quoted(key), shown, words)
                                : check_.CheckValue(node, id, value, Quoted(key), shown, words);
    if (verdict == ValueCheck::Verdict::Refused) Fail(label, words);
    if (verdict == ValueCheck::Verdict::Clamped) GePrint(String(file_ + ": " + label + ": " + words + where));
  }

  // What is wrong inside a gradient, before `Value` refuses it for its shape alone.
  void CheckGradient(const ParamInfo& param, const Json& v, const std::string& key, const std::string& label) const {
    if (KindOfType(param.type) != ValueKind::Gradient) return;
    Gradient gradient;
    std::string why;
    if (!JsonGradient(v, gradient, why) && !why.empty()) Fail(label, "parameter " + Quoted(key) + ": " + why);
  }

  void ResolveLinks() {
    // Writes links and lists once all nodes exist, so the label checks that `EditInFileOrder`
    // begins with find them in place; the replay then sets them again in the file's order.
    for (const PendingLink& p : pending_) p.node->SetParameter(DescID(p.param), LinkValue(p.kind, p.value));
  }

  BaseList2D* Target(const Json& id, const std::string& where) const {
    if (!id.is_string()) Fail(where, "\"object\" must be the id of an object or tag, not " + Shown(id));
    // Only for use after all nodes were made. Materials and shaders are found as well as objects
    // and tags, because `byId_` holds every node that was given an id.
    auto it = byId_.find(id.get<std::string>());
    if (it == byId_.end())
      Fail(where, Quoted(id.get<std::string>()) + " is not the id of an object or tag of the scene");
    return it->second;
  }

  static BaseLink LinkTo(BaseList2D* node) {
    BaseLink l;
    l.SetLink(node);
    return l;
  }

  void ReadAnimation(const Json& anim) {
    if (!anim.is_object()) Fail("\"animation\"", "must be a JSON object, not " + Shown(anim));
    for (const auto& [id, channels] : anim.items()) {
      BaseList2D* node = Target(Json(id), "\"animation\"");
      const std::string label = std::string(node->IsInstanceOf(Tbase) ? "tag " : "object ") + Quoted(id);
      if (!channels.is_object()) Fail(label, "its animation must be a JSON object, not " + Shown(channels));
      for (const auto& [channel, keys] : channels.items()) {
        SceneTrack track;
        track.object = id;
        track.node = LinkTo(node);
        ValueKind kind = ValueKind::Vector;
        ParamInfo param;
        // These three names are taken before any parameter is looked up, so a parameter whose
        // symbol is "pos" is animated by its id or its "@Name".
        if (channel == "pos" || channel == "rot" || channel == "scale") {
          if (!node->IsInstanceOf(Obase)) Fail(label, "only objects have " + Quoted(channel));
          track.channel = channel == "pos"   ? SceneTrack::Channel::Position
                          : channel == "rot" ? SceneTrack::Channel::Rotation
                                             : SceneTrack::Channel::Scale;
        } else {
          param = Param(node, channel, label);
          kind = KindOfType(param.type);
          if (kind != ValueKind::Integer && kind != ValueKind::Real && kind != ValueKind::Vector &&
              kind != ValueKind::Bool)
            Fail(label, "parameter " + Quoted(channel) + " cannot be animated");
          track.channel = SceneTrack::Channel::Parameter;
          track.param = param.id;
        }
        const std::string what = "the keys of " + Quoted(channel);
        if (!keys.is_array() || keys.empty()) Fail(label, what + " must be a non-empty array of [frame, value]");
        for (const Json& k : keys) {
          SceneKey key;
          if (!k.is_array() || k.size() != 2 || !JsonLong(k[0], key.frame))
            Fail(label, what + " must be [frame, value] pairs, not " + Shown(k));
          // Read with `PlainValue` and not with `Value`, so a choice is keyed by its number and
          // not by its label; `SceneWriter::Animation` writes the number accordingly.
          if (!PlainValue(k[1], kind, key.value))
            Fail(label, what + " take " + Expected(kind) + ", not " + Shown(k[1]));
          if (track.channel == SceneTrack::Channel::Parameter)
            CheckValue(node, param.id, key.value, k[1], channel, label,
                       " (the key at frame " + std::to_string(key.frame) + ")", true);
          track.keys.push_back(std::move(key));
          if (track.keys.size() % kStopEvery == 0 && Stopped(stop_)) throw Stop{};
        }
        // Keys may stand in any order in the file. Sorting brings equal frames next to each other,
        // where the loop below finds them: keys at 10, 0 and 10 become 0, 10, 10 and are refused.
        std::stable_sort(track.keys.begin(), track.keys.end(),
                         [](const SceneKey& a, const SceneKey& b) { return a.frame < b.frame; });
        for (size_t i = 1; i < track.keys.size(); ++i)
          if (track.keys[i].frame == track.keys[i - 1].frame)
            Fail(label, what + " have two keys at frame " + std::to_string(track.keys[i].frame));
        // Choices are stepped: blended from 1 to 3, such a parameter would pass through 2, which
        // may be an unrelated choice.
        if (track.channel == SceneTrack::Channel::Parameter) track.steps = check_.IsChoice(node, param.id);
        scene_->tracks_.push_back(std::move(track));
      }
    }
  }

  void ReadActions(const Json& actions) {
    if (!actions.is_array()) Fail("\"actions\"", "must be an array, not " + Shown(actions));
    for (size_t i = 0; i < actions.size(); ++i) {
      const Json& a = actions[i];
      const std::string where = "action " + std::to_string(i);
      CheckKeys(a, where, {"frame", "object", "set", "press", "menu"});
      SceneAction action;
      if (a.contains("frame") && !JsonLong(a["frame"], action.frame))
        Fail(where, "\"frame\" must be an integer, not " + Shown(a["frame"]));
      if (!a.contains("object")) Fail(where, "\"object\" is missing");
      BaseList2D* node = Target(a["object"], where);
      action.object = a["object"].get<std::string>();
      action.node = LinkTo(node);
      const std::string label = where + " on " + Quoted(action.object);
      // Counts the keys that are there, whatever their values are, so "menu": false next to
      // "press" is refused as well.
      const int kinds = int(a.contains("set")) + int(a.contains("press")) + int(a.contains("menu"));
      if (kinds != 1) Fail(label, "needs exactly one of \"set\", \"press\" and \"menu\"");
      if (a.contains("set")) {
        action.kind = SceneAction::Kind::Set;
        const Json& set = a["set"];
        if (!set.is_object()) Fail(label, "\"set\" must be a JSON object, not " + Shown(set));
        for (const auto& [key, v] : set.items()) {
          const ParamInfo param = Param(node, key, label);
          CheckGradient(param, v, key, label);
          // Pushed first and then checked in place, so a value set into its range by `CheckValue`
          // is the one the action keeps.
          action.values.push_back({param.id, Value(param, v, key, label, nullptr)});
          CheckValue(node, param.id, action.values.back().second, v, key, label, "", true);
        }
      } else if (a.contains("press")) {
        action.kind = SceneAction::Kind::Press;
        action.command = Command(node, a["press"], label);
      } else {
        action.kind = SceneAction::Kind::Menu;
        if (a["menu"] != true) Fail(label, "\"menu\" must be true");
      }
      // Actions stay in the order of the file; they are not sorted by frame. `SetFrame` goes
      // through them all and runs those of one frame in this order.
      scene_->actions_.push_back(std::move(action));
      if (scene_->actions_.size() % kStopEvery == 0 && Stopped(stop_)) throw Stop{};
    }
  }

  // The render settings' video posts, in file order, after any the document starts with.
  void BuildVideoPosts(const Json& r) {
    // Covers "render" as a whole, its size included, so `ReadRender` checks no keys. `Build` calls
    // this earlier than `ReadRender`, because links inside the video posts have to be resolved
    // along with the others.
    CheckKeys(r, "\"render\"", {"width", "height", "videoPosts"});
    if (!r.contains("videoPosts")) return;
    const Json& list = r["videoPosts"];
    if (!list.is_array()) Fail("\"render\"", "\"videoPosts\" must be an array, not " + Shown(list));
    RenderData* rd = scene_->doc_->GetActiveRenderData();
    if (!rd) Fail("\"render\"", "the document has no render settings");
    // Goes on to the last video post the settings already have; null when there is none.
    BaseVideoPost* last = rd->GetFirstVideoPost();
    while (last && last->GetNext()) last = last->GetNext();
    for (size_t i = 0; i < list.size(); ++i) {
      const Json& vj = list[i];
      const std::string here = "render.videoPosts[" + std::to_string(i) + "]";
      if (!vj.is_object()) Fail("video post at " + here, "must be a JSON object, not " + Shown(vj));
      const std::string label = "video post at " + here;
      CheckKeys(vj, label, {"type", "name", "params"});
      auto* vp = static_cast<BaseVideoPost*>(Allocate(vj, label, NodeKind::VideoPost));
      rd->InsertVideoPost(vp, last);  // freed with the render settings from here on
      last = vp;
      WriteParams(vp, vj, label);
    }
  }

  void ReadRender(const Json& r) {
    RenderData* rd = scene_->doc_->GetActiveRenderData();
    // A size the file does not give keeps the document's value. It must be positive even where
    // there are no render settings to take it.
    for (const auto& [key, id] : {std::pair<const char*, LONG>{"width", RDATA_XRES}, {"height", RDATA_YRES}}) {
      if (!r.contains(key)) continue;
      LONG v = 0;
      if (!JsonLong(r[key], v) || v <= 0) Fail("\"render\"", Quoted(key) + " must be a positive integer");
      if (rd) rd->GetDataInstance()->SetLong(id, v);
    }
  }

  std::string file_;
  const Json& root_;
  std::unique_ptr<Scene> scene_;
  std::set<std::string> ids_;
  // Plain pointers, filled as nodes are made; they belong to the document or to an owner in the
  // building functions. They are good only while `Build` runs, which hands them on as links at its
  // end.
  std::map<std::string, BaseList2D*> byId_;
  std::vector<PendingLink> pending_;
  std::vector<std::pair<BaseList2D*, BaseContainer>> initial_;  // containers before the file's values
  std::vector<Edit> edits_;
  ValueCheck check_;
  BaseThread* stop_ = nullptr;
  LONG built_ = 0;  // objects made, for the stop's test
};

// ---- Scene ----

Scene::~Scene() { BaseDocument::Free(doc_); }

BaseDocument* Scene::TakeDocument() {
  // The caller has to free the document from now on. The scene lives on without one: `SetFrame`
  // does nothing, `Find` and `IdOf` find nothing, and `GetFps` answers 30.
  BaseDocument* d = doc_;
  doc_ = nullptr;
  return d;
}

LONG Scene::GetFps() const { return doc_ ? doc_->GetFps() : 30; }

BaseList2D* Scene::Find(const std::string& id) const {
  // The link is followed anew on each call, so the answer is whatever the document gives for it
  // now and not a pointer kept from loading.
  if (!doc_) return nullptr;
  for (const auto& [key, link] : ids_)
    if (key == id) return link.GetLink(doc_);
  return nullptr;
}

std::string Scene::IdOf(const BaseList2D* node) const {
  if (!doc_ || !node) return {};
  for (const auto& [key, link] : ids_)
    if (link.GetLink(doc_) == node) return key;
  return {};
}

Scene::Placement& Scene::PlacementOf(BaseObject* op) {
  // Keeps position, rotation and scale as numbers for each animated object, so a track of one of
  // them leaves the other two as they were given. Taken from the matrix at each frame instead, a
  // rotation of 190 would come back as -170. `made` is the matrix that belongs to the numbers; a
  // difference from it tells that something else has moved the object.
  for (Placement& p : placements_)
    if (p.node.GetLink(doc_) == op) {
      // Moved by something else since: its values are read from where it is now.
      if (!(op->GetMl() == p.made)) WrittenLocalMatrix(op, p.pos, p.rot, p.scale);
      p.made = op->GetMl();
      return p;
    }
  Placement p;
  p.node.SetLink(op);
  WrittenLocalMatrix(op, p.pos, p.rot, p.scale);
  p.made = op->GetMl();
  placements_.push_back(std::move(p));
  // The reference points into a vector and is good only until the next call, which may add an
  // entry and move the others. `SetFrame` is done with it before it asks for another.
  return placements_.back();
}

void Scene::SetFrame(LONG frame) {
  if (!doc_) return;
  // The time is set first, then the tracks are applied in their order, then the actions of exactly
  // this frame. Actions in between are not made up for: going from frame 10 straight to 20 skips
  // one at 15, and setting a frame twice runs its actions twice.
  doc_->SetTime(BaseTime(frame, doc_->GetFps()));
  for (const SceneTrack& track : tracks_) {
    BaseList2D* node = track.node.GetLink(doc_);
    if (!node) continue;
    GeData value = Interpolate(track.keys, frame, track.steps);
    if (track.channel == SceneTrack::Channel::Parameter) {
      // Set directly, whereas a "set" action below goes through `EditParameter` as a user's edit
      // would.
      node->SetParameter(DescID(track.param), value);
      continue;
    }
    // The cast rests on the readers of tracks, which let position, rotation and scale tracks
    // through only on objects.
    auto* op = static_cast<BaseObject*>(node);
    Placement& at = PlacementOf(op);
    if (track.channel == SceneTrack::Channel::Position)
      at.pos = value.GetVector();
    else if (track.channel == SceneTrack::Channel::Rotation)
      at.rot = value.GetVector();
    else
      at.scale = value.GetVector();
    // The whole matrix is made again from the three parts. With a position and a rotation track on
    // one object, the second finds the first one's value in `at`. Recording the result in `made`
    // keeps the next call from taking this change for someone else's.
    SetLocalMatrix(op, at.pos, at.rot, at.scale);
    at.made = op->GetMl();
  }
  for (const SceneAction& action : actions_) {
    if (action.frame != frame) continue;
    BaseList2D* node = action.node.GetLink(doc_);
    if (!node) continue;
    switch (action.kind) {
      case SceneAction::Kind::Set:
        for (const auto& [id, value] : action.values) EditParameter(node, DescID(id), value, doc_);
        break;
      case SceneAction::Kind::Press: {
        DescriptionCommand cmd;
        cmd.id = DescID(action.command);
        node->Message(MSG_DESCRIPTION_COMMAND, &cmd);
        break;
      }
      case SceneAction::Kind::Menu: node->Message(kMsgMenuPrepare, doc_); break;
    }
  }
}

// ---- loading ----

std::unique_ptr<Scene> ParseScene(std::string_view text, const std::string& file, std::string* error, BaseThread* stop) {
  std::string ignored;
  // Lets the code below write the error whether or not the caller asked for it. It is cleared
  // first, so it stays empty on success.
  std::string& err = error ? *error : ignored;
  err.clear();
  // Caught ahead of the parser, which would only report an unexpected end.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    err = file + ": is empty, not a scene file";
    return nullptr;
  }
  // The text of a `SceneError` already starts with the file's name, the others get it here.
  // bad_alloc has to come before std::exception, from which it derives; the last branch also takes
  // what the JSON library throws. On every one of these paths the half-built scene has been freed
  // by the time the error is returned.
  try {
    Json root;
    if (!ReadJson(text, file, root, err, stop)) return nullptr;
    return SceneBuilder(file, root, stop).Build();
  } catch (const SceneError& e) {
    err = e.text;
  } catch (const Stop&) {
    err = file + ": " + kStoppedWords;
  } catch (const std::bad_alloc&) {
    err = file + ": out of memory";
  } catch (const std::exception& e) {
    err = file + ": " + e.what();
  }
  return nullptr;
}

namespace {

// Whether a regular file at `path` starts with the mark every stream of the host's files starts
// with (never waiting on a pipe: what is no file is read, and refused, as a scene file).
bool StartsWithDocumentMark(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // No reason is given here: `LoadSceneOrDocument` goes on to `LoadScene`, whose own attempt to
  // read the file reports it.
  if (fd < 0) return false;
  struct stat st {};
  char head[4] = {};
  // Evaluated from left to right, so what lies at the path is known to be a regular file before a
  // byte is read. A file of fewer than four bytes fails at the read and counts as not marked.
  const bool marked = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::read(fd, head, sizeof head) == 4 &&
                      std::memcmp(head, "HYPF", 4) == 0;
  ::close(fd);
  return marked;
}

}  // namespace

std::unique_ptr<Scene> LoadScene(const Filename& file, std::string* error, BaseThread* stop) {
  std::string text;
  std::string why;
  if (!hostimpl::ReadWholeFile(file.Path(), text, why)) {
    if (error) *error = file.GetString().Std() + ": " + why;
    return nullptr;
  }
  return ParseScene(text, file.GetString().Std(), error, stop);
}

std::unique_ptr<Scene> LoadSceneOrDocument(const Filename& file, std::string* error, BaseThread* stop) {
  // A document is told by the mark alone: its stream is then read once, by the reader that asks
  // the stop as it goes, not first whole and unasked.
  if (!StartsWithDocumentMark(file.Path())) return LoadScene(file, error, stop);
  const std::string name = file.GetString().Std();
  BaseDocument* doc = LoadDocument(file, SCENEFILTER_OBJECTS | SCENEFILTER_MATERIALS, stop);
  // A missing document may mean a stop or a failure; the thread is asked once more to tell which.
  if (!doc) {
    if (error)
      *error = name + (Stopped(stop) ? std::string(": ") + kStoppedWords
                                     : ": the document cannot be read (the console line before says why)");
    return nullptr;
  }
  // The document belongs to the builder's scene from this call on, also when null comes back: it
  // has then been freed with the scene, and there is nothing to clean up here.
  auto scene = SceneBuilder::FromDocument(doc, name, stop);
  if (!scene && error) *error = name + ": " + kStoppedWords;
  return scene;
}

// ---- dialog scripts ----

bool ParseDialogScript(std::string_view text, const std::string& file, DialogScript& script, std::string* error) {
  constexpr std::size_t kMaxSteps = 10000;
  constexpr std::size_t kMaxText = 4096;
  std::string err;
  Json root;
  auto fail = [&](std::string what) {
    // Keys and values quoted from the file stay on the error's one line.
    for (char& c : what)
      if (c == '\n' || c == '\r') c = ' ';
    if (error) *error = file + ": " + what;
    return false;
  };
  if (!ReadJson(text, file, root, err, nullptr)) {
    if (error) *error = err;
    return false;
  }
  if (!root.is_object()) return fail("a dialog script is an object with \"answers\" and \"steps\"");
  // Filled apart from the caller's script and moved over only at the very end, so a script with an
  // error leaves `script` as it was.
  DialogScript parsed;
  for (const auto& [key, value] : root.items()) {
    if (key == "answers") {
      if (!value.is_array() || value.size() > kMaxSteps) return fail("\"answers\" is a list of true and false");
      for (const Json& a : value) {
        if (!a.is_boolean()) return fail("\"answers\" is a list of true and false, not " + Shown(a));
        parsed.answers.push_back(a.get<bool>());
      }
    } else if (key == "steps") {
      if (!value.is_array() || value.size() > kMaxSteps)
        return fail("\"steps\" is a list of at most " + std::to_string(kMaxSteps) + " steps");
      for (std::size_t n = 0; n < value.size(); ++n) {
        const Json& s = value[n];
        const std::string where = "step " + std::to_string(n + 1) + ": ";
        if (!s.is_object()) return fail(where + "a step is an object");
        hostimpl::DialogStep step;
        // Kept apart until all fields are read, because the step has one `text` for both a link's
        // address and a select's row. Written there at once, the result would depend on the order
        // of the fields.
        std::string row;
        // Counts the fields that set the step's kind: "press", "check", "tick", "select", "drop",
        // "link" and "close". Each overwrites the kind, so two of them in one step would leave
        // only the last; the test after the loop accepts exactly one.
        int actions = 0;
        for (const auto& [field, v] : s.items()) {
          LONG number = 0;
          if (field == "dialog") {
            if (!v.is_string() || v.get<std::string>().empty()) return fail(where + "\"dialog\" is a window title");
            step.dialog = v.get<std::string>();
          } else if (field == "press" || field == "check") {
            // 0 is refused along with negative numbers and anything that is not an integer. The
            // same bound holds for each gadget id a step can name.
            if (!JsonLong(v, number) || number <= 0) return fail(where + "\"" + field + "\" takes a gadget id above 0");
            step.kind = field == "press" ? hostimpl::DialogStep::Kind::Press : hostimpl::DialogStep::Kind::Check;
            step.id = number;
            ++actions;
          } else if (field == "value") {
            if (!v.is_boolean()) return fail(where + "\"value\" is true or false");
            step.value = v.get<bool>();
          } else if (field == "tick") {
            if (!JsonLong(v, number) || number < 1 || number > 60000)
              return fail(where + "\"tick\" takes 1 to 60000 milliseconds");
            step.kind = hostimpl::DialogStep::Kind::Tick;
            step.ms = number;
            ++actions;
          } else if (field == "untilEnabled") {
            if (!JsonLong(v, number) || number <= 0) return fail(where + "\"untilEnabled\" takes a gadget id above 0");
            step.untilEnabled = number;
          } else if (field == "waitMs") {
            if (!JsonLong(v, number) || number < 0 || number > 600000)
              return fail(where + "\"waitMs\" takes 0 to 600000 milliseconds");
            step.waitMs = number;
          } else if (field == "select" || field == "drop") {
            if (!JsonLong(v, number) || number <= 0) return fail(where + "\"" + field + "\" takes a gadget id above 0");
            step.kind = field == "select" ? hostimpl::DialogStep::Kind::Select : hostimpl::DialogStep::Kind::Drop;
            step.id = number;
            ++actions;
          } else if (field == "row" || field == "node" || field == "parameter") {
            if (!v.is_string() || v.get<std::string>().empty() || v.get<std::string>().size() > kMaxText)
              return fail(where + "\"" + field + "\" is a name");
            (field == "row" ? row : field == "node" ? step.node : step.parameter) = v.get<std::string>();
          } else if (field == "link") {
            if (!v.is_string() || v.get<std::string>().empty() || v.get<std::string>().size() > kMaxText)
              return fail(where + "\"link\" is an address");
            step.kind = hostimpl::DialogStep::Kind::Link;
            step.text = v.get<std::string>();
            ++actions;
          } else if (field == "close") {
            if (!v.is_boolean() || !v.get<bool>()) return fail(where + "\"close\" is true");
            step.kind = hostimpl::DialogStep::Kind::Close;
            ++actions;
          } else {
            return fail(where + "unknown field " + Quoted(field));
          }
        }
        if (step.dialog.empty()) return fail(where + "no \"dialog\"");
        if (actions != 1)
          return fail(where + "one of \"press\", \"check\", \"tick\", \"close\", \"select\", \"drop\" or \"link\"");
        using K = hostimpl::DialogStep::Kind;
        // These tests wait until all fields were seen, as "row" may stand before or after "select"
        // in the file. A field that belongs to another kind of step is refused, not ignored.
        if (step.kind == K::Select && row.empty()) return fail(where + "\"select\" needs the \"row\"");
        if (step.kind == K::Drop && (step.node.empty() || step.parameter.empty()))
          return fail(where + "\"drop\" needs the \"node\" and the \"parameter\"");
        if (!row.empty() && step.kind != K::Select) return fail(where + "\"row\" belongs to \"select\"");
        if (step.kind == K::Select) step.text = row;
        if ((!step.node.empty() || !step.parameter.empty()) && step.kind != K::Drop)
          return fail(where + "\"node\" and \"parameter\" belong to \"drop\"");
        parsed.steps.push_back(std::move(step));
      }
    } else {
      return fail("unknown key " + Quoted(key));
    }
  }
  script = std::move(parsed);
  return true;
}

bool LoadDialogScript(const Filename& file, DialogScript& script, std::string* error) {
  std::string text;
  std::string why;
  if (!hostimpl::ReadWholeFile(file.Path(), text, why)) {
    if (error) *error = file.GetString().Std() + ": " + why;
    return false;
  }
  return ParseDialogScript(text, file.GetString().Std(), script, error);
}

// ---- writing ----

namespace {

// `value` as `dump(2)` writes it, with a stack of its own: the library's writer recurses twice
// per level of objects, and a tree as deep as the loader takes does not fit the thread's stack.
// Scalars and keys go through the library; a string that is not UTF-8 throws as there.
std::string Indented(const Json& value, Json::error_handler_t handler) {
  constexpr std::size_t kStep = 2;
  auto scalar = [handler](const Json& v) { return v.dump(-1, ' ', false, handler); };
  struct Open {
    const Json* container;
    std::size_t next = 0;  // the member or element to write next
  };
  std::string out;
  std::vector<Open> open;
  // Writes `v`, or its opening when it is a container with members.
  auto start = [&](const Json& v) {
    // Empty containers are written at once as {} or [] and never pushed. Whatever lies on the
    // stack therefore has at least one member, and the closing bracket always goes on a line of
    // its own.
    if (!v.is_structured() || v.empty()) {
      out += v.is_structured() ? (v.is_object() ? "{}" : "[]") : scalar(v);
      return;
    }
    out += v.is_object() ? "{\n" : "[\n";
    open.push_back({&v});
  };
  start(value);
  while (!open.empty()) {
    Open& top = open.back();
    const Json& c = *top.container;
    // The number of open containers gives the depth: members of the root are indented by 2, those
    // one level further in by 4. The closing bracket stands one step back, in line with the start
    // of its container.
    const std::size_t indent = open.size() * kStep;
    if (top.next == c.size()) {
      out += '\n';
      out.append(indent - kStep, ' ');
      out += c.is_object() ? '}' : ']';
      open.pop_back();
      continue;
    }
    if (top.next > 0) out += ",\n";
    out.append(indent, ' ');
    // Advanced and copied before `start` is called, which may push onto `open` and move its
    // elements; `top` must not be used after that. `c` stays good, since it refers to the JSON
    // tree and not to the stack.
    const std::size_t at = top.next++;
    if (c.is_object()) {
      // The ordered object keeps its members in a vector, so stepping to the member takes the same
      // time wherever it stands.
      const auto& member = *std::next(c.get_ref<const Json::object_t&>().begin(), std::ptrdiff_t(at));
      out += scalar(Json(member.first));
      out += ": ";
      start(member.second);
    } else {
      start(c.get_ref<const Json::array_t&>()[at]);
    }
  }
  return out;
}

class SceneWriter {
 public:
  explicit SceneWriter(const BaseDocument* doc) : doc_(doc) {}

  // What the file left out, one line per kind: what it is, then the first nodes it concerns.
  std::vector<std::string> LeftOut() const {
    std::vector<std::string> lines;
    for (const auto& [what, items] : leftOut_) {
      std::string line = what;
      // At most four nodes are named for each kind: six give "what: a, b, c, d and 2 more". The
      // kinds come out sorted by their words, since they are the keys of a map.
      for (size_t i = 0; i < items.size() && i < kNamed; ++i) line += (i ? ", " : ": ") + items[i];
      if (items.size() > kNamed) line += " and " + std::to_string(items.size() - kNamed) + " more";
      lines.push_back(std::move(line));
    }
    return lines;
  }

  std::string Write() {
    // All objects and tags, and further down the materials with their shaders, are named before
    // the first parameter is written, because a link is written as the id of its target and the
    // target may come later. Objects go first, so where an object and a material share a name the
    // object keeps it without a number.
    for (BaseObject* op = doc_->GetFirstObject(); op; op = op->GetNext()) NameAll(op);
    // Room for every member at once: the map copies its members when it grows, and a copy of the
    // object tree recurses once per level.
    Json root = Json::object();
    // Six covers "document", "materials", "objects", "animation", "actions" and "render"; a
    // further member needs more room.
    root.get_ref<Json::object_t&>().reserve(6);
    const LONG fps = doc_->GetFps();
    root["document"] = {
        {"fps", fps}, {"minFrame", doc_->GetMinTime().GetFrame(fps)}, {"maxFrame", doc_->GetMaxTime().GetFrame(fps)}};
    for (BaseMaterial* m = doc_->GetFirstMaterial(); m; m = m->GetNext()) NameWithShaders(m);
    Json materials = Json::array();
    for (BaseMaterial* m = doc_->GetFirstMaterial(); m; m = m->GetNext()) materials.push_back(WithShaders(m));
    if (!materials.empty()) root["materials"] = std::move(materials);
    Json objects = Json::array();
    for (BaseObject* op = doc_->GetFirstObject(); op; op = op->GetNext()) objects.push_back(ObjectTree(op));
    root["objects"] = std::move(objects);
    std::vector<SceneTrack> tracks;
    std::vector<SceneAction> actions;
    // Values loading refuses stay out; loading has named them.
    ValueCheck check;
    const StoredRead read = ReadStoredAnimation(doc_, check, tracks, actions);
    if (read.skipped > 0) Omit("animation tracks or actions the document cannot play", std::to_string(read.skipped));
    // The items come with the reason they were refused, so a value that is not finite is listed
    // with the others of that sort and not with those out of range.
    for (const auto& [notFinite, item] : read.refused) Omit(notFinite ? kNotFinite : kRefused, item);
    if (Json animation = Animation(tracks); !animation.empty()) root["animation"] = std::move(animation);
    if (Json list = Actions(actions); !list.empty()) root["actions"] = std::move(list);
    if (const RenderData* rd = doc_->GetActiveRenderData()) {
      const BaseContainer* bc = rd->GetDataInstance();
      Json render = Json::object();
      if (bc->GetType(RDATA_XRES) == DA_LONG) render["width"] = bc->GetLong(RDATA_XRES);
      if (bc->GetType(RDATA_YRES) == DA_LONG) render["height"] = bc->GetLong(RDATA_YRES);
      Json posts = Json::array();
      for (BaseVideoPost* vp = rd->GetFirstVideoPost(); vp; vp = vp->GetNext()) {
        Json j;
        // Written without an id, as the loader takes none for a video post; nothing in the file
        // can link to one.
        j["type"] = Type(vp, NodeKind::VideoPost);
        j["name"] = vp->GetName().Std();
        if (Json params = Params(vp); !params.empty()) j["params"] = std::move(params);
        posts.push_back(std::move(j));
      }
      if (!posts.empty()) render["videoPosts"] = std::move(posts);
      if (!render.empty()) root["render"] = std::move(render);
    }
    CompareSettings();
    // The strict handler throws at the first string that is not UTF-8. The tree is unchanged by
    // the attempt, so the text is made again from the start, with each bad sequence replaced.
    try {
      return Indented(root, Json::error_handler_t::strict) + "\n";
    } catch (const Json::type_error&) {
      // Names and strings of a document need not be UTF-8; JSON must be.
      GePrint(String("Scene file: text that is not valid UTF-8 was written with replacement characters"));
      return Indented(root, Json::error_handler_t::replace) + "\n";
    }
  }

 private:
  // The trees below are walked with stacks of their own, not by recursion: the loader takes a
  // thousand levels, and the thread's stack does not hold a thousand frames of the writer.

  // `n` or the first node after it that `take` keeps, else null.
  template <class Take>
  static const GeListNode* Kept(const GeListNode* n, Take take) {
    while (n && !take(n)) n = n->GetNext();
    return n;
  }

  // `root` and the nodes below it that `take` keeps, parents before children.
  template <class Take, class Visit>
  static void PreOrder(const GeListNode* root, Take take, Visit visit) {
    // The sibling is pushed before the child, so the child comes off first. For A with children B
    // and C, and D below B, the visits run A, B, D, C. Siblings of `root` itself are not followed;
    // the callers go through those.
    std::vector<const GeListNode*> pending{root};
    while (!pending.empty()) {
      const GeListNode* n = pending.back();
      pending.pop_back();
      visit(n);
      // At most one sibling waits per level.
      if (n != root)
        if (const GeListNode* next = Kept(n->GetNext(), take)) pending.push_back(next);
      if (const GeListNode* down = Kept(n->GetDown(), take)) pending.push_back(down);
    }
  }

  // `root` and the nodes below it that `take` keeps: each node's own members from `own`, its
  // children's under `key`, after the rest.
  template <class Take, class Own>
  static Json Tree(const GeListNode* root, Take take, Own own, const char* key) {
    // A node whose members are written but whose children are still being gathered in `below`.
    struct Open {
      const GeListNode* node;
      Json json;
      Json below = Json::array();
    };
    std::vector<Open> open;
    open.push_back({root, own(root)});
    const GeListNode* n = Kept(root->GetDown(), take);
    for (;;) {
      // Goes down as long as there is a child to keep. Without one, the node on top is finished:
      // it leaves the stack, gets its children, is moved into its parent's `below`, and the walk
      // goes on with its next sibling. For A with B and C, B closes into A, then C does, then A
      // closes and is returned before its own siblings are looked at. The JSON is moved
      // throughout, since copying a deep tree would recurse.
      if (n) {
        open.push_back({n, own(n)});
        n = Kept(n->GetDown(), take);
        continue;
      }
      Open done = std::move(open.back());
      open.pop_back();
      if (!done.below.empty()) done.json[key] = std::move(done.below);
      if (open.empty()) return std::move(done.json);
      open.back().below.push_back(std::move(done.json));
      n = Kept(done.node->GetNext(), take);
    }
  }

  static bool AnyNode(const GeListNode*) { return true; }
  static bool IsShader(const GeListNode* n) { return dynamic_cast<const BaseShader*>(n) != nullptr; }

  // Every object and tag gets an id: its name when free, else the name with a number.
  void NameAll(const BaseObject* root) {
    PreOrder(root, AnyNode, [this](const GeListNode* n) {
      auto* op = static_cast<const BaseObject*>(n);
      Name(op);
      for (BaseTag* t = op->GetFirstTag(); t; t = t->GetNext()) Name(t);
    });
  }

  void NameWithShaders(const BaseList2D* owner) {
    PreOrder(owner, IsShader, [this](const GeListNode* n) { Name(static_cast<const BaseList2D*>(n)); });
  }

  // A material with its parameters and shaders.
  Json WithShaders(const BaseMaterial* material) const {
    return Tree(
        material, IsShader,
        [this, material](const GeListNode* n) {
          auto* node = static_cast<const BaseList2D*>(n);
          Json j = Common(node, n == material ? NodeKind::Material : NodeKind::Shader);
          Json params = Params(node);
          if (!params.empty()) j["params"] = std::move(params);
          return j;
        },
        "shaders");
  }

  void Name(const BaseList2D* node) {
    // Three nodes called "Cube" become "Cube", "Cube#2" and "Cube#3". A number that is already
    // taken, by a node really called "Cube#2" for instance, is passed over. The empty name counts
    // as "node".
    std::string base = node->GetName().Std();
    if (base.empty()) base = "node";
    std::string id = base;
    // Numbers go on where the last node of the name stopped, so many nodes of one name stay linear.
    for (int& n = nextNumber_.try_emplace(base, 2).first->second; used_.count(id); ++n)
      id = base + "#" + std::to_string(n);
    used_.insert(id);
    // Filed under the node's unique id, which is also what a stored link gives as its target, so
    // `Link` needs no pointer to the node.
    ids_[node->GetUniqueId()] = id;
  }

  Json Type(const BaseList2D* node, NodeKind kind) const {
    const NodeType* t = hostimpl::FindNodeType(node->GetType());
    if (t) {
      std::string why;
      // The name is looked up the way the loader does it and used only if it leads back to this
      // very type. A name shared by two types of the kind, a name made of digits and an
      // unregistered type are all written as the number.
      if (FindType(Json(t->name.Std()), kind, why) == t) return t->name.Std();
    }
    return node->GetType();
  }

  Json Link(ULLONG target) const {
    // A target that was not named, such as a node outside the walked trees, gives null, which the
    // loader reads as an empty link.
    auto it = ids_.find(target);
    return it == ids_.end() ? Json(nullptr) : Json(it->second);
  }

  // JSON has no number for NaN or infinity: such a value would be written as null, which the
  // loader refuses.
  static bool AllFinite(const GeData& d) {
    // Handles the simple types; the custom types below need a look at each of their knots.
    if (!FiniteValue(d)) return false;
    if (auto* curve = static_cast<const SplineData*>(d.GetCustomDataType(CUSTOMDATATYPE_SPLINE))) {
      for (LONG i = 0; i < curve->GetKnotCount(); ++i)
        if (!std::isfinite(curve->GetKnot(i)->vPos.x) || !std::isfinite(curve->GetKnot(i)->vPos.y)) return false;
    } else if (auto* g = static_cast<const Gradient*>(d.GetCustomDataType(CUSTOMDATATYPE_GRADIENT))) {
      for (LONG i = 0; i < g->GetKnotCount(); ++i) {
        const GradientKnot* k = g->GetKnot(i);
        // Three separate numbers are put into one vector so that the test for vectors covers them
        // all at once.
        if (!FiniteValue(GeData(Vector(k->pos, k->brightness, k->bias))) || !FiniteValue(GeData(k->col))) return false;
      }
    }
    return true;
  }

  // Values the file can hold; the rest stays out.
  bool Value(const GeData& d, LONG dtype, Json& out) const {
    // The value's own type decides; `dtype` only tells a bool from an integer, since both are held
    // as DA_LONG. FALSE leaves `out` as it was and means that the file has no form for the type.
    switch (d.GetType()) {
      case DA_LONG:
        if (dtype == DTYPE_BOOL)
          out = d.GetLong() != 0;
        else
          out = d.GetLong();
        return true;
      case DA_REAL: out = double(d.GetReal()); return true;
      case DA_VECTOR: {
        Vector v = d.GetVector();
        out = Json::array({double(v.x), double(v.y), double(v.z)});
        return true;
      }
      case DA_STRING:
      case DA_FILENAME: out = d.GetString().Std(); return true;
      case DA_ALIASLINK: {
        const BaseLink* l = d.GetBaseLink();
        out = {{"link", Link(l ? l->GetTargetId() : 0)}};
        return true;
      }
      case CUSTOMDATATYPE_INEXCLUDE_LIST: {
        auto* list = static_cast<const InExcludeData*>(d.GetCustomDataType(CUSTOMDATATYPE_INEXCLUDE_LIST));
        Json entries = Json::array();
        for (LONG i = 0; list && i < list->GetObjectCount(); ++i) {
          BaseList2D* node = list->ObjectFromIndex(doc_, i);
          // An entry whose object is gone or has no id is dropped, because the loader refuses null
          // as the target of a list entry. The other entries keep their order and flags.
          Json id = node ? Link(node->GetUniqueId()) : Json(nullptr);
          if (!id.is_null()) entries.push_back(Json::array({id, list->GetFlags(i)}));
        }
        out = {{"list", std::move(entries)}};
        return true;
      }
      case CUSTOMDATATYPE_SPLINE: {
        auto* curve = static_cast<const SplineData*>(d.GetCustomDataType(CUSTOMDATATYPE_SPLINE));
        Json knots = Json::array();
        for (LONG i = 0; curve && i < curve->GetKnotCount(); ++i) {
          const CustomSplineKnot* k = curve->GetKnot(i);
          Json knot = Json::array({double(k->vPos.x), double(k->vPos.y)});
          if (k->lFlagsSettings) knot.push_back(k->lFlagsSettings);
          knots.push_back(std::move(knot));
        }
        out = {{"spline", std::move(knots)},
               {"interpolation", curve && curve->GetInterpolation() == SplineData::LINEAR ? "linear" : "smooth"}};
        return true;
      }
      case CUSTOMDATATYPE_GRADIENT: {
        auto* g = static_cast<const Gradient*>(d.GetCustomDataType(CUSTOMDATATYPE_GRADIENT));
        if (!g) return false;
        Json knots = Json::array();
        for (LONG i = 0; i < g->GetKnotCount(); ++i) {
          const GradientKnot* k = g->GetKnot(i);
          knots.push_back(Json::array({double(k->pos), Json::array({double(k->col.x), double(k->col.y), double(k->col.z)}),
                                       double(k->brightness), double(k->bias)}));
        }
        out = {{"gradient", std::move(knots)}, {"mode", g->GetMode()}, {"interpolation", g->GetInterpolation()}};
        return true;
      }
      default: return false;
    }
  }

  // Parameters by their symbols and choices by their labels, as scene files are written by hand;
  // by the id and the number where the loader would not read the name back to the same one.
  Json Params(const BaseList2D* node) const {
    Json params = Json::object();
    const DescParams& desc = Desc(node);
    const BaseContainer* bc = node->GetDataInstance();
    // Goes through what the node's container holds, so a parameter the description has but the
    // container lacks is not written.
    for (LONG i = 0; i < bc->GetCount(); ++i) {
      const LONG id = bc->GetIndexId(i);
      auto e = std::find_if(desc.begin(), desc.end(), [id](const auto& p) { return p.id == id && !IsLayoutElement(p.dtype); });
      Json v;
      if (!AllFinite(*bc->GetIndexData(i))) {
        Omit(kNotFinite, Named(node) + " " + std::to_string(id));
        continue;
      }
      if (!Value(*bc->GetIndexData(i), e == desc.end() ? DA_NIL : e->dtype, v)) {
        // What `Init` writes comes back with the node.
        const GeData* initial = Fresh(node).GetDataPointer(id);
        // Reported as left out only if it would be missed: an empty value and one equal to what a
        // new node of the type holds are passed over in silence.
        if (bc->GetIndexData(i)->GetType() != DA_NIL && !(initial && *initial == *bc->GetIndexData(i)))
          Omit(kTypes, Named(node) + " " + std::to_string(id));
        continue;
      }
      // Bools were turned into true or false above and do not come here, as their described type
      // is not DA_LONG.
      if (e != desc.end() && e->dtype == DA_LONG && v.is_number_integer()) v = ChoiceLabel(node, id, v.get<LONG>());
      params[Key(node, id)] = std::move(v);
    }
    return params;
  }

  // The scene id of a node of the document; null for one the file does not name.
  Json IdOf(const BaseLink& link) const {
    const BaseList2D* node = link.GetLink(doc_);
    return node ? Link(node->GetUniqueId()) : Json(nullptr);
  }

  LONG DescribedType(const BaseList2D* node, LONG id) const {
    const DescParams& desc = Desc(node);
    auto e = std::find_if(desc.begin(), desc.end(), [id](const auto& p) { return p.id == id && !IsLayoutElement(p.dtype); });
    return e == desc.end() ? DA_NIL : e->dtype;
  }

  Json Animation(const std::vector<SceneTrack>& tracks) const {
    Json out = Json::object();
    for (const SceneTrack& t : tracks) {
      const Json id = IdOf(t.node);
      if (id.is_null()) {
        // The node cannot be named by an id any more, so the id it was loaded with, kept in the
        // track as text, is reported.
        Omit(kUnnamed, Quoted(t.object));
        continue;
      }
      const BaseList2D* node = t.node.GetLink(doc_);
      using C = SceneTrack::Channel;
      const std::string channel = t.channel == C::Position   ? "pos"
                                  : t.channel == C::Rotation ? "rot"
                                  : t.channel == C::Scale    ? "scale"
                                                             : Key(node, t.param);
      const LONG dtype = t.channel == C::Parameter ? DescribedType(node, t.param) : DA_VECTOR;
      Json keys = Json::array();
      for (const SceneKey& k : t.keys) {
        Json v;
        if (!AllFinite(k.value))
          Omit(kNotFinite, Named(node) + " " + channel + " at frame " + std::to_string(k.frame));
        else if (Value(k.value, dtype, v))
          keys.push_back(Json::array({k.frame, std::move(v)}));
        else
          Omit(kTypes, Named(node) + " " + channel + " at frame " + std::to_string(k.frame));
      }
      // Several tracks of one node end up under the same id, one member per channel. A track whose
      // keys were all left out is not written, since the loader refuses an empty list of keys.
      if (!keys.empty()) out[id.get<std::string>()][channel] = std::move(keys);
    }
    return out;
  }

  Json Actions(const std::vector<SceneAction>& actions) const {
    Json out = Json::array();
    for (const SceneAction& a : actions) {
      const Json id = IdOf(a.node);
      if (id.is_null()) {
        Omit(kUnnamed, Quoted(a.object));
        continue;
      }
      const BaseList2D* node = a.node.GetLink(doc_);
      Json j;
      j["frame"] = a.frame;
      j["object"] = id;
      switch (a.kind) {
        case SceneAction::Kind::Set: {
          Json set = Json::object();
          for (const auto& [param, value] : a.values) {
            const LONG dtype = DescribedType(node, param);
            Json v;
            if (!AllFinite(value)) {
              Omit(kNotFinite, Named(node) + " " + std::to_string(param) + " at frame " + std::to_string(a.frame));
              continue;
            }
            if (!Value(value, dtype, v)) {
              Omit(kTypes, Named(node) + " " + std::to_string(param) + " at frame " + std::to_string(a.frame));
              continue;
            }
            // A "set" value may be written by its label, since the loader reads it as it reads
            // "params"; the keys of a track are written as numbers.
            if (dtype == DA_LONG && v.is_number_integer()) v = ChoiceLabel(node, param, v.get<LONG>());
            set[Key(node, param)] = std::move(v);
          }
          // May be empty when all values were left out; the loader accepts an empty "set".
          j["set"] = std::move(set);
          break;
        }
        case SceneAction::Kind::Press: {
          // A button by its symbol; the loader takes any other id as a number.
          const std::string key = Key(node, a.command);
          // `Key` answers with the id as text when the symbol will not do, and the comparison
          // catches that: the id is then written as a JSON number, which the loader takes without
          // asking the description.
          const bool named = DescribedType(node, a.command) == DTYPE_BUTTON && key != std::to_string(a.command);
          j["press"] = named ? Json(key) : Json(a.command);
          break;
        }
        case SceneAction::Kind::Menu: j["menu"] = true; break;
      }
      out.push_back(std::move(j));
    }
    return out;
  }

  // The symbol of the parameter when it names this parameter alone, else the id.
  std::string Key(const BaseList2D* node, LONG id) const {
    const DescParams& desc = Desc(node);
    auto e = std::find_if(desc.begin(), desc.end(), [id](const auto& p) { return p.id == id && !IsLayoutElement(p.dtype); });
    if (e != desc.end() && !e->symbol.Std().empty()) {
      std::string why;
      // The symbol is put through the loader's own search. One that two parameters share, that
      // consists of digits or that starts with '@' may lead elsewhere, and the id is written
      // instead.
      const hostimpl::DescriptionParameter* found = FindElement(desc, e->symbol.Std(), why);
      if (why.empty() && found && found->id == id) return e->symbol.Std();
    }
    return std::to_string(id);
  }

  // The label of a choice when the loader's first match of that label is this value; else the number.
  static Json ChoiceLabel(const BaseList2D* node, LONG id, LONG value) {
    const BaseContainer cycle = DescriptionCycle(node, id);
    for (LONG i = 0; i < cycle.GetCount(); ++i) {
      const std::string label = cycle.GetString(cycle.GetIndexId(i)).Std();
      // With 0 and 1 both labelled "None", the value 1 stops at the entry 0, which is not its own,
      // and is written as 1, because the label would be read back as 0. The value 0 is written as
      // "None". A value that is no choice has no label of its own and stays a number.
      if (label != cycle.GetString(value).Std()) continue;
      if (cycle.GetIndexId(i) == value && !label.empty()) return label;
      break;
    }
    return value;
  }

  Json Common(const BaseList2D* node, NodeKind kind) const {
    Json j;
    // Throws for a node that was not named, so whatever writes nodes through here needs a naming
    // walk over the same nodes before it, as `Write` does.
    j["id"] = ids_.at(node->GetUniqueId());
    j["type"] = Type(node, kind);
    j["name"] = node->GetName().Std();
    return j;
  }

  // The object's own members, without its children.
  Json Object(const BaseObject* op) const {
    Json j = Common(op, NodeKind::Object);
    Vector pos, rot, scale;
    // Gives values that build exactly this matrix again where such can be found, so writing a
    // loaded scene does not change its numbers bit by bit.
    WrittenLocalMatrix(op, pos, rot, scale);
    auto vec = [](const Vector& v) { return Json::array({double(v.x), double(v.y), double(v.z)}); };
    // Left out only where the loader's default gives the same bits.
    for (const auto& [key, v, plain] : {std::tuple{"pos", pos, Vector()}, {"rot", rot, Vector()}, {"scale", scale, Vector(1.0)}}) {
      if (!FiniteValue(GeData(v)))
        Omit(kNotFinite, Named(op) + " " + key);
      else if (!(v == plain))
        j[key] = vec(v);
    }
    auto finitePoints = [&](const PointObject* po) {
      // One bad point leaves out the points as a whole, because polygons and segments count on
      // their places. It is reported once for the object and not once per point.
      for (LONG i = 0; i < po->GetPointCount(); ++i)
        if (!FiniteValue(GeData(po->GetPointR()[i]))) {
          Omit(kNotFinite, Named(op) + " points");
          return false;
        }
      return true;
    };
    if (auto* poly = dynamic_cast<const PolygonObject*>(op); poly && op->GetType() == Opolygon && finitePoints(poly)) {
      Json points = Json::array(), polygons = Json::array();
      for (LONG i = 0; i < poly->GetPointCount(); ++i) points.push_back(vec(poly->GetPointR()[i]));
      for (LONG i = 0; i < poly->GetPolygonCount(); ++i) {
        const CPolygon& q = poly->GetPolygonR()[i];
        // A triangle is held as a polygon whose third and fourth corners are equal; written with
        // three indices, it is read back through the constructor for three corners.
        polygons.push_back(q.c == q.d ? Json::array({q.a, q.b, q.c}) : Json::array({q.a, q.b, q.c, q.d}));
      }
      j["points"] = std::move(points);
      j["polygons"] = std::move(polygons);
    }
    if (op->GetFirstShader()) Omit("the shaders of objects", Named(op));
    if (!op->GetDeformMode()) Omit("that objects are switched off", Named(op));
    Json params = Params(op);
    if (auto* spline = dynamic_cast<const SplineObject*>(op); spline && op->GetType() == Ospline && finitePoints(spline)) {
      Json points = Json::array();
      for (LONG i = 0; i < spline->GetPointCount(); ++i) points.push_back(vec(spline->GetPointR()[i]));
      j["points"] = std::move(points);
      if (!spline->GetSegments().empty()) j["segments"] = spline->GetSegments();
      // Interpolation and closing are asked of the spline itself and take the place of whatever
      // `Params` has read for them from the container.
      params[Key(op, SPLINEOBJECT_TYPE)] = ChoiceLabel(op, SPLINEOBJECT_TYPE, spline->GetInterpolationType());
      params[Key(op, SPLINEOBJECT_CLOSED)] = bool(spline->IsClosed());
    }
    if (!params.empty()) j["params"] = std::move(params);
    Json tags = Json::array();
    for (BaseTag* t = op->GetFirstTag(); t; t = t->GetNext()) {
      if (auto* vt = dynamic_cast<const VariableTag*>(t); vt && vt->GetDataCount() > 0)
        Omit("the records of UVW and normal tags", Named(t));
      Json tj = Common(t, NodeKind::Tag);
      Json tp = Params(t);
      if (!tp.empty()) tj["params"] = std::move(tp);
      // A graph without nodes is not written, nor anything for tags that have no graph.
      if (GvNodeMaster* m = GvGetNodeMaster(t); m && m->GetFirstNode()) tj["graph"] = Graph(m);
      tags.push_back(std::move(tj));
    }
    if (!tags.empty()) j["tags"] = std::move(tags);
    return j;
  }

  Json ObjectTree(const BaseObject* root) const {
    return Tree(
        root, AnyNode, [this](const GeListNode* n) { return Object(static_cast<const BaseObject*>(n)); }, "children");
  }

  // Nodes with every port that has no connection (the connections make the others).
  Json Graph(GvNodeMaster* m) const {
    std::unordered_map<const GvNode*, std::string> ids;
    std::unordered_set<std::string> used;
    // Per name, the suffix to try next: the free one only moves up, so many nodes of one name
    // are numbered in linear time.
    std::unordered_map<std::string, long long> nextSuffix;
    Json nodes = Json::array();
    for (GvNode* n = m->GetFirstNode(); n; n = n->GetNext()) {
      std::string base = n->GetName().Std();
      // A name holding a dot is not used as an id, so an end such as "node.2000" has a single dot.
      // The real name is still written, as "name", since it then differs from the id.
      if (base.empty() || base.find('.') != std::string::npos) base = "node";
      std::string id = base;
      if (used.count(id)) {
        // Nodes without a usable name become "node", "node#2", "node#3"; a suffix is passed over
        // while some node already has it.
        long long& k = nextSuffix.try_emplace(base, 2).first->second;
        for (id = base + "#" + std::to_string(k); used.count(id); id = base + "#" + std::to_string(k)) ++k;
      }
      used.insert(id);
      ids[n] = id;
      Json j;
      j["id"] = id;
      j["type"] = Type(n, NodeKind::GraphNode);
      if (n->GetName().Std() != id) j["name"] = n->GetName().Std();
      Json params = Params(n);
      if (!params.empty()) j["params"] = std::move(params);
      Json ports = Json::array();
      for (LONG i = 0; i < n->GetInPortCount(); ++i)
        if (!n->GetInPort(i)->IsIncomingConnected()) ports.push_back(std::to_string(n->GetInPort(i)->GetMainID()));
      for (LONG i = 0; i < n->GetOutPortCount(); ++i)
        if (n->GetOutPort(i)->GetNrOfConnections() == 0) ports.push_back(std::to_string(n->GetOutPort(i)->GetMainID()));
      // Written even when empty: the list is what makes the loader drop the ports a new node comes
      // with, and without it a removed port would be there again.
      j["ports"] = std::move(ports);
      nodes.push_back(std::move(j));
    }
    Json connections = Json::array();
    // A second pass, as a source may come later than its target and needs its id first.
    // Connections are collected from the inputs, each of which has at most one source, so every
    // connection is written once.
    for (GvNode* n = m->GetFirstNode(); n; n = n->GetNext())
      for (LONG i = 0; i < n->GetInPortCount(); ++i) {
        GvNode* sn = nullptr;
        GvPort* sp = nullptr;
        if (!n->GetInPort(i)->GetIncomingSource(sn, sp)) continue;
        connections.push_back(Json::array({ids[sn] + "." + std::to_string(sp->GetMainID()),
                                           ids[n] + "." + std::to_string(n->GetInPort(i)->GetMainID())}));
      }
    Json g;
    g["nodes"] = std::move(nodes);
    if (!connections.empty()) g["connections"] = std::move(connections);
    return g;
  }

  // The node's own description, else the base of its kind, as the loader reads it.
  const DescParams& Desc(const BaseList2D* node) const {
    // Kept for each type, so nodes of one type share a description. The returned reference stays
    // valid while others are added, because an unordered_map does not move its elements.
    const LONG type = node->GetType();
    auto it = descs_.find(type);
    if (it == descs_.end()) {
      DescParams d = hostimpl::DescribeParameters(type);
      if (d.empty()) d = hostimpl::DescribeParameters(BaseDescriptionOf(node));
      it = descs_.emplace(type, std::move(d)).first;
    }
    return it->second;
  }

  static constexpr size_t kNamed = 4;
  static constexpr const char* kTypes = "values of types a scene file cannot hold";
  static constexpr const char* kNotFinite = "values that are not finite numbers";
  static constexpr const char* kRefused = "animation keys and set values outside what their parameters take";
  static constexpr const char* kUnnamed = "animation and actions of nodes the document no longer holds";

  void Omit(const std::string& what, const std::string& item) const { leftOut_[what].push_back(item); }

  // The container a new node of the kind and type has after `Init` (empty for kinds the file
  // makes no other way).
  const BaseContainer& Fresh(const BaseList2D* node) const {
    // Each type is made once, its container copied and the node freed; later calls answer from the
    // map. If a node cannot be made, the container is empty, so nothing counts as an initial value
    // and all its odd values are reported.
    auto it = fresh_.find(node->GetType());
    if (it != fresh_.end()) return it->second;
    const LONG type = node->GetType();
    BaseContainer bc;
    auto take = [&bc](auto* made) {
      if (!made) return;
      bc = *made->GetDataInstance();
      // The class is worked out from the pointer, so the one lambda frees each kind through its
      // own `Free`.
      std::remove_pointer_t<decltype(made)>::Free(made);
    };
    if (dynamic_cast<const BaseVideoPost*>(node))
      take(BaseVideoPost::Alloc(type));
    else if (node->IsInstanceOf(Obase))
      take(BaseObject::Alloc(type));
    else if (node->IsInstanceOf(Tbase))
      take(BaseTag::Alloc(type));
    else if (node->IsInstanceOf(Mbase))
      take(BaseMaterial::Alloc(type));
    else if (node->IsInstanceOf(Xbase))
      take(BaseShader::Alloc(type));
    else if (dynamic_cast<const GvNode*>(node))
      bc = FreshGraphNode(type);
    return fresh_.emplace(type, std::move(bc)).first->second;
  }

  // A graph node lives in a graph: one of a tag of its own.
  static BaseContainer FreshGraphNode(LONG type) {
    BaseContainer bc;
    BaseObject* holder = BaseObject::Alloc(Onull);
    BaseTag* tag = holder ? holder->MakeTag(Texpresso) : nullptr;
    GvNodeMaster* m = tag ? GvGetNodeMaster(tag) : nullptr;
    // Copied before the holder is freed, because the tag, its graph and the node go with it.
    if (GvNode* n = m ? m->CreateNode(type) : nullptr) bc = *n->GetDataInstance();
    BaseObject::Free(holder);
    return bc;
  }

  std::string Named(const BaseList2D* node) const {
    // A node without an id, such as a video post or a graph node, is named by its own name in the
    // report.
    auto it = ids_.find(node->GetUniqueId());
    return Quoted(it != ids_.end() ? it->second : node->GetName().Std());
  }

  // The document's own settings and the render settings beyond the size: the file has no place for
  // them, so they are named where they differ from a new document's.
  void CompareSettings() {
    BaseDocument* fresh = BaseDocument::Alloc();
    if (!fresh) return;
    auto differing = [](const BaseContainer& have, const BaseContainer& base, std::initializer_list<LONG> skip) {
      std::vector<LONG> ids;
      // Goes through what the document holds, so an entry that only a new document has is not
      // reported. An id the new document lacks counts as different.
      for (LONG i = 0; i < have.GetCount(); ++i) {
        const LONG id = have.GetIndexId(i);
        if (std::find(skip.begin(), skip.end(), id) != skip.end()) continue;
        const GeData* f = base.GetDataPointer(id);
        if (!f || !(*f == *have.GetIndexData(i))) ids.push_back(id);
      }
      return ids;
    };
    // The scene's own animation container is passed over, since the file holds its contents as
    // "animation" and "actions".
    for (LONG id : differing(*doc_->GetDataInstance(), *fresh->GetDataInstance(), {kSceneAnimation}))
      Omit("document settings", std::to_string(id));
    const RenderData* rd = doc_->GetActiveRenderData();
    const RenderData* fr = fresh->GetActiveRenderData();
    if (rd && fr)
      for (LONG id : differing(*rd->GetDataInstance(), *fr->GetDataInstance(), {RDATA_XRES, RDATA_YRES}))
        Omit("render settings beside the width and height", std::to_string(id));
    BaseDocument::Free(fresh);
  }

  const BaseDocument* doc_;
  // These caches and the report are mutable because the writing methods are const and still fill
  // them on the way.
  mutable std::map<std::string, std::vector<std::string>> leftOut_;
  mutable std::map<LONG, BaseContainer> fresh_;
  std::unordered_set<std::string> used_;
  std::unordered_map<std::string, int> nextNumber_;
  std::unordered_map<ULLONG, std::string> ids_;
  mutable std::unordered_map<LONG, DescParams> descs_;
};

}  // namespace

std::string WriteScene(const BaseDocument* doc, std::vector<std::string>* leftOut) {
  // Cleared before the test for a null document, so the caller never sees the list of an earlier
  // call.
  if (leftOut) leftOut->clear();
  if (!doc) return std::string();
  SceneWriter writer(doc);
  std::string text = writer.Write();
  // Asked for after `Write`, which is what fills the report.
  if (leftOut) *leftOut = writer.LeftOut();
  return text;
}

}  // namespace hostscene

// The one check of a value given to a parameter from outside; see host/value_check.h.
#include "host/value_check.h"

#include <charconv>
#include <cmath>

#include "host/base_object.h"
#include "host/list_node.h"
#include "host/render.h"

namespace hostimpl {

namespace {

// Adds the quotes only; a quote inside the text is not escaped, so the result is for messages, not
// for parsing.
std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

// The value type a parameter of the description type holds; DA_NIL for types the check leaves alone.
LONG HeldType(LONG dtype) {
  switch (dtype) {
    case DA_LONG:
    case DTYPE_BOOL: return DA_LONG;
    case DA_REAL: return DA_REAL;
    case DA_VECTOR: return DA_VECTOR;
    // CheckValue skips its type comparison on DA_NIL, so strings, links and other types pass that
    // step whatever the value holds.
    default: return DA_NIL;
  }
}

// Values the host's shapes cannot be built from.
std::string ShapeProblem(const BaseList2D* node, LONG id, const GeData& value) {
  // The type test comes before GetLong, so a value of another type passes through here without a
  // complaint.
  if (node->GetType() == Ospline && id == SPLINEOBJECT_TYPE && value.GetType() == DA_LONG &&
      value.GetLong() != SPLINETYPE_LINEAR && value.GetLong() != SPLINETYPE_SMOOTH)
    return "the spline type (" + std::to_string(id) + ") must be 0 (linear) or 1 (smooth), not " +
           std::to_string(value.GetLong());
  // The negated comparison turns down zero and negative radii, and would also catch NaN, for which
  // every comparison is false.
  if (node->GetType() == Osphere && id == PRIM_SPHERE_RAD && value.GetType() == DA_REAL && !(value.GetReal() > 0.0))
    return "the radius (" + std::to_string(id) + ") must be above 0, not " + NumberWords(value.GetReal());
  return std::string();
}

}  // namespace

// Without a format or precision, to_chars writes the shortest text that reads back as the same
// double, independent of the locale: 0.1 gives "0.1", not a long row of digits.
std::string NumberWords(double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return ec == std::errc() ? std::string(buf, end) : std::string("?");
}

std::string ShownValue(const GeData& d) {
  switch (d.GetType()) {
    case DA_LONG: return "the number " + std::to_string(d.GetLong());
    case DA_REAL: return "the number " + NumberWords(d.GetReal());
    case DA_VECTOR: {
      const Vector v = d.GetVector();
      return "the vector [" + NumberWords(v.x) + ", " + NumberWords(v.y) + ", " + NumberWords(v.z) + "]";
    }
    case DA_STRING: return "a string";
    case DA_ALIASLINK: return "a link";
    default: return "a value of type " + std::to_string(d.GetType());
  }
}

// Types without real components count as finite. One bad component is enough to fail a vector.
bool FiniteValue(const GeData& d) {
  if (d.GetType() == DA_REAL) return std::isfinite(d.GetReal());
  if (d.GetType() == DA_VECTOR) {
    const Vector v = d.GetVector();
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
  }
  return true;
}

bool IsLayoutElement(LONG dtype) {
  return dtype == DTYPE_GROUP || dtype == DTYPE_SEPARATOR || dtype == DTYPE_STATICTEXT;
}

// The first matching base wins, so the order of the tests matters for a node that is an instance
// of several. 0 means that none matched.
LONG BaseDescriptionOf(const BaseList2D* node) {
  return node->IsInstanceOf(Tbase)    ? ID_TBASE
         : node->IsInstanceOf(Mbase)  ? ID_MBASE
         : node->IsInstanceOf(Xbase)  ? ID_XBASE
         : node->IsInstanceOf(VPbase) ? ID_VPBASE
         : node->IsInstanceOf(Obase)  ? ID_OBASE
                                      : 0;
}

// Returns a copy because the containers found here belong to the local description. An empty
// container stands for no description, no such parameter or no cycle.
BaseContainer DescriptionCycle(const BaseList2D* node, LONG id) {
  Description d;
  const LONG own = IsDescriptionRegistered(node->GetType()) ? node->GetType() : BaseDescriptionOf(node);
  if (!own || !d.LoadDescription(own)) return BaseContainer();
  const BaseContainer* bc = d.GetParameterI(DescID(id));
  const BaseContainer* cycle = bc ? bc->GetContainerInstance(DESC_CYCLE) : nullptr;
  return cycle ? *cycle : BaseContainer();
}

// CheckValue runs first and may clamp the value in place, so the labels are tested against the
// clamped number. A refusal by the labels replaces the words about clamping. The value can already
// be changed when Refused comes back, so callers must go by the verdict.
ValueCheck::Verdict ValueCheck::Check(BaseList2D* node, LONG id, GeData& value, const std::string& name,
                                      const Words& shown, std::string& words) {
  const Verdict v = CheckValue(node, id, value, name, shown, words);
  if (v == Verdict::Refused) return v;
  std::string why;
  if (!CheckLabels(node, id, value, name, shown, why)) {
    words = why;
    return Verdict::Refused;
  }
  return v;
}

ValueCheck::Verdict ValueCheck::CheckValue(BaseList2D* node, LONG id, GeData& value, const std::string& name,
                                           const Words& shown, std::string& words) {
  const Info& info = InfoOf(node, id);
  const LONG held = info.element ? HeldType(info.element->dtype) : DA_NIL;
  // The match is exact, with no conversion: an integer 5 given to a DA_REAL parameter is refused.
  // The on/off test below relies on this when it calls GetLong.
  if (held != DA_NIL && held != value.GetType()) {
    words = "parameter " + name + " does not take " + shown();
    return Verdict::Refused;
  }
  // Comes before clamping because NaN compares false with any bound and cannot be put into a
  // range.
  if (!FiniteValue(value)) {
    words = "parameter " + name + " takes finite numbers, not " + shown();
    return Verdict::Refused;
  }
  if (info.element && info.element->dtype == DTYPE_BOOL && value.GetLong() != 0 && value.GetLong() != 1) {
    words = "parameter " + name + " takes 0 or 1, not " + shown();
    return Verdict::Refused;
  }
  // Clamping overwrites the value, so the original is kept for the message that names both.
  const GeData given = value;
  const bool clamped = info.element && ClampToDescription(*info.element, value);
  // Tests the clamped value: with a minimum of 0 in the description, a sphere radius of -5 becomes
  // 0 and is still refused.
  if (std::string why = ShapeProblem(node, id, value); !why.empty()) {
    words = why;
    return Verdict::Refused;
  }
  if (!clamped) return Verdict::Kept;
  words = ClampedText(*info.element, given, value);
  return Verdict::Clamped;
}

bool ValueCheck::CheckLabels(BaseList2D* node, LONG id, const GeData& value, const std::string& name,
                             const Words& shown, std::string& why) {
  if (value.GetType() != DA_LONG) return true;
  const BaseContainer& resource = InfoOf(node, id).cycle;
  const BaseContainer* seen = Shown(node).GetContainerInstance(id);
  // With no choices in either list the parameter is a plain number, and any integer passes.
  if (resource.GetCount() == 0 && (!seen || seen->GetCount() == 0)) return true;
  const LONG v = value.GetLong();
  // A number found in either list is accepted, so the node's own choices add to those of its class
  // and don't replace them.
  if (resource.GetDataPointer(v) || (seen && seen->GetDataPointer(v))) return true;
  // The message prefers the node's own list and falls back to the class list when that is missing
  // or empty.
  const BaseContainer& cycle = seen && seen->GetCount() > 0 ? *seen : resource;
  std::string labels;
  for (LONG i = 0; i < cycle.GetCount(); ++i) {
    const LONG c = cycle.GetIndexId(i);
    // Builds text such as 0 = "Linear", 1 = "Smooth", with the separator left out before the first
    // entry.
    labels += (i ? ", " : "") + std::to_string(c) + " = " + Quoted(cycle.GetString(c).Std());
  }
  why = "parameter " + name + " takes one of " + labels + ", not " + shown();
  return false;
}

// True under the same condition that makes CheckLabels compare an integer with the lists.
bool ValueCheck::IsChoice(BaseList2D* node, LONG id) {
  const BaseContainer* seen = Shown(node).GetContainerInstance(id);
  return InfoOf(node, id).cycle.GetCount() > 0 || (seen && seen->GetCount() > 0);
}

// Kept per node type. When the type itself describes no parameters, those of its base are stored
// under the node's type, and an empty result is stored too, so the lookup is not repeated.
const std::vector<DescriptionParameter>& ValueCheck::Desc(const BaseList2D* node) {
  auto it = descs_.find(node->GetType());
  if (it != descs_.end()) return it->second;
  std::vector<DescriptionParameter> d = DescribeParameters(node->GetType());
  if (d.empty())
    if (const LONG base = BaseDescriptionOf(node)) d = DescribeParameters(base);
  return descs_[node->GetType()] = std::move(d);
}

// Gives the name, or the symbol if the name is empty, followed by the id, as in "Radius" (1000);
// an id without an element gives just (1000).
std::string ValueCheck::NameOf(BaseList2D* node, LONG id) {
  const Info& info = InfoOf(node, id);
  if (!info.element) return std::string("(").append(std::to_string(id)).append(")");
  std::string n = info.element->name.Std();
  if (n.empty()) n = info.element->symbol.Std();
  return Quoted(n) + " (" + std::to_string(id) + ")";
}

// Kept per class and parameter: a long track asks once.
const ValueCheck::Info& ValueCheck::InfoOf(const BaseList2D* node, LONG id) {
  // Nodes of one type share an entry, so nothing that differs between single nodes may go in here;
  // Shown holds that.
  const std::pair<LONG, LONG> key(node->GetType(), id);
  auto it = info_.find(key);
  if (it != info_.end()) return it->second;
  Info info;
  for (const auto& p : Desc(node))
    if (p.id == id && !IsLayoutElement(p.dtype)) {
      // Points into the vector held by descs_, so that vector must stay unchanged for as long as
      // this entry is used.
      info.element = &p;
      break;
    }
  // Other types keep an empty cycle, which CheckLabels and IsChoice read as no choices from the
  // class.
  if (info.element && info.element->dtype == DA_LONG) info.cycle = DescriptionCycle(node, id);
  return info_.emplace(key, std::move(info)).first->second;
}

// Per node: the choices of its integer parameters as its description shows them.
const BaseContainer& ValueCheck::Shown(BaseList2D* node) {
  auto it = shown_.find(node);
  if (it != shown_.end()) return it->second;
  Description d;
  BaseContainer cycles;
  // If the node gives no description, the empty container is still stored, and only the class list
  // counts for this node.
  if (node->GetDescription(&d, 0))
    for (const auto& p : Desc(node))
      if (p.dtype == DA_LONG)
        if (const BaseContainer* bc = d.GetParameterI(DescID(p.id)))
          if (const BaseContainer* c = bc->GetContainerInstance(DESC_CYCLE)) cycles.SetContainer(p.id, *c);
  return shown_.emplace(node, std::move(cycles)).first->second;
}

}  // namespace hostimpl

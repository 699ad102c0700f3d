// Parameter descriptions: the layout of a node's parameters (groups, parameters, their ranges,
// choices, visibility) as a tree of elements, each with a property container.
//
// Descriptions are registered from resource files (resource_parser.h for the syntax) under a
// plug-in or base id, and loaded into a `Description` by a node's type when the host builds the
// node's description:
//
//   RegisterDescription(1300001, "tl_example", &resource);   // before the class
//   ...
//   Bool Node::GetDDescription(GeListNode* node, Description* d, LONG& flags) {
//     if (flags & DESCFLAGS_DESC_RECURSIONLOCK) return FALSE;
//     if (!d->LoadDescription(1300001)) return FALSE;
//     if (BaseContainer* bc = d->GetParameterI(DescLevel(1004), nullptr)) bc->SetBool(DESC_HIDE, TRUE);
//     flags |= DESCFLAGS_DESC_LOADED;
//     return TRUE;
//   }
//
// Resource files of a resource folder R (a plug-in's "<plug-in folder>/res", or the host's):
//   R/description/<name>.res               the layout
//   R/description/<name>.h                 the enum giving the symbols their ids
//   R/strings_en/description/<name>.str    display names (optional; names fall back to symbols)
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/base_container.h"
#include "host/desc_id.h"

class AtomArray;
class BaseList2D;
class GeResource;
namespace hostimpl {
class DescriptionAccess;
}

// Description data types besides the value types of ge_data.h.
enum : LONG {
  DTYPE_GROUP = 1,
  DTYPE_BUTTON = 8,
  DTYPE_SEPARATOR = 11,
  DTYPE_STATICTEXT = 12,
};

// Properties of an element (keys of its container).
enum : LONG {
  DESC_NAME = 1,
  DESC_SHORT_NAME = 2,
  DESC_MIN = 5,
  DESC_MAX = 6,
  DESC_STEP = 9,
  DESC_ANIMATE = 10,
  DESC_UNIT = 12,
  DESC_CYCLE = 14,          // container: entry value -> entry name
  DESC_HIDE = 15,
  DESC_DEFAULT = 16,        // groups: open; parameters: default value
  DESC_ACCEPT = 17,         // container: accepted type id -> type name
  DESC_SEPARATORLINE = 18,
  DESC_CUSTOMGUI = 21,
  DESC_COLUMNS = 22,
  DESC_MINSLIDER = 27,
  DESC_MAXSLIDER = 28,
  DESC_TITLEBAR = 35,
  DESC_CYCLEICONS = 36,     // container: entry value -> icon id
  DESC_IDENT = 999,         // the element's symbol, as its resource names it
  DESC_INEXCLUDE_NUMFLAGS = 2000,
};

enum : LONG { DESC_ANIMATE_OFF = 0, DESC_ANIMATE_ON = 1, DESC_ANIMATE_MIX = 2 };

// Unit formats (DESC_UNIT).
constexpr LONG DESC_UNIT_REAL = 'frea';
constexpr LONG DESC_UNIT_METER = 'fmet';
constexpr LONG DESC_UNIT_DEGREE = 'fdgr';
constexpr LONG DESC_UNIT_PERCENT = 'fpct';

// Custom GUI of a real parameter shown as a slider.
constexpr LONG CUSTOMGUI_REALSLIDER = 1000489;

// The root group: the parent of every top-level element.
constexpr LONG DESCID_ROOT = 1000491;

// Flags of a description request.
enum : LONG {
  DESCFLAGS_DESC_NONE = 0,
  DESCFLAGS_DESC_LOADED = 2,         // the class has loaded its description
  DESCFLAGS_DESC_RECURSIONLOCK = 4,  // the description is being built already: refuse
  DESCFLAGS_DESC_FETCHED = 16,       // asked for by another node (a node group publishing it)
};

// Handle of one element during a walk; valid until the description changes.
struct DescEntry;

class Description {
 public:
  Description();
  Description(const Description& o);
  Description& operator=(const Description& o);
  ~Description();

  static Description* Alloc();
  static void Free(Description*& d);

  // Replaces the content with the registered description of `type`; FALSE (content unchanged)
  // when none is registered.
  Bool LoadDescription(LONG type);
  // Removes every element.
  void FreeAll();
  Bool CopyTo(Description* dest) const;
  LONG GetCount() const;

  // The properties of the element whose first level is id's first level, or nullptr. The objects
  // are the nodes the description is built for; the elements do not depend on them here.
  BaseContainer* GetParameterI(const DescID& id, AtomArray* objects = nullptr);
  const BaseContainer* GetParameterI(const DescID& id, AtomArray* objects = nullptr) const;
  // Adds an element at the end of `parent` (DESCID_ROOT or an empty id for the top level), or
  // replaces the properties of the element with that id, moving it to the end of `parent` when
  // the parent differs. Elements with id 0 (separators, untitled groups) are always added.
  // FALSE when the id is empty, the parent does not exist, or the element would go below itself.
  Bool SetParameter(const DescID& id, const BaseContainer& bc, const DescID& parent);

  // Walk in layout order: the first top-level element, the next sibling, the first child.
  DescEntry* GetFirst(const AtomArray* objects = nullptr) const;
  DescEntry* GetNext(DescEntry* entry) const;
  DescEntry* GetDown(DescEntry* entry) const;
  // The element's properties and id (either pointer may be null).
  void GetDescEntry(DescEntry* entry, const BaseContainer** bc, DescID* id) const;
  // The id of the element's parent group; DESCID_ROOT at the top level.
  DescID GetParentId(DescEntry* entry) const;

 private:
  friend class hostimpl::DescriptionAccess;
  struct Impl;
  std::unique_ptr<Impl> p_;
};

// Registers the description resource `name` under `id` (a plug-in id, or the id of a base that
// other descriptions INCLUDE). The files come from `res`'s resource folder; without `res` from
// the current plug-in resource (resources.h), else from the host's. FALSE when the resource is
// missing or has an error (hostimpl::ResourceErrors tells which); an earlier registration of
// `id` then stays.
Bool RegisterDescription(LONG id, const String& name, GeResource* res = nullptr);

namespace hostimpl {

// One element of a registered description, for listings and checks.
struct DescriptionParameter {
  LONG id = 0;
  String symbol;  // as in the resource; empty for untitled groups and separators
  LONG dtype = 0;
  String name;
  LONG parent = DESCID_ROOT;
  GeData defaultValue;  // DESC_DEFAULT of a parameter; empty when the resource gives none
  GeData minValue;      // DESC_MIN; empty when the resource gives none
  GeData maxValue;      // DESC_MAX; empty when the resource gives none
};

// Keeps an integer, real or vector value inside the parameter's described MIN and MAX, as the
// parameter editor does (vectors per component). A NaN of a ranged parameter is no value the
// editor could take: it gets the described default when that lies in range, else the minimum
// (without one, the maximum). Other values and types pass unchanged. TRUE when `value` was changed.
Bool ClampToDescription(const DescriptionParameter& param, GeData& value);
// The words for a value that ClampToDescription changed from `given` to `kept`:
//   parameter "Iterations" (1021): 2147483647 is above its maximum 10000; set to 10000
std::string ClampedText(const DescriptionParameter& param, const GeData& given, const GeData& kept);

Bool IsDescriptionRegistered(LONG id);
// The resource name registered under `id`, or an empty text.
String DescriptionResourceName(LONG id);
// The id registered last under a resource name, or 0.
LONG FindDescriptionId(const String& resourceName);
// TRUE when the description registered under `id` INCLUDEs, directly or through its includes, the
// description registered under `baseId`.
Bool DescriptionIncludes(LONG id, LONG baseId);
// The display name of a registered description (its NAME's text), or an empty text.
String DescriptionTitle(LONG id);
// Every element of a registered description in layout order (groups and separators included);
// empty when `id` is not registered.
std::vector<DescriptionParameter> DescribeParameters(LONG id);
// What stands for the description registered under `id` now: the same pointer until the id is
// registered again or the registrations are reset; null when none. Lets callers keep what they
// derive from a description.
std::shared_ptr<const void> DescriptionIdentity(LONG id);

// The id of the parameter whose symbol (DESC_IDENT) is `symbol` in the node's description, built
// as the host builds it; FALSE when the node refuses or no element has that symbol.
Bool FindParameterBySymbol(BaseList2D* node, const std::string& symbol, DescID* id);

// Forgets every registration; the host's own bases come back at the next use.
void ResetDescriptions();

// The host's resource folder (its base descriptions); defaults to the source tree's host/res.
Filename GetHostResourceFolder();
void SetHostResourceFolder(const Filename& folder);

// Registered ids of the host's base descriptions.
constexpr LONG ID_OBASE = 5155;
constexpr LONG ID_TBASE = 5698;
constexpr LONG ID_MBASE = 5702;
constexpr LONG ID_XBASE = 5707;
constexpr LONG ID_VPBASE = 5709;
constexpr LONG ID_GVBASE = 1001101;

// The host's description step for one node: clears `desc`, then asks `build` (the class's
// GetDDescription) with `flags`, adding DESCFLAGS_DESC_RECURSIONLOCK while a build for the same
// `node` runs on this thread. Answers what `build` answers.
using DescriptionBuilder = std::function<Bool(Description* desc, LONG& flags)>;
Bool BuildDescription(const void* node, Description* desc, LONG flags, const DescriptionBuilder& build);

// What a class that does not override GetDDescription gets: refuse under the recursion lock,
// else load the description of `type` unless the flags say it is loaded.
Bool DefaultGetDDescription(LONG type, Description* desc, LONG& flags);

}  // namespace hostimpl

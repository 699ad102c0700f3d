/*
 * Takes in plug-ins of all kinds and answers lookups over them. The public calls fill a Request,
 * and PluginRegistryAccess::Register checks it, registers its description and node type, and turns
 * it into a BasePlugin in the shared Registry, whose mutex guards the lists. Class kinds hand over
 * an allocator; commands, tools, messages and custom GUIs hand over an instance, which the host
 * then owns. Lookups return plain pointers, which stay valid until ReleasePlugins empties the
 * list.
 */
#include <memory>
#include <mutex>
#include <utility>

#include "host/base_bitmap.h"
#include "host/base_document.h"
#include "host/description.h"
#include "host/memory.h"
#include "host/plugin_registration.h"
#include "host/resources.h"

using hostimpl::DataAllocator;
using hostimpl::NodeKind;

namespace {

// Registers the class's description under its id; a class without one passes.
Bool RegisterClassDescription(LONG id, const String& name) { return !name.Content() || RegisterDescription(id, name); }

// Offset 0 and no cache turn CheckLib into a plain test for presence, made anew on each call.
Bool MoGraphPresent() { return CheckLib(ID_MOGRAPH_EFFECTOR_LIBRARY, 0, nullptr) != nullptr; }

}  // namespace

// ---- instances on the host allocator ----

void* BaseData::operator new(std::size_t size) {
  // A class's own operator new must not return null unless it is declared non-throwing, so a
  // failed allocation becomes bad_alloc.
  void* p = GeAllocImpl(size, __FILE__, __LINE__);
  if (!p) throw std::bad_alloc();
  return p;
}

// Pairs with operator new above: memory from the host allocator has to go back to it.
void BaseData::operator delete(void* p) { GeFreeImpl(p); }

// ---- the list ----

namespace {

// The unique_ptr gives each plug-in a fixed address while the vector grows, so pointers handed out
// survive later registrations. The category records are not owned: the callers' pointers are
// stored as given.
struct Registry {
  std::mutex mutex;
  std::vector<std::unique_ptr<BasePlugin>> plugins;  // registration order
  std::vector<XPressoCategoryRecord*> classes;
  std::vector<XPressoCategoryRecord*> groups;

  // Does not lock; the caller must hold the mutex. An id needs to be unique only within its type,
  // so an object and a tag may share one.
  BasePlugin* Find(LONG id, LONG type) const {
    for (const auto& p : plugins)
      if (p->GetID() == id && p->GetPluginType() == type) return p.get();
    return nullptr;
  }
};

// Built on the first call, so a registration made during static initialisation finds a finished
// registry.
Registry& Plugins() {
  static Registry r;
  return r;
}

// Reads the list without locking; both callers hold the registry mutex around it.
Bool HasCategory(const std::vector<XPressoCategoryRecord*>& list, LONG id) {
  for (const XPressoCategoryRecord* r : list)
    if (r->id == id) return TRUE;
  return FALSE;
}

// A bitmap without width or height counts as no icon. The clone belongs to the registry, and the
// caller keeps its own bitmap.
BaseBitmap* CopyIcon(const BaseBitmap* icon) {
  if (!icon || icon->GetBw() <= 0 || icon->GetBh() <= 0) return nullptr;
  return icon->GetClone();
}

// What one registration hands over; the instance is deleted when the class is refused.
struct Request {
  LONG id = 0;
  LONG type = 0;
  String name;
  LONG info = 0;
  LONG diskLevel = 0;
  String description;
  Bool registerDescription = TRUE;  // FALSE: registered by the caller already
  BaseBitmap* icon = nullptr;
  String help;
  LONG priority = 0;
  DataAllocator alloc = nullptr;
  FalloffDataAllocator falloffAlloc = nullptr;
  BaseData* data = nullptr;
  LONG opClass = 0, opGroup = 0, opOwner = 0;
  // Stays zeroed for kinds other than objects, so their node types get no hookGetVirtualObjects.
  ObjectPluginRecord object = {};
  // The node type documents allocate, for node kinds that have one.
  Bool makesNode = FALSE;
  NodeKind nodeKind = NodeKind::Object;

  // After a successful registration data is null, and the delete does nothing.
  ~Request() { delete data; }
};

}  // namespace

struct PluginRegistryAccess {
  // Runs the steps in order of their effects: the duplicate check, the description, the node type,
  // and the list entry last. A refusal at one of them leaves the list unchanged, and the Request
  // still owns its instance.
  static Bool Register(Request& rq) {
    Registry& r = Plugins();
    {
      std::lock_guard lock(r.mutex);
      // A duplicate is turned away before its description or node type is registered, so those of
      // the first plug-in stay as they are.
      if (r.Find(rq.id, rq.type)) return FALSE;
    }
    if (rq.registerDescription && !RegisterClassDescription(rq.id, rq.description)) return FALSE;
    // Documents create nodes from the node type's allocator; kinds without makesNode, such as
    // commands and falloffs, skip this step.
    if (rq.makesNode) {
      hostimpl::NodeType t;
      t.id = rq.id;
      t.kind = rq.nodeKind;
      t.name = rq.name;
      t.info = rq.info;
      t.diskLevel = rq.diskLevel;
      t.alloc = rq.alloc;
      t.hookGetVirtualObjects = rq.object.hookGetVirtualObjects;
      if (!hostimpl::RegisterNodeType(t)) return FALSE;
    }
    auto p = std::make_unique<BasePlugin>();
    p->id_ = rq.id;
    p->type_ = rq.type;
    p->name_ = rq.name;
    p->info_ = rq.info;
    p->diskLevel_ = rq.diskLevel;
    p->description_ = rq.description;
    p->icon_ = CopyIcon(rq.icon);
    p->help_ = rq.help;
    p->priority_ = rq.priority;
    p->alloc_ = rq.alloc;
    p->falloffAlloc_ = rq.falloffAlloc;
    // Ownership moves here. Without the exchange, both the Request and the BasePlugin would delete
    // the instance.
    p->data_ = std::exchange(rq.data, nullptr);
    p->opClass_ = rq.opClass;
    p->opGroup_ = rq.opGroup;
    p->opOwner_ = rq.opOwner;
    p->object_ = rq.object;
    // Both icon fields of the record are pointed at the registry's clone, so a raw record no
    // longer refers to the caller's bitmap.
    p->object_.icon = p->object_.objectIcon = p->icon_;
    std::lock_guard lock(r.mutex);
    // The index is taken under the same lock as the push, so it equals the plug-in's position in
    // the vector, which Next relies on.
    p->index_ = r.plugins.size();
    r.plugins.push_back(std::move(p));
    return TRUE;
  }

  // Steps to the neighbour by the stored index instead of searching, and gives null after the last
  // plug-in.
  static BasePlugin* Next(const BasePlugin* p) {
    Registry& r = Plugins();
    std::lock_guard lock(r.mutex);
    std::size_t i = p->index_ + 1;
    // The bounds test comes first, as it also makes p->index_ a valid position. The slot must
    // still hold p; otherwise the walk ends instead of continuing in a list that has changed.
    return i < r.plugins.size() && r.plugins[p->index_].get() == p ? r.plugins[i].get() : nullptr;
  }
};

namespace {

Bool RegisterNodeClass(LONG type, LONG id, const String& str, LONG info, DataAllocator g, const String& description,
                       BaseBitmap* icon, LONG disklevel, Bool makesNode, NodeKind kind) {
  // A class without an allocator could never be instantiated, so it is refused before a Request is
  // built.
  if (!g) return FALSE;
  Request rq;
  rq.type = type;
  rq.id = id;
  rq.name = str;
  rq.info = info;
  rq.alloc = g;
  rq.description = description;
  rq.icon = icon;
  rq.diskLevel = disklevel;
  rq.makesNode = makesNode;
  rq.nodeKind = kind;
  return PluginRegistryAccess::Register(rq);
}

// Common path for the kinds that register a ready instance. The call takes ownership of dat
// whether it succeeds or not, so callers must not delete it after a FALSE.
Bool RegisterInstance(LONG type, LONG id, const String& str, LONG info, BaseBitmap* icon, const String& help,
                      BaseData* dat, const String& description) {
  Request rq;
  rq.data = dat;  // deleted with the request when refused
  if (!dat) return FALSE;
  rq.type = type;
  rq.id = id;
  rq.name = str;
  rq.info = info;
  rq.icon = icon;
  rq.help = help;
  rq.description = description;
  return PluginRegistryAccess::Register(rq);
}

// Hooks of an object class from its info bits; the rest are always called.
ObjectPluginRecord ObjectRecordFromInfo(LONG info, DataAllocator g, LONG disklevel) {
  // Value-initialised, so fields not set below are zero or null, including the icons.
  ObjectPluginRecord rec = {};
  rec.info = info;
  rec.diskLevel = disklevel;
  rec.alloc = g;
  rec.hookGetDimension = rec.hookDraw = rec.hookDetectHandle = rec.hookMoveHandle = TRUE;
  rec.hookExecute = rec.hookAddToExecution = rec.hookGetModelingAxis = rec.hookCheckDirty = TRUE;
  // These four hooks follow the info bits: a class with only OBJECT_GENERATOR set gets
  // GetVirtualObjects, but not ModifyObject, GetContour or ModifyParticles.
  rec.hookGetVirtualObjects = (info & OBJECT_GENERATOR) != 0;
  rec.hookModifyObject = (info & OBJECT_MODIFIER) != 0;
  rec.hookGetContour = (info & OBJECT_ISSPLINE) != 0;
  rec.hookModifyParticles = (info & OBJECT_PARTICLEMODIFIER) != 0;
  return rec;
}

// Both ways to register an object meet here: RegisterObjectPlugin with a record made from the info
// bits, and GeRegisterPlugin with a record the caller filled in itself.
Bool RegisterObjectRecord(LONG id, const String& str, const ObjectPluginRecord& rec, const String& description,
                          Bool registerDescription, BaseBitmap* icon) {
  if (!rec.alloc) return FALSE;
  Request rq;
  rq.type = PLUGINTYPE_OBJECT;
  rq.id = id;
  rq.name = str;
  rq.info = rec.info;
  rq.diskLevel = rec.diskLevel;
  rq.alloc = rec.alloc;
  rq.description = description;
  rq.registerDescription = registerDescription;
  rq.icon = icon;
  rq.object = rec;
  rq.makesNode = TRUE;
  rq.nodeKind = NodeKind::Object;
  return PluginRegistryAccess::Register(rq);
}

}  // namespace

// ---- the registration calls ----

Bool RegisterObjectPlugin(LONG id, const String& str, LONG info, DataAllocator g, const String& description,
                          BaseBitmap* icon, LONG disklevel) {
  return RegisterObjectRecord(id, str, ObjectRecordFromInfo(info, g, disklevel), description, TRUE, icon);
}

Bool RegisterEffectorPlugin(LONG id, const String& str, LONG info, DataAllocator g, const String& description,
                            BaseBitmap* icon, LONG disklevel) {
  // The effector library has to be installed before an effector registers; the answer is not
  // remembered, so a later attempt can succeed.
  if (!MoGraphPresent()) return FALSE;
  // An effector is stored as an ordinary object plug-in, with EFFECTOR_INFO_ADDED joined to the
  // caller's info bits.
  return RegisterObjectPlugin(id, str, info | EFFECTOR_INFO_ADDED, g, description, icon, disklevel);
}

Bool GeRegisterPlugin(LONG type, LONG id, const String& str, void* data, LONG datasize) {
  // Only object records are taken in raw form. The size must cover the whole record; a larger one
  // is accepted, and what lies beyond the record is not read.
  if (type != PLUGINTYPE_OBJECT || !data || datasize < LONG(sizeof(ObjectPluginRecord))) return FALSE;
  const auto& rec = *static_cast<const ObjectPluginRecord*>(data);
  // Raw records bring no description: the caller has registered it under the id already.
  return RegisterObjectRecord(id, str, rec, hostimpl::DescriptionResourceName(id), FALSE,
                              rec.icon ? rec.icon : rec.objectIcon);
}

Bool RegisterTagPlugin(LONG id, const String& str, LONG info, DataAllocator g, const String& description,
                       BaseBitmap* icon, LONG disklevel) {
  return RegisterNodeClass(PLUGINTYPE_TAG, id, str, info, g, description, icon, disklevel, TRUE, NodeKind::Tag);
}

Bool RegisterShaderPlugin(LONG id, const String& str, LONG info, DataAllocator g, const String& description,
                          LONG disklevel) {
  // Shaders have no icon parameter, so the entry is stored without one.
  return RegisterNodeClass(PLUGINTYPE_SHADER, id, str, info, g, description, nullptr, disklevel, TRUE,
                           NodeKind::Shader);
}

Bool RegisterMaterialPlugin(LONG id, const String& str, LONG info, DataAllocator g, const String& description,
                            LONG disklevel) {
  return RegisterNodeClass(PLUGINTYPE_MATERIAL, id, str, info, g, description, nullptr, disklevel, TRUE,
                           NodeKind::Material);
}

Bool RegisterSceneHookPlugin(LONG id, const String& str, LONG info, DataAllocator g, LONG priority, LONG disklevel) {
  if (!g) return FALSE;
  // No description is set, and the description step lets an empty name pass.
  Request rq;
  rq.type = PLUGINTYPE_SCENEHOOK;
  rq.id = id;
  rq.name = str;
  rq.info = info;
  rq.alloc = g;
  rq.priority = priority;
  rq.diskLevel = disklevel;
  rq.makesNode = TRUE;
  rq.nodeKind = NodeKind::SceneHook;
  return PluginRegistryAccess::Register(rq);
}

Bool RegisterVideoPostPlugin(LONG id, const String& str, LONG info, DataAllocator g, const String& description,
                             LONG disklevel, LONG priority) {
  if (!g) return FALSE;
  Request rq;
  rq.type = PLUGINTYPE_VIDEOPOST;
  rq.id = id;
  rq.name = str;
  rq.info = info;
  rq.alloc = g;
  rq.description = description;
  rq.priority = priority;
  rq.diskLevel = disklevel;
  rq.makesNode = TRUE;
  rq.nodeKind = NodeKind::VideoPost;
  return PluginRegistryAccess::Register(rq);
}

Bool RegisterFalloffPlugin(LONG id, const String& str, LONG info, FalloffDataAllocator g, const String& description) {
  if (!g) return FALSE;
  Request rq;
  rq.type = PLUGINTYPE_FALLOFF;
  rq.id = id;
  rq.name = str;
  rq.info = info;
  // The allocator goes into its own field and makesNode stays FALSE: falloff instances are created
  // by FalloffService and are not document nodes.
  rq.falloffAlloc = g;
  rq.description = description;
  return PluginRegistryAccess::Register(rq);
}

Bool RegisterCommandPlugin(LONG id, const String& str, LONG info, BaseBitmap* icon, const String& help,
                           CommandData* dat) {
  return RegisterInstance(PLUGINTYPE_COMMAND, id, str, info, icon, help, dat, String());
}

Bool RegisterToolPlugin(LONG id, const String& str, LONG info, BaseBitmap* icon, const String& help, ToolData* dat) {
  // The symbol is read while dat is still at hand; it becomes the name of the description to
  // register.
  const CHAR* symbol = dat ? dat->GetResourceSymbol() : nullptr;
  // A tool that reports id 0 may be registered under any id, but another value must match: a tool
  // reporting 5 is refused under 7. It is deleted here because no Request owns it yet.
  if (dat && dat->GetToolPluginId() != 0 && dat->GetToolPluginId() != id) {
    delete dat;
    return FALSE;
  }
  return RegisterInstance(PLUGINTYPE_TOOL, id, str, info, icon, help, dat, String(symbol));
}

Bool RegisterMessagePlugin(LONG id, const String& str, LONG info, MessageData* dat) {
  return RegisterInstance(PLUGINTYPE_MESSAGE, id, str, info, nullptr, String(), dat, String());
}

Bool RegisterCustomGuiPlugin(const String& str, LONG info, CustomGuiData* dat) {
  // The id comes from the instance itself. A null dat gives 0 here and is then refused by
  // RegisterInstance.
  LONG id = dat ? dat->GetId() : 0;
  return RegisterInstance(PLUGINTYPE_CUSTOMGUI, id, str, info, nullptr, String(), dat, String());
}

// ---- XPresso ----

namespace {

// The member pointer selects the class or the group list, so both share one rule: ids are unique
// within their list.
Bool RegisterCategory(std::vector<XPressoCategoryRecord*> Registry::*list, XPressoCategoryRecord* data, LONG size) {
  if (!data || size < LONG(sizeof(XPressoCategoryRecord))) return FALSE;
  Registry& r = Plugins();
  // One lock covers the check and the insertion, so two threads cannot both add the same id. The
  // stored pointer needs the caller's record to live until ReleasePlugins clears the list.
  std::lock_guard lock(r.mutex);
  if (HasCategory(r.*list, data->id)) return FALSE;
  (r.*list).push_back(data);
  return TRUE;
}

}  // namespace

Bool GvRegisterOperatorClassType(XPressoCategoryRecord* data, LONG size) {
  return RegisterCategory(&Registry::classes, data, size);
}

Bool GvRegisterOperatorGroupType(XPressoCategoryRecord* data, LONG size) {
  return RegisterCategory(&Registry::groups, data, size);
}

Bool GvRegisterOperatorPlugin(LONG id, const String& str, LONG info, DataAllocator g, const String& description,
                              LONG disklevel, LONG op_class, LONG op_group, LONG op_owner, BaseBitmap* icon) {
  if (!g) return FALSE;
  {
    Registry& r = Plugins();
    // The lock ends with this block because Register locks the same mutex, which is not recursive;
    // holding it on would deadlock.
    std::lock_guard lock(r.mutex);
    // An operator's class and group must be registered before the operator itself.
    if (!HasCategory(r.classes, op_class) || !HasCategory(r.groups, op_group)) return FALSE;
  }
  Request rq;
  rq.type = PLUGINTYPE_GV_OPERATOR;
  rq.id = id;
  rq.name = str;
  rq.info = info;
  rq.alloc = g;
  rq.description = description;
  rq.diskLevel = disklevel;
  rq.icon = icon;
  rq.opClass = op_class;
  rq.opGroup = op_group;
  rq.opOwner = op_owner;
  rq.makesNode = TRUE;
  rq.nodeKind = NodeKind::GraphNode;
  return PluginRegistryAccess::Register(rq);
}

// ---- walking the list ----

BasePlugin::~BasePlugin() {
  // The icon is the registry's own clone, and data_ is null for the kinds that registered an
  // allocator.
  BaseBitmap::Free(icon_);
  delete data_;
}

BasePlugin* BasePlugin::GetNext() const { return PluginRegistryAccess::Next(this); }

// True for the plug-in's own id, for the base id of its kind, and for an id that its description
// includes. A tag plug-in, for example, answers yes to ID_TBASE without a look at its description.
Bool BasePlugin::IsInstanceOf(LONG type) const {
  if (type == id_) return TRUE;
  switch (type_) {
    case PLUGINTYPE_OBJECT: if (type == hostimpl::ID_OBASE) return TRUE; break;
    case PLUGINTYPE_TAG: if (type == hostimpl::ID_TBASE) return TRUE; break;
    case PLUGINTYPE_MATERIAL: if (type == hostimpl::ID_MBASE) return TRUE; break;
    case PLUGINTYPE_SHADER: if (type == hostimpl::ID_XBASE) return TRUE; break;
    case PLUGINTYPE_VIDEOPOST: if (type == hostimpl::ID_VPBASE) return TRUE; break;
    case PLUGINTYPE_SCENEHOOK: if (type == SHbase) return TRUE; break;
    default: break;
  }
  return description_.Content() && hostimpl::DescriptionIncludes(id_, type);
}

BasePlugin* GetFirstPlugin() {
  Registry& r = Plugins();
  std::lock_guard lock(r.mutex);
  // The first in registration order; GetNext continues from it.
  return r.plugins.empty() ? nullptr : r.plugins.front().get();
}

BasePlugin* FindPlugin(LONG id, LONG type) {
  Registry& r = Plugins();
  std::lock_guard lock(r.mutex);
  return r.Find(id, type);
}

Bool CallCommand(LONG id, LONG subid) {
  BasePlugin* plugin = FindPlugin(id, PLUGINTYPE_COMMAND);
  // The cast holds because entries of type PLUGINTYPE_COMMAND come only from
  // RegisterCommandPlugin, which takes a CommandData.
  auto* command = plugin ? static_cast<CommandData*>(plugin->GetData()) : nullptr;
  BaseDocument* doc = GetActiveDocument();
  if (!command || !doc) return FALSE;
  // The registry lock was held only during FindPlugin, so a running command may itself use the
  // registry. A subid of 0 means the command proper.
  return subid ? command->ExecuteSubID(doc, subid) : command->Execute(doc);
}

namespace hostimpl {

std::vector<XPressoCategoryRecord*> XPressoClasses() {
  Registry& r = Plugins();
  std::lock_guard lock(r.mutex);
  // A copy is returned, so the caller can walk it without the lock; the records it points to are
  // still the registered ones.
  return r.classes;
}

std::vector<XPressoCategoryRecord*> XPressoGroups() {
  Registry& r = Plugins();
  std::lock_guard lock(r.mutex);
  return r.groups;
}

void ReleasePlugins() {
  std::vector<std::unique_ptr<BasePlugin>> gone;
  {
    Registry& r = Plugins();
    std::lock_guard lock(r.mutex);
    // The swap empties the list at once, so a lookup made while the instances are being deleted
    // finds none of them.
    gone.swap(r.plugins);
    r.classes.clear();
    r.groups.clear();
  }
  // Instances are deleted outside the lock: their destructors may ask the host things.
  gone.clear();
}

}  // namespace hostimpl

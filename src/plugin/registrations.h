// Registration of every class the plug-in offers to the host.
//
// The classes are rows of a table (registration_table.cpp), one table per registration step:
//
//   constexpr ClassRow kRows[] = {
//       Node(1300000, "Tolum Scene", "tl_server", "tolum.tif", "C4D_Server_Object", AllocServer),
//       Command(1300129, "Pipeline Viewer", "pipeline.tif", "C4D_PipelineViewer_Opener", NewViewerOpener),
//   };
//   RegisterClassRows(kRows);
//
// A row without a factory is a class that is not built yet: it is skipped. A row the host refuses
// leaves only its own class out.
#pragma once

#include <map>
#include <memory>
#include <span>

#include "host/plugin_registration.h"

namespace ptl {

enum class ClassKind : UCHAR {
  Node,        // RegisterTolumNodePlugin
  HostObject,  // RegisterObjectPlugin
  Effector,    // RegisterEffectorPlugin
  Falloff,     // RegisterFalloffPlugin
  Tag,
  Shader,
  Material,
  XPressoNode,  // GvRegisterOperatorPlugin in the plug-in's operator class
  Command,
  Tool,
  Message,
  CustomGui,  // the GUI's own registration function
  SceneHook,
  VideoPost,
};

// Commands, tools and message plug-ins: a new instance handed to the host; nullptr when it cannot
// be allocated.
using InstanceFactory = BaseData* (*)();
// A class that registers itself (custom GUIs install their library first).
using Registrar = Bool (*)();

// No display name of its own: `nameString` of the plug-in resource names the class.
struct ClassRow {
  LONG id = 0;
  const char* name = nullptr;
  LONG nameString = 0;
  const char* description = nullptr;  // resource name; nullptr: none
  const char* icon = nullptr;         // file in the plug-in's res; nullptr: none
  ClassKind kind = ClassKind::Node;
  LONG info = 0;  // as handed to the host
  LONG diskLevel = 0;
  LONG group = 0;              // XPresso nodes
  LONG priority = 0;           // scene hooks and video posts
  const char* help = nullptr;  // commands and tools; nullptr: the display name
  const char* className = nullptr;
  Bool krakatoaOnly = FALSE;  // only in the build with the Krakatoa bridge
  hostimpl::DataAllocator alloc = nullptr;
  FalloffDataAllocator falloff = nullptr;
  InstanceFactory instance = nullptr;
  Registrar registrar = nullptr;

  Bool HasFactory() const { return alloc || falloff || instance || registrar; }
};

// Ids the rows share.
constexpr LONG ID_TOLUM_OPERATOR_CLASS = 1023622;
constexpr LONG ID_GROUP_GENERAL = 1023623;
constexpr LONG ID_GROUP_PARTICLES = 1024056;
constexpr LONG ID_GROUP_MODIFIERS = 1024057;
constexpr LONG ID_XPRESSO_OWNER = 1001142;
constexpr LONG NODE_INFO = LONG(PLUGINFLAG_HIDEPLUGINMENU) | LONG(OBJECT_GENERATOR);
constexpr LONG NODE_DISKLEVEL = 26055;

// Row builders, one per kind, with the kind's fixed info flags and disk level.
constexpr ClassRow Node(LONG id, const char* name, const char* description, const char* icon, const char* cls,
                        hostimpl::DataAllocator alloc = nullptr, LONG extraInfo = 0) {
  ClassRow r;
  r.id = id, r.name = name, r.description = description, r.icon = icon, r.kind = ClassKind::Node;
  r.info = NODE_INFO | extraInfo, r.diskLevel = NODE_DISKLEVEL, r.className = cls, r.alloc = alloc;
  return r;
}
constexpr ClassRow HostObject(LONG id, const char* name, const char* description, const char* icon, LONG info,
                              const char* cls, hostimpl::DataAllocator alloc = nullptr) {
  ClassRow r;
  r.id = id, r.name = name, r.description = description, r.icon = icon, r.kind = ClassKind::HostObject;
  r.info = info, r.className = cls, r.alloc = alloc;
  return r;
}
constexpr ClassRow Effector(LONG id, const char* name, const char* description, const char* icon, const char* cls,
                            hostimpl::DataAllocator alloc = nullptr) {
  ClassRow r;
  r.id = id, r.name = name, r.description = description, r.icon = icon, r.kind = ClassKind::Effector;
  r.info = PLUGINFLAG_HIDEPLUGINMENU | 0x8000, r.className = cls, r.alloc = alloc;
  return r;
}
constexpr ClassRow Falloff(LONG id, const char* name, const char* description, const char* cls,
                           FalloffDataAllocator alloc = nullptr) {
  ClassRow r;
  r.id = id, r.name = name, r.description = description, r.kind = ClassKind::Falloff, r.className = cls;
  r.falloff = alloc;
  return r;
}
constexpr ClassRow Tag(LONG id, const char* name, const char* description, const char* icon, const char* cls,
                       hostimpl::DataAllocator alloc = nullptr) {
  ClassRow r;
  r.id = id, r.name = name, r.description = description, r.icon = icon, r.kind = ClassKind::Tag;
  r.info = TAG_VISIBLE | TAG_EXPRESSION, r.className = cls, r.alloc = alloc;
  return r;
}
constexpr ClassRow Shader(LONG id, const char* name, const char* description, const char* cls,
                          hostimpl::DataAllocator alloc = nullptr) {
  ClassRow r;
  r.id = id, r.name = name, r.description = description, r.kind = ClassKind::Shader, r.className = cls;
  r.alloc = alloc;
  return r;
}
constexpr ClassRow Material(LONG id, const char* name, const char* description, LONG info, const char* cls,
                            hostimpl::DataAllocator alloc = nullptr, Bool krakatoaOnly = FALSE) {
  ClassRow r;
  r.id = id, r.name = name, r.description = description, r.kind = ClassKind::Material, r.info = info;
  r.className = cls, r.alloc = alloc, r.krakatoaOnly = krakatoaOnly;
  return r;
}
constexpr ClassRow XPressoNode(LONG id, const char* name, const char* description, LONG group, const char* cls,
                               hostimpl::DataAllocator alloc = nullptr) {
  ClassRow r;
  r.id = id, r.name = name, r.description = description, r.kind = ClassKind::XPressoNode, r.group = group;
  r.className = cls, r.alloc = alloc;
  return r;
}
constexpr ClassRow Command(LONG id, const char* name, const char* icon, const char* cls,
                           InstanceFactory make = nullptr) {
  ClassRow r;
  r.id = id, r.name = name, r.icon = icon, r.kind = ClassKind::Command, r.info = PLUGINFLAG_HIDEPLUGINMENU;
  r.className = cls, r.instance = make;
  return r;
}
// A command named by a string of the plug-in resource.
constexpr ClassRow NamedCommand(LONG id, LONG nameString, const char* icon, const char* help, const char* cls,
                                InstanceFactory make = nullptr) {
  ClassRow r = Command(id, nullptr, icon, cls, make);
  r.nameString = nameString, r.help = help;
  return r;
}
constexpr ClassRow Tool(LONG id, const char* name, const char* icon, const char* help, const char* cls,
                        InstanceFactory make = nullptr) {
  ClassRow r;
  r.id = id, r.name = name, r.icon = icon, r.kind = ClassKind::Tool, r.info = PLUGINFLAG_HIDEPLUGINMENU;
  r.help = help, r.className = cls, r.instance = make;
  return r;
}
constexpr ClassRow Message(LONG id, const char* name, const char* cls, InstanceFactory make = nullptr) {
  ClassRow r;
  r.id = id, r.name = name, r.kind = ClassKind::Message, r.className = cls, r.instance = make;
  return r;
}
constexpr ClassRow CustomGui(LONG id, const char* name, const char* cls, Registrar registrar = nullptr) {
  ClassRow r;
  r.id = id, r.name = name, r.kind = ClassKind::CustomGui, r.className = cls, r.registrar = registrar;
  return r;
}
constexpr ClassRow SceneHook(LONG id, const char* name, LONG priority, const char* cls,
                             hostimpl::DataAllocator alloc = nullptr) {
  ClassRow r;
  r.id = id, r.name = name, r.kind = ClassKind::SceneHook, r.priority = priority, r.className = cls;
  r.alloc = alloc;
  return r;
}
constexpr ClassRow VideoPost(LONG id, const char* name, const char* description, LONG priority, const char* cls,
                             hostimpl::DataAllocator alloc = nullptr, Bool krakatoaOnly = FALSE) {
  ClassRow r;
  r.id = id, r.name = name, r.description = description, r.kind = ClassKind::VideoPost, r.info = 1;
  r.priority = priority, r.className = cls, r.alloc = alloc, r.krakatoaOnly = krakatoaOnly;
  return r;
}

// The rows of each step, in the step's order.
std::span<const ClassRow> GraphViewBaseRows();
std::span<const ClassRow> CommandRows();
std::span<const ClassRow> ObjectRows();
std::span<const ClassRow> ShaderAndMaterialRows();
std::span<const ClassRow> TagAndNodeRows();
std::span<const ClassRow> SceneHookRows();
std::span<const ClassRow> VideoPostRows();
std::span<const ClassRow> ToolRows();

// Registers one class; TRUE when the host accepted it. A row without a factory answers FALSE.
Bool RegisterClassRow(const ClassRow& row);
// Registers the rows that have a factory (and belong to this build), in order; answers how many
// the host accepted.
LONG RegisterClassRows(std::span<const ClassRow> rows, Bool withKrakatoa = FALSE);

// Classes that a build adds to rows of the table that have none: the particle renderer build's
// second entry file gives its video post one at load. A row without a factory takes the one
// installed under its id.
void InstallLateFactory(LONG id, hostimpl::DataAllocator alloc);
hostimpl::DataAllocator LateFactory(LONG id);
// Whether this build installed any (the build with the particle renderer).
Bool HasLateFactories();

struct IconDeleter {
  void operator()(BaseBitmap* b) const;
};
using IconPtr = std::unique_ptr<BaseBitmap, IconDeleter>;

// The icon file `file` of the plug-in's res, or nullptr when it is missing or unreadable.
BaseBitmap* LoadPluginIcon(const char* file);

}  // namespace ptl

// Category callbacks of the XPresso class and its groups: each answer is made on first use and
// kept until the library unloads.
const String& GetTolumClassName();
const String& GetGeneralGroupName();
const String& GetParticlesGroupName();
const String& GetModifiersGroupName();
BaseBitmap* GetTolumClassIcon();
BaseBitmap* GetGroupIcon();

// The registration steps; PluginStart runs them in the order 0, 4, 1, 2, 3, 5, 6, 7, 8. Each
// answers TRUE when every class of the step was registered.
class Registrations {
 public:
  virtual Bool RegisterGraphViewBase() = 0;        // 0
  virtual Bool RegisterObjects() = 0;              // 1
  virtual Bool RegisterShadersAndMaterials() = 0;  // 2
  virtual Bool RegisterTagsAndNodes() = 0;         // 3
  virtual Bool RegisterCommands() = 0;             // 4
  virtual Bool RegisterSceneHooks() = 0;           // 5
  virtual Bool RegisterVideoPosts() = 0;           // 6
  virtual Bool RegisterOther() = 0;                // 7
  virtual Bool RegisterTools() = 0;                // 8
  virtual ~Registrations() = default;
};

class Registrations_Tolum : public Registrations {
 public:
  // `withKrakatoa`: the build with the Krakatoa bridge (its material and video post).
  explicit Registrations_Tolum(Bool withKrakatoa = FALSE) : withKrakatoa_(withKrakatoa) {}

  Bool RegisterGraphViewBase() override;
  Bool RegisterObjects() override;
  Bool RegisterShadersAndMaterials() override;
  Bool RegisterTagsAndNodes() override;
  Bool RegisterCommands() override;
  Bool RegisterSceneHooks() override;
  Bool RegisterVideoPosts() override;
  Bool RegisterOther() override;
  Bool RegisterTools() override;

  // The host holds these records by address for as long as this object lives.
  const XPressoCategoryRecord& OperatorClassRecord() const { return operatorClass_; }
  const std::map<LONG, XPressoCategoryRecord>& GroupRecords() const { return groups_; }

 private:
  Bool RegisterRows(std::span<const ptl::ClassRow> rows);

  XPressoCategoryRecord operatorClass_ = {};
  std::map<LONG, XPressoCategoryRecord> groups_;
  Bool withKrakatoa_ = FALSE;
};

// Builds the fast trigonometric tables, then runs the steps of `reg` in the driver's order.
void RunRegistrations(Registrations* reg);

// Registration of plug-in classes, and the host's list of registered plug-ins.
//
//   // A node class: the host allocates its data through the allocator.
//   RegisterObjectPlugin(1300001, "My Node", OBJECT_GENERATOR, MyNode::Alloc, "tl_my_node", icon, 0);
//   // A command: the host takes the instance.
//   RegisterCommandPlugin(1300002, "My Command", PLUGINFLAG_HIDEPLUGINMENU, icon, "Help", new MyCommand);
//
// Every call answers TRUE when the host took the class. A class with a description resource name
// has its description registered under its id first; when that fails the class is not registered.
// Icons are copied (the caller keeps its bitmap). Instances handed over (commands, tools, message
// plug-ins, custom GUIs) belong to the host from the call on, also when it refuses them.
#pragma once

#include <cstddef>
#include <vector>

#include "host/base_container.h"
#include "host/node_data.h"
#include "host/string_types.h"

class BaseBitmap;
class BaseDocument;
class BaseDraw;
class BaseDrawHelp;
class BaseThread;
class CDialog;
class Description;
class EditorWindow;
class FalloffData;
struct CustomProperty;

// Kinds of plug-in in the host's list.
enum : LONG {
  PLUGINTYPE_SHADER = 1,
  PLUGINTYPE_MATERIAL = 2,
  PLUGINTYPE_MESSAGE = 3,
  PLUGINTYPE_COMMAND = 4,
  PLUGINTYPE_OBJECT = 5,
  PLUGINTYPE_TAG = 6,
  PLUGINTYPE_TOOL = 7,
  PLUGINTYPE_VIDEOPOST = 8,
  PLUGINTYPE_SCENEHOOK = 9,
  PLUGINTYPE_FALLOFF = 10,
  PLUGINTYPE_GV_OPERATOR = 11,
  PLUGINTYPE_CUSTOMGUI = 12,
};

// Info flags.
enum : LONG {
  PLUGINFLAG_HIDEPLUGINMENU = 0x10000000,  // not in the host's plug-ins menu
  PLUGINFLAG_HIDE = 0x20000000,            // not offered anywhere
  TAG_VISIBLE = 1,
  TAG_EXPRESSION = 8,
  // Added to every effector's info by RegisterEffectorPlugin.
  EFFECTOR_INFO_ADDED = 0x201,
};

// The MoGraph library that effectors need.
constexpr LONG ID_MOGRAPH_EFFECTOR_LIBRARY = 1019554;

// Answer of CommandData::GetState.
constexpr LONG CMD_ENABLED = 0x40000000;

// Base of the plug-in instances the host keeps (commands, tools, message plug-ins, custom GUIs).
// They live on the host allocator; the host deletes them when it releases its plug-ins.
class BaseData {
 public:
  static void* operator new(std::size_t size);
  static void* operator new(std::size_t size, void* where) noexcept { return where; }
  static void operator delete(void* p);
  static void operator delete(void*, void*) noexcept {}

  BaseData() = default;
  BaseData(const BaseData&) = delete;
  BaseData& operator=(const BaseData&) = delete;
  virtual ~BaseData() = default;
};

class CommandData : public BaseData {
 public:
  virtual Bool Execute(BaseDocument* doc) { return TRUE; }
  virtual Bool ExecuteSubID(BaseDocument* doc, LONG subid) { return TRUE; }
  // Fills `submenu` with the command's sub-menu entries; FALSE: it has none.
  virtual Bool GetSubContainer(BaseDocument* doc, BaseContainer& submenu) { return FALSE; }
  virtual LONG GetState(BaseDocument* doc) { return CMD_ENABLED; }
  virtual Bool Message(LONG type, void* data) { return FALSE; }
  virtual Bool RestoreLayout(void* secret) { return FALSE; }
};

// Sent to a command's `Message` before the host shows its sub-menu: the command makes ready what
// the sub-menu lists (folders and the like) and answers whether that is there.
constexpr LONG COMMAND_MSG_PREPARE = 300001001;

// Runs the registered command `id` on the active document: `Execute`, or `ExecuteSubID` with a
// non-zero `subid`. FALSE when there is no such command or no active document; else the command's
// answer.
Bool CallCommand(LONG id, LONG subid = 0);

class MessageData : public BaseData {
 public:
  // A core event (SpecialEventAdd and the host's own); FALSE stops it from going to others.
  virtual Bool CoreMessage(LONG id, const BaseContainer& bc) { return TRUE; }
};

// Flags of ToolData::Draw: the pass it is called in.
enum : LONG {
  TOOLDRAWFLAGS_INVERSE_Z = 1,
  TOOLDRAWFLAGS_HIGHLIGHT = 2,
};
// Entries of ToolData::GetCursorInfo's result container.
enum : LONG {
  RESULT_BUBBLEHELP = 1100,
};

class ToolData : public BaseData {
 public:
  virtual Bool InitTool(BaseDocument* doc, BaseContainer& data, BaseThread* bt) { return TRUE; }
  virtual void InitDefaultSettings(BaseDocument* doc, BaseContainer& data) {}
  virtual Bool MouseInput(BaseDocument* doc, BaseContainer& data, BaseDraw* bd, EditorWindow* win,
                          const BaseContainer& msg) {
    return FALSE;
  }
  virtual Bool GetCursorInfo(BaseDocument* doc, BaseContainer& data, BaseDraw* bd, Real x, Real y, BaseContainer& bc) {
    return TRUE;
  }
  virtual LONG Draw(BaseDocument* doc, BaseContainer& data, BaseDraw* bd, BaseDrawHelp* bh, BaseThread* bt,
                    LONG flags) {
    return 0;
  }
  virtual Bool Message(BaseDocument* doc, BaseContainer& data, LONG type, void* t_data) { return TRUE; }
  // The description resource of the tool's settings, registered with the tool; nullptr: none.
  virtual const CHAR* GetResourceSymbol() { return nullptr; }
  virtual Bool GetDDescription(BaseDocument* doc, BaseContainer& data, Description* description, LONG& flags) {
    return FALSE;
  }
  // Whether the settings editor offers parameter `id` for change.
  virtual Bool GetDEnabling(BaseDocument* doc, BaseContainer& data, const DescID& id, const GeData& t_data, LONG flags,
                            const BaseContainer* itemdesc) {
    return TRUE;
  }
  // The plug-in id the tool's settings are kept under; 0: the id it is registered with.
  virtual LONG GetToolPluginId() { return 0; }
};

// The document's settings of the registered tool `pluginid`, filled by its InitDefaultSettings on
// first use and kept with the document; nullptr without a document or such a tool.
BaseContainer* GetToolData(BaseDocument* doc, LONG pluginid);

class CustomGuiData : public BaseData {
 public:
  virtual LONG GetId() { return 0; }
  // The gadget shown for one parameter; nullptr when it cannot be made.
  virtual CDialog* Alloc(const BaseContainer& settings) { return nullptr; }
  virtual void Free(CDialog* dlg, void* userdata) {}
  // The name a description resource selects the GUI by ("DOUBLE" ...).
  virtual const CHAR* GetResourceSym() { return nullptr; }
  virtual CustomProperty* GetProperties() { return nullptr; }
  // Points `table` at the accepted data types and answers their count.
  virtual LONG GetResourceDataType(LONG*& table) { return 0; }
};

using FalloffDataAllocator = FalloffData* (*)();

Bool RegisterObjectPlugin(LONG id, const String& str, LONG info, hostimpl::DataAllocator g, const String& description,
                          BaseBitmap* icon, LONG disklevel);
Bool RegisterTagPlugin(LONG id, const String& str, LONG info, hostimpl::DataAllocator g, const String& description,
                       BaseBitmap* icon, LONG disklevel);
Bool RegisterShaderPlugin(LONG id, const String& str, LONG info, hostimpl::DataAllocator g, const String& description,
                          LONG disklevel);
Bool RegisterMaterialPlugin(LONG id, const String& str, LONG info, hostimpl::DataAllocator g, const String& description,
                            LONG disklevel);
Bool RegisterCommandPlugin(LONG id, const String& str, LONG info, BaseBitmap* icon, const String& help,
                           CommandData* dat);
// The tool's description comes from `dat->GetResourceSymbol()`. A tool that names a plug-in id of its
// own (`GetToolPluginId`) is refused under any other id.
Bool RegisterToolPlugin(LONG id, const String& str, LONG info, BaseBitmap* icon, const String& help, ToolData* dat);
Bool RegisterMessagePlugin(LONG id, const String& str, LONG info, MessageData* dat);
Bool RegisterSceneHookPlugin(LONG id, const String& str, LONG info, hostimpl::DataAllocator g, LONG priority,
                             LONG disklevel);
Bool RegisterVideoPostPlugin(LONG id, const String& str, LONG info, hostimpl::DataAllocator g,
                             const String& description, LONG disklevel, LONG priority);
// An object plug-in with EFFECTOR_INFO_ADDED in its info; FALSE without the MoGraph library.
Bool RegisterEffectorPlugin(LONG id, const String& str, LONG info, hostimpl::DataAllocator g, const String& description,
                            BaseBitmap* icon, LONG disklevel);
Bool RegisterFalloffPlugin(LONG id, const String& str, LONG info, FalloffDataAllocator g, const String& description);
// The id comes from `dat->GetId()`.
Bool RegisterCustomGuiPlugin(const String& str, LONG info, CustomGuiData* dat);

// One XPresso operator class or group. The host keeps the record's address, so the record must
// outlive the registration; the callbacks answer objects that the caller keeps.
struct XPressoCategoryRecord {
  LONG id;
  const String& (*name)();
  BaseBitmap* (*icon)();  // nullptr answer: no icon
};
static_assert(sizeof(XPressoCategoryRecord) == 24);

// FALSE for a null record, a size below the record's or an id taken.
Bool GvRegisterOperatorClassType(XPressoCategoryRecord* data, LONG size);
Bool GvRegisterOperatorGroupType(XPressoCategoryRecord* data, LONG size);
// FALSE when the operator class or the group is not registered.
Bool GvRegisterOperatorPlugin(LONG id, const String& str, LONG info, hostimpl::DataAllocator g,
                              const String& description, LONG disklevel, LONG op_class, LONG op_group, LONG op_owner,
                              BaseBitmap* icon);

// The object plug-in record behind RegisterObjectPlugin. The host calls an object operation only
// when its hook is set. A caller may hand a larger record whose part beyond this one is zero.
struct ObjectPluginRecord {
  // Node part.
  LONG info;
  LONG diskLevel;
  hostimpl::DataAllocator alloc;
  BaseBitmap* icon;
  // Object part.
  BaseBitmap* objectIcon;
  Bool hookGetDimension;
  Bool hookDraw;
  Bool hookDetectHandle;
  Bool hookMoveHandle;
  Bool hookExecute;
  Bool hookAddToExecution;
  Bool hookGetModelingAxis;
  Bool hookCheckDirty;
  Bool hookGetVirtualObjects;
  Bool hookModifyObject;
  Bool hookGetContour;
  Bool hookModifyParticles;
};

// Hands a raw plug-in record to the host. Only object records (PLUGINTYPE_OBJECT with an
// ObjectPluginRecord of at least its size) are taken; the caller keeps the record.
Bool GeRegisterPlugin(LONG type, LONG id, const String& str, void* data, LONG datasize);

// One registered plug-in; the list runs in registration order.
class BasePlugin {
 public:
  BasePlugin* GetNext() const;
  LONG GetID() const { return id_; }
  LONG GetPluginType() const { return type_; }
  String GetName() const { return name_; }
  LONG GetInfo() const { return info_; }
  LONG GetDiskLevel() const { return diskLevel_; }
  // The description resource registered with the class; empty when none.
  String GetDescriptionName() const { return description_; }
  // The host's copy of the icon, or nullptr.
  const BaseBitmap* GetIcon() const { return icon_; }
  String GetHelp() const { return help_; }
  // Scene hooks and video posts.
  LONG GetPriority() const { return priority_; }
  // Node kinds (objects, tags, shaders, materials, scene hooks, video posts, XPresso operators).
  hostimpl::DataAllocator GetAllocator() const { return alloc_; }
  FalloffDataAllocator GetFalloffAllocator() const { return falloffAlloc_; }
  // Commands, tools, message plug-ins and custom GUIs: the instance the host keeps.
  BaseData* GetData() const { return data_; }
  // XPresso operators.
  LONG GetOperatorClass() const { return opClass_; }
  LONG GetOperatorGroup() const { return opGroup_; }
  LONG GetOperatorOwner() const { return opOwner_; }
  // Objects: the hooks the host calls.
  const ObjectPluginRecord& GetObjectRecord() const { return object_; }
  // TRUE for the plug-in's own id, the host base of its kind (objects 5155, tags 5698 ...) and every
  // registered description its description INCLUDEs: a class is an instance of the bases it
  // builds on.
  Bool IsInstanceOf(LONG type) const;

  BasePlugin() = default;
  ~BasePlugin();
  BasePlugin(const BasePlugin&) = delete;
  BasePlugin& operator=(const BasePlugin&) = delete;

 private:
  friend struct PluginRegistryAccess;
  LONG id_ = 0;
  LONG type_ = 0;
  String name_;
  LONG info_ = 0;
  LONG diskLevel_ = 0;
  String description_;
  BaseBitmap* icon_ = nullptr;
  String help_;
  LONG priority_ = 0;
  hostimpl::DataAllocator alloc_ = nullptr;
  FalloffDataAllocator falloffAlloc_ = nullptr;
  BaseData* data_ = nullptr;
  LONG opClass_ = 0, opGroup_ = 0, opOwner_ = 0;
  ObjectPluginRecord object_ = {};
  std::size_t index_ = 0;  // position in the list
};

// The first registered plug-in, or nullptr.
BasePlugin* GetFirstPlugin();
// The plug-in of that id and type, or nullptr.
BasePlugin* FindPlugin(LONG id, LONG type);

namespace hostimpl {

// Registered XPresso operator classes and groups, in registration order.
std::vector<XPressoCategoryRecord*> XPressoClasses();
std::vector<XPressoCategoryRecord*> XPressoGroups();

// The host's end for its plug-ins: deletes the instances it keeps and forgets every plug-in,
// XPresso class and group. Node types stay registered (documents may still hold such nodes).
// Call before unloading the library the plug-ins came from.
void ReleasePlugins();

}  // namespace hostimpl

// @brief The link menu of a node parameter: a popup listing the engine objects (and host objects)
// that may be linked into a link field or in/exclude list, with "Create.." entries for node kinds
// that can be made on the spot. Every link button of the system opens it:
//
//   std::vector<iBase*> groups;
//   CollectParticleGroups(scene, nullptr, groups);
//   const std::vector<LinkMenuEntry> kinds = {{1300036, "Particle Group"}};
//   ShowNodeLinkMenu(fromNodeGroup, groups, op, 1000, kinds, FALSE, LINKMENU_CREATE_ALWAYS);
//
// The menu works on the active document: a choice is one undo group there, and the host is told
// afterwards that the document changed.
#pragma once

#include <vector>

#include "host/host.h"
#include "particles/particle_properties.h"

class BaseDocument;
class BaseList2D;
class BaseObject;
class InExcludeData;
struct DescriptionCommand;

namespace QUARN_GLOBAL::QUARN_TOLUM {
class TolumScene;
}

// A "Create.." entry: the plug-in id of a node kind and its label (id 0: a separator). The host
// shows a kind with its own registered name and icon.
using LinkMenuEntry = QUARN_GLOBAL::QUARN_TOLUM::ParticlePropertyPopupEntry;

// Menu ids: candidate i has LINKMENU_FIRST_ID + i whether or not it is shown; the further host
// objects continue the numbering.
constexpr LONG LINKMENU_FIRST_ID = 900000;
// Host popup flags of the menu.
constexpr LONG LINKMENU_POPUP_FLAGS = 136;
// Key whose state, read after the menu closed, makes a new object go after the node.
constexpr LONG LINKMENU_INSERT_AFTER_KEY = 61457;
// Tag a node group's menu puts on the objects it creates.
constexpr LONG LINKMENU_NODE_GROUP_TAG = 5693;
// The value that leaves a created object's 2001 and name alone.
constexpr ULONG CREATEHOSTOBJECT_NO_VALUE = 4294967295u;
// The integer parameter of a created property node that holds its property index.
constexpr LONG CREATEHOSTOBJECT_VALUE_ID = 2001;

// When the "Create.." sub-menu is offered.
enum : LONG {
  LINKMENU_CREATE_NONE = 0,
  LINKMENU_CREATE_IF_NONE_SHOWN = 1,  // only when no candidate entry is shown
  LINKMENU_CREATE_ALWAYS = 2,
};

// Opens the menu for parameter `paramId` of `node`, whose data container is `container`.
// Candidates whose host object is missing, is the node or is already linked are not shown;
// `hostObjects` are offered as they are (the same tests apply). With `inExclude` the choice is
// added to the in/exclude list under `paramId` with `entryFlags`, else set as the link. A chosen
// kind is made with `CreateHostObject` (after the node while key 61457 is held, else as its first
// child), or with `atTopLevel` by `CreateHostObjectAtTop` whatever keys are held, sent message 22
// and linked; with `fromNodeGroup` it also gets a tag 5693. TRUE when an entry was chosen (also
// when its creation failed), FALSE when the menu was cancelled or there is no active document.
// With `separateLists` a separator follows the candidates and another the host objects, whatever
// was shown, in place of the one separator after both.
Bool ShowLinkMenu(Bool fromNodeGroup, const std::vector<QUARN_GLOBAL::QUARN_TOLUM::iBase*>& candidates,
                  const std::vector<BaseList2D*>& hostObjects, BaseList2D* node, BaseContainer* container, LONG paramId,
                  const std::vector<LinkMenuEntry>& createEntries, Bool inExclude, LONG mode, LONG entryFlags = 0,
                  Bool atTopLevel = FALSE, Bool separateLists = FALSE);

// The same menu over host objects that stand for no engine object (splines and the like):
// `candidates`, then `extraEntries`, are offered as they are, candidate i with id
// LINKMENU_FIRST_ID + i whether or not it is shown. `entryFlags` as for `ShowLinkMenu`.
Bool BuildLinkPopupEx(Bool fromNodeGroup, const std::vector<BaseList2D*>& candidates,
                      const std::vector<BaseList2D*>& extraEntries, BaseList2D* node, BaseContainer* container,
                      LONG linkId, const std::vector<LinkMenuEntry>& createEntries, Bool listMode, LONG createMode,
                      LONG entryFlags);

// `ShowLinkMenu` over the node's own data container, without further host objects.
Bool ShowNodeLinkMenu(Bool fromNodeGroup, const std::vector<QUARN_GLOBAL::QUARN_TOLUM::iBase*>& candidates,
                      BaseList2D* node, LONG paramId, const std::vector<LinkMenuEntry>& createEntries, Bool inExclude,
                      LONG mode, LONG entryFlags = 0);

// A new host object of `pluginId` in `doc`: as the first child of `node`, or with `insertAfter`
// directly after it (at the top level when `node` is not an object of `doc`). Unless `value` is
// CREATEHOSTOBJECT_NO_VALUE its parameter 2001 becomes `value` and its name `name`. Records an undo
// step of kind 44 in the open undo group. Null for an unknown plug-in id or without a document.
BaseObject* CreateHostObject(BaseDocument* doc, BaseList2D* node, LONG pluginId, Bool insertAfter, ULONG value,
                             const String& name);

// A new host object of `pluginId` at the top level of `doc` (names checked). Unless `property` is
// -1 its parameter 2001 becomes `property` and its name `name`. Records an undo step of kind 44 in
// the open undo group. Null for an unknown plug-in id or without a document.
BaseObject* CreateHostObjectAtTop(BaseDocument* doc, LONG pluginId, LONG property, const String& name);

// Links `object` into parameter `paramId` of `node`, as the node-building buttons do: with
// `listMode` it joins the in/exclude list under that id with `entryFlags` (nothing happens when the
// node holds no such list), else the parameter becomes a link to it, replacing what was linked.
void SetObjectLinkParameter(BaseList2D* node, BaseList2D* object, LONG paramId, Bool listMode, LONG entryFlags);

// ---- Link buttons: a button beside a link field or list opens the menu over the scene's matching
// objects.

// A scene collector over the whole scene (no host-object list), appending.
using SceneCollector = void (*)(QUARN_GLOBAL::QUARN_TOLUM::TolumScene*, const InExcludeData*,
                                std::vector<QUARN_GLOBAL::QUARN_TOLUM::iBase*>&);

// The particle and dual forces a force list's "create" menu offers.
const std::vector<LinkMenuEntry>& ParticleForceCreateEntries();

struct LinkButtonRow {
  LONG button;                             // the pressed parameter
  LONG link;                               // the link field or in/exclude list it fills
  std::vector<SceneCollector> collectors;  // candidates, collector after collector
  std::vector<LinkMenuEntry> createEntries;
  Bool inExclude = FALSE;
  LONG mode = LINKMENU_CREATE_ALWAYS;
  LONG entryFlags = 0;  // of the entries the menu adds to an in/exclude list
};

// The pressed button of a description command (message 18): the first level of its id.
LONG PressedButton(const DescriptionCommand* cmd);
// TRUE when the command came through a node group's published parameter.
Bool FromNodeGroup(const DescriptionCommand* cmd);

// Opens the menu of the first row whose button was pressed, over `scene`; FALSE when no row
// matched or there is no scene or command.
Bool RunLinkButton(QUARN_GLOBAL::QUARN_TOLUM::TolumScene* scene, BaseList2D* node, const DescriptionCommand* cmd,
                   const std::vector<LinkButtonRow>& rows);

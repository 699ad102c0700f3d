// Ready-made node trees: the ten preset-scene commands, which copy the scene root "Tolum Scene" of
// a scene file shipped in the plug-in folder (res/scenes/<name>.c4d) with its tree and the file's
// first material into the active document, and the node-group preset library ("High-Level"),
// whose sub-menu lists the node groups the user saved and merges the chosen one.
//
//   CallCommand(1300103);                                  // "Wind-Driven Smoke" into the document
//   SaveNodeGroupPreset(group);                            // the group's "save as preset" button
//
// The library is the user's folder Kelm/Tolum/Nodes; each folder below it is a category, each
// file "<group name>_<type id>.c4d" a preset whose first object is the group.
#pragma once

#include <map>

#include "host/base_document.h"
#include "host/plugin_registration.h"

// Base of the preset-scene commands; its object-creation steps record one undo step each and
// leave the undo group to the caller.
class PresetScene : public CommandData {
 public:
  explicit PresetScene(const char* sceneName = "") : sceneName_(sceneName) {}

  Bool Execute(BaseDocument* doc) override;

  // Copies the first object of res/scenes/<sceneName>.c4d, when it is a scene root, and the file's
  // first material to the top of `doc`. FALSE (document unchanged) for a missing or unreadable
  // file or another first object. Records no undo step.
  Bool LoadPresetScene(BaseDocument* doc, const String& sceneName);

  // A new object of `type` under `parent` after `pred` (either may be nullptr); nullptr when it
  // cannot be made.
  BaseObject* CreateObjectWithUndo(BaseDocument* doc, LONG type, BaseObject* parent, BaseObject* pred);
  BaseMaterial* CreateMaterialWithUndo(BaseDocument* doc, LONG type, BaseMaterial* pred);
  Bool SetLinkWithUndo(BaseDocument* doc, BaseObject* op, LONG id, BaseList2D* linked);
  // Only into an in/exclude list parameter; anything else is left alone.
  Bool AddToListWithUndo(BaseDocument* doc, BaseObject* op, LONG id, BaseObject* add, LONG flags);
  // Kept for commands that prepare a scene by name; there is nothing to prepare.
  Bool PrepareScene(const String& sceneName) { return TRUE; }

 private:
  const char* sceneName_;
};

class PresetWater : public PresetScene {
 public:
  PresetWater() : PresetScene("liquid") {}
};
class PresetWaterVariable : public PresetScene {
 public:
  PresetWaterVariable() : PresetScene("liquid_variabledensity") {}
};
class PresetViscous : public PresetScene {
 public:
  PresetViscous() : PresetScene("liquid_viscous") {}
};
class PresetViscousVariable : public PresetScene {
 public:
  PresetViscousVariable() : PresetScene("liquid_variableviscosity") {}
};
class PresetHose : public PresetScene {
 public:
  PresetHose() : PresetScene("liquid_winddriven") {}
};
class PresetViscousObstacle : public PresetScene {
 public:
  PresetViscousObstacle() : PresetScene("liquid_viscousobstacle") {}
};
class PresetWake : public PresetScene {
 public:
  PresetWake() : PresetScene("liquid_openwater") {}
};
class PresetSmokeWind : public PresetScene {
 public:
  PresetSmokeWind() : PresetScene("gas_windsmoke") {}
};
class PresetSmokeRise : public PresetScene {
 public:
  PresetSmokeRise() : PresetScene("gas_tempsmoke") {}
};
class PresetFire : public PresetScene {
 public:
  PresetFire() : PresetScene("preset_fire") {}
};

// "High-Level": the node-group presets of the library as a sub-menu.
class PresetHighLevelNode : public CommandData {
 public:
  Bool Execute(BaseDocument* doc) override { return TRUE; }
  // Entries from id 2: a sub-menu per folder, "<label>&i<type>&" per preset file. FALSE without
  // a library folder.
  Bool GetSubContainer(BaseDocument* doc, BaseContainer& submenu) override;
  // Merges the entry's preset file into `doc`. Always TRUE.
  Bool ExecuteSubID(BaseDocument* doc, LONG subid) override;
  // COMMAND_MSG_PREPARE creates the library folder when missing and answers whether it exists.
  Bool Message(LONG type, void* data) override;

 private:
  void Browse(const Filename& folder, BaseContainer& menu, LONG& id);
  std::map<LONG, Filename> files_;
};

// The node-group preset library: the user folder's Kelm/Tolum/Nodes.
Filename PresetLibraryFolder();

// The group's "save as preset" button: asks where (a pop-up of the library's categories), then
// saves the group, isolated into a new document and marked as a preset, as
// "<group name>_<type>.c4d" there, or creates a category. `type` names the file; 0: the group's
// icon choice (1001) when a node below it has that type, else the node group's type. FALSE when
// nothing was chosen, the user declined to overwrite or the group could not be isolated: the
// group then answers as its node base does; TRUE otherwise (also when a refused name saved or
// created nothing).
Bool SaveNodeGroupPreset(BaseObject* group, LONG type = 0);

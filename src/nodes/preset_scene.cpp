/*
 * Brings ready-made scene files into a document and keeps a folder tree of saved node groups. A
 * scene load clones the root and the first material out of a temporary document, redirects the
 * links between the clones and then frees that document. For the library, SaveNodeGroupPreset
 * writes the type into the file name, and the sub-menu splits it off again to choose an icon.
 * Building the sub-menu also fills the map from entry id to file that ExecuteSubID looks up, so a
 * listing has to come before a choice.
 */
#include "nodes/preset_scene.h"

#include "help/preset_store.h"
#include "host/base_object.h"
#include "host/console.h"
#include "host/dialogs.h"
#include "host/document_io.h"
#include "host/file_system.h"
#include "host/in_exclude_data.h"
#include "host/messages.h"
#include "host/modeling.h"
#include "host/popup_menu.h"
#include "host/render.h"
#include "host/threads.h"
#include "host/view_requests.h"
#include "nodebase/tolum_node.h"
#include "nodes/node_group.h"

namespace {

constexpr LONG kGroupIcon = 1001;      // group parameter: the type whose icon the group shows
constexpr LONG kGroupIsPreset = 1006;  // group parameter: TRUE in saved presets
constexpr LONG kPopupAtMouse = 136;
constexpr LONG kFirstCategoryEntry = 900000;

// Builds the path from a bare name: "liquid" becomes res/scenes/liquid.c4d in the plug-in folder.
Filename PluginSceneFile(const String& sceneName) {
  Filename file = GeGetPluginPath() + Filename("res") + Filename("scenes") + Filename(sceneName);
  file.SetSuffix(String("c4d"));
  return file;
}

// Depth first below `op`, children before siblings, never leaving `top`'s subtree.
BaseObject* NextBelow(BaseObject* op, const BaseObject* top) {
  if (op->GetDown()) return op->GetDown();
  // Climbs until an ancestor has a next sibling. The test against `top` comes before its siblings
  // are looked at, otherwise the walk would run on into the rest of the document. For top(A(B),C)
  // the order is A, B, C, then null.
  while (op && op != top) {
    if (op->GetNext()) return op->GetNext();
    op = op->GetUp();
  }
  return nullptr;
}

// The category menu of the library below `folder`: entries "In here" / "In new category" per
// folder, ids from the running counter, recorded as save or create targets.
struct CategoryMenu {
  // One counter serves all levels of the recursion, so no id occurs twice in the whole menu.
  LONG next = kFirstCategoryEntry;
  // Entries to click are in exactly one of the two maps. The id of a sub-menu itself is in
  // neither.
  std::map<LONG, Filename> save, create;

  void Browse(const Filename& folder, BaseContainer& menu) {
    BrowseFiles* browse = BrowseFiles::Alloc();
    if (!browse) return;
    browse->Init(folder, FALSE);
    while (browse->GetNext()) {
      if (!browse->IsDir()) continue;
      const Filename sub = folder + browse->GetFilename();
      BaseContainer submenu;
      submenu.SetString(POPUPMENU_TITLE, browse->GetFilename().GetString());
      save[next] = sub;
      submenu.SetString(next++, String("In here"));
      create[next] = sub;
      submenu.SetString(next++, String("In new category"));
      // The sub-menu is filled before it is stored, so its own id follows those of its entries. If
      // the first folder has no sub-folders, its entries get 900002 and 900003 and the sub-menu
      // gets 900004.
      Browse(sub, submenu);
      menu.SetContainer(next++, submenu);
    }
    BrowseFiles::Free(browse);
  }
};

// The type part of the preset's name: the icon type of the group when an inner node has it.
LONG PresetType(BaseObject* group) {
  // An icon value below 1 counts as no choice. A chosen type that no node below the group has
  // falls back to the node group's type as well.
  const LONG icon = group->GetDataInstance()->GetLong(kGroupIcon, 0);
  if (icon >= 1)
    for (BaseObject* op = group->GetDown(); op; op = NextBelow(op, group))
      if (op->GetType() == icon) return icon;
  return ID_TOLUM_NODE_GROUP;
}

}  // namespace

Bool PresetScene::Execute(BaseDocument* doc) { return LoadPresetScene(doc, String(sceneName_)); }

Bool PresetScene::LoadPresetScene(BaseDocument* doc, const String& sceneName) {
  // Background threads may still be reading the document, so they are stopped before anything is
  // inserted.
  StopAllThreads();
  if (!doc) return FALSE;
  BaseDocument* loaded = LoadDocument(PluginSceneFile(sceneName), SCENEFILTER_OBJECTS | SCENEFILTER_MATERIALS);
  if (!loaded) return FALSE;
  BaseObject* first = loaded->GetFirstObject();
  // From here on the loaded document belongs to this function, and each way out has to free it.
  if (!first || first->GetType() != ID_TOLUM_SCENE_ROOT) {
    BaseDocument::Free(loaded);
    return FALSE;
  }
  AliasTrans* trans = AliasTrans::Alloc();
  if (!trans || !trans->Init(loaded)) {
    AliasTrans::Free(trans);
    BaseDocument::Free(loaded);
    return FALSE;
  }
  // Both clones go through the same translator, which notes the links it meets on the way.
  auto* root = static_cast<BaseObject*>(first->GetClone(COPYFLAGS_NONE, trans));
  BaseMaterial* firstMat = loaded->GetFirstMaterial();
  auto* mat = firstMat ? static_cast<BaseMaterial*>(firstMat->GetClone(COPYFLAGS_NONE, trans)) : nullptr;
  // Must come after both clones, as a link can be redirected only when its target has been cloned
  // too. Without it the material would still refer to the node in the loaded document, which is
  // freed below.
  trans->Translate(TRUE);
  AliasTrans::Free(trans);
  // With no parent and no predecessor the root becomes the first object of the document, ahead of
  // those already there.
  if (root) doc->InsertObject(root, nullptr, nullptr);
  if (mat) doc->InsertMaterial(mat, nullptr);
  BaseDocument::Free(loaded);
  EventAdd();
  DrawViews(DRAWFLAGS_FORCEFULLREDRAW);
  return root != nullptr;
}

BaseObject* PresetScene::CreateObjectWithUndo(BaseDocument* doc, LONG type, BaseObject* parent, BaseObject* pred) {
  if (!doc) return nullptr;
  BaseObject* op = BaseObject::Alloc(type);
  if (!op) return nullptr;
  doc->InsertObject(op, parent, pred);
  // A NEW step is recorded after the insertion, because undoing it means taking the object out of
  // the document again.
  doc->AddUndo(UNDOTYPE_NEW, op);
  return op;
}

BaseMaterial* PresetScene::CreateMaterialWithUndo(BaseDocument* doc, LONG type, BaseMaterial* pred) {
  if (!doc) return nullptr;
  BaseMaterial* mat = BaseMaterial::Alloc(type);
  if (!mat) return nullptr;
  doc->InsertMaterial(mat, pred);
  doc->AddUndo(UNDOTYPE_NEW, mat);
  return mat;
}

Bool PresetScene::SetLinkWithUndo(BaseDocument* doc, BaseObject* op, LONG id, BaseList2D* linked) {
  if (!op) return TRUE;
  // A CHANGE step keeps the node as it is at this moment, so it has to be recorded before the link
  // is set. Without a document the link is still set, just without undo.
  if (doc) doc->AddUndo(UNDOTYPE_CHANGE, op);
  op->GetDataInstance()->SetLink(id, linked);
  return TRUE;
}

Bool PresetScene::AddToListWithUndo(BaseDocument* doc, BaseObject* op, LONG id, BaseObject* add, LONG flags) {
  if (!op) return TRUE;
  // The list is looked up before the undo step is recorded, so a parameter of another type leaves
  // no empty step behind.
  auto* list = static_cast<InExcludeData*>(op->GetDataInstance()->GetCustomDataType(id, CUSTOMDATATYPE_INEXCLUDE_LIST));
  if (!list) return TRUE;
  if (doc) doc->AddUndo(UNDOTYPE_CHANGE, op);
  // The undo step kept the node as it was; the list may have moved with it.
  list = static_cast<InExcludeData*>(op->GetDataInstance()->GetCustomDataType(id, CUSTOMDATATYPE_INEXCLUDE_LIST));
  if (list) list->InsertObject(add, flags);
  return TRUE;
}

// Saving, listing and the prepare message all take the path from here. The folder is not created
// by this call.
Filename PresetLibraryFolder() {
  return GeGetC4DPath(C4D_PATH_STARTUPWRITE) + Filename("Kelm") + Filename("Tolum") + Filename("Nodes");
}

// `id` is passed by reference, so numbering runs on through the sub-folders, and a folder takes
// its id after its contents. Folder ids are not entered in files_, so ExecuteSubID ignores them.
void PresetHighLevelNode::Browse(const Filename& folder, BaseContainer& menu, LONG& id) {
  BrowseFiles* browse = BrowseFiles::Alloc();
  if (!browse) return;
  browse->Init(folder, FALSE);
  while (browse->GetNext()) {
    const Filename name = browse->GetFilename();
    if (browse->IsDir()) {
      BaseContainer submenu;
      submenu.SetString(POPUPMENU_TITLE, name.GetString());
      Browse(folder + name, submenu, id);
      menu.SetContainer(id++, submenu);
      continue;
    }
    if (!name.CheckSuffix(String("c4d"))) continue;
    files_[id] = folder + name;
    Filename stem = name;
    stem.SetSuffix(String());
    // The split is at the last underscore, so a label may contain underscores itself:
    // "a_b_1300036" gives "a_b" and "1300036". A name without an underscore, such as "plain",
    // keeps the default type.
    std::string label = stem.GetString().Std(), type = "1300150";
    if (const size_t cut = label.rfind('_'); cut != std::string::npos) {
      type = label.substr(cut + 1);
      label.erase(cut);
    }
    menu.SetString(id++, String(label + "&i" + type + "&"));
  }
  BrowseFiles::Free(browse);
}

Bool PresetHighLevelNode::GetSubContainer(BaseDocument* doc, BaseContainer& submenu) {
  // Cleared even when the folder turns out to be missing, so an id from an earlier listing cannot
  // reach a file that is no longer shown.
  files_.clear();
  const Filename folder = PresetLibraryFolder();
  if (!GeFExist(folder, TRUE)) return FALSE;
  LONG id = 2;
  Browse(folder, submenu, id);
  return TRUE;
}

Bool PresetHighLevelNode::ExecuteSubID(BaseDocument* doc, LONG subid) {
  const auto it = files_.find(subid);
  if (it == files_.end() || !doc) return TRUE;
  StopAllThreads();
  // A file that is not a document merges nothing; the host names it on the console.
  MergeDocument(doc, it->second, SCENEFILTER_OBJECTS | SCENEFILTER_MERGESCENE);
  EventAdd();
  return TRUE;
}

Bool PresetHighLevelNode::Message(LONG type, void* data) {
  if (type != COMMAND_MSG_PREPARE) return FALSE;
  const Filename folder = PresetLibraryFolder();
  // The folder is looked up again after the attempt to create it, so a failed creation is answered
  // with FALSE.
  if (!GeFExist(folder, TRUE)) GeFCreateDir(folder);
  return GeFExist(folder, TRUE);
}

Bool SaveNodeGroupPreset(BaseObject* group, LONG type) {
  if (!group) return FALSE;
  const Filename library = PresetLibraryFolder();
  if (!GeFExist(library, TRUE)) GeFCreateDir(library);

  CategoryMenu categories;
  BaseContainer menu;
  // The library itself takes the first two ids, 900000 to save and 900001 for a new category,
  // before the folders are numbered.
  categories.save[categories.next] = library;
  menu.SetString(categories.next++, String("In High-Level"));
  categories.create[categories.next] = library;
  menu.SetString(categories.next++, String("In new category"));
  categories.Browse(library, menu);
  const LONG chosen = ShowPopupMenu(menu, kPopupAtMouse);
  if (chosen < 1) return FALSE;

  if (const auto it = categories.create.find(chosen); it != categories.create.end()) {
    String name("New Category");
    if (!RenameDialog(&name)) return TRUE;
    // The typed name is checked before it becomes part of a path.
    if (!IsSafePresetName(name, it->second)) {
      GePrint(String("Tolum: \"") + name + String("\" cannot name a preset category; nothing was created"));
      return TRUE;
    }
    const Filename folder = it->second + Filename(name);
    // A category that already exists is kept as it is, and the answer is the same.
    if (!GeFExist(folder, TRUE)) GeFCreateDir(folder);
    return TRUE;
  }
  const auto target = categories.save.find(chosen);
  if (target == categories.save.end()) return TRUE;

  if (!type) type = PresetType(group);
  // This is the form that PresetHighLevelNode::Browse takes apart. The type must stay behind the
  // last underscore, or the sub-menu shows a wrong label and icon.
  const String fileName = group->GetName() + String("_") + LongToString(type) + String(".c4d");
  if (!IsSafePresetName(fileName, target->second)) {
    GePrint(String("Tolum: \"") + fileName + String("\" cannot name a preset file; nothing was saved"));
    return TRUE;
  }
  const Filename file = target->second + Filename(fileName);
  if (GeFExist(file) && !QuestionDialog(String("Preset already exists. Overwrite?"))) return FALSE;

  AtomArray* objects = AtomArray::Alloc();
  if (!objects) return FALSE;
  objects->Append(group);
  // The group is copied into a document of its own, so the preset mark set below never reaches the
  // group in the user's scene.
  BaseDocument* isolated = IsolateObjects(group->GetDocument(), *objects);
  AtomArray::Free(objects);
  if (!isolated) return FALSE;
  if (BaseObject* copy = isolated->GetFirstObject()) {
    copy->SetParameter(DescID(kGroupIsPreset), GeData(TRUE));
    copy->Message(MSG_CHANGE);
    MarkInnerNodes(copy);
  }
  SaveDocument(isolated, file, 0, FORMAT_SCENE);
  BaseDocument::Free(isolated);
  EventAdd();
  return TRUE;
}

// @brief The "Node Styler": the published parameters of the active node group as a tree; the
// user hides or disables entries, renames them, makes an entry a tab, moves groups into other
// groups and lets one entry drive others of its type. Every edit goes into the group's styling.
//
//   C4D_NodeGroupViewer_Opener opener;
//   opener.Execute(doc);   // an async dialog under 1300151, 400 x 700
#pragma once

#include "host/plugin_registration.h"
#include "nodes/tree_view.h"

class C4D_Group_Object;

namespace QUARN_GLOBAL::QUARN_TOLUM {

constexpr LONG ID_NODE_STYLER = 1300151;

// Context-menu entries of the driver editing.
enum : LONG {
  kMenuSetDriver = 900010,
  kMenuSetDriven = 900011,
  kMenuRemoveDriver = 900012,
  kMenuRemoveDriven = 900013,
  kMenuRestartDriving = 900014,
  kMenuEndDriverMode = 900015,
};

// Every callback acts on the active object of the document handed as user data, when that is a
// node group, and does nothing otherwise.
class C4D_TreeView_NodeGroup
    : public C4D_TreeView_ViewOnly<TreeViewDialog<DescriptionElement>::System, TreeView_Element<int>> {
 public:
  LONG GetColumnWidth(void* root, void* userdata, void* obj, LONG col, TreeViewCanvas* area) override;
  LONG GetHeaderColumnWidth(void* root, void* userdata, LONG col, TreeViewCanvas* area) override;
  void GetColors(void* root, void* userdata, void* obj, GeData* normal, GeData* selected) override;
  void GetBackgroundColor(void* root, void* userdata, void* obj, LONG line, GeData* col) override;
  void DrawCell(void* root, void* userdata, void* obj, LONG col, DrawInfo* info, const GeData& bg) override;
  Bool DrawHeaderCell(void* root, void* userdata, LONG col, DrawInfo* info) override;
  LONG GetDragType(void* root, void* userdata, void* obj) override;
  LONG DragStart(void* root, void* userdata, void* obj) override;
  // A group onto a group that is not its own and has no greater id: under it (4).
  LONG AcceptDragObject(void* root, void* userdata, void* obj, LONG dragtype, void* dragobject, Bool& copy) override;
  void InsertObject(void* root, void* userdata, void* obj, LONG dragtype, void* dragobject, LONG mode,
                    Bool copy) override;
  Bool MouseDown(void* root, void* userdata, void* obj, LONG col, const BaseContainer& mouse, Bool right) override;
  Bool DoubleClick(void* root, void* userdata, void* obj, LONG col, const BaseContainer& mouse) override;
  void CreateContextMenu(void* root, void* userdata, void* obj, LONG col, BaseContainer* menu) override;
  Bool ContextMenuCall(LONG entry, void* root, void* userdata, void* obj, LONG col) override;

  bool driverMode = false;
  LONG driverId = -1;
  LONG driverType = 0;
};

class C4D_NodeGroupViewer_UI : public TreeViewDialog<DescriptionElement> {
 public:
  Bool CreateLayout() override;
  Bool CoreMessage(LONG id, const BaseContainer& msg) override;
  LONG Message(const BaseContainer& msg, BaseContainer& result) override;
  // Keeps its rows and its functions (with the driver mode) for the next window.
  void DestroyWindow() override { gadget = nullptr; }
  Bool CreateFunctions() override;
  Bool AddTreeView(LONG id) override;
  // The active node group's element list once its values were pulled.
  Bool CollectData(std::vector<DescriptionElement>& list, LONG& count) override;
  LONG SetupColumns(BaseContainer& layout) override;

 protected:
  LONG RefreshEvent() const override { return ID_NODE_STYLER; }
  void* UserData() override { return GetActiveDocument(); }
};

class C4D_NodeGroupViewer_Opener : public CommandData {
 public:
  Bool Execute(BaseDocument* doc) override;
  Bool RestoreLayout(void* secret) override;
  LONG GetState(BaseDocument* doc) override { return CMD_ENABLED; }
  C4D_NodeGroupViewer_UI dialog;
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM

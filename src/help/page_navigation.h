// @brief The help designer's element list: the elements of one designer page, flat and in page
// order, selected by a click, renamed by a double click and deleted by the delete key.
//
//   DesignerElementLink link{&dialog, elementList};
//   PageNavigation nav;
//   elementList->SetRoot(page, &nav, &link);
#pragma once

#include "help/designer_page.h"
#include "host/ge_dialog.h"

namespace QUARN_GLOBAL {

// The designer dialog as its element list sees it.
class DesignerElementFields {
 public:
  virtual ~DesignerElementFields() = default;
  // Shows the selected element of the current page in the element fields.
  virtual void UpdateElementGadgets() = 0;
};

// The element list's user data.
struct DesignerElementLink {
  DesignerElementFields* dialog = nullptr;
  TreeViewCustomGui* elementList = nullptr;
};

class PageNavigation : public TreeViewFunctions {
 public:
  void* GetFirst(void* root, void* userdata) override;
  void* GetDown(void* root, void* userdata, void* obj) override { return nullptr; }
  void* GetNext(void* root, void* userdata, void* obj) override;
  void* GetPred(void* root, void* userdata, void* obj) override;
  void GetColors(void* root, void* userdata, void* obj, GeData* normal, GeData* selected) override;
  Bool IsSelected(void* root, void* userdata, void* obj) override;
  Bool IsOpened(void* root, void* userdata, void* obj) override { return FALSE; }
  String GetName(void* root, void* userdata, void* obj) override;
  LONG GetDragType(void* root, void* userdata, void* obj) override { return -1; }
  void Open(void* root, void* userdata, void* obj, Bool onoff) override {}
  void Select(void* root, void* userdata, void* obj, LONG mode) override;
  LONG AcceptDragObject(void* root, void* userdata, void* obj, LONG dragtype, void* dragobject,
                        Bool& allowCopy) override {
    return INSERT_NONE;
  }
  void InsertObject(void* root, void* userdata, void* obj, LONG dragtype, void* dragobject, LONG insertmode,
                    Bool copy) override {}
  // Renames the element through the host's rename dialog; always handled.
  Bool DoubleClick(void* root, void* userdata, void* obj, LONG col, const BaseContainer& mouseinfo) override;
  void GetBackgroundColor(void* root, void* userdata, void* obj, LONG line, GeData* col) override;
  // The delete key: removes the page's selected element.
  virtual void DeletePressed(void* root, void* userdata);
};

}  // namespace QUARN_GLOBAL

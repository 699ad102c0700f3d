// @brief The help index as the host's tree view walks it: pages linked as siblings and children,
// each with its title and its active and opened bytes; the help system answers the first page
// and a page's icon.
//
//   HelpSystem help;                     // pages appended by whoever reads the index
//   HelpNavigation nav;
//   gadget->SetRoot(&help, &nav, nullptr);
#pragma once

#include "help/help_system.h"
#include "host/ge_dialog.h"

namespace QUARN_GLOBAL {

// What the help dialog shares with its tree and its viewer's link callback (the tree's user data).
struct HelpLinkRecord {
  HtmlViewerCustomGui* viewer = nullptr;
  String currentPage;  // file or address the viewer shows
  TreeViewCustomGui* tree = nullptr;
  HelpSystem* help = nullptr;
};

class HelpNavigation : public TreeViewFunctions {
 public:
  void* GetFirst(void* root, void* userdata) override;
  void* GetDown(void* root, void* userdata, void* obj) override;
  void* GetNext(void* root, void* userdata, void* obj) override;
  void* GetPred(void* root, void* userdata, void* obj) override;
  void DrawCell(void* root, void* userdata, void* obj, LONG col, DrawInfo* info, const GeData& bg) override;
  Bool IsSelected(void* root, void* userdata, void* obj) override;
  Bool IsOpened(void* root, void* userdata, void* obj) override;
  String GetName(void* root, void* userdata, void* obj) override;
  LONG GetDragType(void* root, void* userdata, void* obj) override { return -1; }
  void Open(void* root, void* userdata, void* obj, Bool onoff) override;
  // Activates the page; a link page's existing file opens outside the host, any other page's file
  // goes to the viewer of the link record (`userdata`, may be null).
  void Select(void* root, void* userdata, void* obj, LONG mode) override;
  // Handled, and nothing happens.
  Bool DoubleClick(void* root, void* userdata, void* obj, LONG col, const BaseContainer& mouseinfo) override {
    return TRUE;
  }
  // The host's own background.
  void GetBackgroundColor(void* root, void* userdata, void* obj, LONG line, GeData* col) override {
    if (col) *col = GeData();
  }
  // Empties `bc`.
  virtual void ClearContainer(void* root, void* userdata, void* obj, LONG col, BaseContainer* bc);
  virtual LONG Unused() { return 0; }
};

// The icon column of the navigation.
constexpr LONG kHelpColumnIcon = 0x69636F6E;  // 'icon'

}  // namespace QUARN_GLOBAL

// @brief The help designer: a window in which the help author builds the page tree, fills pages
// with elements, previews a page and saves the index, the element files and the HTML pages.
//
//   QuarnHelpDesigner cmd;                      // the "Help Designer" command (1022985)
//   cmd.Execute(doc);                           // opens the window, loads the help index
//   hostkit::Click(cmd.Dialog(), kDesignerChapter);
//   hostkit::Click(cmd.Dialog(), kDesignerSaveLayout);
//
// The page tree and the element list are host tree views; `DesignerHelpNavigation` walks the
// pages, `PageNavigation` the active page's elements.
#pragma once

#include <memory>

#include "help/designer_help_system.h"
#include "help/help_navigation.h"
#include "help/page_navigation.h"
#include "host/ge_dialog.h"
#include "host/plugin_registration.h"

namespace QUARN_GLOBAL {

constexpr LONG ID_HELP_DESIGNER = 1022985;

// Gadgets of the designer.
enum DesignerGadget : LONG {
  kDesignerOuterGroup = 1950,
  kDesignerEditGroup = 1951,
  kDesignerPageTree = 2000,
  kDesignerElementList = 2001,
  kDesignerRevert = 2002,
  kDesignerSaveLayout = 2003,
  kDesignerPreview = 2004,
  kDesignerSavePage = 2005,
  kDesignerExport = 2006,
  kDesignerChapter = 2007,
  kDesignerObjectChapter = 2008,
  kDesignerPage = 2009,
  kDesignerObjectPage = 2010,
  kDesignerFileName = 2011,
  kDesignerPageName = 2012,
  kDesignerIconName = 2013,
  kDesignerTabOpener = 2019,
  kDesignerSubtab = 2020,
  kDesignerEntry = 2021,
  kDesignerCloser = 2022,
  kDesignerName = 2023,
  kDesignerSubgroup = 2024,
  kDesignerEntryId = 2025,
  kDesignerContent = 2026,
  kDesignerBold = 2031,
  kDesignerItalic = 2032,
  kDesignerLink = 2033,
  kDesignerImage = 2034,
  kDesignerColor = 2035,
  kDesignerEntryImage = 2036,
  kDesignerEntryImageButton = 2037,
};

// Where a new or moved page goes relative to its target.
enum InsertMode : LONG {
  kInsertLastChild = 0,
  kInsertNext = 1,
  kInsertFirstChild = 2,
  kInsertDismissed = 3,
};

// Links `page` into the tree beside `target`; other modes change nothing.
void InsertPage(HelpPage* page, HelpPage* target, LONG mode);
// "As Child" (0) or "As Next" (1); a dismissed popup gives 3.
LONG AskInsertMode();

class QuarnHelpDesignerDialog;

// The page tree: the help navigation plus colours by kind, page drags and the delete key. Its user
// data is the designer dialog.
class DesignerHelpNavigation : public HelpNavigation {
 public:
  void* GetFirst(void* root, void* userdata) override;
  void GetColors(void* root, void* userdata, void* obj, GeData* normal, GeData* selected) override;
  LONG GetDragType(void* root, void* userdata, void* obj) override;
  LONG DragStart(void* root, void* userdata, void* obj) override;
  void Select(void* root, void* userdata, void* obj, LONG mode) override;
  LONG AcceptDragObject(void* root, void* userdata, void* obj, LONG dragtype, void* dragobject,
                        Bool& allowCopy) override;
  void InsertObject(void* root, void* userdata, void* obj, LONG dragtype, void* dragobject, LONG insertmode,
                    Bool copy) override;
  Bool DoubleClick(void* root, void* userdata, void* obj, LONG col, const BaseContainer& mouseinfo) override;
  // The delete key: removes the active page unless it is the root.
  virtual void DeletePressed(void* root, void* userdata);
};

class QuarnHelpDesignerDialog : public GeDialog, public DesignerElementFields {
 public:
  QuarnHelpDesignerDialog();
  ~QuarnHelpDesignerDialog() override;

  Bool CreateLayout() override;
  Bool InitValues() override;
  Bool Command(LONG id, const BaseContainer& msg) override;
  LONG Message(const BaseContainer& msg, BaseContainer& result) override;

  // Loads the help index into the help system and shows its active page.
  void InitDesigner();
  void UpdatePageGadgets();
  void UpdateElementGadgets() override;
  // A link followed in the preview: a page of the help becomes the active one.
  void OnPreviewUrl(const String& url);
  // The delete key over one of the two tree views.
  void DeletePressed(LONG treeId);

  DesignerHelpSystem* Help() const { return help_.get(); }
  DesignerPage* CurrentPage() const { return current_; }
  const String& CurrentUrl() const { return link_.currentPage; }

 private:
  friend class DesignerHelpNavigation;

  // A new page of a kind beside `target`; null when nothing was made.
  HelpPage* AddPage(Bool ask, LONG kind, const String& name, HelpPage* target, LONG mode);
  HTMLElement* AddElement(LONG type, HTMLElement* after);
  void CreatePageCommand(LONG button, HelpPage* active);
  void ElementCommand(LONG id, HelpPage* active);
  // Unfolds the page's ancestors and redraws the page tree.
  void ShowPage(HelpPage* page);
  // The element list shows the active page's elements.
  void ShowElements();
  void OpenPreview(const HelpPage* page);
  void ReloadPreview();
  // Appends to the content field and copies it into the selected element.
  void AppendContent(const String& text, HTMLElement* selected);
  String FieldText(LONG id) const;

  PageNavigation elementFunctions_;
  DesignerHelpNavigation pageFunctions_;
  std::unique_ptr<DesignerHelpSystem> help_;
  HelpLinkRecord link_;  // preview, current URL, page tree, help system
  TreeViewCustomGui* elementList_ = nullptr;
  DesignerElementLink elementLink_;
  DesignerPage* current_ = nullptr;
};

class QuarnHelpDesigner : public CommandData {
 public:
  Bool Execute(BaseDocument* doc) override;
  Bool RestoreLayout(void* secret) override;
  QuarnHelpDesignerDialog& Dialog() { return dialog_; }

 private:
  QuarnHelpDesignerDialog dialog_;
};

}  // namespace QUARN_GLOBAL

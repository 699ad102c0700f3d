/*
 * Lets the host's tree view browse a HelpSystem without copying it: the root pointer is the
 * HelpSystem, each item is a HelpPage, and walking follows the pages' own links. Selecting a row
 * moves the active mark and then hands the page's file either to the operating system or to the
 * viewer in the link record. Opened and active state lives in the pages, so it outlasts a refresh
 * of the tree.
 */
#include "help/help_navigation.h"

#include "host/file_system.h"

namespace QUARN_GLOBAL {

namespace {
HelpPage* P(void* obj) { return static_cast<HelpPage*>(obj); }
}  // namespace

void* HelpNavigation::GetFirst(void* root, void*) { return root ? static_cast<HelpSystem*>(root)->GetFirstPage() : nullptr; }
void* HelpNavigation::GetDown(void*, void*, void* obj) { return obj ? P(obj)->down : nullptr; }
void* HelpNavigation::GetNext(void*, void*, void* obj) { return obj ? P(obj)->next : nullptr; }
void* HelpNavigation::GetPred(void*, void*, void* obj) { return obj ? P(obj)->pred : nullptr; }

void HelpNavigation::DrawCell(void* root, void*, void* obj, LONG col, DrawInfo* info, const GeData&) {
  if (!root || !info || !info->frame) return;
  // Other columns, and a null page, skip the icon but still reach the pen call at the end.
  if (col == kHelpColumnIcon && obj) {
    const BaseBitmap* icon = static_cast<HelpSystem*>(root)->GetPageIcon(P(obj));
    if (icon && icon->GetBw() > 0 && icon->GetBh() > 0) {
      // Centres the 16-pixel icon: a cell 20 wide shifts it by 2, and one of 16 or less starts at
      // the edge.
      const LONG x = info->xpos + (info->width > 16 ? (info->width - 16) / 2 : 0);
      const LONG y = info->ypos + (info->height > 16 ? (info->height - 16) / 2 : 0);
      info->frame->DrawBitmap(icon, x, y, 16, 16, 0, 0, 16, 16, BMP_NORMAL);
    }
  }
  info->frame->DrawSetPen(COLOR_BG);
}

Bool HelpNavigation::IsSelected(void*, void*, void* obj) { return obj && P(obj)->active; }
Bool HelpNavigation::IsOpened(void*, void*, void* obj) { return obj && P(obj)->opened; }
String HelpNavigation::GetName(void*, void*, void* obj) { return GetElementName(P(obj)); }

void HelpNavigation::Open(void*, void*, void* obj, Bool onoff) {
  if (obj) P(obj)->opened = onoff ? 1 : 0;
}

void HelpNavigation::Select(void* root, void* userdata, void* obj, LONG) {
  if (!root || !obj) return;
  HelpPage* page = P(obj);
  // Clears the old page's mark but sets none on the new page, hence the next line.
  static_cast<HelpSystem*>(root)->SetActivePage(page->id);
  page->active = 1;
  if (page->kind == kHelpLink) {
    if (GeFExist(page->file)) GeExecuteFile(page->file);
    return;
  }
  auto* link = static_cast<HelpLinkRecord*>(userdata);
  if (!link) return;
  const String path = page->file.GetString();
  if (link->viewer) link->viewer->SetUrl(path);
  link->currentPage = path;
}

void HelpNavigation::ClearContainer(void*, void*, void*, LONG, BaseContainer* bc) {
  if (bc) *bc = BaseContainer();
}

}  // namespace QUARN_GLOBAL

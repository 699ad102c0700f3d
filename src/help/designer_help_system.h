// @brief The help designer's help system: every page kind kept, each page's element file read as
// the page is made, and the writers of the index, the element files and the pages' HTML.
//
//   DesignerHelpSystem help(GeGetPluginPath(), index);
//   LONG cell = 0; help.Load(&file, nullptr, &cell);   // reads every page's element file too
//   help.RenumberPages();
//   help.SaveIndex(index);                              // index and element files
//   help.ExportPages();                                 // one HTML file a page
//
// Link records become link pages (kind 4) without element file or HTML and are written back as
// they were; pages under the movie folder are written back with "MOVS".
#pragma once

#include "help/designer_page.h"
#include "help/help_system.h"

namespace QUARN_GLOBAL {

class DesignerHelpSystem : public HelpSystem {
 public:
  using HelpSystem::HelpSystem;

  Bool Load(BaseFile* file, HelpPage* parent, LONG* cell) override;
  // Appends the records of one level to `out` (8-bit, lines ending CR LF) and writes each
  // designer page's element file.
  Bool Save(std::string* out, HelpPage* parent, const String& indent) override;
  HelpPage* CreatePage(LONG kind) override;
  void InitPage(HelpPage* page, LONG kind, const String& title, const String& file, Bool active,
                LONG reserved) override;

  // The whole index into `path` (replaced); false when it cannot be written.
  Bool SaveIndex(const Filename& path);
  void SetPageIconFile(HelpPage* page, const String& name) const;
  // Every designer page's HTML into its file, in list order; unwritable files are skipped.
  Bool ExportPages() const;
  // One page: its element file, then its HTML.
  Bool ExportPage(HelpPage* page) const;

 protected:
  LONG KindOfTag(std::string_view tag) const override;
};

// The first page of the top level. Pages moved in the designer leave the list's first page anywhere
// in the tree: the walk starts at the top of its branch.
HelpPage* FirstTopLevelPage(const HelpSystem& help);
// The page's element file: its file with the suffix "txt".
Filename ElementFileOf(const HelpPage* page);
// Writes bytes to a file, replacing it; false when it cannot be written.
Bool WriteWholeFile(const Filename& path, const std::string& bytes);

}  // namespace QUARN_GLOBAL

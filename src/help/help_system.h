// @brief The help's pages: a list in creation order that owns them and a tree through parent,
// sibling and child links; the active page, page ids, the help folders, and the reader of the help
// index ("manual_index.txt": one record a line, "|TAG|title|file|", containers closed by "|ENDE").
//
//   HelpSystem help(GeGetPluginPath(), GetHelpIndexPath(language));
//   BaseFile f;
//   if (f.Open(index)) { LONG cell = 0; help.Load(&f, nullptr, &cell); }
//
// Files are outside input: lines are at most 1024 bytes, records with an unknown tag or without
// their closing bars are skipped, and nesting deeper than kHelpMaxDepth reads on as siblings.
// Texts in files are code page 1252; in memory they are UTF-8.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/base_bitmap.h"
#include "host/base_file.h"
#include "host/string_types.h"
#include "host/types.h"

namespace QUARN_GLOBAL {

class HelpSystem;

// Page kinds as the index and element files store them.
enum HelpPageKind : LONG {
  kHelpChapter = 0,
  kHelpPage = 1,
  kHelpChapterTabs = 2,
  kHelpTab = 3,
  kHelpLink = 4,
  kHelpRoot = 5,
  kHelpProduct = 6,
};
inline bool IsHelpContainer(LONG kind) { return kind == 0 || kind == 2 || kind == 5 || kind == 6; }

constexpr LONG kHelpFileVersion = 2;
constexpr int kHelpMaxLine = 1024;
constexpr int kHelpMaxDepth = 64;

class HelpPage {
 public:
  explicit HelpPage(HelpSystem* owner = nullptr) : owner(owner) {}
  virtual ~HelpPage() = default;
  // The version number, then the header record.
  virtual Bool Write(BaseFile* file);
  // The header record (the caller read the version). False, keeping what was read, when the file
  // ends early or a count or length does not fit in the bytes left.
  virtual Bool Read(BaseFile* file, LONG version);

  String GetFilename() const { return file.GetString(); }
  HelpPage* GetLastChild() const;
  Filename GetIconFolder() const;
  Filename GetImageFolder() const;

  ULONG id = 0;
  LONG kind = kHelpChapter;
  UCHAR active = 0;
  UCHAR opened = 0;
  String title;
  Filename file;
  HelpPage* up = nullptr;
  HelpPage* pred = nullptr;
  HelpPage* next = nullptr;
  HelpPage* down = nullptr;
  std::vector<String> anchors;
  HelpSystem* owner = nullptr;
};

class HelpSystem {
 public:
  // Folders under the plug-in folder's "help"; the root folder is the index's folder. The icon
  // strip "kelm_icons.tif" is cut into six 16 x 16 pieces.
  HelpSystem(const Filename& pluginFolder, const Filename& indexPath);
  HelpSystem() : HelpSystem(Filename(), Filename()) {}
  virtual ~HelpSystem();
  HelpSystem(const HelpSystem&) = delete;
  HelpSystem& operator=(const HelpSystem&) = delete;

  // One level of the index (recursing into containers); `cell` is passed down. True at the end
  // of the file or at the "ENDE" of this level; false when a page cannot be created.
  virtual Bool Load(BaseFile* file, HelpPage* parent, LONG* cell);
  virtual Bool Save(std::string* out, HelpPage* parent, const String& indent) { return TRUE; }
  // A new page appended to the list; none for a kind this help system has no page for.
  virtual HelpPage* CreatePage(LONG kind);
  virtual Bool RemovePage(HelpPage* page);
  // "ROOT"/"MOVS" + backslash path become paths under the root or movie folder.
  virtual void InitPage(HelpPage* page, LONG kind, const String& title, const String& file, Bool active,
                        LONG reserved);
  virtual void DeleteChildren(HelpPage* page);

  void SetActivePage(ULONG id);
  void RenumberPages();
  HelpPage* GetFirstPage() const { return pages_.empty() ? nullptr : pages_.front().get(); }
  HelpPage* GetLastPage() const { return pages_.empty() ? nullptr : pages_.back().get(); }
  HelpPage* GetPage(LONG index) const;
  HelpPage* GetPageById(ULONG id) const;
  LONG GetPageIndex(ULONG id) const;
  LONG GetPageCount() const { return LONG(pages_.size()); }
  HelpPage* GetActivePage() const;
  ULONG GetActiveId() const { return activeId_; }
  ULONG GetNextId() const { return nextId_; }
  HelpPage* FindPageByFileName(const String& name) const;
  // Relative paths drop the root folder and its separator (and without keepSuffix the last five
  // characters, ".html").
  String GetPagePath(const HelpPage* page, Bool full, Bool keepSuffix) const;
  void SetPageFile(HelpPage* page, const String& relative) const;
  // Pages carry no icon: an empty bitmap.
  const BaseBitmap* GetPageIcon(const HelpPage* page) const { return &emptyIcon_; }
  void ClearPages();
  void ScanAnchors(HelpPage* page) const;
  const Filename& GetRootFolder() const { return root_; }
  const Filename& GetMovieFolder() const { return movies_; }
  Filename GetIconFolder() const { return icons_; }
  Filename GetImageFolder() const { return images_; }
  LONG GetIconCount() const { return LONG(iconList_.size()); }

  // A new page last under `parent` (at the top when null), titled, with the next id.
  HelpPage* AddPage(const String& title, HelpPage* parent = nullptr);

 protected:
  // The shared record loop of both readers.
  Bool LoadLevel(BaseFile* file, HelpPage* parent, LONG* cell, bool designer);
  // Kind for a tag; -1 for "ENDE", -2 for an unknown tag.
  virtual LONG KindOfTag(std::string_view tag) const;
  // Links a new page last among `parent`'s children, after `pred`.
  static void Link(HelpPage* page, HelpPage* parent, HelpPage* pred);
  // Removes and deletes one page of the list.
  void Erase(HelpPage* page);

  std::vector<std::unique_ptr<HelpPage>> pages_;

 private:
  struct FreeBitmap {
    void operator()(BaseBitmap* b) const { BaseBitmap::Free(b); }
  };
  std::vector<std::unique_ptr<BaseBitmap, FreeBitmap>> iconList_;
  Filename root_, movies_, icons_, images_;
  ULONG activeId_ = 0;
  ULONG nextId_ = 0;
  BaseBitmap emptyIcon_;
};

// A copy of the page's title; empty for none.
String GetElementName(const HelpPage* page);

// One line of at most 1024 bytes, its end (LF, CR or CR LF) consumed; a longer line loses the
// byte after the 1024th and goes on in the next call. False only when no byte could be read.
Bool ReadIndexLine(BaseFile* file, std::string* line);

// The German index when the language is "DE" and it exists, else the English one.
Filename GetHelpIndexPath(const Filename& pluginFolder, const String& languageCode);

// Code page 1252 in files, UTF-8 in memory; what 1252 cannot hold becomes "?".
String FromCodePage1252(std::string_view bytes);
std::string ToCodePage1252(const String& text);

// The host string record in code page 1252: length with the terminating zero, bytes, zero. A
// reader takes length 0 as empty and fails on a length beyond the bytes left.
Bool ReadHelpText(BaseFile* file, String* text);
Bool WriteHelpText(BaseFile* file, const String& text);

// "ROOT" or "MOVS", a backslash and the path relative to that folder; other paths as they are.
std::string HelpFileReference(const HelpSystem& help, const Filename& file);

}  // namespace QUARN_GLOBAL

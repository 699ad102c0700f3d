// @brief The help designer's pages: typed elements from which a page's HTML is written, the
// page's element list and its element file, and the XHTML writer.
//
//   DesignerPage page(&help);                      // frames: body, hierarchy menu, headline
//   HTMLElement* e = page.CreateElement(kElementEntry, TRUE, TRUE);
//   page.Write(&file);                             // element file (version, header, elements)
//   std::string html; page.WriteHtml(html);        // 8-bit (code page 1252) page text
//
// Element files are outside input: counts and lengths must fit in the bytes left, a short or
// inflated file fails and keeps what was read, and stored links that would loop are cut.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "help/help_system.h"

namespace QUARN_GLOBAL {

class DesignerPage;

enum HTMLElementType : LONG {
  kElementBody = 0,
  kElementText = 1,
  kElementImage = 2,
  kElementLinkMenu = 3,
  kElementHeadline = 4,
  kElementTextHeadline = 5,
  kElementTabMenu = 6,
  kElementEntry = 7,
  kElementTabHeaderOpener = 8,
  kElementSubTabOpener = 9,
  kElementTabCloser = 10,
  kElementHierarchyMenu = 11,
};

class HTMLElement {
 public:
  HTMLElement(DesignerPage* owner, const char* name) : name(name), owner(owner) {}
  virtual ~HTMLElement() = default;
  virtual void WriteOpen(std::string& out) const {}
  virtual void WriteBody(std::string& out) const {}
  virtual void WriteClose(std::string& out) const {}
  virtual LONG GetType() const = 0;
  virtual Bool Read(BaseFile* file, LONG version);
  virtual Bool Write(BaseFile* file) const;

  const String& GetName() const { return name; }
  void SetName(const String& s) { name = s; }

  LONG id = -1;
  Bool selected = FALSE;
  String name;
  HTMLElement* previous = nullptr;
  HTMLElement* next = nullptr;
  DesignerPage* owner = nullptr;
};

class HTMLText : public HTMLElement {
 public:
  explicit HTMLText(DesignerPage* owner, const char* name = "Text") : HTMLElement(owner, name) {}
  LONG GetType() const override { return kElementText; }
  void WriteOpen(std::string& out) const override;
  void WriteBody(std::string& out) const override;
  void WriteClose(std::string& out) const override;
  Bool Read(BaseFile* file, LONG version) override;
  Bool Write(BaseFile* file) const override;
  const String& GetText() const { return text; }
  void SetText(const String& s) { text = s; }

  String text;
};

class HTMLEntry : public HTMLText {
 public:
  explicit HTMLEntry(DesignerPage* owner) : HTMLText(owner, "Entry") {}
  LONG GetType() const override { return kElementEntry; }
  void WriteOpen(std::string& out) const override;
  void WriteBody(std::string& out) const override;
  void WriteClose(std::string& out) const override;
  Bool Read(BaseFile* file, LONG version) override;
  Bool Write(BaseFile* file) const override;
  const String& GetEntryId() const { return entryId; }
  void SetEntryId(const String& s) { entryId = s; }
  const String& GetImage() const { return image; }
  void SetImage(const String& s) { image = s; }

  String entryId;
  String image;
};

class HTMLSubTab_Opener : public HTMLText {
 public:
  explicit HTMLSubTab_Opener(DesignerPage* owner) : HTMLText(owner, "Subtab") {}
  LONG GetType() const override { return kElementSubTabOpener; }
  void WriteOpen(std::string& out) const override;
  void WriteClose(std::string& out) const override {}
  Bool Read(BaseFile* file, LONG version) override;
  Bool Write(BaseFile* file) const override;
  // The sub-group name, through the same accessors as an Entry's id.
  const String& GetEntryId() const { return subGroup; }
  void SetEntryId(const String& s) { subGroup = s; }

  String subGroup;
};

class HTMLImage : public HTMLElement {
 public:
  explicit HTMLImage(DesignerPage* owner) : HTMLElement(owner, "Image") {}
  LONG GetType() const override { return kElementImage; }
  void WriteBody(std::string& out) const override;
  Bool Read(BaseFile* file, LONG version) override;
  Bool Write(BaseFile* file) const override;

  String source;
};

// A copy of the element's name; empty for none.
inline String GetElementName(const HTMLElement* element) { return element ? element->GetName() : String(); }

// A new element of a type (0-11) owned by `owner`; null for another type.
std::unique_ptr<HTMLElement> MakeHTMLElement(LONG type, DesignerPage* owner);

// An Entry heading's text with the code between "[code]" and "[/code]" coloured (8-bit result).
std::string ColorCodeText(const String& text);

class DesignerPage : public HelpPage {
 public:
  explicit DesignerPage(HelpSystem* owner = nullptr);
  ~DesignerPage() override;

  Bool Write(BaseFile* file) override;
  Bool Read(BaseFile* file, LONG version) override;
  // The whole XHTML page; always true.
  virtual Bool WriteHtml(std::string& out) const;

  HTMLElement* CreateElement(LONG type, Bool append, Bool link);
  Bool RemoveElement(HTMLElement* element);
  void ClearElements(Bool keepFrames);
  void SetSelectedElement(ULONG id);
  HTMLElement* GetFirstElement() const { return elements_.empty() ? nullptr : elements_.front().get(); }
  HTMLElement* GetLastElement() const { return elements_.empty() ? nullptr : elements_.back().get(); }
  HTMLElement* GetElement(LONG index) const;
  LONG GetElementCount() const { return LONG(elements_.size()); }
  HTMLElement* FindElement(LONG id) const;
  LONG GetElementIndex(LONG id) const;
  HTMLElement* GetSelectedElement() const;
  String GetIconName() const { return iconFile.GetFile().GetString(); }
  ULONG GetSelectedElementId() const { return selectedElement_; }
  ULONG GetElementCounter() const { return counter_; }
  const std::vector<std::unique_ptr<HTMLElement>>& Frames() const { return frames_; }

  Filename iconFile{"default.tif"};

 protected:
  void AddFrame(LONG type);

 private:
  ULONG selectedElement_ = 0;
  std::vector<std::unique_ptr<HTMLElement>> elements_;
  std::vector<std::unique_ptr<HTMLElement>> frames_;
  ULONG counter_ = 0;
};

// Chapters, the root and products: the frames plus the chapter links.
class DesignerPageChapter : public DesignerPage {
 public:
  explicit DesignerPageChapter(HelpSystem* owner = nullptr);
};

// Object chapters: the frames plus the tab bar.
class DesignerPageChapterTabs : public DesignerPage {
 public:
  explicit DesignerPageChapterTabs(HelpSystem* owner = nullptr);
};

// Object pages (tabs): framed as object chapters.
class DesignerPageTab : public DesignerPageChapterTabs {
 public:
  explicit DesignerPageTab(HelpSystem* owner = nullptr) : DesignerPageChapterTabs(owner) {}
};

}  // namespace QUARN_GLOBAL

/*
 * Exercises a help page's element list, its element file and the HTML written from it. A page is
 * saved to a scratch file, loaded into a second page, and both are turned into text, so that one
 * string comparison covers fields, selection and links. For old versions, damaged counts and
 * looping links the file is put together by hand from big-endian numbers and counted strings. The
 * last test feeds altered copies of saved pages through the same load and on into the HTML writer.
 */
#include "help/designer_page.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "help/help_test_folder.h"
#include "hostkit/mutation.h"

namespace {

using namespace QUARN_GLOBAL;
using helptest::PluginFolder;

// The names stand in the order of the type numbers, since the loop uses the type as index. With
// append false an element keeps id -1 but already knows its page.
TEST(DesignerPageElements, TypesAndNames) {
  DesignerPage page;
  const char* names[] = {"Html Body", "Text",  "Image", "Chapter Links", "Object Headline", "Enclosed Headline",
                         "Tabs",      "Entry", "Object Header", "Subtab", "Closer", "Hierarchy Menu"};
  for (LONG type = 0; type < 12; ++type) {
    HTMLElement* e = page.CreateElement(type, FALSE, FALSE);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->GetType(), type);
    EXPECT_EQ(GetElementName(e).Std(), names[type]);
    EXPECT_EQ(e->id, -1);
    EXPECT_EQ(e->owner, &page);
  }
  // The numbers on either side of the valid range 0 to 11 give null, even when append and link are
  // asked for.
  EXPECT_EQ(page.CreateElement(12, TRUE, TRUE), nullptr);
  EXPECT_EQ(page.CreateElement(-1, TRUE, TRUE), nullptr);
  EXPECT_EQ(page.Frames().size(), 3u);
  // The derived pages add their own frame after the common three, so it is the last one.
  EXPECT_EQ(DesignerPageChapter().Frames().back()->GetType(), kElementLinkMenu);
  EXPECT_EQ(DesignerPageTab().Frames().back()->GetType(), kElementTabMenu);
}

TEST(DesignerPageElements, IdsLinksAndSelection) {
  DesignerPage page;
  HTMLElement* a = page.CreateElement(kElementEntry, TRUE, TRUE);
  HTMLElement* b = page.CreateElement(kElementText, TRUE, TRUE);
  HTMLElement* c = page.CreateElement(kElementTabCloser, TRUE, FALSE);
  // Appended elements are numbered from 0 in the order they are made, whether or not they are
  // linked.
  EXPECT_EQ(a->id, 0);
  EXPECT_EQ(b->id, 1);
  EXPECT_EQ(c->id, 2);
  EXPECT_EQ(a->next, b);
  EXPECT_EQ(b->previous, a);
  EXPECT_EQ(c->previous, nullptr);  // unlinked: the caller links it
  EXPECT_EQ(page.GetSelectedElement(), a);  // id 0
  // Selection moves to the previous element, else the next.
  page.SetSelectedElement(1);
  // The element's flag is set by hand here, apart from the id that the page stores for its
  // selection.
  b->selected = TRUE;
  EXPECT_FALSE(a->selected);
  // With b gone, a is the previous neighbour and takes over both the selected id and the flag. Its
  // next link becomes null because b had nothing after it.
  ASSERT_TRUE(page.RemoveElement(b));
  EXPECT_EQ(page.GetSelectedElementId(), 0u);
  EXPECT_TRUE(a->selected);
  EXPECT_EQ(a->next, nullptr);
  ASSERT_TRUE(page.RemoveElement(a));
  EXPECT_EQ(page.GetSelectedElementId(), 0u);  // c had no neighbour
  EXPECT_EQ(page.GetSelectedElement(), c);     // the first element stands in
  EXPECT_FALSE(page.RemoveElement(a));
  EXPECT_EQ(page.FindElement(2), c);
  // Ids and positions differ by now: the one element left has id 2 but index 0, so index 1 is
  // already past the end.
  EXPECT_EQ(page.GetElementIndex(7), -1);
  EXPECT_EQ(page.GetElement(1), nullptr);
  // A one-element page: removing the selected element leaves its id and no selected element.
  page.SetSelectedElement(2);  // no element holds the selected id 0: nothing changes
  EXPECT_EQ(page.GetSelectedElementId(), 0u);
  ASSERT_TRUE(page.RemoveElement(c));
  DesignerPage one;
  HTMLElement* only = one.CreateElement(kElementText, TRUE, TRUE);
  only->selected = TRUE;
  ASSERT_TRUE(one.RemoveElement(only));
  EXPECT_EQ(one.GetSelectedElementId(), 0u);
  EXPECT_EQ(one.GetSelectedElement(), nullptr);
  // The first element of an empty page is id 0 again.
  EXPECT_EQ(page.CreateElement(kElementText, TRUE, TRUE)->id, 0);
  // Only the first element of an empty page restarts at 0. The counter kept the 2 from c, so the
  // following element gets 3.
  EXPECT_EQ(page.CreateElement(kElementText, TRUE, TRUE)->id, 3);
  page.ClearElements(TRUE);
  EXPECT_EQ(page.GetElementCount(), 0);
  EXPECT_EQ(page.GetElementCounter(), 0u);
  EXPECT_EQ(page.Frames().size(), 3u);
}

// The element file of a page: version, header, elements, links.
std::string Saved(const PluginFolder& pf, DesignerPage& page) {
  // Saved and Load share the name e.txt, so callers work on the returned string and not on the
  // file.
  BaseFile out;
  EXPECT_TRUE(out.Open(Filename(pf.path / "e.txt"), FILEOPEN_WRITE));
  EXPECT_TRUE(page.Write(&out));
  EXPECT_TRUE(out.Close());
  return PluginFolder::Get(pf.path / "e.txt");
}

// Write puts the version out itself, but Read wants it already taken off the file and passed in. A
// file too short for the version fails here and leaves the page untouched.
Bool Load(const PluginFolder& pf, const std::string& bytes, DesignerPage& page) {
  pf.Put(pf.path / "e.txt", bytes);
  BaseFile in;
  EXPECT_TRUE(in.Open(Filename(pf.path / "e.txt")));
  LONG version = 0;
  if (!in.ReadLong(&version)) return FALSE;
  return page.Read(&in, version);
}

// Each element prints as type#id, a star for its selected flag, its name, its own fields and its
// neighbours' ids. Ids stand in for the link pointers, which differ between two equal pages. Entry
// and Subtab derive from HTMLText, so they print text= before their own fields.
std::string Describe(const DesignerPage& page) {
  std::string s = page.title.Std() + " sel " + std::to_string(page.GetSelectedElementId()) + " counter " +
                  std::to_string(page.GetElementCounter()) + " icon " + page.GetIconName().Std() + "\n";
  for (LONG i = 0; i < page.GetElementCount(); ++i) {
    const HTMLElement* e = page.GetElement(i);
    s += std::to_string(e->GetType()) + "#" + std::to_string(e->id) + (e->selected ? "*" : "") + " " + e->name.Std();
    if (auto* t = dynamic_cast<const HTMLText*>(e)) s += " text=" + t->text.Std();
    if (auto* en = dynamic_cast<const HTMLEntry*>(e)) s += " id=" + en->entryId.Std() + " img=" + en->image.Std();
    if (auto* st = dynamic_cast<const HTMLSubTab_Opener*>(e)) s += " group=" + st->subGroup.Std();
    if (auto* im = dynamic_cast<const HTMLImage*>(e)) s += " src=" + im->source.Std();
    s += " <" + (e->previous ? std::to_string(e->previous->id) : std::string("-")) + " >" +
         (e->next ? std::to_string(e->next->id) : std::string("-")) + "\n";
  }
  return s;
}

// A page of every stored field: an Entry, a Subtab, an Image outside the chain, a Closer.
void Fill(DesignerPage& page) {
  page.title = "Gas \xC3\xA4";
  // Only gas.tif is expected after loading, because Describe prints the file part of the path.
  page.iconFile = Filename("/icons/gas.tif");
  auto* entry = static_cast<HTMLEntry*>(page.CreateElement(kElementEntry, TRUE, TRUE));
  entry->SetName("[code]int x[/code]");
  entry->SetText("<b>x</b>");
  entry->SetEntryId("GAS_X");
  entry->SetImage("gas.jpg");
  auto* sub = static_cast<HTMLSubTab_Opener*>(page.CreateElement(kElementSubTabOpener, TRUE, TRUE));
  sub->SetEntryId("Group");
  // Left unlinked, the image gets no previous, but the closer made after it links to it. The page
  // therefore holds two chains, 0-1 and 2-3.
  auto* image = static_cast<HTMLImage*>(page.CreateElement(kElementImage, TRUE, FALSE));
  image->source = "a.jpg\"";
  page.CreateElement(kElementTabCloser, TRUE, TRUE);
  page.SetSelectedElement(0);
  page.SetSelectedElement(1);
  // The page's selected id and this flag are stored separately, so both are given a value other
  // than their default.
  sub->selected = TRUE;
}

TEST(DesignerPageFile, RoundTripKeepsEverything) {
  PluginFolder pf("elements");
  DesignerPage page;
  Fill(page);
  const std::string bytes = Saved(pf, page);
  DesignerPage back;
  // Set before loading to show that Read leaves the page's own path alone while it replaces the
  // title and icon.
  back.file = Filename("/kept.html");
  ASSERT_TRUE(Load(pf, bytes, back));
  EXPECT_EQ(Describe(back), Describe(page));
  EXPECT_EQ(Describe(back),
            "Gas \xC3\xA4 sel 1 counter 3 icon gas.tif\n"
            "7#0 [code]int x[/code] text=<b>x</b> id=GAS_X img=gas.jpg <- >1\n"
            "9#1* Subtab text= group=Group <0 >-\n"
            "2#2 Image src=a.jpg\" <- >3\n"
            "10#3 Closer text= <2 >-\n");
  EXPECT_EQ(back.file.GetString().Std(), "/kept.html");
  // The paths are made equal first, because the comparison takes in every byte that Write puts
  // out.
  back.file = page.file;
  EXPECT_EQ(Saved(pf, back), bytes);
}

// Four bytes, highest first: 5 becomes 00 00 00 05 and -1 becomes FF FF FF FF.
std::string Be(LONG v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[std::size_t(i)] = char((ULONG(v) >> (24 - 8 * i)) & 0xff);
  return s;
}
// The stored length counts the closing zero, so "ID" is written as 3, I, D, 0 and an empty text as
// 1, 0.
std::string Text(const std::string& t) { return Be(LONG(t.size() + 1)) + t + std::string(1, '\0'); }

// Version, header without anchors, counter, icon, selected id.
std::string Head(LONG version, LONG selected = 0) {
  // The two zero bytes need an explicit length, as a string made from the bare literal would end
  // at the first of them.
  return Be(version) + Text("P") + Text("f") + Be(0) + Be(1) + std::string("\0\0", 2) + Be(0) + Be(4) +
         Text("i.tif") + Be(selected);
}

// After all elements come their links, a previous and a next id each, with -1 for none: -1, 6 for
// element 5 and 5, -1 for element 6. The counter is expected to end at 6, the highest id read,
// although Head stored none that high.
TEST(DesignerPageFile, OldVersionsAndSelectedBytes) {
  PluginFolder pf("v1");
  // Version 1: the Entry ends after its id; a selected byte of 0x7f is true.
  const std::string v1 = Head(1, 5) + Be(2) + Be(7) + Be(5) + "\x7f" + Text("E") + Text("t") + Text("ID") + Be(10) +
                         Be(6) + std::string("\0", 1) + Text("C") + Text("") + Be(-1) + Be(6) + Be(5) + Be(-1);
  DesignerPage page;
  ASSERT_TRUE(Load(pf, v1, page));
  EXPECT_EQ(Describe(page), "P sel 5 counter 6 icon i.tif\n7#5* E text=t id=ID img= <- >6\n10#6 C text= <5 >-\n");
}

TEST(DesignerPageFile, BadFilesFailAndKeepWhatWasRead) {
  PluginFolder pf("bad");
  const std::string entry = Be(7) + Be(0) + std::string("\0", 1) + Text("E") + Text("t") + Text("ID") + Text("img");
  struct Case {
    const char* what;
    std::string bytes;
    bool ok;
    int elements;
  };
  // A count that cannot fit in the remaining bytes is refused before any element is read, even
  // with a whole entry behind it. Later faults keep what came before, including the element whose
  // text length is inflated.
  const Case cases[] = {
      {"header only", Head(2), false, 0},
      {"no elements", Head(2) + Be(0), true, 0},
      {"negative count", Head(2) + Be(-1), false, 0},
      {"inflated count", Head(2) + Be(0x10000000) + entry, false, 0},
      {"count 2, one element", Head(2) + Be(2) + entry + Be(-1) + Be(-1) + Be(-1), false, 1},
      {"unknown type", Head(2) + Be(2) + entry + Be(12) + Be(1) + std::string("\0", 1) + Text("x") + Be(-1) + Be(-1) +
                           Be(-1) + Be(-1), false, 1},
      {"inflated text", Head(2) + Be(1) + Be(1) + Be(0) + std::string("\0", 1) + Text("T") + Be(0x7fffffff) + "abc" +
                            std::string(30, '\0'), false, 1},
      {"links cut short", Head(2) + Be(1) + entry + Be(-1), false, 1},
      {"whole", Head(2) + Be(1) + entry + Be(-1) + Be(-1), true, 1},
  };
  for (const Case& c : cases) {
    DesignerPage page;
    // The two elements made beforehand must be gone even when loading fails, so an expected count
    // of 0 also shows that the old list was dropped.
    page.CreateElement(kElementText, TRUE, TRUE);
    page.CreateElement(kElementText, TRUE, TRUE);
    EXPECT_EQ(bool(Load(pf, c.bytes, page)), c.ok) << c.what;
    EXPECT_EQ(page.GetElementCount(), c.elements) << c.what;
    // The header is intact in each case, so its title arrives whatever happens to the elements.
    EXPECT_EQ(page.title.Std(), "P") << c.what;
    EXPECT_EQ(page.Frames().size(), 3u) << c.what;
  }
}

TEST(DesignerPageFile, LoopingLinksAreCut) {
  PluginFolder pf("loops");
  // Each text is the element's own id, which makes the order visible in the HTML.
  auto text = [](LONG id) { return Be(1) + Be(id) + std::string("\0", 1) + Text("T") + Text(std::to_string(id)); };
  // 0 -> 1 -> 2 -> 0 and 3 -> 3.
  const std::string bytes = Head(2) + Be(4) + text(0) + text(1) + text(2) + text(3) + Be(2) + Be(1) + Be(0) + Be(2) +
                            Be(1) + Be(0) + Be(3) + Be(3);
  DesignerPage page;
  ASSERT_TRUE(Load(pf, bytes, page));
  for (LONG i = 0; i < page.GetElementCount(); ++i) {
    // Four elements allow four steps at most. The walk gives up at five, so a loop left in place
    // fails the test instead of hanging it.
    int steps = 0;
    for (HTMLElement* e = page.GetElement(i); e && steps <= 4; e = e->next) ++steps;
    EXPECT_LE(steps, 4);
    steps = 0;
    for (HTMLElement* e = page.GetElement(i); e && steps <= 4; e = e->previous) ++steps;
    EXPECT_LE(steps, 4);
  }
  // Cutting the loop keeps the links that do no harm: 0 still leads to 1, while 3, which pointed
  // at itself, ends there.
  EXPECT_EQ(page.GetElement(0)->next, page.GetElement(1));
  EXPECT_EQ(page.GetElement(3)->next, nullptr);
  std::string html;
  page.WriteHtml(html);
  EXPECT_NE(html.find("0\r\n</div>\r\n<div class=\"content\">\r\n1\r\n"), std::string::npos);
}

// There is nothing to compare here: the test passes if each altered file can be read and written
// as HTML without a crash.
TEST(DesignerPageFile, MutatedFilesReadSafely) {
  PluginFolder pf("mutants");
  DesignerPage a;
  Fill(a);
  DesignerPageChapter b;
  b.anchors = {"one", "two"};
  b.CreateElement(kElementText, TRUE, TRUE);
  const std::vector<std::string> corpus = {Saved(pf, a), Saved(pf, b)};
  constexpr std::uint64_t kSeed = 0xe1e5;
  const int only = hostkit::MutantToReproduce();
  // A negative number runs all 400 mutants; with 17, for example, the loop runs from 17 to below
  // 18. The fixed seed lets a number stand for the same mutant in each run.
  for (int i = only < 0 ? 0 : only; i < (only < 0 ? 400 : only + 1); ++i) {
    DesignerPage page;
    // The result is ignored because a mutant may load or fail, and a half-read page has to be
    // writable too.
    Load(pf, hostkit::Mutant(corpus, kSeed, i), page);
    std::string html;
    page.WriteHtml(html);
  }
}

}  // namespace

// Writes the shipped help of the plug-in folder: help/EN with its index ("manual_index.txt"),
// each page's element file and HTML, made by the help designer's own writers, so that the
// designer opens, saves and exports it unchanged. A root page, a chapter per family of
// registered classes, a page per class and one entry per parameter, whose anchor is the
// parameter's symbol: a parameter dropped on the help window finds its page.
//
//   helpgen <plug-in folder> <web folder> <jquery.min.js>
//
// The web folder's style sheet and scripts and jQuery go into help/, beside the icon strip in
// help/icons. The classes come from registering the plug-in in this process, in registration
// order, so every build writes the same bytes.
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "help/designer_help_system.h"
#include "help/designer_page.h"
#include "host/description.h"
#include "host/file_system.h"
#include "host/plugin_registration.h"
#include "host/resources.h"
#include "hostkit/picture_files.h"
#include "plugin/plugin_main.h"

namespace {

using namespace QUARN_GLOBAL;
namespace fs = std::filesystem;

struct Family {
  LONG type;
  const char* title;
  const char* folder;
};
constexpr Family kFamilies[] = {
    {PLUGINTYPE_OBJECT, "Objects", "objects"},      {PLUGINTYPE_TAG, "Tags", "tags"},
    {PLUGINTYPE_MATERIAL, "Materials", "materials"}, {PLUGINTYPE_SHADER, "Shaders", "shaders"},
    {PLUGINTYPE_VIDEOPOST, "Video Posts", "videoposts"}, {PLUGINTYPE_GV_OPERATOR, "XPresso Nodes", "xpresso"},
};

std::string Escaped(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

// Lower-case letters and digits, runs of anything else as one underscore.
std::string Slug(const std::string& name) {
  std::string out;
  for (unsigned char c : name) {
    if (std::isalnum(c)) out += char(std::tolower(c));
    else if (!out.empty() && out.back() != '_') out += '_';
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  return out.empty() ? "page" : out;
}

std::string ValueText(const GeData& d) {
  switch (d.GetType()) {
    case DA_LONG: return LongToString(d.GetLong()).Std();
    case DA_REAL: return RealToString(d.GetReal()).Std();
    case DA_VECTOR: {
      const Vector v = d.GetVector();
      return "(" + RealToString(v.x).Std() + ", " + RealToString(v.y).Std() + ", " + RealToString(v.z).Std() + ")";
    }
    default: return "";
  }
}

// What the entry says of a parameter besides its name: the kind of value, its default and range.
std::string EntryText(const hostimpl::DescriptionParameter& p) {
  std::string kind;
  switch (p.dtype) {
    case DTYPE_BOOL: kind = "A switch"; break;
    case DA_LONG: kind = "A whole number"; break;
    case DA_REAL: kind = "A number"; break;
    case DA_VECTOR: kind = "A vector"; break;
    case DA_STRING: kind = "A text"; break;
    case DA_FILENAME: kind = "A file name"; break;
    case DA_ALIASLINK: kind = "A link to an object"; break;
    case DTYPE_BUTTON: kind = "A button"; break;
    default: kind = "A setting"; break;
  }
  std::string text = kind + ".";
  if (p.dtype == DTYPE_BOOL && p.defaultValue.GetType() == DA_LONG) {
    text += p.defaultValue.GetLong() ? " On by default." : " Off by default.";
    return text;
  }
  if (const std::string d = ValueText(p.defaultValue); !d.empty()) text += " Default " + d + ".";
  const std::string lo = ValueText(p.minValue), hi = ValueText(p.maxValue);
  if (!lo.empty() && !hi.empty()) text += " From " + lo + " to " + hi + ".";
  else if (!lo.empty()) text += " At least " + lo + ".";
  else if (!hi.empty()) text += " At most " + hi + ".";
  return text;
}

// The host's own parameters (name, visibility, ...) are the host's to document.
std::set<std::string> HostSymbols() {
  std::set<std::string> out;
  for (LONG base : {hostimpl::ID_OBASE, hostimpl::ID_TBASE, hostimpl::ID_MBASE, hostimpl::ID_XBASE,
                    hostimpl::ID_VPBASE, hostimpl::ID_GVBASE})
    for (const hostimpl::DescriptionParameter& p : hostimpl::DescribeParameters(base)) out.insert(p.symbol.Std());
  return out;
}

bool Documented(const hostimpl::DescriptionParameter& p, const std::set<std::string>& host) {
  return !p.symbol.Std().empty() && !host.count(p.symbol.Std()) && p.dtype != DTYPE_GROUP &&
         p.dtype != DTYPE_SEPARATOR && p.dtype != DTYPE_STATICTEXT;
}

class Builder {
 public:
  Builder(const fs::path& plugin, const fs::path& root)
      : root_(root), help_(Filename(plugin), Filename(root / "manual_index.txt")) {}

  DesignerPage* Add(LONG kind, const std::string& title, const std::string& file, HelpPage* parent) {
    HelpPage* p = help_.CreatePage(kind);
    help_.InitPage(p, kind, title, file, FALSE, 0);
    HelpPage* pred = parent ? parent->GetLastChild() : nullptr;
    if (parent && !parent->down) parent->down = p;
    p->up = parent;
    p->pred = pred;
    if (pred) pred->next = p;
    return dynamic_cast<DesignerPage*>(p);
  }
  static void Text(DesignerPage* page, const std::string& text) {
    static_cast<HTMLText*>(page->CreateElement(kElementText, TRUE, TRUE))->SetText(text);
  }
  DesignerHelpSystem& Help() { return help_; }
  const fs::path& Root() const { return root_; }

 private:
  fs::path root_;
  DesignerHelpSystem help_;
};

// Six 16 x 16 icons side by side: coloured tiles, one per page kind shown in the tree.
bool WriteIconStrip(const fs::path& file) {
  constexpr int kW = 96, kH = 16;
  const unsigned char colours[6][3] = {{112, 171, 230}, {200, 200, 200}, {230, 77, 38},
                                       {230, 140, 90},  {90, 160, 90},   {117, 148, 179}};
  std::vector<unsigned char> rgb(kW * kH * 3);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      const int icon = x / 16, u = x % 16;
      const bool border = u == 0 || u == 15 || y == 0 || y == 15;
      for (int c = 0; c < 3; ++c)
        rgb[(y * kW + x) * 3 + c] = border ? (unsigned char)(colours[icon][c] / 2) : colours[icon][c];
    }
  return hostkit::WriteTiff(file, kW, kH, rgb.data(), false, 1);
}

int Fail(const std::string& what) {
  std::fprintf(stderr, "helpgen: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return Fail("usage: helpgen <plug-in folder> <web folder> <jquery.min.js>");
  const fs::path plugin = argv[1], web = argv[2], jquery = argv[3];
  const fs::path help = plugin / "help", root = help / "EN";

  hostimpl::SetPluginPath(Filename(plugin));
  GeResource res;
  if (!res.Init(Filename(plugin))) return Fail("the plug-in's strings cannot be read under " + plugin.string());
  if (!PluginStart()) return Fail("the plug-in did not register");

  std::error_code ec;
  fs::remove_all(root, ec);
  for (const fs::path& dir : {root, help / "icons", help / "img", help / "mov"}) {
    fs::create_directories(dir, ec);
    if (ec) return Fail("cannot create " + dir.string() + ": " + ec.message());
  }

  Builder b(plugin, root);
  DesignerPage* top = b.Add(kHelpRoot, "Quarn", "ROOT\\index.html", nullptr);
  Builder::Text(top,
                "The help of the simulation plug-in: its objects, tags, materials, shaders, video posts and "
                "XPresso nodes, each with its parameters. Drop a parameter on the help window's field to "
                "read its entry.");

  const std::set<std::string> host = HostSymbols();
  for (const Family& f : kFamilies) {
    std::vector<BasePlugin*> classes;
    for (BasePlugin* p = GetFirstPlugin(); p; p = p->GetNext())
      if (p->GetPluginType() == f.type && hostimpl::IsDescriptionRegistered(p->GetID())) classes.push_back(p);
    if (classes.empty()) continue;
    fs::create_directories(root / f.folder, ec);
    if (ec) return Fail("cannot create " + (root / f.folder).string() + ": " + ec.message());
    const std::string folder = std::string("ROOT\\") + f.folder + "\\";
    DesignerPage* chapter = b.Add(kHelpChapter, f.title, folder + f.folder + ".html", top);
    Builder::Text(chapter, std::string("The plug-in's ") + f.title + ".");
    std::set<std::string> used{f.folder};
    for (BasePlugin* p : classes) {
      const std::string name = p->GetName().Std();
      std::string file = Slug(name);
      if (!used.insert(file).second) file += "_" + std::to_string(p->GetID());
      used.insert(file);
      DesignerPage* page = b.Add(kHelpPage, name, folder + file + ".html", chapter);
      Builder::Text(page, Escaped(name) + " (plug-in id " + std::to_string(p->GetID()) + ").");
      for (const hostimpl::DescriptionParameter& param : hostimpl::DescribeParameters(p->GetID())) {
        if (!Documented(param, host)) continue;
        auto* entry = static_cast<HTMLEntry*>(page->CreateElement(kElementEntry, TRUE, TRUE));
        entry->SetName(Escaped(param.name.Std().empty() ? param.symbol.Std() : param.name.Std()));
        entry->SetEntryId(param.symbol);
        entry->SetText(EntryText(param));
      }
    }
  }

  DesignerHelpSystem& h = b.Help();
  h.RenumberPages();
  h.SetActivePage(top->id);
  top->active = 1;
  const Filename index(root / "manual_index.txt");
  if (!h.SaveIndex(index) || !h.ExportPages()) return Fail("cannot write the help");
  // Element files list their page's anchors, which exist once the pages do: the second save stores
  // them, so the designer opens and saves this help without changing a byte.
  for (LONG i = 0; i < h.GetPageCount(); ++i) {
    h.GetPage(i)->anchors.clear();
    h.ScanAnchors(h.GetPage(i));
  }
  if (!h.SaveIndex(index)) return Fail("cannot write the help index");

  for (const char* name : {"style.css", "tools.js", "jquery.hashchange.min.js"}) {
    fs::copy_file(web / name, help / name, fs::copy_options::overwrite_existing, ec);
    if (ec) return Fail("cannot copy " + (web / name).string() + ": " + ec.message());
  }
  fs::copy_file(jquery, help / "jquery.min.js", fs::copy_options::overwrite_existing, ec);
  if (ec) return Fail("cannot copy " + jquery.string() + ": " + ec.message());
  if (!WriteIconStrip(help / "icons" / "kelm_icons.tif")) return Fail("cannot write the icon strip");

  PluginEnd();
  std::printf("helpgen: %d pages into %s\n", int(h.GetPageCount()), root.string().c_str());
  return 0;
}

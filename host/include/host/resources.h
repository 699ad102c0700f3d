// Plug-in resources besides descriptions: numbered strings, icons, function libraries shared
// between plug-ins, and the host's menu resources.
#pragma once

#include <memory>

#include "host/base_container.h"

// A plug-in's string resource, read from its plug-in folder:
//   <plug-in folder>/res/strings_en/c4d_strings.str   STRINGTABLE { 1424 "Help"; IDS_X "..."; }
//   <plug-in folder>/res/c4d_symbols.h                 enum giving IDS_ symbols their numbers (optional)
class GeResource {
 public:
  GeResource();
  ~GeResource();
  GeResource(const GeResource&) = delete;
  GeResource& operator=(const GeResource&) = delete;

  // Reads the strings; FALSE when the string file is missing or has an error. A loaded resource
  // becomes the current plug-in resource that GeLoadString reads.
  Bool Init(const Filename& pluginFolder);
  // Forgets the strings (and stops being the current resource).
  void Free();
  Bool IsLoaded() const;
  // The string `id`, or an empty text.
  String LoadString(LONG id) const;
  // <plug-in folder>/res, where its descriptions and icons live.
  Filename GetResourceFolder() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> p_;
};

// The string `id` of the current plug-in resource; empty when there is none or it lacks `id`.
String GeLoadString(LONG id);

namespace hostimpl {
// The resource that GeLoadString reads, or nullptr.
GeResource* CurrentPluginResource();
}  // namespace hostimpl

// Registers the rectangle (x, y, w, h) of an image file as icon `id`; a width or height of -1
// means the whole image. FALSE when the file cannot be read: the icon is then registered without
// an image.
Bool RegisterIcon(LONG id, const Filename& file, LONG x = 0, LONG y = 0, LONG w = -1, LONG h = -1, LONG flags = 0);

namespace hostimpl {

struct IconEntry {
  LONG id = 0;
  Filename file;
  LONG x = 0, y = 0, w = -1, h = -1;
  LONG flags = 0;
  Bool loaded = FALSE;  // the file could be read
};

// FALSE when no icon `id` is registered.
Bool FindIcon(LONG id, IconEntry* out);
void ResetIcons();

}  // namespace hostimpl

// Header of a function library that one plug-in publishes for others: the record of entry
// points follows it in the derived structure.
struct C4DLibrary {
  LONG version;
  LONG size;  // bytes of the whole record, header included
};

// Publishes `lib` under `id`, writing version and size into its header; the record must live as
// long as the host. A second install under the same id replaces the first. FALSE for a missing
// record or a size smaller than the header.
Bool InstallLibrary(LONG id, C4DLibrary* lib, LONG version, LONG size);
// The library `id` when it is installed and its record reaches beyond byte `offset`, else
// nullptr. The library found under `id` (or nullptr) is also stored into `*cache` (when given).
C4DLibrary* CheckLib(LONG id, LONG offset, C4DLibrary** cache);

namespace hostimpl {
Bool UninstallLibrary(LONG id);
// Makes InstallLibrary under `id` fail (as when the host is out of memory) until taken back.
void RefuseLibraryInstall(LONG id, Bool refuse);
void ResetLibraries();
}  // namespace hostimpl

// Menu containers: key 1 a submenu (a container), 2 a separator (the integer 1), 3 a command string
// ("PLUGIN_CMD_<id>"), 4 the title, 5 a submenu added by a plug-in.
enum : LONG {
  MENURESOURCE_SUBMENU = 1,
  MENURESOURCE_SEPARATOR = 2,
  MENURESOURCE_COMMAND = 3,
  MENURESOURCE_SUBTITLE = 4,
  MENURESOURCE_SUBMENU_PLUGIN = 5,
};

// The host's menu `name` ("M_EDITOR", the main menu), or nullptr. Changes are kept.
BaseContainer* GetMenuResource(const String& name);
// The first top-level submenu entry of "M_EDITOR" titled `identifier`, or nullptr.
GeData* SearchPluginMenuResource(const String& identifier = String("IDS_EDITOR_PLUGINS"));

namespace hostimpl {
// Replaces the host's menu `name` with a copy of `menu`; nullptr removes it.
void SetMenuResource(const String& name, const BaseContainer* menu);
// Back to the host's own menus: "M_EDITOR" with the single submenu "IDS_EDITOR_PLUGINS".
void ResetMenuResources();
// The menu as the host shows it: command entries "PLUGIN_CMD_<id>" of an id no plug-in is
// registered under are left out, in submenus too; everything else stays in its order.
BaseContainer ShownMenu(const BaseContainer& menu);
}  // namespace hostimpl

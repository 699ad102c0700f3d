/*
 * Turns rows that describe classes into registration calls on the host and runs them step by step.
 * RunRegistrations calls the steps of a Registrations object; a step of Registrations_Tolum passes
 * its table through RegisterRows to RegisterClassRows, which filters by build and fills in late
 * factories, and RegisterClassRow then picks the host call by kind. The late-factory table and the
 * shared icons are function statics, while the XPresso category records live in the registration
 * object. A late factory has to be installed before the step that holds its row runs, because the
 * table is read only at that moment.
 */
#include "plugin/registrations.h"

#include <memory>
#include <utility>
#include <vector>

#include "core/trig_tables.h"
#include "host/base_bitmap.h"
#include "host/file_system.h"
#include "host/resources.h"
#include "nodebase/library_client.h"
#include "plugin/engine_factory_table.h"
#include "plugin/node_registration.h"

namespace ptl {

namespace {

// A literal name wins; the resource string is loaded only for a row whose name is null, so a row
// needs one of the two.
String DisplayName(const ClassRow& row) { return row.name ? String(row.name) : GeLoadString(row.nameString); }

// The green icon every XPresso node shows, made at the first registration.
BaseBitmap* XPressoNodeIcon() {
  static IconPtr icon;
  // The static is set only after Init and Clear have succeeded, so a failed attempt leaves it
  // empty and the next call tries again.
  if (!icon) {
    IconPtr made(BaseBitmap::Alloc());
    if (!made || made->Init(24, 24, 24) != IMAGERESULT_OK) return nullptr;
    made->Clear(100, 200, 0);
    icon = std::move(made);
  }
  return icon.get();
}

}  // namespace

void IconDeleter::operator()(BaseBitmap* b) const { BaseBitmap::Free(b); }

// The caller owns the returned bitmap and has to free it, best by putting it in an IconPtr. On a
// failed Init the local IconPtr frees the half-made bitmap.
BaseBitmap* LoadPluginIcon(const char* file) {
  if (!file || !*file) return nullptr;
  IconPtr bmp(BaseBitmap::Alloc());
  if (!bmp) return nullptr;
  Filename path = GeGetPluginPath() + Filename("res") + Filename(file);
  if (bmp->Init(path) != IMAGERESULT_OK) return nullptr;
  return bmp.release();
}

// The guard accepts a row with any one of the four factory fields, but each case below reads only
// the field of its own kind. A row must therefore carry the factory that matches its kind.
Bool RegisterClassRow(const ClassRow& row) {
  if (!row.HasFactory()) return FALSE;
  const String name = DisplayName(row);
  const String description(row.description);
  // Commands and tools without a help text show their display name instead, so help is never null
  // here.
  const String help = row.help ? String(row.help) : name;
  // The host copies the icon; ours lives for the call only.
  IconPtr icon(LoadPluginIcon(row.icon));
  switch (row.kind) {
    case ClassKind::Node:
      return RegisterTolumNodePlugin(row.id, name, row.info, row.alloc, description, icon.get(), row.diskLevel);
    case ClassKind::HostObject:
      return RegisterObjectPlugin(row.id, name, row.info, row.alloc, description, icon.get(), row.diskLevel);
    case ClassKind::Effector:
      return RegisterEffectorPlugin(row.id, name, row.info, row.alloc, description, icon.get(), row.diskLevel);
    case ClassKind::Falloff:
      return RegisterFalloffPlugin(row.id, name, row.info, row.falloff, description);
    case ClassKind::Tag:
      return RegisterTagPlugin(row.id, name, row.info, row.alloc, description, icon.get(), row.diskLevel);
    case ClassKind::Shader:
      return RegisterShaderPlugin(row.id, name, row.info, row.alloc, description, row.diskLevel);
    case ClassKind::Material:
      return RegisterMaterialPlugin(row.id, name, row.info, row.alloc, description, row.diskLevel);
    case ClassKind::XPressoNode: {
      // Unlike the other kinds, which register with a null icon when the file is missing, an
      // XPresso node is refused when its icon cannot be made. The row's own icon field plays no
      // part.
      BaseBitmap* nodeIcon = XPressoNodeIcon();
      if (!nodeIcon) return FALSE;
      return GvRegisterOperatorPlugin(row.id, name, row.info, row.alloc, description, row.diskLevel,
                                      ID_TOLUM_OPERATOR_CLASS, row.group, ID_XPRESSO_OWNER, nodeIcon);
    }
    case ClassKind::Command: {
      // The cast is unchecked, so the factory of a command row has to return a CommandData; the
      // tool and message cases rest on the same rule. A null instance gives FALSE without calling
      // the host.
      auto* dat = static_cast<CommandData*>(row.instance());
      return dat && RegisterCommandPlugin(row.id, name, row.info, icon.get(), help, dat);
    }
    case ClassKind::Tool: {
      auto* dat = static_cast<ToolData*>(row.instance());
      return dat && RegisterToolPlugin(row.id, name, row.info, icon.get(), help, dat);
    }
    case ClassKind::Message: {
      auto* dat = static_cast<MessageData*>(row.instance());
      return dat && RegisterMessagePlugin(row.id, name, row.info, dat);
    }
    case ClassKind::CustomGui:
      // The registrar does the whole registration itself; the name, info and description gathered
      // above are not passed on.
      return row.registrar();
    case ClassKind::SceneHook:
      return RegisterSceneHookPlugin(row.id, name, row.info, row.alloc, row.priority, row.diskLevel);
    // Disk level comes before priority here, but after it in the scene hook call above. Both are
    // LONG, so swapped arguments would still compile.
    case ClassKind::VideoPost:
      return RegisterVideoPostPlugin(row.id, name, row.info, row.alloc, description, row.diskLevel, row.priority);
  }
  return FALSE;
}

namespace {

// The table is built on first use, so a factory can be installed from another file's static
// initialisation, whatever order the files are initialised in.
std::vector<std::pair<LONG, hostimpl::DataAllocator>>& LateFactories() {
  static std::vector<std::pair<LONG, hostimpl::DataAllocator>> table;
  return table;
}

}  // namespace

// Installing twice under one id replaces the earlier factory, so an id appears at most once and
// LateFactory has a single answer.
void InstallLateFactory(LONG id, hostimpl::DataAllocator alloc) {
  for (auto& [key, value] : LateFactories())
    if (key == id) {
      value = alloc;
      return;
    }
  LateFactories().emplace_back(id, alloc);
}

hostimpl::DataAllocator LateFactory(LONG id) {
  for (const auto& [key, value] : LateFactories())
    if (key == id) return value;
  return nullptr;
}

Bool HasLateFactories() { return !LateFactories().empty(); }

LONG RegisterClassRows(std::span<const ClassRow> rows, Bool withKrakatoa) {
  LONG accepted = 0;
  for (const ClassRow& row : rows) {
    // The build test comes before the factory lookup, so an installed late factory cannot bring a
    // Krakatoa row into a build without the bridge.
    if (row.krakatoaOnly && !withKrakatoa) continue;
    if (row.HasFactory()) {
      if (RegisterClassRow(row)) ++accepted;
    } else if (hostimpl::DataAllocator late = LateFactory(row.id)) {
      // The table row is const, so a copy takes the factory. Only alloc is filled in, which limits
      // late factories to kinds that register through alloc.
      ClassRow given = row;
      given.alloc = late;
      if (RegisterClassRow(given)) ++accepted;
    }
  }
  return accepted;
}

}  // namespace ptl

// ---- XPresso category callbacks ----

namespace {

// A 24 x 24 icon of one colour; filled whenever it is found empty (in practice on the first call).
BaseBitmap* FilledIcon(ptl::IconPtr& bmp, LONG r, LONG g, LONG b) {
  // The bitmap stays in the caller's static even when Init fails. The width test, not the pointer,
  // decides whether it still needs filling, so a bitmap left at width 0 is tried again on the next
  // call.
  if (!bmp) bmp.reset(BaseBitmap::Alloc());
  if (!bmp) return nullptr;
  if (bmp->GetBw() == 0) {
    if (bmp->Init(24, 24, 24) != IMAGERESULT_OK) return nullptr;
    bmp->Clear(r, g, b);
  }
  return bmp.get();
}

}  // namespace

// The callbacks return references, so the strings have to be statics that outlive the call.
const String& GetTolumClassName() {
  static const String s("Tolum");
  return s;
}

const String& GetGeneralGroupName() {
  static const String s("General");
  return s;
}

const String& GetParticlesGroupName() {
  static const String s("Particles");
  return s;
}

const String& GetModifiersGroupName() {
  static const String s("Modifiers");
  return s;
}

BaseBitmap* GetTolumClassIcon() {
  static ptl::IconPtr bmp;
  return FilledIcon(bmp, 0, 0, 200);
}

BaseBitmap* GetGroupIcon() {
  static ptl::IconPtr bmp;
  return FilledIcon(bmp, 200, 0, 0);
}

// ---- the steps ----

Bool Registrations_Tolum::RegisterRows(std::span<const ptl::ClassRow> rows) {
  // Other rows count even without a factory, so a table with an unbuilt class answers FALSE: three
  // ordinary rows, one of them without a factory, give expected 3 against 2 accepted.
  LONG expected = 0;
  // Rows of the particle renderer build count only once they have a class.
  for (const auto& row : rows)
    if (!row.krakatoaOnly || (withKrakatoa_ && (row.HasFactory() || ptl::LateFactory(row.id)))) ++expected;
  return ptl::RegisterClassRows(rows, withKrakatoa_) == expected;
}

Bool Registrations_Tolum::RegisterGraphViewBase() {
  tolumlib::IsInstalled();  // fills the library client's cache
  Bool all = RegisterRows(ptl::GraphViewBaseRows());
  operatorClass_ = {ptl::ID_TOLUM_OPERATOR_CLASS, &GetTolumClassName, &GetTolumClassIcon};
  // The &= evaluates its right side even when `all` is already FALSE, so one refusal does not keep
  // the remaining categories from being registered.
  all &= GvRegisterOperatorClassType(&operatorClass_, sizeof(XPressoCategoryRecord));
  const XPressoCategoryRecord groups[] = {
      {ptl::ID_GROUP_GENERAL, &GetGeneralGroupName, &GetGroupIcon},
      {ptl::ID_GROUP_PARTICLES, &GetParticlesGroupName, &GetGroupIcon},
      {ptl::ID_GROUP_MODIFIERS, &GetModifiersGroupName, &GetGroupIcon},
  };
  for (LONG i = 0; i < 3; ++i) {
    // The map is keyed by position 0 to 2, not by group id. The host gets the address of the map's
    // copy, since the local array ends with this call; std::map never moves its entries, so adding
    // the next group leaves earlier addresses valid.
    XPressoCategoryRecord& stored = groups_[i] = groups[i];
    all &= GvRegisterOperatorGroupType(&stored, sizeof(XPressoCategoryRecord));
  }
  return all;
}

Bool Registrations_Tolum::RegisterCommands() { return RegisterRows(ptl::CommandRows()); }
Bool Registrations_Tolum::RegisterObjects() { return RegisterRows(ptl::ObjectRows()); }
Bool Registrations_Tolum::RegisterShadersAndMaterials() { return RegisterRows(ptl::ShaderAndMaterialRows()); }
Bool Registrations_Tolum::RegisterTagsAndNodes() { return RegisterRows(ptl::TagAndNodeRows()); }
Bool Registrations_Tolum::RegisterSceneHooks() { return RegisterRows(ptl::SceneHookRows()); }
Bool Registrations_Tolum::RegisterVideoPosts() { return RegisterRows(ptl::VideoPostRows()); }
// The shipped plug-in has no class of this step; a test build adds its diagnostic probe here.
Bool Registrations_Tolum::RegisterOther() {
  const auto* extra = QUARN_GLOBAL::QUARN_TOLUM::GetExtraClasses();
  // Having no extra classes counts as success.
  return extra && extra->registerClasses ? extra->registerClasses() : TRUE;
}
Bool Registrations_Tolum::RegisterTools() { return RegisterRows(ptl::ToolRows()); }

void RunRegistrations(Registrations* reg) {
  // The tables live from here to the plug-in's end.
  QUARN_GLOBAL::BuildTrigTables();
  // The tables are built even when there is no registration object. The steps' answers are
  // ignored, so a failed step does not stop the later ones.
  if (!reg) return;
  reg->RegisterGraphViewBase();
  reg->RegisterCommands();
  reg->RegisterObjects();
  reg->RegisterShadersAndMaterials();
  reg->RegisterTagsAndNodes();
  reg->RegisterSceneHooks();
  reg->RegisterVideoPosts();
  reg->RegisterOther();
  reg->RegisterTools();
}

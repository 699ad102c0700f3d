/*
 * Keeps a node's parameter values as files in one folder and moves them between those files and
 * the node's container. ListPresetFiles numbers the matching files into both the menu and
 * store.names; the commands later turn a menu number back into a file through names, so the
 * listing has to run before an entry above 0 can be used. A load also leaves the chosen number in
 * store.selection, where a save finds its target.
 */
#include "help/preset_store.h"

#include <algorithm>
#include <memory>

#include "host/description.h"
#include "host/dialogs.h"
#include "host/file_system.h"
#include "host/hyperfile.h"

namespace {

// Description flags that make the host rebuild the drop-down's menu from its cycle.
constexpr LONG kDescCycleChanged = 30;
constexpr LONG kDescCycleFromPlugin = 33;

struct HyperFileCloser {
  void operator()(HyperFile* hf) const {
    hf->Close();
    HyperFile::Free(hf);
  }
};
using HyperFilePtr = std::unique_ptr<HyperFile, HyperFileCloser>;

HyperFilePtr OpenPreset(const PresetStore& store, const Filename& file, LONG mode) {
  HyperFilePtr hf(HyperFile::Alloc());
  if (!hf || !hf->Open(store.fileIdent, file, mode, FILEDIALOG_NONE)) return nullptr;
  return hf;
}

// The file of a listed entry; false when the entry was never listed (a stale or foreign selection
// must not fall back to the folder itself).
bool ListedFile(const PresetStore& store, LONG entry, Filename& file) {
  const String name = store.names.GetString(entry);
  if (entry < 1 || !name.Content()) return false;
  file = store.folder + Filename(name);
  return true;
}

// The order written here, start, end, container, is the order LoadPreset reads. The container goes
// out whole, ids outside the range included; the range is applied when loading.
void WritePreset(const PresetStore& store, const BaseContainer& data, const Filename& file) {
  BaseContainer copy = data;
  copy.SetLong(PRESET_ID_BASE_ENTRY, store.idBase);
  HyperFilePtr hf = OpenPreset(store, file, FILEOPEN_WRITE);
  if (!hf) return;
  hf->WriteLong(store.rangeStart);
  hf->WriteLong(store.rangeEnd);
  hf->WriteContainer(copy);
}

LONG LoadPreset(PresetStore& store, BaseContainer& data) {
  if (!QuestionDialog(String("Replace with preset settings?"))) return -1;
  // A later save takes its target from this remembered entry, not from the chooser's value at that
  // time.
  store.selection = data.GetLong(store.chooserId, 0);
  Filename file;
  if (store.selection == 0)
    file = store.folder + Filename(store.defaultFile);
  else if (!ListedFile(store, store.selection, file))
    return 0;
  HyperFilePtr hf = OpenPreset(store, file, FILEOPEN_READ);
  if (!hf) return 0;
  LONG start = 0, end = 0;
  BaseContainer stored;
  // Nothing is taken from a file that cannot be read whole.
  if (!hf->ReadLong(&start) || !hf->ReadLong(&end) || !hf->ReadContainer(&stored, TRUE)) return 0;
  // Moves ids from the base they were saved with to the store's own. With a store base of 0 and a
  // file base of 10 the shift is -10, so 2351 lands on 2341. LLONG keeps this subtraction and the
  // sum below from overflowing a LONG.
  const LLONG shift = LLONG(store.idBase) - LLONG(stored.GetLong(PRESET_ID_BASE_ENTRY, 0));
  // Walks the values the file holds, so a file's range costs nothing; ids the file does not hold
  // are left alone.
  for (LONG i = 0; i < stored.GetCount(); ++i) {
    const LONG id = stored.GetIndexId(i);
    // The file's range and the exclusions are tested on the id before the shift, the store's range
    // on the id after it. The second test also ensures that the cast to LONG fits.
    if (id < start || id >= end || store.IsExcluded(id)) continue;
    const LLONG target = LLONG(id) + shift;
    if (target < store.rangeStart || target >= store.rangeEnd) continue;
    data.SetData(LONG(target), *stored.GetIndexData(i));
  }
  return end;
}

}  // namespace

bool PresetStore::IsExcluded(LONG id) const {
  return std::find(excluded.begin(), excluded.end(), id) != excluded.end();
}

void ListPresetFiles(PresetStore& store, Description* description, AtomArray* objects) {
  BaseContainer* entry = description ? description->GetParameterI(DescID(store.chooserId), objects) : nullptr;
  if (!entry || !GeFExist(store.folder, TRUE)) return;
  BaseContainer cycle = entry->GetContainer(DESC_CYCLE);
  store.names.FlushAll();
  BrowseFiles* browse = BrowseFiles::Alloc();
  if (!browse) return;
  browse->Init(store.folder, FALSE);
  LONG i = 1;
  while (browse->GetNext()) {
    Filename name = browse->GetFilename();
    if (browse->IsDir() || !name.CheckSuffix(store.suffix)) continue;
    // A number must mean the same file in names and in the menu: for a.grp names keeps the full
    // name and the menu shows a. Rejected files do not use up a number.
    store.names.SetString(i, name.GetString());
    name.SetSuffix(String());
    cycle.SetString(i, name.GetString());
    ++i;
  }
  BrowseFiles::Free(browse);
  entry->SetContainer(DESC_CYCLE, cycle);
  entry->SetBool(kDescCycleChanged, TRUE);
  entry->SetBool(kDescCycleFromPlugin, TRUE);
}

LONG RunPresetCommand(PresetStore& store, BaseContainer* data, LONG action) {
  if (!data) return -1;
  switch (action) {
    case kPresetLoad:
      return LoadPreset(store, *data);
    case kPresetSave: {
      Filename file;
      if (store.selection >= 1 && ListedFile(store, store.selection, file)) WritePreset(store, *data, file);
      return -1;
    }
    case kPresetSaveAs: {
      String name;
      if (!RenameDialog(&name) || !IsSafePresetName(name, store.folder)) return -1;
      Filename file = store.folder + Filename(name);
      file.SetSuffix(store.suffix);
      WritePreset(store, *data, file);
      return -1;
    }
    case kPresetDelete: {
      // Goes by the chooser's current value, unlike save. Clearing selection makes a following
      // save write nothing until another entry is loaded.
      const LONG entry = data->GetLong(store.chooserId, 0);
      if (entry == 0) return -1;
      Filename file;
      if (ListedFile(store, entry, file) && GeFExist(file)) GeFKill(file);
      store.selection = 0;
      return -1;
    }
    default:
      return -1;
  }
}

bool IsSafePresetName(const String& name, const Filename& folder) {
  const std::string& s = name.Std();
  if (s.empty() || s == "." || s.find("..") != std::string::npos) return false;
  for (const char c : s) {
    // Plain char may be signed; a UTF-8 byte such as 0xC3 would then be negative and pass for a
    // control character.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == '/' || c == '\\' || c == ':') return false;
  }
  std::filesystem::path base = folder.Path().lexically_normal();
  // A folder given with a trailing separator normalizes to a path with an empty last part;
  // dropping that part lets the parent_path comparison below match.
  if (!base.has_filename()) base = base.parent_path();
  const std::filesystem::path joined = (base / s).lexically_normal();
  return joined.has_filename() && joined.parent_path() == base;
}

void PreparePresetFolder(const Filename& user, const Filename& shipped, const String& suffix,
                         const String& defaultFile) {
  if (!GeFExist(user, TRUE)) GeFCreateDir(user);
  if (!GeFExist(shipped, TRUE)) return;
  BrowseFiles* browse = BrowseFiles::Alloc();
  if (!browse) return;
  browse->Init(shipped, FALSE);
  while (browse->GetNext()) {
    const Filename name = browse->GetFilename();
    // The default file is recognised by its full name, so it is copied even if its suffix differs.
    if (browse->IsDir() || !(name.CheckSuffix(suffix) || name.GetString() == defaultFile)) continue;
    const Filename target = user + name;
    // A preset the user already has (perhaps edited) stays as it is.
    if (!GeFExist(target)) GeFCopyFile(shipped + name, target);
  }
  BrowseFiles::Free(browse);
}

// @brief Named sets of a node's parameter values kept as files in a folder (presets): the
// drop-down that lists them, and the four commands of the preset buttons (load, save over the last
// loaded one, save under a new name, delete).
//
//   PresetStore store;                       // filled once by the owning node
//   store.rangeStart = 2150; store.rangeEnd = 3005; store.chooserId = 2100;
//   store.suffix = "grp"; store.defaultFile = "Default.grp"; store.fileIdent = 0x677270;
//   store.folder = user folder;
//   ListPresetFiles(store, description, nullptr);                  // while the description is built
//   RunPresetCommand(store, node->GetDataInstance(), kPresetLoad); // on a button
//
// A preset file is a HyperFile with the store's identifier holding, in order, Long range start,
// Long range end (exclusive) and the owner's whole container with entry 1024975 = the id base.
// Preset files are outside input: a file that cannot be read whole changes nothing, only ids of
// the store's own range are ever written into the owner, and a file's range never makes a load
// walk more than the values the file holds.
#pragma once

#include <vector>

#include "host/base_container.h"
#include "host/string_types.h"
#include "host/types.h"

class AtomArray;
class Description;

struct PresetStore {
  LONG rangeStart = 0;
  LONG rangeEnd = 0;  // exclusive
  LONG idBase = 0;
  LONG chooserId = 0;
  BaseContainer names;  // entry 1, 2, ... -> file name with suffix
  String suffix;
  String defaultFile;
  LONG fileIdent = 0;
  LONG selection = 0;
  Filename folder;
  std::vector<LONG> excluded;

  bool IsExcluded(LONG id) const;
};

// Entry of a saved container holding the id base it was saved with.
constexpr LONG PRESET_ID_BASE_ENTRY = 1024975;

enum : LONG {
  kPresetLoad = 0,
  kPresetSave = 1,
  kPresetSaveAs = 2,
  kPresetDelete = 3,
};

// Fills the drop-down of the chooser parameter with the folder's files of the store's suffix,
// numbered from 1 in browse order; entry 0 stays as the resource defines it.
void ListPresetFiles(PresetStore& store, Description* description, AtomArray* objects);

// Runs one preset command on the owner's container. Load answers the range end read from the file,
// 0 when no file could be read and -1 when the user declined; the other commands answer -1.
LONG RunPresetCommand(PresetStore& store, BaseContainer* data, LONG action);

// True when `name` may become a file of `folder`: not empty, no path separators, no "..", no drive
// prefix, no control characters, and the joined path stays inside the folder.
bool IsSafePresetName(const String& name, const Filename& folder);

// Creates `user` with its parents when missing, then copies the shipped folder's files of `suffix`
// (and `defaultFile`) into it under the same names, leaving files already there untouched.
void PreparePresetFolder(const Filename& user, const Filename& shipped, const String& suffix,
                         const String& defaultFile);

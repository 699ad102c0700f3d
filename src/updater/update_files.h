// @brief What the updater and the installer share on disk: the package table, version texts and
// their comparison, the local version list in the update folder and the trigger file.
//
// A version text is "d.dd.dd"; it compares as the number its seven characters spell without the
// dots ("1.02.10" is 10210). A text of any other length counts as "1.00.00". Lists hold six
// packages in table order; the local one lives in <plug-in folder>/update/version.txt, one version
// per line, and the trigger <plug-in folder>/trigger.txt tells the installer to run at next start.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/string_types.h"
#include "host/types.h"

constexpr int kPackageCount = 6;
// Package 5 is the maker's other help: never installed, no size query, not counted in the background.
constexpr int kUnsizedPackage = 5;
constexpr const char* kUpdateServerPath = "/quarn/updateserver/25/";
constexpr const char* kVersionFileName = "version.txt";
constexpr const char* kTriggerFileName = "trigger.txt";
constexpr const char* kUpdateFolderName = "update";
// Both version lists are read up to this many bytes; a longer file is refused.
constexpr std::size_t kVersionListMaxBytes = 64 * 1024;

extern const std::array<const char*, kPackageCount> kPackageArchives;

struct PackageVersion {
  std::string version;
  bool newer = false;
  std::uint32_t size = 0;
};
using PackageList = std::vector<PackageVersion>;

// Prints "VTL Done", or "VTL Empty or Invalid (Size: n)" and answers 10000.
LONG VersionToNumber(const std::string& version);

// Entry i's text, "1.00.00" for an index past the list; prints what it read.
std::string GetPackageVersion(const PackageList& list, int i);

// The first six white-space separated tokens of `bytes` into the entries in order; an entry with
// no token left keeps its text. The list is given six entries first when it has fewer.
void ReadListEntries(std::string_view bytes, PackageList& list);

// <update folder>/version.txt into `list`; false (list untouched) when it cannot be read or is
// longer than kVersionListMaxBytes.
bool ReadLocalVersions(const Filename& updateFolder, PackageList& list);

// Marks every server entry newer than its local one; an empty server list gets six entries first.
// True when any entry is newer.
bool CompareVersions(PackageList& server, const PackageList& local);

// Rewrites the local list: the server's text for packages that are newer and whose archive was
// accepted, the local text for every other. Nothing is written when the local list cannot be read.
bool WriteLocalVersions(const Filename& updateFolder, const PackageList& server,
                        const std::array<bool, kPackageCount>& accepted);

// One host string record of `text`, replacing the file.
bool WriteTrigger(const Filename& path, const String& text);

// Replaces `count` characters at every occurrence of `pattern` by `replacement`, each search
// resuming after the inserted text (so a replacement holding the pattern still ends).
void ReplaceAllText(std::string& text, const std::string& pattern, const std::string& replacement,
                    std::size_t count);

Filename UpdateFolder();
Filename TriggerFile();

// @brief The signed list of update archives. Beside "version.txt" the update server offers
// "manifest.txt" and "manifest.sig"; an archive counts only when that manifest, signed with the key
// of the settings, lists it with its exact size and SHA-256. Updater and installer both check here.
//
// manifest.txt: one archive per line, "<file name> <size in bytes> <SHA-256, 64 hex digits>", fields
// split by one space, lines by LF (a CR before it is allowed). File names are plain names: no
// folder, no "..", no backslash. manifest.sig: the 64 bytes of the Ed25519 signature over
// manifest.txt's bytes, nothing else. Public keys are written as 64 hex digits.
//
// Every function answers an empty string on success, else one line saying what was wrong.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

constexpr std::size_t kManifestMaxBytes = 64 * 1024;
constexpr std::size_t kManifestSignatureBytes = 64;
constexpr const char* kManifestFileName = "manifest.txt";
constexpr const char* kManifestSignatureFileName = "manifest.sig";

using ManifestKey = std::array<std::uint8_t, 32>;
using Sha256Digest = std::array<std::uint8_t, 32>;

struct ManifestEntry {
  std::string name;
  std::uint64_t size = 0;
  Sha256Digest sha256{};
};

struct UpdateManifest {
  std::vector<ManifestEntry> entries;
  const ManifestEntry* Find(std::string_view name) const;
};

// 64 hex digits into a key; false (key untouched) for anything else.
bool ParseManifestKey(std::string_view hex, ManifestKey& key);

// Checks the signature over the bytes, then parses them. On failure `manifest` is left empty.
std::string VerifyManifest(std::string_view manifestBytes, std::string_view signature, const ManifestKey& key,
                           UpdateManifest& manifest);

// Parses manifest text without a signature: for lists a program keeps for itself (the installer's
// record of its backups), never for what came from a server.
std::string ParseManifestText(std::string_view text, UpdateManifest& manifest);
// One line of manifest text for the entry, LF included.
std::string ManifestLine(const ManifestEntry& entry);

// Reads both files from `folder` (at most their caps) and verifies them.
std::string VerifyManifestFiles(const std::string& folder, const ManifestKey& key, UpdateManifest& manifest);

// Hashes a file, reading at most `cap` + 1 bytes; a longer file fails.
std::string Sha256OfFile(const std::string& path, std::uint64_t cap, Sha256Digest& digest, std::uint64_t& size);

// The file at `path` must be the manifest's entry `name`: listed, of that size and hash.
std::string VerifyArchiveFile(const UpdateManifest& manifest, std::string_view name, const std::string& path);

std::string DigestToHex(const Sha256Digest& digest);

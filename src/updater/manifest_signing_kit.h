// For tests: a fresh Ed25519 key pair per use, signing manifests as an update server would.
//
//   ManifestSigningKey key;
//   const std::string text = ManifestLineOf("tolum_help.zip", archiveBytes);
//   write text to "manifest.txt" and key.Sign(text) to "manifest.sig"; key.pub verifies them.
#pragma once

#include <sodium.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "updater/update_manifest.h"

struct ManifestSigningKey {
  ManifestKey pub{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret{};

  ManifestSigningKey() {
    if (sodium_init() >= 0) crypto_sign_keypair(pub.data(), secret.data());
  }
  std::string Sign(const std::string& bytes) const {
    std::string signature(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), secret.data());
    return signature;
  }
  // The key as a settings file names it.
  std::string PublicHex() const {
    Sha256Digest asDigest{};
    std::copy(pub.begin(), pub.end(), asDigest.begin());
    return DigestToHex(asDigest);
  }
};

inline std::string Sha256Hex(const std::string& bytes) {
  Sha256Digest digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return DigestToHex(digest);
}

// The manifest line of an archive with these bytes.
inline std::string ManifestLineOf(const std::string& name, const std::string& bytes) {
  return name + " " + std::to_string(bytes.size()) + " " + Sha256Hex(bytes) + "\n";
}

// Writes "manifest.txt" and its signature "manifest.sig" into `folder`, listing the named files as
// they lie there; answers the manifest text.
inline std::string WriteSignedManifest(const std::filesystem::path& folder, const std::vector<std::string>& names,
                                       const ManifestSigningKey& key) {
  std::string text;
  for (const std::string& name : names) {
    std::ifstream in(folder / name, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    text += ManifestLineOf(name, bytes);
  }
  std::ofstream(folder / kManifestFileName, std::ios::binary | std::ios::trunc) << text;
  std::ofstream(folder / kManifestSignatureFileName, std::ios::binary | std::ios::trunc) << key.Sign(text);
  return text;
}

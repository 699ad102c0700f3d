/*
 * Turns a signed manifest into entries and checks archives on disk against them.
 * VerifyManifestFiles reads the two files, VerifyManifest settles size and signature before a line
 * is parsed, and ParseManifestText hands out entries only after the whole text has passed.
 * VerifyArchiveFile works on the result of such a call: it looks up the name, hashes the file with
 * Sha256OfFile and compares size and digest. Failures travel upward as a text, and an empty text
 * lets the next step run.
 */
#include "updater/update_manifest.h"

#include <sodium.h>

#include <charconv>
#include <fstream>

namespace {

// sodium_init answers 0 the first time, 1 when the library is already set up and -1 on failure,
// hence the comparison with 0. The static runs it once, and a failure is remembered for the life
// of the process.
bool SodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Needs exactly two digits per byte, in either case: "0A" gives 0 * 16 + 10 = 10. The bytes are
// gathered in a local array so that a bad digit near the end leaves the caller's value untouched.
template <std::size_t N>
bool ParseHex(std::string_view hex, std::array<std::uint8_t, N>& out) {
  if (hex.size() != 2 * N) return false;
  std::array<std::uint8_t, N> bytes{};
  for (std::size_t i = 0; i < N; ++i) {
    const int hi = HexValue(hex[2 * i]);
    const int lo = HexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  out = bytes;
  return true;
}

// Refuses what could lead out of a folder, namely separators, "..", and the colon of Windows drive
// names, along with control characters. Without the unsigned cast, bytes from 0x80 up would be
// negative where char is signed and be refused too.
bool IsPlainFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    if (c == '/' || c == '\\' || c == ':' || static_cast<unsigned char>(c) < 0x20) return false;
  }
  return true;
}

// Appends entries as it goes, so after an error the manifest still holds the earlier lines;
// callers should pass a scratch object. Blank lines are skipped but counted, which keeps the
// reported line numbers equal to those in the text.
std::string ParseManifest(std::string_view text, UpdateManifest& manifest) {
  int lineNumber = 0;
  while (!text.empty()) {
    ++lineNumber;
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line may lack its LF. npos + 1 would wrap to 0 and hand back the same text, so that
    // case ends the loop explicitly.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    const std::string where = "manifest line " + std::to_string(lineNumber) + ": ";
    const std::size_t s1 = line.find(' ');
    const std::size_t s2 = s1 == std::string_view::npos ? s1 : line.find(' ', s1 + 1);
    // Exactly two spaces are allowed, so a doubled separator or a space within the name is
    // refused.
    if (s2 == std::string_view::npos || line.find(' ', s2 + 1) != std::string_view::npos)
      return where + "expected name, size and hash";
    ManifestEntry entry;
    entry.name = std::string(line.substr(0, s1));
    if (!IsPlainFileName(entry.name)) return where + "not a plain file name";
    const std::string_view size = line.substr(s1 + 1, s2 - s1 - 1);
    const auto [ptr, ec] = std::from_chars(size.data(), size.data() + size.size(), entry.size);
    // from_chars stops at the first character that is no digit, so "12x" parses as 12 with the
    // pointer on the "x"; only a pointer at the end proves the whole field was a number. Values
    // beyond 64 bits show up in the error code.
    if (size.empty() || ec != std::errc{} || ptr != size.data() + size.size()) return where + "bad size";
    if (!ParseHex(line.substr(s2 + 1), entry.sha256)) return where + "bad SHA-256";
    // Find returns the first match, so a second entry of the same name could never be reached.
    if (manifest.Find(entry.name) != nullptr) return where + "archive listed twice";
    manifest.entries.push_back(std::move(entry));
  }
  return {};
}

std::string ReadCapped(const std::string& path, std::size_t cap, std::string& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "cannot open " + path;
  // One byte more than the cap is requested, which reveals an oversized file without reading all
  // of it. A shorter file is the normal case, and gcount then gives its true length.
  bytes.assign(cap + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(cap + 1));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  if (bytes.size() > cap) return path + " is larger than " + std::to_string(cap) + " bytes";
  return {};
}

}  // namespace

// The pointer leads into the entries vector and is valid only until that vector changes. Names are
// compared byte by byte, so case matters.
const ManifestEntry* UpdateManifest::Find(std::string_view name) const {
  for (const ManifestEntry& e : entries)
    if (e.name == name) return &e;
  return nullptr;
}

bool ParseManifestKey(std::string_view hex, ManifestKey& key) { return ParseHex(hex, key); }

std::string VerifyManifest(std::string_view manifestBytes, std::string_view signature, const ManifestKey& key,
                           UpdateManifest& manifest) {
  manifest.entries.clear();
  if (!SodiumReady()) return "the signature library could not start";
  if (manifestBytes.size() > kManifestMaxBytes) return "manifest larger than 64 KiB";
  // The verify call takes no signature length and reads 64 bytes, so the size has to be settled
  // first.
  if (signature.size() != kManifestSignatureBytes) return "manifest signature missing or malformed";
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                  reinterpret_cast<const unsigned char*>(manifestBytes.data()),
                                  manifestBytes.size(), key.data()) != 0)
    return "manifest signature does not match the key";
  return ParseManifestText(manifestBytes, manifest);
}

std::string ParseManifestText(std::string_view text, UpdateManifest& manifest) {
  manifest.entries.clear();
  if (text.size() > kManifestMaxBytes) return "manifest larger than 64 KiB";
  UpdateManifest parsed;
  std::string error = ParseManifest(text, parsed);
  if (error.empty()) manifest = std::move(parsed);
  return error;
}

// Writes the form ParseManifest reads back, provided the name is plain and contains no space.
std::string ManifestLine(const ManifestEntry& entry) {
  return entry.name + " " + std::to_string(entry.size) + " " + DigestToHex(entry.sha256) + "\n";
}

std::string VerifyManifestFiles(const std::string& folder, const ManifestKey& key, UpdateManifest& manifest) {
  manifest.entries.clear();
  const std::string base = folder.empty() || folder.back() == '/' ? folder : folder + "/";
  std::string text;
  std::string signature;
  std::string error = ReadCapped(base + kManifestFileName, kManifestMaxBytes, text);
  // With the cap at 64, a longer signature file fails here and a shorter one in VerifyManifest.
  if (error.empty()) error = ReadCapped(base + kManifestSignatureFileName, kManifestSignatureBytes, signature);
  if (!error.empty()) return error;
  return VerifyManifest(text, signature, key, manifest);
}

std::string Sha256OfFile(const std::string& path, std::uint64_t cap, Sha256Digest& digest, std::uint64_t& size) {
  size = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return "cannot open " + path;
  if (!SodiumReady()) return "the signature library could not start";
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  std::array<char, 1 << 16> buffer;
  // The final block is usually short and sets the end-of-file state, yet its bytes must be hashed,
  // so the count read decides and not the stream state.
  while (in) {
    in.read(buffer.data(), buffer.size());
    const auto got = static_cast<std::uint64_t>(in.gcount());
    if (got == 0) break;
    size += got;
    if (size > cap) return path + " is larger than " + std::to_string(cap) + " bytes";
    crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(buffer.data()), got);
  }
  // Tells a read error from the normal end of file; otherwise the hash of a partial file would
  // pass as a result.
  if (in.bad()) return "cannot read " + path;
  crypto_hash_sha256_final(&state, digest.data());
  return {};
}

std::string VerifyArchiveFile(const UpdateManifest& manifest, std::string_view name, const std::string& path) {
  const ManifestEntry* entry = manifest.Find(name);
  if (entry == nullptr) return std::string(name) + " is not listed in the manifest";
  Sha256Digest digest{};
  std::uint64_t size = 0;
  // The listed size serves as the cap, so with 14 bytes listed a file of 15 fails in this call,
  // while one of 13 is hashed and caught by the size comparison below.
  std::string error = Sha256OfFile(path, entry->size, digest, size);
  if (!error.empty()) return error;
  if (size != entry->size)
    return std::string(name) + " has " + std::to_string(size) + " bytes, the manifest lists " +
           std::to_string(entry->size);
  if (sodium_memcmp(digest.data(), entry->sha256.data(), digest.size()) != 0)
    return std::string(name) + " does not match its SHA-256 in the manifest";
  return {};
}

// Two lower-case digits per byte, high half first: 10 becomes "0a", and 32 bytes give 64 digits.
std::string DigestToHex(const Sha256Digest& digest) {
  static const char* digits = "0123456789abcdef";
  std::string hex;
  hex.reserve(64);
  for (std::uint8_t b : digest) {
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  return hex;
}

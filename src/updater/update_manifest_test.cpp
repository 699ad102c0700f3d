/*
 * Checks manifest verification with key pairs made on the spot by ManifestSigningKey. The fixture
 * writes an archive, a manifest that lists it and a matching signature; its tests then spoil one
 * of these files or add another archive. The other tests work in memory and sign even malformed
 * text, so that a refused line is the parser's doing and not the signature's.
 */
#include "updater/update_manifest.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>

#include "hostkit/mutation.h"
#include "updater/manifest_signing_kit.h"

namespace {

namespace fs = std::filesystem;

void Write(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

class ManifestFolder : public ::testing::Test {
 public:
  fs::path dir = fs::path(::testing::TempDir()) / ("manifest_" + std::to_string(::getpid()));
  ManifestSigningKey keys;
  // The length 14 covers the four leading bytes, the space and the nine letters.
  const std::string archive = std::string("PK\x03\x04 resources", 14);
  // Kept as a member so that a case can sign the same text with another key or extend it after
  // signing.
  std::string manifest;

  void SetUp() override {
    fs::create_directories(dir);
    manifest = "tolum_res.zip " + std::to_string(archive.size()) + " " + Sha256Hex(archive) + "\n";
    Write(dir / "tolum_res.zip", archive);
    Write(dir / kManifestFileName, manifest);
    // The signature must cover the very bytes written to the manifest file, so both come from one
    // string.
    Write(dir / kManifestSignatureFileName, keys.Sign(manifest));
  }
  void TearDown() override { fs::remove_all(dir); }
};

TEST_F(ManifestFolder, AcceptsOnlyWhatTheSignedManifestVouchesFor) {
  struct Case {
    const char* what;
    // Receives the fixture and damages its files; the members are public so that these lambdas can
    // reach them.
    std::function<void(ManifestFolder&)> spoil;
    bool manifestOk;
    bool archiveOk;
  };
  // Damage to the archive leaves the manifest valid, whereas damage to the manifest or its
  // signature makes the archive count as refused too. The line added after signing is well formed,
  // so nothing but the signature can give it away.
  const std::vector<Case> cases = {
      {"good", [](ManifestFolder&) {}, true, true},
      {"flipped archive byte",
       [](ManifestFolder& f) {
         std::string a = f.archive;
         // Turns 0x04 into 0x05 and keeps the length, so only the hash can notice the change.
         a[3] ^= 1;
         Write(f.dir / "tolum_res.zip", a);
       },
       true, false},
      {"longer archive", [](ManifestFolder& f) { Write(f.dir / "tolum_res.zip", f.archive + "x"); }, true, false},
      {"shorter archive", [](ManifestFolder& f) { Write(f.dir / "tolum_res.zip", f.archive.substr(1)); }, true,
       false},
      {"another key's signature",
       [](ManifestFolder& f) { Write(f.dir / kManifestSignatureFileName, ManifestSigningKey().Sign(f.manifest)); }, false,
       false},
      {"missing signature", [](ManifestFolder& f) { fs::remove(f.dir / kManifestSignatureFileName); }, false,
       false},
      {"truncated signature",
       [](ManifestFolder& f) { Write(f.dir / kManifestSignatureFileName, f.keys.Sign(f.manifest).substr(1)); },
       false, false},
      {"manifest edited after signing",
       [](ManifestFolder& f) { Write(f.dir / kManifestFileName, f.manifest + "x 1 " + std::string(64, '0') + "\n"); },
       false, false},
  };
  for (const Case& c : cases) {
    // Writes all three files anew, so that no case inherits the damage of the one before.
    SetUp();
    c.spoil(*this);
    UpdateManifest m;
    const std::string error = VerifyManifestFiles(dir.string(), keys.pub, m);
    EXPECT_EQ(error.empty(), c.manifestOk) << c.what << ": " << error;
    // The archive is checked only against a manifest that verified; otherwise the manifest's error
    // stands for the archive as well.
    const std::string archiveError =
        error.empty() ? VerifyArchiveFile(m, "tolum_res.zip", (dir / "tolum_res.zip").string()) : error;
    EXPECT_EQ(archiveError.empty(), c.archiveOk) << c.what << ": " << archiveError;
    if (!c.manifestOk) {
      EXPECT_TRUE(m.entries.empty()) << c.what;
    }
    // The framework calls TearDown once more after the test, which is harmless because remove_all
    // accepts a path that is already gone.
    TearDown();
  }
}

TEST_F(ManifestFolder, AnUnlistedArchiveIsRefused) {
  UpdateManifest m;
  ASSERT_EQ(VerifyManifestFiles(dir.string(), keys.pub, m), "");
  // The content equals that of the listed archive, so the refusal can rest only on the name.
  Write(dir / "tolum_help.zip", archive);
  EXPECT_EQ(VerifyArchiveFile(m, "tolum_help.zip", (dir / "tolum_help.zip").string()),
            "tolum_help.zip is not listed in the manifest");
}

TEST(UpdateManifest, RefusesMalformedLinesEvenWhenSigned) {
  ManifestSigningKey keys;
  const std::string h(64, 'a');
  // The first text combines CR LF, a size of 0 and a blank line, and an empty text is a valid
  // manifest without entries. The 23-digit size does not fit 64 bits. Replacing one digit by "g"
  // keeps the hash at 64 characters, so the digit check has to catch it, not the length check.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"a.zip 3 " + h + "\r\nb.zip 0 " + h + "\n\n", true},
      {"", true},
      {"a.zip 3\n", false},
      {"a.zip 3 " + h + " extra\n", false},
      {"../a.zip 3 " + h + "\n", false},
      {"dir/a.zip 3 " + h + "\n", false},
      {"dir\\a.zip 3 " + h + "\n", false},
      {"a.zip -3 " + h + "\n", false},
      {"a.zip 99999999999999999999999 " + h + "\n", false},
      {"a.zip 3 " + h.substr(1) + "g\n", false},
      {"a.zip 3 " + h + "\na.zip 4 " + h + "\n", false},
      {"a.zip  3 " + h + "\n", false},
  };
  for (const auto& [text, ok] : cases) {
    UpdateManifest m;
    const std::string error = VerifyManifest(text, keys.Sign(text), keys.pub, m);
    EXPECT_EQ(error.empty(), ok) << text << " -> " << error;
  }
  UpdateManifest m;
  // Blank lines alone would parse without error, so only the size limit, exceeded here by one
  // byte, can refuse this text.
  const std::string big(kManifestMaxBytes + 1, '\n');
  EXPECT_EQ(VerifyManifest(big, keys.Sign(big), keys.pub, m), "manifest larger than 64 KiB");
}

TEST(UpdateManifest, ParsesKeysOfExactlySixtyFourHexDigits) {
  ManifestKey key{};
  // A marker that must survive both failed calls. The second one fails on its very last digit,
  // after 31 bytes have already been decoded.
  key[0] = 7;
  EXPECT_FALSE(ParseManifestKey(std::string(63, 'a'), key));
  EXPECT_FALSE(ParseManifestKey(std::string(63, 'a') + "z", key));
  EXPECT_EQ(key[0], 7);
  EXPECT_TRUE(ParseManifestKey("0A" + std::string(62, 'f'), key));
  EXPECT_EQ(key[0], 10);
  EXPECT_EQ(key[31], 255);
}

// Signed mutants: the signature holds, so every byte pattern reaches the parser.
TEST(UpdateManifest, AnySignedBytesGiveEntriesOrOneError) {
  ManifestSigningKey keys;
  const std::string h(64, 'b');
  const std::vector<std::string> corpus = {"a.zip 3 " + h + "\n", "x 0 " + h + "\r\ny.zip 12 " + h + "\n"};
  const int only = hostkit::MutantToReproduce();
  for (int i = 0; i < 1500; ++i) {
    // A negative number runs all mutants; otherwise all but the requested one are skipped.
    if (only >= 0 && i != only) continue;
    const std::string bytes = hostkit::Mutant(corpus, 60, i);
    UpdateManifest m;
    const std::string error = VerifyManifest(bytes, keys.Sign(bytes), keys.pub, m);
    if (!error.empty()) {
      // A failure may not leave entries from the lines before the bad one, and its message must
      // fit on one line.
      EXPECT_TRUE(m.entries.empty()) << i;
      EXPECT_EQ(error.find('\n'), std::string::npos) << i;
    }
    for (const ManifestEntry& e : m.entries) EXPECT_EQ(e.name.find('/'), std::string::npos) << i;
  }
}

}  // namespace

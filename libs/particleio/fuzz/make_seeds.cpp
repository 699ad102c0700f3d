// Writes the fuzz seeds: the hand-written fixtures and what our writers make of them, plain and
// compressed, one folder per target (the round-trip seeds lead with their format's byte).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "particleio/particleio.h"
#include "particleio/particleio_fixtures.h"

namespace {

void save(const std::filesystem::path& file, const std::vector<uint8_t>& bytes, int lead = -1) {
  std::ofstream out(file, std::ios::binary);
  if (lead >= 0) out.put(char(lead));
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  namespace fx = particleio_fixtures;
  using particleio::Format;
  const std::filesystem::path root = argv[1];
  const struct {
    const char* name;
    Format format;
    int lead;
    std::vector<fx::Bytes> fixtures;
  } targets[] = {{"prt", Format::Prt, 0, {fx::prt(), fx::prtMixedTypes()}},
                 {"bgeo", Format::Bgeo, 1, {fx::bgeo()}},
                 {"geo", Format::Geo, 2, {fx::geo(), fx::geoVariant()}},
                 {"pdc", Format::Pdc, 3, {fx::pdc()}},
                 // Readers without a round-trip target: no lead byte.
                 {"bin", Format::Bin, -1, {fx::binExample()}},
                 {"pda", Format::Pda, -1, {fx::pdaExample()}},
                 {"pdb", Format::Pdb, -1, {fx::pdbExample(false), fx::pdbExample(true)}},
                 {"ptc", Format::Ptc, -1, {fx::ptcExample()}},
                 {"pts", Format::Pts, -1, {fx::ptsExample(), fx::text("1\n1 2 3 7 9 255 0 51\n")}},
                 {"xyz", Format::Xyz, -1, {fx::xyzExample()}},
                 {"mc", Format::Mc, -1, {fx::mcExample()}}};
  std::filesystem::create_directories(root / "round_trip");
  for (const auto& t : targets) {
    std::filesystem::create_directories(root / t.name);
    int n = 0;
    for (const fx::Bytes& f : t.fixtures) {
      const std::string stem = std::string(t.name) + "_" + std::to_string(n++);
      save(root / t.name / (stem + "_fixture"), f);
      if (t.lead >= 0) save(root / "round_trip" / (stem + "_fixture"), f, t.lead);
      const particleio::ReadResult r = particleio::readBytes(f, t.format);
      if (!r) {
        std::fprintf(stderr, "%s: %s\n", stem.c_str(), r.error.c_str());
        return 1;
      }
      if (!particleio::canWrite(t.format)) continue;
      for (bool compressed : {false, true}) {
        const particleio::BytesResult w = particleio::writeBytes(r.set, t.format, compressed);
        const std::string kind = compressed ? "_compressed" : "_plain";
        save(root / t.name / (stem + kind), w.bytes);
        if (t.lead >= 0) save(root / "round_trip" / (stem + kind), w.bytes, t.lead);
      }
    }
  }
  return 0;
}

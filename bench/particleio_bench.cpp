// 10^6 particles (position, velocity, id: 28 MB of values) written and read by libs/particleio in
// every format it has, plain and compressed, each beside a peer that moves the same bytes: write() and
// read() of the format's plain file in the same folder, and for compressed files zlib's compress2 at
// the library's level (unpacked with uncompress) on those bytes plus that raw I/O. prt packs its
// particles always, so both its rows hold the same file, and its peer is zlib on the 28-byte records
// it packs. The peers read into buffers taken once, already paged in and read into once untimed: a
// fresh buffer of this size comes straight from the system and pays a page fault per page, which the
// library's columns (each smaller) mostly do not, as the allocator recycles them. Goals: plain
// within 1.25x of raw, compressed within 1.05x of zlib plus raw I/O. The text forms (geo, pda, xyz,
// pts) are reported beside them; pts and mc are read only (their files are made here), rib written
// only.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>
#include <zlib.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench_support.h"
#include "raw_io.h"
#include "particleio/particleio.h"
#include "particleio/particleio_fixtures.h"

namespace {

namespace fs = std::filesystem;
using benchsupport::ReadAll;
using benchsupport::Settle;
using benchsupport::WriteAll;
using namespace particleio;

constexpr int kParticles = 1000000;

// The read-only formats' files of a set: an mc frame (id as doubles, position and velocity as
// float vectors, big-endian) and a pts list (x z y per line).
void Put32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 3; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
}
void PutTag(std::vector<uint8_t>& b, const char* tag) { b.insert(b.end(), tag, tag + 4); }

std::vector<uint8_t> McFrame(const ParticleSet& set) {
  const uint32_t n = uint32_t(set.particleCount());
  std::vector<uint8_t> channels;
  auto name = [&](const std::string& s) {
    PutTag(channels, "CHNM");
    Put32(channels, uint32_t(s.size() + 1));
    channels.insert(channels.end(), s.begin(), s.end());
    channels.resize(channels.size() + 4 - s.size() % 4, 0);
    PutTag(channels, "SIZE");
    Put32(channels, 4);
    Put32(channels, n);
  };
  name("p_id");
  PutTag(channels, "DBLA");
  Put32(channels, 8 * n);
  for (int32_t id : set.intColumn(set.attribute("id"))) {
    uint64_t u;
    const double d = id;
    std::memcpy(&u, &d, 8);
    Put32(channels, uint32_t(u >> 32));
    Put32(channels, uint32_t(u));
  }
  for (const char* attribute : {"position", "velocity"}) {
    name(std::string("p_") + attribute);
    PutTag(channels, "FVCA");
    Put32(channels, 12 * n);
    for (float f : set.floatColumn(set.attribute(attribute))) {
      uint32_t u;
      std::memcpy(&u, &f, 4);
      Put32(channels, u);
    }
  }
  std::vector<uint8_t> b;
  PutTag(b, "FOR4");
  Put32(b, 40);
  for (const char* tag : {"CACH", "VRSN"}) PutTag(b, tag);
  Put32(b, 4);
  for (char c : {'0', '.', '1', '\0'}) b.push_back(uint8_t(c));
  for (const char* tag : {"STIM", "ETIM"}) {
    PutTag(b, tag);
    Put32(b, 4);
    Put32(b, 250);
  }
  PutTag(b, "FOR4");
  Put32(b, uint32_t(channels.size() + 4));
  PutTag(b, "MYCH");
  b.insert(b.end(), channels.begin(), channels.end());
  return b;
}

std::vector<uint8_t> PtsList(const ParticleSet& set) {
  std::string s = std::to_string(set.particleCount()) + "\n";
  const Attribute pos = set.attribute("position");
  char line[128];
  for (int p = 0; p < set.particleCount(); ++p) {
    const float* x = set.floats(pos, p);
    s.append(line, std::size_t(std::snprintf(line, sizeof line, "%.9g %.9g %.9g\n", x[0], x[2], x[1])));
  }
  return std::vector<uint8_t>(s.begin(), s.end());
}

struct Data {
  fs::path folder;
  ParticleSet set;
  std::vector<uint8_t> raw;  // the same values as 28-byte records
  double megabytes = 0.0;
  std::map<std::string, double> fileMegabytes;
  std::map<std::string, std::vector<uint8_t>> plain;  // per format, the bytes its peer moves
  std::map<std::string, std::size_t> packed;         // per format, the size compress2 made of them
};

Data& Get() {
  static Data* data = [] {
    auto* d = new Data;
    d->folder = fs::temp_directory_path() / ("particleio_bench_" + std::to_string(getpid()));
    fs::remove_all(d->folder);
    fs::create_directories(d->folder);
    const Attribute pos = d->set.addAttribute("position", AttributeType::Vector);
    const Attribute vel = d->set.addAttribute("velocity", AttributeType::Vector);
    const Attribute id = d->set.addAttribute("id", AttributeType::Int);
    d->set.addParticles(kParticles);
    // A dam-break block of liquid: particles on a jittered lattice, falling and spreading.
    for (int p = 0; p < kParticles; ++p) {
      const int i = p % 100, j = (p / 100) % 100, k = p / 10000;
      float* x = d->set.floats(pos, p);
      float* v = d->set.floats(vel, p);
      x[0] = 0.01f * i + 0.001f * std::sin(float(p));
      x[1] = 0.01f * j + 0.001f * std::cos(float(p) * 0.7f);
      x[2] = 0.01f * k;
      v[0] = 0.5f * x[1];
      v[1] = -9.81f * 0.04f * (1.0f + x[0]);
      v[2] = 0.1f * std::sin(x[0] * 6.0f);
      *d->set.ints(id, p) = p;
    }
    d->raw.resize(std::size_t(kParticles) * 28);
    for (int p = 0; p < kParticles; ++p) {
      std::memcpy(d->raw.data() + std::size_t(p) * 28, d->set.floats(pos, p), 12);
      std::memcpy(d->raw.data() + std::size_t(p) * 28 + 12, d->set.floats(vel, p), 12);
      std::memcpy(d->raw.data() + std::size_t(p) * 28 + 24, d->set.ints(id, p), 4);
    }
    d->megabytes = double(d->raw.size()) / 1e6;
    d->plain["prt"] = d->raw;
    d->plain["bgeo"] = writeBytes(d->set, Format::Bgeo, false).bytes;
    d->plain["pdc"] = writeBytes(d->set, Format::Pdc, false).bytes;
    d->plain["geo"] = writeBytes(d->set, Format::Geo, false).bytes;
    d->plain["bin"] = writeBytes(d->set, Format::Bin, false).bytes;
    d->plain["pda"] = writeBytes(d->set, Format::Pda, false).bytes;
    d->plain["pdb"] = writeBytes(d->set, Format::Pdb, false).bytes;
    d->plain["ptc"] = writeBytes(d->set, Format::Ptc, false).bytes;
    d->plain["rib"] = writeBytes(d->set, Format::Rib, false).bytes;
    d->plain["xyz"] = writeBytes(d->set, Format::Xyz, false).bytes;
    d->plain["mc"] = McFrame(d->set);
    d->plain["pts"] = PtsList(d->set);
    for (const char* ext : {"mc", "pts"})
      for (const char* kind : {"plain.", "packed."}) {
        const std::vector<uint8_t>& bytes = std::string(kind) == "plain." ? d->plain[ext] : particleio_fixtures::gzipped(d->plain[ext]);
        const int fd = ::open((d->folder / (std::string(kind) + ext)).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        WriteAll(fd, bytes.data(), bytes.size());
        ::close(fd);
      }
    return d;
  }();
  return *data;
}

std::string FileName(const std::string& ext, bool compressed) {
  return (Get().folder / ((compressed ? "packed." : "plain.") + ext)).string();
}

// rib is written only; pts and mc read only.
bool Readable(const std::string& ext) { return ext != "rib"; }
bool Writable(const std::string& ext) { return ext != "pts" && ext != "mc"; }

void Write(benchmark::State& state, std::string ext, bool compressed) {
  const std::string file = FileName(ext, compressed);
  for (auto _ : state)
    if (!write(file, Get().set, compressed)) state.SkipWithError("write failed");
  Get().fileMegabytes[ext + (compressed ? " compressed" : " plain")] = double(fs::file_size(file)) / 1e6;
}

void Read(benchmark::State& state, std::string ext, bool compressed) {
  const std::string file = FileName(ext, compressed);
  if (!fs::exists(file)) write(file, Get().set, compressed);
  Settle(file);
  for (auto _ : state) {
    const ReadResult r = read(file);
    if (!r || r.set.particleCount() != kParticles) state.SkipWithError("read failed");
  }
}

// The peers: the format's plain bytes through write()/read(), and zlib on them around that.
fs::path PeerPath(const std::string& ext) { return Get().folder / ("peer." + ext); }

void RawWrite(benchmark::State& state, std::string ext) {
  const std::vector<uint8_t>& bytes = Get().plain[ext];
  for (auto _ : state) {
    const int fd = ::open(PeerPath(ext).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    WriteAll(fd, bytes.data(), bytes.size());
    ::close(fd);
  }
}

// One untimed read into a fresh buffer first: on some virtual machines the kernel's first write to
// each new page of a process costs a trap (hundreds of milliseconds for these files), which the
// library's recycled columns do not pay either.
void WarmRead(const fs::path& path, std::vector<uint8_t>& buffer) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  ReadAll(fd, buffer.data(), buffer.size());
  ::close(fd);
}

void RawRead(benchmark::State& state, std::string ext) {
  std::vector<uint8_t> back(Get().plain[ext].size());
  Settle(PeerPath(ext));
  WarmRead(PeerPath(ext), back);
  for (auto _ : state) {
    const int fd = ::open(PeerPath(ext).c_str(), O_RDONLY);
    ReadAll(fd, back.data(), back.size());
    ::close(fd);
    benchmark::DoNotOptimize(back.data());
  }
}

void ZlibCompressWrite(benchmark::State& state, std::string ext) {
  const std::vector<uint8_t>& bytes = Get().plain[ext];
  for (auto _ : state) {
    std::vector<Bytef> out(compressBound(uLong(bytes.size())));
    uLongf size = out.size();
    compress2(out.data(), &size, bytes.data(), uLong(bytes.size()), Z_DEFAULT_COMPRESSION);
    const int fd = ::open(PeerPath(ext).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    WriteAll(fd, out.data(), size);
    ::close(fd);
    Get().packed[ext] = size;
  }
}

void ZlibReadUncompress(benchmark::State& state, std::string ext) {
  std::vector<uint8_t> back(Get().plain[ext].size());
  std::vector<Bytef> in(Get().packed[ext]);
  Settle(PeerPath(ext));
  WarmRead(PeerPath(ext), in);
  for (auto _ : state) {
    const int fd = ::open(PeerPath(ext).c_str(), O_RDONLY);
    ReadAll(fd, in.data(), in.size());
    ::close(fd);
    uLongf n = back.size();
    uncompress(back.data(), &n, in.data(), uLong(in.size()));
    benchmark::DoNotOptimize(back.data());
  }
}

const char* const kFormats[] = {"prt", "bgeo", "pdc", "bin", "pdb", "ptc", "mc", "geo", "pda", "xyz", "pts", "rib"};

void Register() {
  auto once = [](benchmark::internal::Benchmark* b) { b->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime(); };
  for (const char* ext : kFormats) {
    const std::string e = ext;
    // The peers of each form run just before it, on the same bytes; reads follow their writes.
    once(benchmark::RegisterBenchmark(("BM_RawWrite_" + e).c_str(), RawWrite, e));
    once(benchmark::RegisterBenchmark(("BM_RawRead_" + e).c_str(), RawRead, e));
    for (bool compressed : {false, true}) {
      if (compressed) {
        once(benchmark::RegisterBenchmark(("BM_ZlibCompressWrite_" + e).c_str(), ZlibCompressWrite, e));
        once(benchmark::RegisterBenchmark(("BM_ZlibReadUncompress_" + e).c_str(), ZlibReadUncompress, e));
      }
      const std::string suffix = e + (compressed ? "_compressed" : "_plain");
      if (Writable(e)) once(benchmark::RegisterBenchmark(("BM_Write_" + suffix).c_str(), Write, e, compressed));
      if (Readable(e)) once(benchmark::RegisterBenchmark(("BM_Read_" + suffix).c_str(), Read, e, compressed));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Freed columns stay with the process, as in a program reading frame after frame: glibc would
  // otherwise hand the larger sets' 100 MB back after each read and take it anew, each page a fault,
  // which measures the allocator rather than the reader (the peers' buffers are paged in once too).
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  Register();
  auto m = benchsupport::RunForMedians(argc, argv, 5);
  if (m.empty()) return 1;
  Data& d = Get();
  std::printf("\n%d particles: %.1f MB of values\n", kParticles, d.megabytes);
  std::printf("%-22s %8s %8s %8s %7s %8s %8s %7s\n", "", "file MB", "peer MB", "ours ms", "Mp/s", "MB/s",
              "peer ms", "ratio");
  for (const char* ext : kFormats)
    for (bool compressed : {false, true})
      for (bool writing : {true, false}) {
        if (writing ? !Writable(ext) : !Readable(ext)) continue;
        const std::string form = compressed ? "compressed" : "plain";
        const std::string ours = std::string(writing ? "BM_Write_" : "BM_Read_") + ext + "_" + form;
        // prt's particles are always packed: its peer is always zlib.
        const bool zlib = compressed || std::string(ext) == "prt";
        const std::string peer = std::string(zlib ? (writing ? "BM_ZlibCompressWrite_" : "BM_ZlibReadUncompress_")
                                                  : (writing ? "BM_RawWrite_" : "BM_RawRead_")) +
                                 ext;
        const std::string row = std::string(ext) + " " + (writing ? "write " : "read ") + form;
        const auto size = d.fileMegabytes.find(std::string(ext) + " " + form);
        // Both sides move the format's plain bytes: the rate is over those, and over the particles.
        const double peerMegabytes = double(d.plain[ext].size()) / 1e6;
        std::printf("%-22s %8.1f %8.1f %8.1f %7.1f %8.0f %8.1f %6.2fx\n", row.c_str(),
                    size == d.fileMegabytes.end() ? 0.0 : size->second, peerMegabytes, m[ours] / 1e6,
                    kParticles / 1e6 / (m[ours] / 1e9), peerMegabytes / (m[ours] / 1e9), m[peer] / 1e6,
                    m[ours] / m[peer]);
      }
  std::printf("(peer MB: the format's plain bytes, which both sides move; Mp/s: millions of particles a second;\n"
              " MB/s over the peer MB; peers: write()/read(), or compress2/uncompress plus them)\n");
  std::error_code ec;
  fs::remove_all(d.folder, ec);
  return 0;
}

// particleio: reads and writes the particle files other tools exchange (prt, bgeo, geo, pdc, bin,
// pda, pdb, ptc, xyz; pts and mc read only, rib write only).
//
// @brief A `ParticleSet` holds a particle count and named attributes of three kinds: a vector
// (three 32-bit floats), a float and a 32-bit int. `read`, `readHeaders` and `write` pick the format
// from the file name's extension; gzip-compressed files are recognised by their magic bytes, so a
// compressed bgeo still ends in ".bgeo". Every call answers a record with an error text and never
// throws or ends the process.
//
//   particleio::ParticleSet set;
//   const particleio::Attribute pos = set.addAttribute("position", particleio::AttributeType::Vector);
//   const int first = set.addParticles(2);
//   set.floats(pos, first)[1] = 1.0f;
//   if (auto w = particleio::write("frame0001.bgeo", set, true); !w) std::puts(w.error.c_str());
//   particleio::ReadResult r = particleio::read("frame0001.bgeo");
//
// The files are treated as hostile: every count and length read from a file is held against the
// bytes the stream can still deliver before memory is taken, compressed data is inflated in bounded
// chunks, and memory grows only with data actually read. FORMATS.md lists, per format, where each
// attribute goes and which names are mapped ("position", "velocity" and "id" go where the format
// puts them).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace particleio {

class ParticleSet;

enum class AttributeType { Vector, Float, Int };

// The number of values a particle holds for an attribute of that type.
constexpr int valueCount(AttributeType type) { return type == AttributeType::Vector ? 3 : 1; }

// A handle to one attribute of a set; `index` is -1 for "no such attribute".
struct Attribute {
  std::string name;
  AttributeType type = AttributeType::Float;
  int count = 0;
  int index = -1;
  bool valid() const { return index >= 0; }
};

// Asked before a read's set takes `bytes` more of memory (negative: gives them back); false refuses
// them and the read ends as over its limit.
using MemoryAccount = std::function<bool(int64_t bytes)>;

namespace detail {
int addUnsetParticles(ParticleSet& set, int n);
Attribute addUnsetAttribute(ParticleSet& set, std::string_view name, AttributeType type);
void truncateParticles(ParticleSet& set, int n);
// A read's account over the set's growth, from begin to end; end answers the bytes it holds.
void beginAccount(ParticleSet& set, const MemoryAccount* account);
int64_t endAccount(ParticleSet& set);
bool accountRefused(const ParticleSet& set);
// Whether the system refused memory the set's columns asked for since beginAccount.
bool memoryRanOut(const ParticleSet& set);
}  // namespace detail

class ParticleSet {
 public:
  int particleCount() const { return count_; }
  int attributeCount() const { return int(attributes_.size()); }
  // The attribute at `index`, or an invalid handle.
  Attribute attribute(int index) const;
  Attribute attribute(std::string_view name) const;

  // Adds an attribute whose values start at zero for every particle. A name already present with
  // the same type answers that attribute; an empty name or one present with another type answers an
  // invalid handle.
  Attribute addAttribute(std::string_view name, AttributeType type);

  // Adds n zeroed particles and answers the index of the first, or -1 when n is negative, the count
  // would pass INT32_MAX or memory runs out (the set is then unchanged).
  int addParticles(int n);

  // The values of one particle: 3 for a vector, 1 otherwise. The attribute must belong to this set
  // and have the matching kind (floats for Vector and Float, ints for Int); the particle index must
  // lie below particleCount().
  float* floats(const Attribute& a, int particle) { return columns_[a.index].f.data() + std::size_t(particle) * a.count; }
  const float* floats(const Attribute& a, int particle) const {
    return columns_[a.index].f.data() + std::size_t(particle) * a.count;
  }
  int32_t* ints(const Attribute& a, int particle) { return columns_[a.index].i.data() + std::size_t(particle); }
  const int32_t* ints(const Attribute& a, int particle) const { return columns_[a.index].i.data() + std::size_t(particle); }

  // Every value of an attribute, particle after particle (count values each).
  std::span<float> floatColumn(const Attribute& a) { return columns_[a.index].f; }
  std::span<const float> floatColumn(const Attribute& a) const { return columns_[a.index].f; }
  std::span<int32_t> intColumn(const Attribute& a) { return columns_[a.index].i; }
  std::span<const int32_t> intColumn(const Attribute& a) const { return columns_[a.index].i; }

 private:
  // Readers that write every value of the particles they add skip the zeroing: the columns grow
  // without touching their memory, and only addParticles fills it.
  friend int detail::addUnsetParticles(ParticleSet& set, int n);
  // Likewise an attribute whose every value the reader is about to write.
  friend Attribute detail::addUnsetAttribute(ParticleSet& set, std::string_view name, AttributeType type);
  // The last particles dropped, their columns' memory kept.
  friend void detail::truncateParticles(ParticleSet& set, int n);
  // While a read fills the set, its columns' memory is asked of the read's account.
  friend void detail::beginAccount(ParticleSet& set, const MemoryAccount* account);
  friend int64_t detail::endAccount(ParticleSet& set);
  friend bool detail::accountRefused(const ParticleSet& set);
  friend bool detail::memoryRanOut(const ParticleSet& set);
  Attribute add(std::string_view name, AttributeType type, bool zeroed);
  int grow(int n, bool zeroed);
  // Every column back to count_ particles' values.
  void shrink();
  // Makes room for `values` values in column c, asking the account; false when refused or out of memory.
  bool room(std::size_t c, std::size_t values);

  template <class T>
  struct Unset : std::allocator<T> {
    template <class U>
    struct rebind {
      using other = Unset<U>;
    };
    Unset() = default;
    template <class U>
    Unset(const Unset<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept {
      ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
      ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
  };
  struct Column {
    std::vector<float, Unset<float>> f;
    std::vector<int32_t, Unset<int32_t>> i;
  };
  std::vector<Attribute> attributes_;
  std::vector<Column> columns_;
  int count_ = 0;
  const MemoryAccount* account_ = nullptr;
  int64_t accounted_ = 0;  // bytes the account holds for the columns
  bool refused_ = false;   // the account refused memory
  bool ranOut_ = false;    // the system refused memory
};

enum class Format { Unknown, Prt, Bgeo, Geo, Pdc, Bin, Pda, Pdb, Pdb32, Pdb64, Ptc, Pts, Rib, Xyz, Mc, Unsupported };

// Whether the library reads or writes the format.
bool canRead(Format f);
bool canWrite(Format f);

// The format of a file name's extension (case-insensitive; "ptf" is ptc), and the extension's text
// without dot.
struct FormatInfo {
  Format format = Format::Unknown;
  std::string extension;
};
FormatInfo formatOf(std::string_view path);

struct ReadResult {
  ParticleSet set;
  int particleCount = 0;  // the file's particle count; after readHeaders the set itself holds none
  std::string error;      // empty on success
  // Why a read under limits failed: its account refused the memory its particles need, or its
  // stop test asked it to end.
  bool overLimit = false;
  bool stopped = false;
  // Why a read failed with the file not at fault: the system refused memory the read needed
  // (error "out of memory"); the same file may read another time.
  bool outOfMemory = false;
  // What the read's account still holds for the set (0 after a failure): the caller gives it back
  // when the set goes.
  int64_t accounted = 0;
  explicit operator bool() const { return error.empty(); }
};

// What bounds one read: the memory its set may take and a test between blocks that ends it. The
// account sees every growth of the set's columns before it happens, so a compressed file whose
// data would expand past the budget ends at the budget, not after.
struct ReadLimits {
  MemoryAccount account;          // empty: no limit
  std::function<bool()> stop;     // empty: never stops; called at least once per 1 MB of data
};

struct WriteResult {
  std::string error;  // empty on success
  // On success, one line naming the attributes the format has no place for, which were left out;
  // empty when every attribute was written.
  std::string note;
  explicit operator bool() const { return error.empty(); }
};

// Reads a whole file.
ReadResult read(const std::string& path, const ReadLimits& limits = {});
// Reads the attributes and the particle count without the particle data: the set has the
// attributes and no particle (no memory is taken for a count), `particleCount` the file's count.
ReadResult readHeaders(const std::string& path, const ReadLimits& limits = {});
// Writes a set; `compressed` makes the file one gzip stream, except prt, whose particle block is
// always zlib-deflated. A failed write leaves no file behind.
WriteResult write(const std::string& path, const ParticleSet& set, bool compressed);

// The same on bytes in memory, for a format named directly. Pdb guesses the 32- or 64-bit layout
// from the bytes; Pdb32 and Pdb64 insist on theirs.
ReadResult readBytes(std::span<const uint8_t> bytes, Format format, bool headersOnly = false,
                     const ReadLimits& limits = {});
struct BytesResult {
  std::vector<uint8_t> bytes;
  std::string error;
  std::string note;  // as WriteResult's
  bool outOfMemory = false;  // the system refused memory: no fault of the particles
  explicit operator bool() const { return error.empty(); }
};
BytesResult writeBytes(const ParticleSet& set, Format format, bool compressed);

}  // namespace particleio

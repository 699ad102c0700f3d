// The particle record: id, flag word, position, velocity, properties, links to other particles,
// and its stream form in host files.
//
//   TolumParticle p(Vec3D<double>(0, 1, 0));      // id -1, flags 0x1003
//   p.SetScalar(0.1, ParticlePropertyId::Radius);
//   p.Write(hf, nullptr, true);                    // every property
//   q.Read(hf, level);                             // ids only from level 26000 on
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "particles/particle_properties.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class TolumParticle;
struct BaseParticleData;

// The flag word, shared by all particle code.
namespace ParticleFlag {
constexpr std::uint16_t Alive = 0x0001;
constexpr std::uint16_t Sorted = 0x0002;  // sorted into the FLIP grid this step
constexpr std::uint16_t Collided = 0x0004;
constexpr std::uint16_t Split = 0x0008;  // made by splitting
constexpr std::uint16_t Surface = 0x0010;
constexpr std::uint16_t Spawned = 0x0020;
constexpr std::uint16_t EmittedType0 = 0x0040;
constexpr std::uint16_t EmittedType2 = 0x0080;
constexpr std::uint16_t EmittedType1 = 0x0100;  // vorticity given at emission
constexpr std::uint16_t EmittedType3 = 0x0200;  // ballistic force, age and birth defaults
constexpr std::uint16_t Ballistic = 0x0400;     // mass default, ballistic integration
constexpr std::uint16_t Bit11 = 0x0800;
constexpr std::uint16_t Born = 0x1000;
// What every constructor except copy, move and the emission record adds last.
constexpr std::uint16_t New = Alive | Sorted | Born;
}  // namespace ParticleFlag

// First stream level whose particle records carry the id.
constexpr LONG kParticleIdLevel = 26000;

struct ParticleLink {
  float weight = 0.0f;
  std::int32_t index = 0;
  TolumParticle* partner = nullptr;  // not owned
};

using LinkList = CompactList<ParticleLink>;

class TolumParticle : public iBaseParticle {
 public:
  TolumParticle();
  explicit TolumParticle(const Vec3D<double>& position);
  TolumParticle(const Vec3D<double>& position, const ScalarEntries& scalars);
  TolumParticle(const Vec3D<double>& position, const VectorEntries& vectors);
  TolumParticle(const Vec3D<double>& position, const ScalarEntries& scalars, const VectorEntries& vectors);
  TolumParticle(const Vec3D<double>& position, const ScalarEntries& scalars, const VectorEntries& vectors,
                const StateEntries& states);
  TolumParticle(const Vec3D<double>& position, const Vec3D<double>& velocity);
  TolumParticle(const TolumParticle& other);
  // Prints "move" on the host console.
  TolumParticle(TolumParticle&& other) noexcept;
  // Id 0, everything else from the record, then the defaults its flags call for.
  explicit TolumParticle(const BaseParticleData& record);
  // What the record constructor makes of a record with no properties, links, references or
  // defaults to add: inline, for makers of a great many alike.
  struct Bare {};
  TolumParticle(Bare, const Vec3D<double>& at, const Vec3D<double>& speed, std::uint16_t flagWord) noexcept
      : id(0), flags(flagWord), position(at), velocity(speed) {}
  TolumParticle& operator=(const TolumParticle& other);

  ~TolumParticle() override;

  // Particles live in the blocks of the particle pool (particle_memory.h), not one host block each.
  static void* operator new(std::size_t size);
  static void* operator new(std::size_t size, const std::nothrow_t&) noexcept;
  static void operator delete(void* block, std::size_t size) noexcept;
  static void operator delete(void* block, const std::nothrow_t&) noexcept;

  const Vec3D<double>& GetVelocity() const override { return velocity; }
  void SetVelocity(const Vec3D<double>& v) override { velocity = v; }
  const Vec3D<double>& GetPosition() const override { return position; }
  void SetPosition(const Vec3D<double>& p) override { position = p; }
  // Empties the containers, hands each link's weight to its partner's first link, drops the links.
  void ClearProperties() override;
  // `absent`, when given, counts the entries the stream marks as left out.
  virtual bool Read(HyperFile* hf, LONG level, std::int64_t* absent = nullptr);
  // An entry is written when `filter` holds a property object of its id, or, without a filter,
  // when writeAll is set; the others are marked absent. Below level 26000 the id is left out, as Read
  // expects it there.
  virtual bool Write(HyperFile* hf, const std::vector<iProperty*>* filter, bool writeAll,
                     LONG level = kParticleIdLevel) const;
  // Makes `target` hold this particle's data (the factory reuses objects this way).
  virtual bool CopyTo(TolumParticle* target) const;
  virtual LONG GetTypeId() const { return 48; }

  // Empties the containers and links without touching partners: for particles destroyed together
  // with their whole cell or factory, whose partners may be gone already.
  void DiscardProperties();

  // Mass, ballistic force, age, birth and vorticity as the flag word asks for them.
  bool SetDefaultProperties(double value, const Vec3D<double>& vorticity);
  void AssignFromData(const BaseParticleData& record);
  void StoreToData(BaseParticleData& record) const;

  // Axes of the orientation frame (vector properties 30, 31, 32); only axes already present change.
  void SetAxesFromMatrix(const Matrix& m);
  // The columns of a row-major 3x3 matrix.
  void SetAxesFromColumns(const double* m);
  Matrix GetAxesMatrix() const;
  // The axes as the columns of a row-major 3x3 matrix.
  void GetAxes(double* m) const;

  void ApplyBallisticForce(Vec3D<double>& pos, float dt, float damping);
  void ResizeLinks(std::size_t n);

  // Other particles this one refers to: not owned, never stored in files. Kept in the property store,
  // so that a particle without properties and references holds no block.
  ReferenceList& References() { return Store().references; }
  const ReferenceList& References() const { return StoredReferences(); }

  // Bytes this particle holds of the pool: its own slot, its links and its store.
  std::size_t HeldBytes() const;

  std::int32_t id = -1;
  std::uint16_t flags = 0;
  Vec3D<double> position;
  Vec3D<double> velocity;
  LinkList links;

 private:
  void Finish();
  void CopyReferencesFrom(const ReferenceList& from);
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM

/*
 * Implements a particle that holds its position, velocity, flag word, id and links itself and
 * leaves scalar, vector and state properties to iBaseParticle. The constructors from plain values
 * end in Finish, which marks the particle new, while the copy, move and record constructors take
 * over the flags they are given. References sit in a separate store, and CopyReferencesFrom leaves
 * that store alone when both sides are empty. Write and Read share one field order, so a change to
 * one needs the same change in the other. Records are allocated and freed through the particle
 * memory functions.
 */
#include "particles/tolum_particle.h"

#include <cstdint>
#include <utility>

#include "core/frame_failures.h"
#include "particles/particle_factory.h"
#include "particles/particle_memory.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

Vec3D<double> ToVec(const Vector& v) { return Vec3D<double>(v.x, v.y, v.z); }
Vector ToVector(const Vec3D<double>& v) { return Vector(v.x, v.y, v.z); }

// Stops at the first failed component. ReadVec relies on the order x, y, z.
bool WriteVec(HyperFile* hf, const Vec3D<double>& v) {
  return hf->WriteLReal(v.x) && hf->WriteLReal(v.y) && hf->WriteLReal(v.z);
}

// A failure part way leaves the components already read in v.
bool ReadVec(HyperFile* hf, Vec3D<double>& v) {
  return hf->ReadLReal(&v.x) && hf->ReadLReal(&v.y) && hf->ReadLReal(&v.z);
}

// Without a filter writeAll alone decides. With one, writeAll is ignored: null entries are
// skipped, and an empty filter lets nothing through.
bool InFilter(const std::vector<iProperty*>* filter, bool writeAll, std::int32_t id) {
  if (!filter) return writeAll;
  for (const iProperty* p : *filter)
    if (p && p->propertyId == id) return true;
  return false;
}

// Reads a record count; a negative count can only come from a damaged stream.
bool ReadCount(HyperFile* hf, LONG& n) { return hf->ReadLong(&n) && n >= 0; }

}  // namespace

TolumParticle::TolumParticle() { Finish(); }

TolumParticle::TolumParticle(const Vec3D<double>& p) : position(p) { Finish(); }

TolumParticle::TolumParticle(const Vec3D<double>& p, const ScalarEntries& scalars) : iBaseParticle(scalars), position(p) {
  Finish();
}

TolumParticle::TolumParticle(const Vec3D<double>& p, const VectorEntries& vectors) : iBaseParticle(vectors), position(p) {
  Finish();
}

TolumParticle::TolumParticle(const Vec3D<double>& p, const ScalarEntries& scalars, const VectorEntries& vectors)
    : iBaseParticle(scalars, vectors), position(p) {
  Finish();
}

TolumParticle::TolumParticle(const Vec3D<double>& p, const ScalarEntries& scalars, const VectorEntries& vectors,
                             const StateEntries& states)
    : iBaseParticle(scalars, vectors, states), position(p) {
  Finish();
}

TolumParticle::TolumParticle(const Vec3D<double>& p, const Vec3D<double>& v) : position(p), velocity(v) { Finish(); }

// A full copy, id included. Finish is not called, so the copy is marked new just when the source
// is.
TolumParticle::TolumParticle(const TolumParticle& other)
    : iBaseParticle(other),
      id(other.id),
      flags(other.flags),
      position(other.position),
      velocity(other.velocity),
      links(other.links) {
  CopyReferencesFrom(other.References());
}

// The base part is copied, since it is passed as a const reference; links and references are taken
// from the source.
TolumParticle::TolumParticle(TolumParticle&& other) noexcept
    : iBaseParticle(static_cast<const iBaseParticle&>(other)),
      id(other.id),
      flags(other.flags),
      position(other.position),
      velocity(other.velocity),
      links(std::move(other.links)) {
  // Asks through the const overload first, so the mutable lists are touched just when there is
  // something to move. After the swap the source holds this particle's empty list, and its store
  // can go.
  if (!std::as_const(other).References().empty()) {
    References().swap(other.References());
    other.ReleaseStoreIfEmpty();
  }
  GePrint("move");
}

TolumParticle::TolumParticle(const BaseParticleData& record)
    : iBaseParticle(record.scalars, record.vectors, record.states),
      id(0),
      flags(record.flags),
      position(record.position),
      velocity(record.velocity) {
  links.assign(record.links);
  if (!record.references.empty()) References().assign(record.references);
  // Must follow the flags, which choose the defaults. With EmittedType3 set, for example, age and
  // birth are set to 100.
  SetDefaultProperties(100.0, Vec3D<double>());
}

TolumParticle& TolumParticle::operator=(const TolumParticle& other) {
  // Assigning to itself ends here, before any member is copied.
  if (this == &other) return *this;
  iBaseParticle::operator=(other);
  velocity = other.velocity;
  position = other.position;
  flags = other.flags;
  links = other.links;
  CopyReferencesFrom(other.References());
  id = other.id;
  return *this;
}

TolumParticle::~TolumParticle() = default;

namespace {

// A record the system refused (the account notes its own refusals) fails the frame, whatever the
// caller that answers null with `false` makes of it.
void* AllocateRecord(std::size_t size) noexcept {
  void* block = AllocateParticleRecord(size);
  if (!block && !ParticleBudgetRefused()) NoteMemoryRanOut("a particle", std::int64_t(size));
  return block;
}

}  // namespace

// The throwing form of new may not return null, so a refused record becomes bad_alloc here. The
// nothrow form below hands the null on, and the new expression then skips the constructor.
void* TolumParticle::operator new(std::size_t size) {
  void* block = AllocateRecord(size);
  if (!block) throw std::bad_alloc();
  return block;
}

void* TolumParticle::operator new(std::size_t size, const std::nothrow_t&) noexcept { return AllocateRecord(size); }

// Blocks must go back through the function paired with AllocateParticleRecord, with the size of
// the record.
void TolumParticle::operator delete(void* block, std::size_t size) noexcept { FreeParticleRecord(block, size); }

// Only reached when a constructor throws after a nothrow new of this class itself.
void TolumParticle::operator delete(void* block, const std::nothrow_t&) noexcept {
  // This form of delete receives no size, so the class's own size is used.
  FreeParticleRecord(block, sizeof(TolumParticle));
}

// Replaces this particle's references with a copy of from. A filled source is assigned; an empty
// one clears the list and lets the store go; if both are empty nothing happens, which spares
// particles without references any work on the store.
void TolumParticle::CopyReferencesFrom(const ReferenceList& from) {
  const ReferenceList& mine = StoredReferences();
  // Both may be the same list, and there is then nothing to copy.
  if (&from == &mine) return;
  if (!from.empty()) {
    References() = from;
    return;
  }
  if (mine.empty()) return;
  // The list is emptied first because the release applies to an empty store.
  References().clear();
  ReleaseStoreIfEmpty();
}

// Counts the record's block as the allocator sees it, plus the storage of links and properties.
// References are not added here.
std::size_t TolumParticle::HeldBytes() const {
  return ParticleBlockFootprint(sizeof(TolumParticle)) + links.HeldBytes() + HeldPropertyBytes();
}

void TolumParticle::Finish() {
  // The flag word is still empty here, so this adds nothing; it runs for symmetry with the
  // emission-record constructor, whose flags do ask for defaults.
  SetDefaultProperties(100.0, Vec3D<double>());
  flags |= ParticleFlag::New;
}

void TolumParticle::ClearProperties() {
  ClearContainers();
  for (const ParticleLink& link : links) {
    if (link.partner && !link.partner->links.empty()) link.partner->links.front().weight += link.weight;
  }
  links.clear();
}

// Unlike ClearProperties this does not touch the partners, so the link weights are lost.
void TolumParticle::DiscardProperties() {
  ClearContainers();
  links.clear();
}

// Copies the same state as assignment, id included. A null target or the particle itself counts as
// success with nothing done.
bool TolumParticle::CopyTo(TolumParticle* target) const {
  if (!target || target == this) return true;
  target->velocity = velocity;
  target->position = position;
  target->flags = flags;
  target->links = links;
  target->CopyReferencesFrom(References());
  target->id = id;
  target->iBaseParticle::operator=(*this);
  return true;
}

// The conditions are independent, so a particle with several flags gets the defaults of each. Mass
// is set to 1 whatever value is; value goes to age and birth alike.
bool TolumParticle::SetDefaultProperties(double value, const Vec3D<double>& vorticity) {
  if (flags & ParticleFlag::Ballistic) SetScalar(1.0, ParticlePropertyId::Mass);
  if (flags & ParticleFlag::EmittedType3) {
    SetVector(Vec3D<double>(), ParticlePropertyId::BallisticForce);
    SetScalar(value, ParticlePropertyId::Age);
    SetScalar(value, ParticlePropertyId::Birth);
  }
  if (flags & ParticleFlag::EmittedType1) SetVector(vorticity, ParticlePropertyId::Vorticity);
  return true;
}

// Takes over the record's properties, motion, flags, links and references but keeps this
// particle's id. Unlike the record constructor it adds no defaults.
void TolumParticle::AssignFromData(const BaseParticleData& record) {
  AssignPropertiesFrom(record);
  position = record.position;
  velocity = record.velocity;
  flags = record.flags;
  links.assign(record.links);
  // An empty list in the record must still remove the references held so far, which the other
  // branch does.
  if (!record.references.empty()) References().assign(record.references);
  else CopyReferencesFrom(ReferenceList());
}

// The counterpart of AssignFromData. The id is not stored in the record.
void TolumParticle::StoreToData(BaseParticleData& record) const {
  StorePropertiesTo(record);
  record.position = position;
  record.velocity = velocity;
  record.flags = flags;
  record.links = links.ToVector();
  record.references = References().ToVector();
}

void TolumParticle::SetAxesFromMatrix(const Matrix& m) {
  SetVectorIfPresent(ToVec(m.v1), ParticlePropertyId::AxisX);
  SetVectorIfPresent(ToVec(m.v2), ParticlePropertyId::AxisY);
  SetVectorIfPresent(ToVec(m.v3), ParticlePropertyId::AxisZ);
}

// m holds nine numbers row by row with the axes as columns, so the x axis is m[0], m[3], m[6].
void TolumParticle::SetAxesFromColumns(const double* m) {
  SetVectorIfPresent(Vec3D<double>(m[0], m[3], m[6]), ParticlePropertyId::AxisX);
  SetVectorIfPresent(Vec3D<double>(m[1], m[4], m[7]), ParticlePropertyId::AxisY);
  SetVectorIfPresent(Vec3D<double>(m[2], m[5], m[8]), ParticlePropertyId::AxisZ);
}

// An axis the particle lacks falls back to its unit vector, so a particle without axes yields the
// identity.
Matrix TolumParticle::GetAxesMatrix() const {
  Vec3D<double> x, y, z;
  GetVector(x, Vec3D<double>(1, 0, 0), ParticlePropertyId::AxisX);
  GetVector(y, Vec3D<double>(0, 1, 0), ParticlePropertyId::AxisY);
  GetVector(z, Vec3D<double>(0, 0, 1), ParticlePropertyId::AxisZ);
  return Matrix(Vector(), ToVector(x), ToVector(y), ToVector(z));
}

// Writes the layout SetAxesFromColumns reads; m must have room for nine numbers.
void TolumParticle::GetAxes(double* m) const {
  const Matrix a = GetAxesMatrix();
  const Vector cols[3] = {a.v1, a.v2, a.v3};
  for (int c = 0; c < 3; ++c) {
    m[c] = cols[c].x;
    m[3 + c] = cols[c].y;
    m[6 + c] = cols[c].z;
  }
}

// Advances velocity and pos by one step of dt; particles without the ballistic flag are left
// alone. The member position changes just when the caller passes it as pos.
void TolumParticle::ApplyBallisticForce(Vec3D<double>& pos, float dt, float damping) {
  if (!(flags & ParticleFlag::Ballistic)) return;
  Vec3D<double> force;
  GetVector(force, Vec3D<double>(), ParticlePropertyId::BallisticForce);
  const double mass = GetScalar(1.0, ParticlePropertyId::Mass);
  const double keep = 1.0 - double(damping);
  // Damping weakens the stored force but not gravity, which acts along negative y. A force of 20
  // upwards on mass 2 with damping 0.5 gives 10 * 0.5 - 9.81 = -4.81.
  const Vec3D<double> a(force.x / mass * keep, force.y / mass * keep - 9.81, force.z / mass * keep);
  const double t = dt;
  // Velocity goes first because the position step uses the new one. From rest, with no force and
  // dt 0.5, velocity.y becomes -4.905 and pos.y drops by 2.4525.
  velocity = Vec3D<double>(velocity.x + t * a.x, velocity.y + t * a.y, velocity.z + t * a.z);
  pos = Vec3D<double>(pos.x + t * velocity.x, pos.y + t * velocity.y, pos.z + t * velocity.z);
}

void TolumParticle::ResizeLinks(std::size_t n) { links.resize(n); }

// Writes the id from kParticleIdLevel on, then position, velocity and flags, then scalars,
// vectors, states and links, each group led by its count.
bool TolumParticle::Write(HyperFile* hf, const std::vector<iProperty*>* filter, bool writeAll, LONG level) const {
  if (!hf) return false;
  if ((level >= kParticleIdLevel && !hf->WriteLong(id)) || !WriteVec(hf, position) || !WriteVec(hf, velocity) || !hf->WriteUWord(flags)) return false;

  // The count covers all stored entries, also those the filter leaves out. Such an entry is
  // written as a lone false, so three scalars with one filtered out give the count 3, two full
  // entries and one bare flag. Read depends on this to stay in step.
  if (!hf->WriteLong(LONG(GetScalars().size()))) return false;
  for (const auto& [key, e] : GetScalars()) {
    const bool present = InFilter(filter, writeAll, e.propertyId);
    if (!hf->WriteBool(present)) return false;
    if (present && !(hf->WriteReal(e.value) && hf->WriteLong(e.propertyId))) return false;
  }
  if (!hf->WriteLong(LONG(GetVectors().size()))) return false;
  for (const auto& [key, e] : GetVectors()) {
    const bool present = InFilter(filter, writeAll, e.propertyId);
    if (!hf->WriteBool(present)) return false;
    if (present && !(WriteVec(hf, e.value) && hf->WriteLong(e.propertyId))) return false;
  }
  if (!hf->WriteLong(LONG(GetStates().size()))) return false;
  for (const auto& [key, e] : GetStates()) {
    const bool present = InFilter(filter, writeAll, e.propertyId);
    if (!hf->WriteBool(present)) return false;
    if (present && !(hf->WriteBool(e.value) && hf->WriteLong(e.propertyId))) return false;
  }

  // A link goes out as index and weight. The partner pointer is not saved and has to be found
  // again after loading.
  if (!hf->WriteLong(LONG(links.size()))) return false;
  for (const ParticleLink& link : links) {
    if (hf->WriteLong(link.index)) hf->WriteSReal(link.weight);
  }
  return true;
}

// Reads what Write produced, and level must match the one used for writing. On failure the
// particle keeps whatever was read up to then. absent may be null; otherwise the number of entries
// left out by the filter is added to it, without a reset first.
bool TolumParticle::Read(HyperFile* hf, LONG level, std::int64_t* absent) {
  if (!hf) return false;
  // Streams below this level carry no id, and the particle keeps the one it has.
  if (level >= kParticleIdLevel) {
    LONG v = 0;
    if (!hf->ReadLong(&v)) return false;
    id = v;
  }
  if (!ReadVec(hf, position) || !ReadVec(hf, velocity) || !hf->ReadUWord(&flags)) return false;

  LONG n = 0;
  if (!ReadCount(hf, n)) return false;
  for (LONG i = 0; i < n; ++i) {
    Bool present = FALSE;
    if (!hf->ReadBool(&present)) return false;
    if (!present) {
      if (absent) ++*absent;
      // An absent entry has neither value nor id in the stream, so nothing more may be read for
      // it.
      continue;
    }
    Real value = 0.0;
    LONG key = 0;
    // Value and id are both read before the property is set, so a stream ending between them adds
    // no half entry.
    if (!hf->ReadReal(&value) || !hf->ReadLong(&key)) return false;
    SetScalar(value, key);
  }
  if (!ReadCount(hf, n)) return false;
  for (LONG i = 0; i < n; ++i) {
    Bool present = FALSE;
    if (!hf->ReadBool(&present)) return false;
    if (!present) {
      if (absent) ++*absent;
      continue;
    }
    Vec3D<double> value;
    LONG key = 0;
    if (!ReadVec(hf, value) || !hf->ReadLong(&key)) return false;
    SetVector(value, key);
  }
  if (!ReadCount(hf, n)) return false;
  for (LONG i = 0; i < n; ++i) {
    Bool present = FALSE;
    if (!hf->ReadBool(&present)) return false;
    if (!present) {
      if (absent) ++*absent;
      continue;
    }
    Bool value = FALSE;
    LONG key = 0;
    if (!hf->ReadBool(&value) || !hf->ReadLong(&key)) return false;
    // The stream's Bool is turned into a plain bool by comparing it with TRUE.
    SetState(value == TRUE, key);
  }

  // Links grow only as records arrive: a count the stream cannot back is a failure, and nothing is
  // allocated from the count itself.
  if (!ReadCount(hf, n)) return false;
  std::vector<ParticleLink> read;
  for (LONG i = 0; i < n; ++i) {
    ParticleLink link;
    LONG index = 0;
    SReal weight = 0.0f;
    if (!hf->ReadLong(&index) || !hf->ReadSReal(&weight)) return false;
    link.index = index;
    link.weight = weight;
    read.push_back(link);
  }
  // The links are replaced after the last record has arrived, so a failure among them leaves the
  // old links in place, though the motion and properties read before stay changed.
  links.assign(read);
  return true;
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM

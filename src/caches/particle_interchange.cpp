/*
 * Moves particles between the program's storages and the attribute sets of the particleio library,
 * which encodes and decodes the files. On export a set gets its fixed attributes, then those the
 * storages' particles bring, then one row per live particle; it is encoded in memory and written
 * through the host's file class. On import the whole file is read and tested, the particles are
 * built apart, and the storage is replaced last. Two name tables serve the two directions and have
 * to be kept in step by hand. The closing functions decide whether a file could stand in for a
 * storage's records, by sending sample particles through the same export and import code.
 */
#include "caches/particle_interchange.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <new>

#include "core/grid_budget.h"
#include "host/base_file.h"
#include "host/console.h"
#include "host/memory.h"
#include "host/threads.h"
#include "particles/particle_memory.h"
#include "particles/property_objects.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

using particleio::AttributeType;

// Rows are found by a linear search on the id that stops at the first match, so a second row for
// the same id would never be used.
struct ExportRow {
  std::int32_t id;
  InterchangeAttributeName name;
};

// Position-based defaults (36, 40, 41) and the velocity are the writer's; their values here are unused.
const ExportRow kExportTable[] = {
    {ParticlePropertyId::Radius, {"radius", false, {1.0}}},
    {ParticlePropertyId::Birth, {"birth", false, {0.0}}},
    {ParticlePropertyId::Age, {"age", false, {10000.0}}},
    {ParticlePropertyId::Density, {"density", false, {1.0}}},
    {ParticlePropertyId::Viscosity, {"viscosity", false, {0.0}}},
    {ParticlePropertyId::Temperature, {"temp", false, {0.0}}},
    {ParticlePropertyId::Fuel, {"fuel", false, {0.0}}},
    {ParticlePropertyId::Mass, {"mass", false, {1.0}}},
    {ParticlePropertyId::Anisotropy, {"anisotropy", false, {1.0}}},
    {ParticlePropertyId::Curvature, {"curvature", false, {0.0}}},
    {ParticlePropertyId::Color, {"color", true, {1.0, 1.0, 1.0}}},
    {ParticlePropertyId::Normal, {"N", true, {0.0, 1.0, 0.0}}},
    {ParticlePropertyId::OldPosition, {"oldposition", true, {}}},
    {ParticlePropertyId::Velocity, {"velocity", true, {}}},
    {ParticlePropertyId::Vorticity, {"vorticity", true, {0.0, 0.0, 0.0}}},
    {ParticlePropertyId::Position, {"position", true, {}}},
    {ParticlePropertyId::OldPositionFrame, {"oldpositionframe", true, {}}},
    {ParticlePropertyId::UV, {"uv", true, {1.0, 1.0, 1.0}}},
};

// Several names may lead to one property, but a name can have just one row: the search ends at the
// first equal name, whether or not the shape fits.
struct ImportRow {
  const char* name;
  bool vector;
  std::int32_t id;
};

// Holds every name kExportTable writes, with the same shape, so that exported attributes are
// recognised on import; "normal" and "temperature" are additional spellings. A file with both
// "temp" and "temperature" has both applied, in the file's attribute order.
const ImportRow kImportTable[] = {
    {"velocity", true, ParticlePropertyId::Velocity},
    {"vorticity", true, ParticlePropertyId::Vorticity},
    {"color", true, ParticlePropertyId::Color},
    {"age", false, ParticlePropertyId::Age},
    {"density", false, ParticlePropertyId::Density},
    {"mass", false, ParticlePropertyId::Mass},
    {"N", true, ParticlePropertyId::Normal},
    {"normal", true, ParticlePropertyId::Normal},
    {"curvature", false, ParticlePropertyId::Curvature},
    {"radius", false, ParticlePropertyId::Radius},
    {"temp", false, ParticlePropertyId::Temperature},
    {"temperature", false, ParticlePropertyId::Temperature},
    {"fuel", false, ParticlePropertyId::Fuel},
    {"birth", false, ParticlePropertyId::Birth},
    {"oldposition", true, ParticlePropertyId::OldPosition},
    {"oldpositionframe", true, ParticlePropertyId::OldPositionFrame},
    {"viscosity", false, ParticlePropertyId::Viscosity},
    {"position", true, ParticlePropertyId::Position},
    {"uv", true, ParticlePropertyId::UV},
    {"anisotropy", false, ParticlePropertyId::Anisotropy},
};

// Null entries in the list are passed over, and an empty list requests nothing.
bool Requested(const std::vector<iProperty*>& properties, std::int32_t id) {
  return std::any_of(properties.begin(), properties.end(), [id](const iProperty* p) { return p && p->propertyId == id; });
}

// The first non-empty particle among the live slots of the storage's blocks.
const TolumParticle* FirstLiveParticle(const ParticleFactory& storage) {
  for (std::int32_t c = 0; c < storage.GetCellCount(); ++c) {
    const ParticleCell& cell = storage.cells[std::size_t(c)];
    // A negative count is taken as zero. Slots below the count can still be null, hence the test
    // on each one.
    const std::int32_t live = std::max(0, storage.GetLiveCount(c));
    for (std::int32_t i = 0; i < live; ++i)
      if (cell[std::size_t(i)]) return cell[std::size_t(i)];
  }
  return nullptr;
}

// Must count by the same rule as the fill loop in AddStorageToInterchangeSet: if the two differed,
// that loop would write past the rows it added or leave some unfilled. The sum has 64 bits so that
// the caller can compare it with INT32_MAX before narrowing.
std::int64_t LiveParticleCount(const ParticleFactory& storage) {
  std::int64_t n = 0;
  for (std::int32_t c = 0; c < storage.GetCellCount(); ++c) {
    const ParticleCell& cell = storage.cells[std::size_t(c)];
    const std::int32_t live = std::max(0, storage.GetLiveCount(c));
    n += std::count_if(cell.begin(), cell.begin() + live, [](const TolumParticle* p) { return p != nullptr; });
  }
  return n;
}

// `out` needs room for three floats. Narrowing loses precision: a double 0.1 becomes about
// 0.1000000015, which is why FloatExact is asked before a file is taken for an exact copy.
void PutVector(float* out, const Vec3D<double>& v) {
  out[0] = float(v.x);
  out[1] = float(v.y);
  out[2] = float(v.z);
}

// Reads three floats without testing the attribute; AttributeToPropertyId has already refused
// vectors of another size.
Vec3D<double> GetVector(const particleio::ParticleSet& set, const particleio::Attribute& a, int i) {
  const float* v = set.floats(a, i);
  return Vec3D<double>(v[0], v[1], v[2]);
}

// Undoes MakeImportedParticles, also when it stopped halfway. It is for particles that no storage
// has taken over yet; properties are discarded before the particle that holds them is deleted.
void DestroyParticles(std::vector<TolumParticle*>& made) {
  for (TolumParticle*& p : made) {
    if (!p) continue;
    p->DiscardProperties();
    delete p;
  }
  made.clear();
}

// The particles of a file, made without touching any storage. False when memory runs out.
// `listed`: when set, only the position, the velocity and the properties it names are taken.
// `given`, when set, gets the ids of what the particles take.
bool MakeImportedParticles(const particleio::ParticleSet& set, double fraction, const Vec3D<double>& offset,
                           const std::vector<iProperty*>* listed, std::vector<TolumParticle*>& made,
                           std::vector<std::int32_t>* given = nullptr) {
  // Names are resolved once per file here, so the loop over the particles works with ids alone.
  std::vector<InterchangeAttribute> mapped;
  for (int a = 0; a < set.attributeCount(); ++a) {
    const particleio::Attribute attr = set.attribute(a);
    const std::int32_t id = AttributeToPropertyId(attr.name, attr.type, attr.count);
    if (id < 0) continue;
    if (listed && id != ParticlePropertyId::Position && id != ParticlePropertyId::Velocity && !Requested(*listed, id))
      continue;
    mapped.push_back({attr, id});
  }
  const int n = set.particleCount();
  try {
    if (given)
      for (const InterchangeAttribute& m : mapped) given->push_back(m.propertyId);
    // With the room reserved, the push_back below cannot throw, so no particle can be lost between
    // its allocation and its entry in `made`.
    made.reserve(std::size_t(n));
    for (int i = 0; i < n; ++i) {
      auto* p = new (std::nothrow) TolumParticle();
      if (!p) return false;
      // Entered before its values are set: if setting one throws, the caller still finds the
      // particle in `made` and can destroy it.
      made.push_back(p);
      bool tookFrame = false;  // an "oldpositionframe" value was set for this particle
      for (const InterchangeAttribute& m : mapped) {
        const std::int32_t id = m.propertyId;
        if (m.attribute.type == AttributeType::Float) {
          p->SetScalar(double(*set.floats(m.attribute, i)), id);
          continue;
        }
        // What gets here is a vector of three, since AttributeToPropertyId maps nothing but single
        // floats and such vectors.
        const Vec3D<double> v = GetVector(set, m.attribute, i);
        if (id == ParticlePropertyId::Position) {
          p->position = v;
        } else if (id == ParticlePropertyId::OldPosition) {
          // Both old-position attributes fill the one OldPosition property, and "oldpositionframe"
          // wins in either file order: coming second it overwrites, coming first it sets tookFrame
          // and this value is dropped.
          if (!tookFrame) p->SetVectorIfPresent(v, ParticlePropertyId::OldPosition);
        } else if (id == ParticlePropertyId::OldPositionFrame) {
          if (p->SetVectorIfPresent(v, ParticlePropertyId::OldPosition)) tookFrame = true;
        } else {
          p->SetVector(v, id);
        }
      }
      // Done after the attribute loop because the old position may follow the position in the
      // file. With stored 6, old 2, fraction 0.5 and offset 1, the result is 2 + 4 x 0.5 = 4, then
      // 5. `old` starts as the stored position, so a particle without the property is not moved by
      // the blend. Fraction 0 skips the blend and keeps the stored position.
      Vec3D<double> pos = p->position;
      if (fraction != 0.0) {
        Vec3D<double> old = pos;
        p->GetVectorIfPresent(ParticlePropertyId::OldPosition, old);
        pos = old + (pos - old) * fraction;
      }
      p->position = pos + offset;
    }
  } catch (const std::bad_alloc&) {
    // The particles made so far stay in `made`; destroying them is the caller's part.
    return false;
  }
  return true;
}

const char* const kNotFinite = "a particle holds a value that is not finite";

// A read's memory in the run's account, held while its set lives.
class ReadAccount {
 public:
  explicit ReadAccount(BaseThread* thread) {
    // Positive amounts are reserved and may be refused, negative ones are given back. After +100,
    // +50 and -30, held_ is 120, which Release returns. The callback captures `this`, so a copied
    // object would hold a callback into the original; copying is therefore deleted.
    limits_.account = [this](std::int64_t bytes) {
      if (bytes < 0) {
        GeReleaseMemoryBudget(LLONG(-bytes));
        held_ += bytes;
        return true;
      }
      if (!GeReserveMemoryBudget(LLONG(bytes))) return false;
      held_ += bytes;
      return true;
    };
    // Without a thread no stop test is installed.
    if (thread) limits_.stop = [thread] { return thread->TestBreak() != FALSE; };
  }
  ~ReadAccount() { Release(); }
  ReadAccount(const ReadAccount&) = delete;
  ReadAccount& operator=(const ReadAccount&) = delete;
  const particleio::ReadLimits& Limits() const { return limits_; }
  // Once the set is gone.
  void Release() {
    if (held_ > 0) GeReleaseMemoryBudget(LLONG(held_));
    // Zeroing makes a second call do nothing: ReadInterchangeFile releases early, and the
    // destructor calls this again.
    held_ = 0;
  }

 private:
  particleio::ReadLimits limits_;
  std::int64_t held_ = 0;
};

std::string OverBudget() {
  return "its particles do not fit in the memory budget of " + FormatBytes((long double)GeGetMemoryBudget()) +
         " beside what the run holds";
}

// When several flags are set, a stop goes before the budget and the budget before the system's
// memory. kNone for a failed read means that the file itself is at fault.
InterchangeLimit LimitOf(const particleio::ReadResult& r) {
  if (r.stopped) return InterchangeLimit::kStop;
  if (r.overLimit) return InterchangeLimit::kBudget;
  return r.outOfMemory ? InterchangeLimit::kMemory : InterchangeLimit::kNone;
}

// Every float the file holds, of every attribute (those nothing imports included).
bool AllFinite(const particleio::ParticleSet& set) {
  for (int a = 0; a < set.attributeCount(); ++a) {
    const particleio::Attribute attr = set.attribute(a);
    // Integers have no infinity or NaN; every other type is tested as a column of floats.
    if (attr.type == AttributeType::Int) continue;
    for (float v : set.floatColumn(attr))
      if (!std::isfinite(v)) return false;
  }
  return true;
}

}  // namespace

// With path "/a.prt", "/a.prt: bad header" becomes "bad header". Text that does not start with the
// path and ": " comes back unchanged, also when it is shorter than that prefix.
std::string WithoutPath(const std::string& error, const std::string& path) {
  const std::string head = path + ": ";
  return error.compare(0, head.size(), head) == 0 ? error.substr(head.size()) : error;
}

bool CheckInterchangeFile(const std::string& path, std::int64_t& particles, std::string& reason, BaseThread* thread,
                          InterchangeLimit* limit) {
  particles = 0;
  if (limit) *limit = InterchangeLimit::kNone;
  // Declared before the read result and so destroyed after it: the remaining budget is given back
  // once the set is gone. Swapping the two would free the budget while the data still lives.
  ReadAccount account(thread);
  const particleio::ReadResult file = particleio::read(path, account.Limits());
  if (!file) {
    const InterchangeLimit why = LimitOf(file);
    reason = why == InterchangeLimit::kBudget ? OverBudget() : WithoutPath(file.error, path);
    if (limit) *limit = why;
    return false;
  }
  // `limit` stays kNone here, as a value that is not finite is the file's own fault.
  if (!AllFinite(file.set)) {
    reason = kNotFinite;
    return false;
  }
  particles = file.set.particleCount();
  return true;
}

InterchangeAttributeName PropertyIdToAttributeName(std::int32_t id) {
  for (const ExportRow& row : kExportTable)
    if (row.id == id) return row.name;
  return {};
}

std::int32_t AttributeToPropertyId(const std::string& name, AttributeType type, int count) {
  for (const ImportRow& row : kImportTable) {
    if (name != row.name) continue;
    // "color" needs a vector of 3, so three plain floats under that name give -1 and the attribute
    // is ignored on import.
    const bool fits = row.vector ? type == AttributeType::Vector && count == 3 : type == AttributeType::Float && count == 1;
    return fits ? row.id : -1;
  }
  return -1;
}

// Has to run before particles are added, since AddStorageToInterchangeSet writes through these
// three handles. Having the names taken also keeps position and velocity from being added again as
// properties.
void CreateInterchangeSet(InterchangeParticleSet& s) {
  s.position = s.set.addAttribute("position", AttributeType::Vector);
  s.velocity = s.set.addAttribute("velocity", AttributeType::Vector);
  s.id = s.set.addAttribute("id", AttributeType::Int);
}

void AddInterchangeAttribute(InterchangeParticleSet& s, std::int32_t id) {
  const InterchangeAttributeName row = PropertyIdToAttributeName(id);
  // A count of 1 or more means the name is already in the set. This lets ExportInterchangeFile
  // collect from the same storage twice without doubling an attribute.
  if (!row.name || s.set.attribute(row.name).count >= 1) return;
  const particleio::Attribute a = s.set.addAttribute(row.name, row.vector ? AttributeType::Vector : AttributeType::Float);
  if (a.valid()) s.properties.push_back({a, id});
}

bool CollectInterchangeAttributes(InterchangeParticleSet& s, const ParticleFactory* storage,
                                  const std::vector<iProperty*>& properties) {
  // One particle speaks for the whole storage: a property held just by later particles gets no
  // attribute from here.
  const TolumParticle* first = storage ? FirstLiveParticle(*storage) : nullptr;
  if (!first) return false;
  for (const auto& [id, e] : first->GetScalars())
    if (Requested(properties, id)) AddInterchangeAttribute(s, id);
  for (const auto& [id, e] : first->GetVectors())
    if (Requested(properties, id)) AddInterchangeAttribute(s, id);
  for (const auto& [id, e] : first->GetStates())
    if (Requested(properties, id)) AddInterchangeAttribute(s, id);
  return true;
}

void WriteInterchangeValue(float* out, const TolumParticle& p, std::int32_t id) {
  const InterchangeAttributeName row = PropertyIdToAttributeName(id);
  if (!row.name) return;
  if (!row.vector) {
    // The table's constant goes in as the fallback for a particle without this scalar.
    out[0] = float(p.GetScalar(row.value[0], id));
    return;
  }
  // Starts from the table's constant, which a value held by the particle then replaces.
  Vec3D<double> v(row.value[0], row.value[1], row.value[2]);
  switch (id) {
    case ParticlePropertyId::Position: v = p.position; break;
    case ParticlePropertyId::Velocity: v = p.velocity; break;
    case ParticlePropertyId::OldPosition:
    case ParticlePropertyId::OldPositionFrame:
      // Falls back step by step. A particle at 5 with old position 3 and no OldPositionFrame
      // exports 3 under both names; without an old position either, both get 5.
      v = p.position;
      p.GetVectorIfPresent(ParticlePropertyId::OldPosition, v);
      if (id == ParticlePropertyId::OldPosition) break;
      p.GetVectorIfPresent(ParticlePropertyId::OldPositionFrame, v);
      break;
    default: p.GetVectorIfPresent(id, v); break;
  }
  PutVector(out, v);
}

bool AddStorageToInterchangeSet(InterchangeParticleSet& s, const ParticleFactory* storage,
                                const std::vector<iProperty*>& properties) {
  // The attributes first: a storage whose first slots are empty still adds no particle of defaults.
  if (!CollectInterchangeAttributes(s, storage, properties)) return false;
  // `storage` cannot be null here, as CollectInterchangeAttributes returns false for null.
  const std::int64_t n = LiveParticleCount(*storage);
  // Rows are indexed by int, so a count above INT32_MAX is turned into the same -1 as a refusal by
  // the set.
  const int first = n <= INT32_MAX ? s.set.addParticles(int(n)) : -1;
  if (first < 0) return false;
  // Rows continue across storages just as ids do: after a first storage of three particles, the
  // next starts at row 3 with id 3.
  int i = first;
  for (std::int32_t c = 0; c < storage->GetCellCount(); ++c) {
    const ParticleCell& cell = storage->cells[std::size_t(c)];
    const std::int32_t live = std::max(0, storage->GetLiveCount(c));
    for (std::int32_t k = 0; k < live; ++k) {
      const TolumParticle* p = cell[std::size_t(k)];
      if (!p) continue;
      PutVector(s.set.floats(s.position, i), p->position);
      PutVector(s.set.floats(s.velocity, i), p->velocity);
      for (const InterchangeAttribute& a : s.properties) WriteInterchangeValue(s.set.floats(a.attribute, i), *p, a.propertyId);
      *s.set.ints(s.id, i) = s.nextIndex++;
      ++i;
    }
  }
  return true;
}

std::string ExportInterchangeFile(const std::string& path, const std::vector<const ParticleFactory*>& storages,
                                  const std::vector<iProperty*>& properties, bool compressed,
                                  InterchangeWriteFault* fault) {
  InterchangeWriteFault ignored;
  InterchangeWriteFault& why = fault ? *fault : ignored;
  // From here on `why` holds what a return at that point would mean. It moves to kFile before the
  // host's file is opened and to kNone once the file is closed, so a new early return must come
  // after the right assignment.
  why = InterchangeWriteFault::kData;
  InterchangeParticleSet s;
  CreateInterchangeSet(s);
  // Every group's attributes before any particle, so that a particle of an earlier group lacking a
  // property a later group brings gets its default, not a zero.
  for (const ParticleFactory* storage : storages) CollectInterchangeAttributes(s, storage, properties);
  for (const ParticleFactory* storage : storages) AddStorageToInterchangeSet(s, storage, properties);
  const particleio::FormatInfo info = particleio::formatOf(path);
  if (!particleio::canWrite(info.format))
    return particleio::write(path, s.set, compressed).error;  // refuses, naming the extension and direction
  // Through the host's writer, so that the file lands whole or not at all and the run knows of it.
  const particleio::BytesResult bytes = particleio::writeBytes(s.set, info.format, compressed);
  if (!bytes) {
    if (bytes.outOfMemory) why = InterchangeWriteFault::kMemory;
    return path + ": " + bytes.error;
  }
  BaseFile* file = BaseFile::Alloc();
  if (!file) {
    why = InterchangeWriteFault::kMemory;
    return path + ": out of memory";
  }
  why = InterchangeWriteFault::kFile;
  const bool ok = file->Open(Filename(path.c_str()), FILEOPEN_WRITE) &&
                  file->WriteBytes(bytes.bytes.data(), LLONG(bytes.bytes.size())) && file->GetError() == FILEERROR_NONE;
  // Close runs even after a failed open or write, and its own failure counts as a failed write.
  // The file object is freed in either case.
  const bool closed = file->Close();
  BaseFile::Free(file);
  if (!ok || !closed) return path + ": the file could not be written";
  why = InterchangeWriteFault::kNone;
  // What the format has no place for, once per file.
  if (!bytes.note.empty()) GePrint(String("Particle cache: ") + String(path + ": " + bytes.note));
  return {};
}

InterchangeImport ReadInterchangeFile(const std::string& path, ParticleFactory& storage, double fraction,
                                      const Vec3D<double>& offset, BaseThread* thread,
                                      const std::vector<iProperty*>& properties) {
  InterchangeImport out;
  ReadAccount account(thread);
  particleio::ReadResult file = particleio::read(path, account.Limits());
  if (!file) {
    out.limit = LimitOf(file);
    out.error = out.limit == InterchangeLimit::kBudget ? path + ": " + OverBudget() : file.error;
    return out;
  }
  // Tested before anything is built, so a refused file leaves the storage untouched.
  if (!AllFinite(file.set)) {
    out.error = path + ": " + kNotFinite;
    return out;
  }
  std::vector<TolumParticle*> made;
  // A bin record has every field, and its writer fills those it was given no value for with
  // placeholders (mass 1, density 1, age 0): only what the cache lists was written from particles.
  const bool fixedFields = particleio::formatOf(path).format == particleio::Format::Bin;
  std::vector<std::int32_t> given;
  if (!MakeImportedParticles(file.set, fraction, offset, fixedFields ? &properties : nullptr, made, &given)) {
    DestroyParticles(made);
    // The particles' own blocks were refused, by the account or by the system: this line says it
    // for them.
    const bool budget = TakeParticleBudgetRefusals() > 0;
    out.limit = budget ? InterchangeLimit::kBudget : InterchangeLimit::kMemory;
    out.error = path + ": " + (budget ? OverBudget() : std::string("out of memory"));
    return out;
  }
  // The read data goes first, then its share of the budget, both before the old particles are
  // destroyed. From here on the import works with `made` alone.
  file = particleio::ReadResult();
  account.Release();
  storage.DestroyAllParticles();
  storage.cells.resize(1);
  // Ownership passes to the storage here; DestroyParticles must not be called for these particles
  // afterwards.
  storage.cells[0].swap(made);
  storage.freeSlots.assign(1, 0);
  // No entry is null, because a failed allocation has already ended the import above.
  for (TolumParticle* p : storage.cells[0]) p->id = std::int32_t(storage.nextId++);
  storage.UpdateBounds();
  out.loaded = true;
  out.given = std::move(given);
  return out;
}

namespace {

// Compares bytes because == takes -0.0 and 0.0 for equal, and the probe sends a -0.0 to see
// whether its sign survives.
bool SameBits(const Vec3D<double>& a, const Vec3D<double>& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool ProbeGivesParticlesBack(particleio::Format format) {
  if (!particleio::canRead(format) || !particleio::canWrite(format)) return false;
  // Two particles through the cache's own export and import: what comes back is what the format's
  // files keep and add. Floats no short decimal, half float or fixed point gives back, a subnormal,
  // the sign of zero and the ends of the range.
  const Vec3D<double> positions[2] = {{1.0, 2.0, 3.0}, {double(0.1f), double(-1.0f / 3.0f), double(1.0e-40f)}};
  // These and the positions above are exact 32-bit floats held in doubles, so the narrowing on
  // export changes none of them.
  const Vec3D<double> velocities[2] = {{4.0, 5.0, 6.0}, {-0.0, double(3.4028235e38f), double(1.17549435e-38f)}};
  ParticleFactory storage;
  storage.cells.assign(1, {});
  storage.freeSlots.assign(1, 0);
  for (int i = 0; i < 2; ++i) {
    auto* p = new (std::nothrow) TolumParticle(positions[i], velocities[i]);
    if (!p) return false;
    p->id = std::int32_t(storage.nextId++);
    storage.cells[0].push_back(p);
  }
  // No property is requested, so the set carries just position, velocity and id; any property on a
  // particle that comes back was added by the format.
  const std::vector<iProperty*> none;
  InterchangeParticleSet s;
  CreateInterchangeSet(s);
  if (!AddStorageToInterchangeSet(s, &storage, none)) return false;
  const particleio::BytesResult written = particleio::writeBytes(s.set, format, false);
  if (!written) return false;
  const particleio::ReadResult back = particleio::readBytes(written.bytes, format);
  if (!back || back.set.particleCount() != 2) return false;
  std::vector<TolumParticle*> made;
  // Bin gets the empty list, as ReadInterchangeFile would pass it, so its placeholder fields do
  // not count as added properties. Fraction and offset are zero to leave the positions in place.
  bool same = MakeImportedParticles(back.set, 0.0, Vec3D<double>(), format == particleio::Format::Bin ? &none : nullptr,
                                    made) &&
              made.size() == 2;
  for (std::size_t i = 0; same && i < 2; ++i)
    same = SameBits(made[i]->position, positions[i]) && SameBits(made[i]->velocity, velocities[i]) &&
           made[i]->HasNoProperties() && made[i]->links.empty() && made[i]->flags == storage.cells[0][i]->flags;
  DestroyParticles(made);
  return same;
}

// The double gives back its own bits through a float (never so for NaN).
bool FloatExact(double v) { return double(float(v)) == v; }

// One inexact component is enough to fail: {0.5, 2.0, 0.1} does, because of 0.1.
bool FloatExact(const Vec3D<double>& v) { return FloatExact(v.x) && FloatExact(v.y) && FloatExact(v.z); }

}  // namespace

bool InterchangeGivesParticlesBack(particleio::Format format) {
  // A property of the format, asked every frame: probed once for all of them.
  constexpr int kFormats = int(particleio::Format::Unsupported) + 1;
  // A static local is initialised once, also under concurrent first calls. The table's size relies
  // on Unsupported being the last format; one numbered after it would never be probed and would be
  // answered with false.
  static const std::array<bool, kFormats> keeps = [] {
    std::array<bool, kFormats> out{};
    for (int f = 0; f < kFormats; ++f) out[std::size_t(f)] = ProbeGivesParticlesBack(particleio::Format(f));
    return out;
  }();
  const int f = int(format);
  return f >= 0 && f < kFormats && keeps[std::size_t(f)];
}

bool InterchangeHoldsRecords(const ParticleCacheGroupRecords& records, particleio::Format format) {
  // The block count also guards front() below, which needs a block to exist. No block at all gives
  // false, while a single empty block passes the loop.
  if (!InterchangeGivesParticlesBack(format) || records.blocks.size() != 1 || !RecordsHoldStorage(records, nullptr, false))
    return false;
  // MakeImportedParticles starts from the same default constructor, so this is the flag word an
  // imported particle begins with.
  static const std::uint16_t readFlags = TolumParticle().flags;
  for (const TolumParticle* p : records.blocks.front())
    if (p->flags != readFlags || !FloatExact(p->position) || !FloatExact(p->velocity)) return false;
  return true;
}

bool ReadInterchangeHeaderInfo(const std::string& path, ParticleCacheScanResult& result, std::string* error) {
  const particleio::ReadResult head = particleio::readHeaders(path);
  if (!head) {
    if (error) *error = head.error;
    return false;
  }
  // Filled in after the header was read, so a failure changes nothing in it. A file of no
  // particles still counts as one group, with total 0 and found 0.
  result.groupCount = 1;
  result.total = head.particleCount;
  result.perGroup.assign(1, head.particleCount);
  result.found = head.particleCount > 0 ? 1 : 0;
  return true;
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM

#include "caches/particle_cacher.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <type_traits>

#include "caches/grid_cacher.h"
#include "caches/particle_interchange.h"
#include "constraints/constraint.h"
#include "core/frame_failures.h"
#include "core/scene.h"
#include "core/scene_queries.h"
#include "particles/particle_group.h"
#include "particles/played_replacements.h"
#include "particles/property_objects.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

constexpr std::int64_t kChunkBytes = kStreamChunkStartBytes + 1;  // start (id, level) and end

// A file the budget, the system's memory or a stop cut short is not damaged: the frame fails for
// the run, not for the file. False for a reason that is the file's own.
bool SaidAsLimit(TolumScene* scene, const Filename& path, const std::string& reason, InterchangeLimit limit) {
  if (limit == InterchangeLimit::kNone) return false;
  if (limit != InterchangeLimit::kStop && !(scene && scene->MemoryFailed())) {
    const std::string line = "Cache File " + path.GetString().Std() + ": " +
                             (limit == InterchangeLimit::kBudget ? reason : "memory ran out while it was read") +
                             "; not played";
    GePrint(String(line.c_str()));
    if (scene) scene->NoteMemoryFailure(line);
  }
  return true;
}

// What `write` puts into a stream, without the stream's own header.
template <class Write>
std::int64_t StreamBytes(Write write) {
  HyperFile w;
  w.OpenMemoryWrite(kCacheFileIdent);
  const std::size_t head = w.GetMemory().size();
  write(&w);
  return std::int64_t(w.GetMemory().size() - head);
}

std::int64_t GridSpaceRecordBytes() {
  static const std::int64_t bytes = StreamBytes([](HyperFile* hf) { WriteGridSpaceRecord(GridSpace(), hf); });
  return bytes;
}

// The smallest record a slot can hold: no id, no property, no link.
std::int64_t SmallestRecordBytes() {
  static const std::int64_t bytes = StreamBytes([](HyperFile* hf) {
    const std::vector<iProperty*> none;
    TolumParticle().Write(hf, &none, false, kParticleCachePlainVersion);
  });
  return bytes;
}

void DestroyParticle(TolumParticle*& p) {
  if (!p) return;
  p->DiscardProperties();
  delete p;
  p = nullptr;
}

// Cell `from` keeps its first `keep` slots; every later cell is emptied.
void CutStorage(ParticleFactory& storage, std::size_t from, std::size_t keep) {
  for (std::size_t c = from; c < storage.cells.size(); ++c) {
    ParticleCell& cell = storage.cells[c];
    const std::size_t stays = c == from ? std::min(keep, cell.size()) : 0;
    for (std::size_t i = stays; i < cell.size(); ++i) DestroyParticle(cell[i]);
    cell.resize(stays);
  }
  storage.freeSlots.assign(storage.cells.size(), 0);
}

void EmptyStorage(ParticleFactory& storage) { CutStorage(storage, 0, 0); }

// A record's vector in the units of the scene's domain; positions also move by the recording's
// origin.
Vec3D<double> IntoSceneUnits(Vec3D<double> v, const GridSpace& stored, const GridSpace& scene, bool position) {
  for (int a = 0; a < 3; ++a)
    v[a] = (v[a] * stored.size[a] / stored.indexExtent[a] + (position ? stored.origin[a] : 0.0)) *
           scene.indexExtent[a] / scene.size[a];
  return v;
}

// Old position to stored position by the fraction (a particle with an old position starts from
// where the frame began, when it keeps that), rescaled into the scene's domain when the group was
// recorded in another one, then the load offset (already in the scene's units). The particle's own
// entries stay as read.
Vec3D<double> LoadedPosition(const TolumParticle& p, const ParticleCacheLoadOptions& o, const GridSpace& stored,
                             bool rescale) {
  Vec3D<double> pos = p.position;
  if (o.fraction != 0.0) {
    Vec3D<double> old = pos;
    if (p.GetVectorIfPresent(ParticlePropertyId::OldPosition, old))
      p.GetVectorIfPresent(ParticlePropertyId::OldPositionFrame, old);
    pos = old + (pos - old) * o.fraction;
  }
  if (rescale) pos = IntoSceneUnits(pos, stored, *o.sceneSpace, true);
  return pos + o.offset;
}

bool Accepted(const std::vector<iBase*>* constraints, void* owner, const Vec3D<double>& position, TolumParticle* p) {
  if (!constraints || constraints->empty()) return true;
  double weight = 1.0;
  return EvaluateParticleConstraints(owner, *constraints, position, weight, 0, p);
}

bool Finite(const Vec3D<double>& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

bool IsFiniteParticle(const TolumParticle& p) {
  if (!Finite(p.position) || !Finite(p.velocity)) return false;
  for (const auto& [id, e] : p.GetScalars())
    if (!std::isfinite(e.value)) return false;
  for (const auto& [id, e] : p.GetVectors())
    if (!Finite(e.value)) return false;
  return true;
}

// Only vector properties are rebuilt every step (IsRebuiltEveryStep); every other entry a particle
// holds carries into the next frame.
template <class T>
bool RebuiltEveryStep(const PropertyEntry<T>& e) {
  if constexpr (std::is_same_v<T, Vec3D<double>>) return IsRebuiltEveryStep(e);
  return false;
}

bool Listed(const std::vector<iProperty*>* listed, std::int32_t id) {
  return listed && std::any_of(listed->begin(), listed->end(), [id](const iProperty* p) { return p && p->propertyId == id; });
}

// Every entry is written, or rebuilt before use, and a written one reads back as it was. A record
// names an entry by its id alone: a custom property's entry (told apart by its owner, which no file
// keeps) or a second entry of one id would come back as another.
template <class Entries>
bool EntriesKept(const Entries& entries, const std::vector<iProperty*>* listed) {
  std::int32_t written = -1;
  for (const auto& [id, e] : entries) {
    if (!Listed(listed, id)) {
      if (!RebuiltEveryStep(e)) return false;
      continue;
    }
    if (id >= ParticlePropertyId::FirstCustom || id == written) return false;
    written = id;
  }
  return true;
}

const char* const kParticleFileDamaged = "the file ends early or a value in it is damaged";

LONG LevelOfFormat(LONG format) {
  return format == kParticleCacheFormatVersioned ? kParticleCacheVersion : kParticleCachePlainVersion;
}

}  // namespace

bool IsOwnParticleCacheFormat(LONG format) {
  return format == kParticleCacheFormatPlain || format == kParticleCacheFormatVersioned;
}

namespace {

// The extension of an interchange format the library cannot write, else "".
std::string UnwritableExtension(LONG format, const String& extension) {
  if (IsOwnParticleCacheFormat(format)) return {};
  const particleio::FormatInfo info = particleio::formatOf("." + extension.Std());
  return particleio::canWrite(info.format) ? std::string() : info.extension;
}

}  // namespace

std::int64_t ParticleCacheGroupHeader::Total() const {
  std::int64_t n = 0;
  for (LONG s : slots) n += s;
  return live ? n : 0;
}

std::int64_t ParticleCacheGroupRecords::Total() const {
  std::int64_t n = 0;
  for (const auto& b : blocks) n += std::int64_t(b.size());
  return n;
}

ParticleCacheTime MakeParticleCacheTime(double t) {
  ParticleCacheTime out;
  out.t = t;
  const double up = std::ceil(t);
  out.file = LONG(std::clamp<double>(std::isfinite(up) ? up : 0.0, INT32_MIN, INT32_MAX));
  // The nudge is away from zero, so that a time a hair below a whole frame counts as that frame.
  const double nudged = std::trunc(t < 0.0 ? t - 1e-6 : t + 1e-6);
  out.fraction = std::isfinite(t) ? std::clamp(t - nudged, 0.0, 1.0) : 0.0;
  return out;
}

ParticleCacheGroupRecords ChooseParticleCacheRecords(const ParticleFactory* storage,
                                                     const std::vector<iBase*>& constraints, void* owner) {
  ParticleCacheGroupRecords out;
  out.storage = storage;
  if (!storage) return out;
  out.blocks.resize(storage->cells.size());
  for (std::int32_t c = 0; c < storage->GetCellCount(); ++c) {
    const ParticleCell& cell = storage->cells[std::size_t(c)];
    const std::int32_t live = std::max(0, storage->GetLiveCount(c));
    auto& chosen = out.blocks[std::size_t(c)];
    chosen.reserve(std::size_t(live));
    for (std::int32_t i = 0; i < live; ++i) {
      TolumParticle* p = cell[std::size_t(i)];
      if (!p) continue;
      if (Accepted(&constraints, owner, p->position, p)) chosen.push_back(p);
      else ++out.refused;
    }
  }
  return out;
}

bool RecordsHoldStorage(const ParticleCacheGroupRecords& records, const std::vector<iProperty*>* listed, bool withIds) {
  if (!records.storage || records.refused != 0) return false;
  std::int64_t n = 0;
  for (const auto& block : records.blocks)
    for (const TolumParticle* p : block) {
      if (!p->links.empty() || (!withIds && p->id != n)) return false;
      if (!EntriesKept(p->GetScalars(), listed) ||
          !EntriesKept(p->GetVectors(), listed) ||
          !EntriesKept(p->GetStates(), listed))
        return false;
      ++n;
    }
  // A load hands out ids from the count of its records on.
  return std::int64_t(records.storage->nextId) == n;
}

bool WriteParticleGroupBounds(HyperFile* hf, const ParticleBounds& b) {
  for (int a = 0; a < 3; ++a)
    if (!hf->WriteLong(b.cellMin[a])) return false;
  for (int a = 0; a < 3; ++a)
    if (!hf->WriteLong(b.cellMax[a])) return false;
  for (int a = 0; a < 3; ++a)
    if (!hf->WriteLReal(b.worldMin[a])) return false;
  for (int a = 0; a < 3; ++a)
    if (!hf->WriteLReal(b.worldMax[a])) return false;
  return hf->WriteLReal(b.maxRadiusVoxels) && hf->WriteLReal(b.maxRadius);
}

bool ReadParticleGroupBounds(HyperFile* hf, ParticleBounds& b) {
  LONG v = 0;
  for (int a = 0; a < 3; ++a) {
    if (!hf->ReadLong(&v)) return false;
    b.cellMin[a] = v;
  }
  for (int a = 0; a < 3; ++a) {
    if (!hf->ReadLong(&v)) return false;
    b.cellMax[a] = v;
  }
  for (int a = 0; a < 3; ++a)
    if (!hf->ReadLReal(&b.worldMin[a])) return false;
  for (int a = 0; a < 3; ++a)
    if (!hf->ReadLReal(&b.worldMax[a])) return false;
  return hf->ReadLReal(&b.maxRadiusVoxels) && hf->ReadLReal(&b.maxRadius);
}

bool WriteParticleCacheGroupHeader(HyperFile* hf, const ParticleCacheGroupRecords& group) {
  const ParticleFactory* s = group.storage;
  bool live = false;
  for (std::int32_t c = 0; s && !live && c < s->GetCellCount(); ++c) live = s->GetLiveCount(c) > 0;
  if (!hf->WriteBool(live)) return false;
  if (!live) return true;
  if (!hf->WriteLong(LONG(group.blocks.size()))) return false;
  for (const auto& b : group.blocks)
    if (!hf->WriteLong(LONG(b.size()))) return false;
  return true;
}

bool ReadParticleCacheGroupHeader(HyperFile* hf, ParticleCacheGroupHeader& header, std::int64_t& bytesLeft,
                                  std::int64_t slotsBefore) {
  header = ParticleCacheGroupHeader();
  Bool live = FALSE;
  if (!hf->ReadBool(&live)) return false;
  bytesLeft -= kStreamBoolBytes;
  if (!live) return true;
  LONG blocks = 0;
  if (!hf->ReadLong(&blocks)) return false;
  bytesLeft -= kStreamLongBytes;
  if (blocks < 0 || std::int64_t(blocks) > bytesLeft / kStreamLongBytes) return false;
  header.live = true;
  header.slots.reserve(std::size_t(blocks));
  const std::int64_t record = SmallestRecordBytes();
  std::int64_t total = slotsBefore;
  for (LONG i = 0; i < blocks; ++i) {
    LONG n = 0;
    if (!hf->ReadLong(&n)) return false;
    bytesLeft -= kStreamLongBytes;
    total += n;
    if (n < 0 || total > std::max<std::int64_t>(bytesLeft, 0) / record) return false;
    header.slots.push_back(n);
  }
  return true;
}

bool WriteParticleCacheGroup(HyperFile* hf, const ParticleCacheGroupRecords& group,
                             const std::vector<iProperty*>* properties, LONG level) {
  const ParticleFactory* s = group.storage;
  bool live = false;
  for (std::int32_t c = 0; s && !live && c < s->GetCellCount(); ++c) live = s->GetLiveCount(c) > 0;
  if (!live) return true;
  if (!WriteParticleGroupBounds(hf, s->GetBounds()) || !WriteGridSpaceRecord(s->GetGrid(), hf)) return false;
  for (const auto& block : group.blocks)
    for (const TolumParticle* p : block)
      if (!p->Write(hf, properties, false, level)) return false;
  return true;
}

void ShapeStorageFromHeader(ParticleFactory& storage, const ParticleCacheGroupHeader& header) {
  storage.DestroyAllParticles();
  // A storage keeps one cell at least, as every group's storage has from its start.
  storage.cells.resize(std::max<std::size_t>(header.slots.size(), 1));
  for (std::size_t c = 0; c < storage.cells.size(); ++c)
    storage.cells[c].assign(c < header.slots.size() ? std::size_t(header.slots[c]) : 0, nullptr);
  storage.freeSlots.assign(storage.cells.size(), 0);
}

bool ReadParticleCacheGroup(HyperFile* hf, ParticleFactory& storage, const ParticleCacheLoadOptions& o) {
  ParticleBounds bounds;
  GridSpace space = storage.GetGrid();
  // A placement that is not a grid's would carry its values into every rescaled particle.
  if (!ReadParticleGroupBounds(hf, bounds) || !ReadGridSpaceRecord(space, hf, o.version) || !IsSaneGridSpace(space)) {
    EmptyStorage(storage);
    return false;
  }
  bounds.factor = 1.0;
  storage.GetBounds() = bounds;
  storage.GetGrid() = space;
  const bool rescale = o.sceneSpace && GridPlacementDiffers(space, *o.sceneSpace);
  for (std::size_t c = 0; c < storage.cells.size(); ++c) {
    ParticleCell& cell = storage.cells[c];
    const std::size_t records = cell.size();
    std::size_t kept = 0;
    for (std::size_t r = 0; r < records; ++r) {
      TolumParticle*& slot = cell[kept];
      if (!slot) {
        slot = new (std::nothrow) TolumParticle();
        if (!slot) {
          CutStorage(storage, c, kept);
          return false;
        }
        slot->id = std::int32_t(storage.nextId++);
      } else {
        // A record a constraint rejected: nothing of it may reach the next one.
        slot->DiscardProperties();
      }
      std::int64_t absent = 0;
      if (!slot->Read(hf, o.version, &absent)) {
        DestroyParticle(slot);
        CutStorage(storage, c, kept);
        return false;
      }
      slot->position = LoadedPosition(*slot, o, space, rescale);
      if (rescale) slot->velocity = IntoSceneUnits(slot->velocity, space, *o.sceneSpace, false);
      // Which entries were left out the file does not say: none may be, to give the particle back.
      if (o.leftOut && absent > 0) *o.leftOut = true;
      const bool whole = absent == 0 && slot->links.empty();
      const bool accepted = Accepted(o.constraints, o.owner, slot->position, slot);
      if (accepted) ++kept;
      if (o.partial && (!whole || !accepted)) *o.partial = true;
    }
    // The rejected records' slots close up at the end of their own block.
    for (std::size_t i = kept; i < cell.size(); ++i) DestroyParticle(cell[i]);
    cell.resize(kept);
  }
  storage.freeSlots.assign(storage.cells.size(), 0);
  if (rescale) storage.GetGrid() = *o.sceneSpace;
  // An id at or past the next one the storage hands out would be handed out again.
  if (o.partial)
    for (const ParticleCell& cell : storage.cells)
      for (const TolumParticle* p : cell)
        if (p && (p->id < 0 || std::uint32_t(p->id) >= storage.nextId)) *o.partial = true;
  return true;
}

bool ReadParticleCacheFrameHead(HyperFile* hf, std::int64_t fileBytes, LONG format, std::size_t wanted,
                                ParticleCacheFrameHead& head) {
  head = ParticleCacheFrameHead();
  head.bytesLeft = fileBytes - 12;  // the stream header
  if (format == kParticleCacheFormatVersioned) {
    if (!hf->ReadLong(&head.version)) return false;
    head.bytesLeft -= kStreamLongBytes;
  }
  GridSpace dropped;
  if (!ReadGridSpaceRecord(dropped, hf, head.version)) return false;
  if (head.version >= 2) head.bytesLeft -= GridSpaceRecordBytes();
  if (!hf->ReadLong(&head.groupCount)) return false;
  head.bytesLeft -= kStreamLongBytes;
  if (head.groupCount < 0 || std::int64_t(head.groupCount) > head.bytesLeft / kStreamBoolBytes) return false;
  const std::size_t kept = std::min<std::size_t>(std::size_t(head.groupCount), wanted);
  head.headers.reserve(kept);
  std::int64_t slots = 0;
  for (LONG i = 0; i < head.groupCount; ++i) {
    ParticleCacheGroupHeader h;
    if (!ReadParticleCacheGroupHeader(hf, h, head.bytesLeft, slots)) return false;
    slots += h.Total();
    if (std::size_t(i) < kept) head.headers.push_back(std::move(h));
  }
  return true;
}

bool WriteParticleCacheFrame(HyperFile* hf, const GridSpace& domain, const std::vector<ParticleCacheGroupRecords>& groups,
                             const std::vector<iProperty*>* properties, LONG format) {
  if (format == kParticleCacheFormatVersioned && !hf->WriteLong(kParticleCacheVersion)) return false;
  if (!WriteGridSpaceRecord(domain, hf) || !hf->WriteLong(LONG(groups.size()))) return false;
  for (const ParticleCacheGroupRecords& g : groups)
    if (!WriteParticleCacheGroupHeader(hf, g)) return false;
  const LONG level = LevelOfFormat(format);
  for (const ParticleCacheGroupRecords& g : groups)
    if (!hf->WriteChunkStart(1, 0) || !WriteParticleCacheGroup(hf, g, properties, level) || !hf->WriteChunkEnd())
      return false;
  return true;
}

bool ReadParticleCacheFrame(HyperFile* hf, std::int64_t fileBytes, LONG format,
                            const std::vector<ParticleFactory*>& storages, ParticleCacheLoadOptions options,
                            std::vector<bool>* loaded, std::vector<bool>* partial, std::vector<bool>* leftOut) {
  if (loaded) loaded->assign(storages.size(), false);
  if (partial) partial->assign(storages.size(), false);
  if (leftOut) leftOut->assign(storages.size(), false);
  ParticleCacheFrameHead head;
  if (!ReadParticleCacheFrameHead(hf, fileBytes, format, storages.size(), head)) return false;
  options.version = head.version;
  const std::size_t n = head.headers.size();
  std::vector<bool> shaped(n, false);
  for (std::size_t i = 0; i < n; ++i) {
    if (!head.headers[i].live || !storages[i]) continue;
    ShapeStorageFromHeader(*storages[i], head.headers[i]);
    shaped[i] = true;
    if (loaded) (*loaded)[i] = true;
  }
  for (std::size_t i = 0; i < n; ++i) {
    bool ok = hf->ReadChunkStart(nullptr, nullptr) != FALSE;
    if (ok && shaped[i]) {
      // Read or cut by the group reader; a group of no slots has nothing to read.
      shaped[i] = false;
      bool part = false, out = false;
      if (partial) options.partial = &part;
      if (leftOut) options.leftOut = &out;
      if (head.headers[i].Total() > 0) ok = ReadParticleCacheGroup(hf, *storages[i], options);
      if (ok) storages[i]->UpdateBounds();
      if (partial) (*partial)[i] = part;
      if (leftOut) (*leftOut)[i] = out;
    }
    if (ok) ok = hf->SkipToEndChunk() != FALSE;
    if (!ok) {
      // Storages shaped for chunks never read would keep empty slots.
      for (std::size_t j = i; j < n; ++j)
        if (shaped[j]) EmptyStorage(*storages[j]);
      return false;
    }
  }
  return true;
}

bool CheckParticleCacheFrame(HyperFile* hf, std::int64_t fileBytes, LONG format, std::size_t groups,
                             const ParticleCacheLoadOptions& options, std::string& reason, std::vector<bool>* partial) {
  std::vector<std::unique_ptr<ParticleFactory>> scratch;
  std::vector<ParticleFactory*> storages;
  for (std::size_t i = 0; i < groups; ++i) {
    scratch.push_back(std::make_unique<ParticleFactory>());
    storages.push_back(scratch.back().get());
  }
  if (!ReadParticleCacheFrame(hf, fileBytes, format, storages, options, nullptr, partial)) {
    reason = kParticleFileDamaged;
    return false;
  }
  for (const ParticleFactory* storage : storages)
    for (const ParticleCell& cell : storage->cells)
      for (const TolumParticle* p : cell)
        if (p && !IsFiniteParticle(*p)) {
          reason = "a particle holds a value that is not finite";
          return false;
        }
  return true;
}

// ---- ParticleCacher

ParticleCacher::ParticleCacher(BaseObject* host, TolumScene* scene)
    : Cache_OperatorBase(host, scene, kParticleCacheKind) {
  SetClassDefaults((1u << kStageLoadCache) | (1u << kStageEmitters) | (1u << kStageSaveCache), 0);
}

bool ParticleCacher::ReadParameters(int flags) {
  ReadCommonParameters(kParticleCacheParamDigits);
  timeScale_ = handle_.GetDouble(kParticleCacheParamTimeScale, 1.0);
  compression_ = handle_.GetLong(kCacheParamCompression, 0);
  format_ = handle_.GetLong(kCacheParamFormat, 0);
  numbering_ = handle_.GetLong(kCacheParamNumbering, 0);
  // The host object's position, in the scene's units.
  loadOffset_ = Vec3D<double>();
  if (const BaseObject* op = GetHostObject()) {
    const Vector off = op->GetMg().off;
    const GridSpace* s = GetSceneSettings();
    const Vec3D<double> scale = s ? s->extentOverSize : Vec3D<double>(1.0, 1.0, 1.0);
    loadOffset_ = Vec3D<double>(off.x * scale.x, off.y * scale.y, off.z * scale.z);
  }
  return true;
}

bool ParticleCacher::ResolveLinks(int flags) {
  ResolveCommonLinks();
  timeWindow_ = nullptr;
  linked_.clear();
  groups_.clear();
  types_.clear();
  properties_.clear();
  if (scene_) {
    BaseDocument* doc = scene_->GetDocument();
    if (BaseObject* op = handle_.GetObjectLink(kParticleCacheParamTimeWindow, doc))
      timeWindow_ = dynamic_cast<Duration*>(scene_->FindObject(op, kCategorySettings, kDataBitAny, kDataBitAny, kTypeAny));
    if (const InExcludeData* list = handle_.GetInExclude(kCacheParamObjects)) {
      for (LONG i = 0; i < list->GetObjectCount(); ++i)
        AddLinkedParticleGroup(scene_, dynamic_cast<BaseObject*>(list->ObjectFromIndex(doc, i)), list->GetFlags(i),
                               linked_, types_);
    }
    for (std::size_t i = 0; i < linked_.size(); ++i) {
      auto* g = dynamic_cast<ParticleGroup*>(linked_[i]);
      if (!g) continue;
      groups_.push_back(g);
      types_[groups_.size() - 1] = types_[i];
    }
    types_.resize(groups_.size());
    linked_.assign(groups_.begin(), groups_.end());
    CollectParticleObjectsWithBit(scene_, handle_.GetInExclude(kParticleCacheParamProperties), properties_, kDataBitAny);
  }
  return iObject::ResolveLinks(flags);
}

bool ParticleCacher::DescribeSetup(CacheSetup& out) const {
  Cache_OperatorBase::DescribeSetup(out);
  out.holdsGroups = IsOwnParticleCacheFormat(format_);
  // From its parameters: the links go once the frame's caches are saved.
  std::vector<iBase*> listed;
  if (scene_) CollectParticleObjectsWithBit(scene_, handle_.GetInExclude(kParticleCacheParamProperties), listed, kDataBitAny);
  for (iBase* p : listed)
    if (const auto* prop = dynamic_cast<const iProperty*>(p)) out.properties.push_back(prop->propertyId);
  return true;
}

void ParticleCacher::ReleaseLinks() {
  ReleaseCommonLinks();
  groups_.clear();
  types_.clear();
  properties_.clear();
}

void ParticleCacher::SyncDirtyState() { SyncCacheDirtyState(); }

ParticleFactory* ParticleCacher::Storage(std::size_t i) const {
  return i < groups_.size() ? groups_[i]->GetFactory(types_[i]) : nullptr;
}

void ParticleCacher::ClearCacheMarks() {
  for (std::size_t i = 0; i < groups_.size(); ++i) {
    groups_[i]->SetState(kStateLoadedFromCache, false);
    groups_[i]->ClearTypeFromCache(types_[i]);
  }
}

ParticleCacheTime ParticleCacher::PlaybackTime() {
  const double f = fixedFrame_ != -1 ? double(fixedFrame_) : double(SimulationFrame());
  double t = f * timeScale_;
  if (t > -1.0) t += frameOffset_;
  else t = scene_ ? double(scene_->GetFrameController().GetCurrentFrame()) : 0.0;
  if (reverse_) {
    CacheFrameRange range;
    FindCacheFrameRange(range);
    if (range.found) t = double(range.last) - t;
  }
  return MakeParticleCacheTime(t);
}

void ParticleCacher::Prepare(int flags) {
  const LONG stage = CurrentStage();
  // The readiness the header read of stage 0 decided carries to every substep's load.
  if (stage == kStageEmitters) return;
  if (!PrepareCommon(format_)) return;
  if (stage == kStageSaveCache) {
    // Another frame's file: an offset, a time scale, a fixed frame, reverse, numbering 1. Its own
    // file is not written again: a text format would round it.
    const bool played = mode_ != kCacheModeRecord && HasState(kStateDataReady);
    const bool isPlayedFile = PlayedItsOwnFile(played);
    ClearCacheMarks();
    // A frame whose file failed to play holds no particles worth a file: the file stays as it is.
    SetState(kStateDataReady, !isPlayedFile && !playFailed_ && !heldElsewhere_ &&
                                  UnwritableExtension(format_, naming_.extension).empty() &&
                                  naming_.EnsureCacheFolder(true) && mode_ != kCacheModePlayBack);
    playFailed_ = false;
    heldElsewhere_ = false;
    return;
  }
  if (stage == kStageLoadCache) {
    if (const std::string ext = UnwritableExtension(format_, naming_.extension); mode_ != kCacheModePlayBack && !ext.empty()) {
      // Recorded frames it could never write would pass for recorded: the run ends at its first.
      const BaseObject* host = GetHostObject();
      const std::string line = (host && !host->GetName().Std().empty() ? host->GetName().Std() : "Particle cache") +
                               ": writing \"" + ext + "\" particle files is unsupported; nothing can be recorded";
      GePrint(String(line.c_str()));
      if (TolumScene* scene = GetScene()) scene->NoteFailure(line);
      SetState(kStateDataReady, false);
      return;
    }
    if (mode_ == kCacheModeRecord) SetState(kStateDataReady, false);
    else if (IsOwnParticleCacheFormat(format_)) ReadFrameHeaders();
    else ReadInterchangeHeader();
    return;
  }
  SetState(kStateDataReady, true);
}

void ParticleCacher::ReadFrameHeaders() {
  SetState(kStateDataReady, false);
  playFailed_ = false;
  heldElsewhere_ = false;
  // A group another cache of the frame played as it was keeps that play and its marks, whatever
  // this cache plays: this file would replace it with what this cache lists.
  const std::vector<HeldState> held = scene_ ? HeldStatesOf(*scene_) : std::vector<HeldState>();
  playedElsewhere_.assign(groups_.size(), false);
  for (std::size_t i = 0; i < groups_.size(); ++i) {
    playedElsewhere_[i] = HoldsState(held, groups_[i], types_[i]);
    if (playedElsewhere_[i]) continue;
    groups_[i]->SetState(kStateLoadedFromCache, false);
    groups_[i]->ClearTypeFromCache(types_[i]);
  }
  const ParticleCacheTime time = PlaybackTime();
  HyperFile* hf = HyperFile::Alloc();
  Filename path;
  if (!OpenFrameForReading(hf, time.file, path)) {
    HyperFile::Free(hf);
    return;
  }
  const std::int64_t bytes = FileBytes(path);
  ParticleCacheFrameHead head;
  std::string reason = kParticleFileDamaged;
  // The whole file is read once here: a frame is played only when every group of it reads.
  bool sound = ReadParticleCacheFrameHead(hf, bytes, format_, groups_.size(), head);
  hf->Close();
  // As the load will read it: rescaled into the scene and moved by the offset.
  ParticleCacheLoadOptions options;
  options.sceneSpace = GetSceneSettings();
  options.fraction = time.fraction;
  options.offset = loadOffset_;
  std::vector<bool> partial;
  sound = sound && hf->Open(kCacheFileIdent, path, FILEOPEN_READ, FILEDIALOG_NONE) &&
          CheckParticleCacheFrame(hf, bytes, format_, groups_.size(), options, reason, &partial);
  HyperFile::Free(hf);
  if (!sound) {
    ReportRefusedFrame(path, reason);
    return;
  }
  const bool asWritten = PlaysAsWritten();
  std::size_t plays = 0;
  for (std::size_t i = 0; i < head.headers.size(); ++i) {
    if (playedElsewhere_[i]) continue;
    ++plays;
    groups_[i]->SetState(kStateLoadedFromCache, true);
    groups_[i]->SetTypeFromCache(types_[i]);
    if (asWritten && !partial[i]) held_.push_back({groups_[i], types_[i]});
  }
  // Every group of it played by another: the file stays as recorded, written from those plays.
  if (plays == 0 && !head.headers.empty()) {
    heldElsewhere_ = true;
    return;
  }
  NotePlayedFile(time.file, head.headers.size() >= groups_.size());
  SetState(kStateDataReady, true);
}

void ParticleCacher::ReadInterchangeHeader() {
  SetState(kStateDataReady, false);
  playFailed_ = false;
  heldElsewhere_ = false;
  if (!Storage(0)) {
    ClearCacheMarks();
    return;
  }
  const LONG file = PlaybackTime().file;
  Filename path;
  naming_.BuildCachePath(path, file);
  // Another cache of the frame played the group as it was: this file's rounded values would replace
  // it, and its marks stand. The file stays as recorded, written from those values.
  if (scene_ && HoldsState(HeldStatesOf(*scene_), groups_[0], types_[0])) {
    heldElsewhere_ = GeFExist(path, FALSE);
    return;
  }
  ClearCacheMarks();
  const particleio::FormatInfo info = particleio::formatOf(path.Path().string());
  if (!particleio::canRead(info.format)) {
    // A format only written: its frames are simulated again, never taken for damaged.
    if (!unplayableSaid_)
      GePrint(String("Particle cache: \"") + String(info.extension) + String("\" particle files cannot be played; ") +
              String(RecordsAndPlays() ? "its frames are simulated" : "nothing is played"));
    unplayableSaid_ = true;
    return;
  }
  if (!GeFExist(path, FALSE)) {
    if (!RecordsAndPlays()) GePrint(String("Cache File ") + path.GetString() + String(" could not be found!"));
    return;
  }
  // The whole file, not its header only: a file cut short after its header is never played.
  std::int64_t particles = 0;
  std::string reason;
  InterchangeLimit limit = InterchangeLimit::kNone;
  if (!CheckInterchangeFile(path.Path().string(), particles, reason, scene_ ? scene_->GetExecutingThread() : nullptr,
                            &limit)) {
    if (!SaidAsLimit(scene_, path, reason, limit)) ReportRefusedFrame(path, reason);
    return;
  }
  // A frame of no particles plays as such.
  groups_[0]->SetState(kStateLoadedFromCache, true);
  groups_[0]->SetTypeFromCache(types_[0]);
  // What its writer's particles carried and the format left out the file does not say: a played
  // interchange frame holds nothing.
  // The file was written from every linked group and plays into the first: it holds them all, and
  // written over it would hold the others twice.
  NotePlayedFile(file, true);
  SetState(kStateDataReady, true);
}

void ParticleCacher::HoldInterchangeGroup(const Filename& path) {
  if (groups_.size() == 1 && PlaysAsWritten() &&
      InterchangeHoldsRecords(ChooseParticleCacheRecords(Storage(0), {}, this), particleio::formatOf(path.Path().string()).format))
    held_.push_back({groups_[0], types_[0]});
}

void ParticleCacher::ForgetHeld(std::size_t i) {
  held_.erase(std::remove_if(held_.begin(), held_.end(),
                             [&](const HeldState& h) { return h.object == groups_[i] && h.particleType == types_[i]; }),
              held_.end());
}

bool ParticleCacher::PlaysAsWritten() {
  const ParticleCacheTime time = PlaybackTime();
  return time.file == FrameToWrite() && time.fraction == 0.0 && loadOffset_ == Vec3D<double>();
}

void ParticleCacher::FailPlay(const Filename& path, const std::string& reason, bool said) {
  playFailed_ = true;
  held_.clear();
  if (!said) ReportRefusedFrame(path, reason);
  // The substeps to come would fail the same way.
  SetState(kStateDataReady, false);
}

void ParticleCacher::Execute(EvaluationThreadData& data) {
  ExecuteStages(kStageEmitters);
}

void ParticleCacher::Finish() {
  if (CurrentStage() == kStageEmitters) return;
  FinishConstraints(constraints_);
  SetState(kStateDataReady, false);
}

std::vector<iProperty*> ParticleCacher::PropertyObjects() const {
  std::vector<iProperty*> properties;
  for (iBase* p : properties_)
    if (auto* prop = dynamic_cast<iProperty*>(p)) properties.push_back(prop);
  return properties;
}

bool ParticleCacher::WriteInterchangeFrame() {
  // Said once, before the frame was simulated.
  if (!UnwritableExtension(format_, naming_.extension).empty()) return false;
  Filename path;
  naming_.BuildCachePath(path, FrameToWrite());
  std::vector<const ParticleFactory*> storages;
  for (std::size_t i = 0; i < groups_.size(); ++i) storages.push_back(Storage(i));
  InterchangeWriteFault fault = InterchangeWriteFault::kNone;
  const std::string error =
      ExportInterchangeFile(path.Path().string(), storages, PropertyObjects(), compression_ > 0, &fault);
  if (error.empty()) {
    HoldInterchangeGroup(path);
    return true;
  }
  // A file the host could not write the host says itself; one never made is no frame either.
  const std::string line = "Particle cache: " + error;
  GePrint(String(line.c_str()));
  if (scene_ && fault == InterchangeWriteFault::kMemory) scene_->NoteMemoryFailure(line);
  else if (scene_ && fault == InterchangeWriteFault::kData) scene_->NoteFailure(line);
  return false;
}

void ParticleCacher::LoadInterchangeFrame(const ParticleCacheTime& time) {
  ParticleFactory* storage = Storage(0);
  if (!storage) return;
  Filename path;
  naming_.BuildCachePath(path, time.file);
  const InterchangeImport read = ReadInterchangeFile(path.Path().string(), *storage, time.fraction, loadOffset_,
                                                     scene_ ? scene_->GetExecutingThread() : nullptr,
                                                     PropertyObjects());
  if (!read.error.empty()) {
    const std::string reason = WithoutPath(read.error, path.Path().string());
    FailPlay(path, reason, SaidAsLimit(scene_, path, reason, read.limit));
  }
  if (!read.loaded) return;
  NoteGivenProperties(*groups_[0], types_[0], read.given);
  groups_[0]->MarkNeighbourTreeDirty(types_[0]);
  // The library reads the file itself: opened through the host as well, it counts as played.
  if (BaseFile* file = BaseFile::Alloc()) {
    if (file->Open(path, FILEOPEN_READ, FILEDIALOG_NONE)) file->Close();
    BaseFile::Free(file);
  }
}

bool ParticleCacher::WriteFrame() {
  if (!IsOwnParticleCacheFormat(format_)) return WriteInterchangeFrame();
  HyperFile* hf = HyperFile::Alloc();
  Filename path;
  naming_.BuildCachePath(path, FrameToWrite());
  bool ok = hf && naming_.OpenForWriting(hf, FrameToWrite(), path);
  if (ok) {
    std::vector<ParticleCacheGroupRecords> groups;
    groups.reserve(groups_.size());
    for (std::size_t i = 0; i < groups_.size(); ++i)
      groups.push_back(ChooseParticleCacheRecords(Storage(i), constraints_, this));
    const std::vector<iProperty*> properties = PropertyObjects();
    const GridSpace* domain = GetSceneSettings();
    ok = WriteParticleCacheFrame(hf, domain ? *domain : GridSpace(), groups, &properties, format_);
    ok = hf->Close() && ok;
    // A group the constraints thinned is in the file only in part.
    const bool asWritten = PlaysAsWritten();
    for (std::size_t i = 0; ok && asWritten && i < groups.size(); ++i)
      if (RecordsHoldStorage(groups[i], &properties, format_ == kParticleCacheFormatVersioned))
        held_.push_back({groups_[i], types_[i]});
  }
  HyperFile::Free(hf);
  if (!ok) GePrint(String("Particle cache file ") + path.GetString() + String(" could not be written!"));
  return ok;
}

void ParticleCacher::LoadFrame() {
  const ParticleCacheTime time = PlaybackTime();
  if (!IsOwnParticleCacheFormat(format_)) return LoadInterchangeFrame(time);
  HyperFile* hf = HyperFile::Alloc();
  Filename path;
  if (!OpenFrameForReading(hf, time.file, path)) {
    HyperFile::Free(hf);
    // Stage 0 found it sound: it went since.
    if (HasState(kStateDataReady)) FailPlay(path, kParticleFileDamaged);
    return;
  }
  std::vector<ParticleFactory*> storages;
  for (std::size_t i = 0; i < groups_.size(); ++i) {
    if (i < playedElsewhere_.size() && playedElsewhere_[i]) {
      storages.push_back(nullptr);
      continue;
    }
    // The recorded frame drew these before its late writers changed them (a played frame changes
    // nothing): the nodes that draw them take them as they were.
    KeepReplaced(*groups_[i], types_[i]);
    storages.push_back(Storage(i));
  }
  ParticleCacheLoadOptions options;
  options.sceneSpace = GetSceneSettings();
  options.constraints = &constraints_;
  options.owner = this;
  options.fraction = time.fraction;
  options.offset = loadOffset_;
  std::vector<bool> loaded, partial, leftOut;
  const bool whole =
      ReadParticleCacheFrame(hf, FileBytes(path), format_, storages, options, &loaded, &partial, &leftOut);
  HyperFile::Free(hf);
  if (!whole) FailPlay(path, kParticleFileDamaged);
  // Records that left entries out hold what the cache lists; others gave all their particles carried.
  std::vector<std::int32_t> listed;
  for (const iProperty* p : PropertyObjects()) listed.push_back(p->propertyId);
  for (std::size_t i = 0; whole && i < groups_.size(); ++i)
    if (loaded[i] && leftOut[i]) NoteGivenProperties(*groups_[i], types_[i], listed);
  // Records the constraints rejected are not played: the group is there only in part.
  for (std::size_t i = 0; whole && i < groups_.size(); ++i)
    if (partial[i]) ForgetHeld(i);
  for (std::size_t i = 0; i < groups_.size(); ++i)
    if (loaded[i]) groups_[i]->MarkNeighbourTreeDirty(types_[i]);
}

ParticleCacheScanResult ScanParticleCacheFolder(ParticleCacher& cache) {
  ParticleCacheScanResult out;
  Filename first;
  cache.GetNaming().BuildCachePath(first, 0);
  if (!GeFExist(first, FALSE)) return out;
  out.found = 1;
  const double t = cache.PlaybackTime().t;
  const double nudged = std::trunc(t < 0.0 ? t - 1e-6 : t + 1e-6);
  const LONG frame = LONG(std::clamp<double>(std::isfinite(nudged) ? nudged : 0.0, INT32_MIN, INT32_MAX));
  Filename path;
  if (!IsOwnParticleCacheFormat(cache.GetFormat())) {
    cache.GetNaming().BuildCachePath(path, frame);
    ReadInterchangeHeaderInfo(path.Path().string(), out);
    return out;
  }
  HyperFile* hf = HyperFile::Alloc();
  if (!hf || !cache.GetNaming().OpenForReading(hf, frame, path)) {
    HyperFile::Free(hf);
    return out;
  }
  ParticleCacheFrameHead head;
  ReadParticleCacheFrameHead(hf, FileBytes(path), cache.GetFormat(), std::numeric_limits<std::size_t>::max(), head);
  HyperFile::Free(hf);
  out.groupCount = head.groupCount;
  for (const ParticleCacheGroupHeader& h : head.headers) {
    const std::int64_t n = h.Total();
    out.perGroup.push_back(std::int32_t(std::min<std::int64_t>(n, INT32_MAX)));
    out.total += n;
  }
  return out;
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM

// @brief The particle cache (`ParticleCacher`, engine type 60): records the particles of its linked
// particle groups (one particle type each, chosen by the list entry's flags) into one file per frame
// and plays them back. Stage 0 reads the frame's group headers and marks the groups it will fill
// (state bit 0x20 and the group's cache mark of the type); stage 5 loads the particles; stage 17
// writes the frame.
//
// A frame file (format 21 "cache"; format 0 "pcache" has no version word and no particle ids):
//   Long 26055, the scene's domain as a grid space record, Long G, G group headers (Bool live; when
//   live Long B and B slot counts), then G chunks (id 1, level 0), each holding for a live group its
//   bounds, its grid space record and exactly the records its header counts, block after block.
//
// The slot counts are the records written: a block's records (live, not empty, accepted by the
// constraints) are chosen before its header. Files are outside input: every count is checked
// against the bytes left in the file before anything is sized by it, and a load that fails leaves
// no storage with empty slots. Stage 0 reads the whole frame and plays it only when it reads
// completely and every value is finite; a refused frame is said once with its path and reason.
//
// Format ids other than 0 and 21 name particle interchange formats (particle_interchange.h): every
// linked group goes into one file, which plays back into the first linked group. A file that cannot
// be written or read prints one console line with its path and the reason; nothing is recorded or
// loaded for that frame.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "caches/cache_operator_base.h"
#include "particles/particle_factory.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class ParticleGroup;
class iProperty;

enum : LONG {
  kParticleCacheParamTimeScale = 1005,
  kParticleCacheParamTimeWindow = 1016,
  kParticleCacheParamProperties = 1019,
  kParticleCacheParamDigits = 1021,
};

constexpr LONG kParticleCacheFormatPlain = 0;       // "pcache": records without ids
constexpr LONG kParticleCacheFormatVersioned = 21;  // "cache": version word, records with ids
constexpr LONG kParticleCacheVersion = 26055;
// What a file without version word reads as.
constexpr LONG kParticleCachePlainVersion = 25000;

// Formats 0 and 21; every other id is an interchange format.
bool IsOwnParticleCacheFormat(LONG format);

struct ParticleCacheGroupHeader {
  bool live = false;
  std::vector<LONG> slots;  // one count per block; none below 0
  std::int64_t Total() const;
};

// What a folder scan reports of the frame the cache would read.
struct ParticleCacheScanResult {
  std::int32_t found = 0;
  std::vector<std::int32_t> perGroup;  // slot totals of the headers read
  std::int32_t groupCount = 0;         // as the file states it
  std::int64_t total = 0;
};

// The scene time mapped onto the cache: t, the file ceil(t) and the fraction between files.
struct ParticleCacheTime {
  double t = 0.0;
  LONG file = 0;
  double fraction = 0.0;
};
ParticleCacheTime MakeParticleCacheTime(double t);

// One group of a frame to write: its storage (null: an absent group), the records chosen per
// block and how many live particles the constraints left out.
struct ParticleCacheGroupRecords {
  const ParticleFactory* storage = nullptr;
  std::vector<std::vector<const TolumParticle*>> blocks;
  std::int64_t refused = 0;
  std::int64_t Total() const;
};

// The live, non-empty particles of every block that the constraints accept (weight from 1.0 for
// each particle, thread 0).
ParticleCacheGroupRecords ChooseParticleCacheRecords(const ParticleFactory* storage,
                                                     const std::vector<iBase*>& constraints, void* owner);

bool WriteParticleGroupBounds(HyperFile* hf, const ParticleBounds& bounds);
bool ReadParticleGroupBounds(HyperFile* hf, ParticleBounds& bounds);
// Bool false for a storage without live particle, else Bool true, B and the chosen counts.
bool WriteParticleCacheGroupHeader(HyperFile* hf, const ParticleCacheGroupRecords& group);
// `bytesLeft` shrinks by what was read. A negative block or slot count, or blocks and slots that
// the bytes left cannot hold (`slotsBefore` records of earlier headers included), fail.
bool ReadParticleCacheGroupHeader(HyperFile* hf, ParticleCacheGroupHeader& header, std::int64_t& bytesLeft,
                                  std::int64_t slotsBefore = 0);
// Nothing for a storage without live particle; else bounds, grid space and the chosen records
// (`level` below 26000: without ids).
bool WriteParticleCacheGroup(HyperFile* hf, const ParticleCacheGroupRecords& group,
                             const std::vector<iProperty*>* properties, LONG level);
// Every particle goes; exactly the header's blocks (one at least), each that many empty slots.
void ShapeStorageFromHeader(ParticleFactory& storage, const ParticleCacheGroupHeader& header);

struct ParticleCacheLoadOptions {
  LONG version = kParticleCacheVersion;
  const GridSpace* sceneSpace = nullptr;  // positions and velocities are rescaled when the group's space differs
  const std::vector<iBase*>* constraints = nullptr;
  void* owner = nullptr;
  double fraction = 0.0;
  Vec3D<double> offset;
  // Set when a record read gives back less than its particle carried: an entry left out, links
  // (whose partners no file keeps), an id the storage would hand out again, or a constraint's
  // rejection.
  bool* partial = nullptr;
  // Set when a record left an entry out: its particle carried a property the file does not give.
  bool* leftOut = nullptr;
};

// One group's chunk contents into a storage shaped by its header. A rejected record lets the next
// one take its slot and its block ends shorter. False when the stream failed: the storage keeps
// the particles accepted so far (none when the bounds or grid space failed) and no empty slot.
bool ReadParticleCacheGroup(HyperFile* hf, ParticleFactory& storage, const ParticleCacheLoadOptions& options);

// The leading part of a frame: version, domain record (read and dropped), G and the headers.
struct ParticleCacheFrameHead {
  LONG version = kParticleCachePlainVersion;
  LONG groupCount = 0;
  std::vector<ParticleCacheGroupHeader> headers;  // the first min(G, wanted)
  std::int64_t bytesLeft = 0;
};
// Reads the head of an open frame file of `fileBytes` bytes; every one of the G headers is read
// and checked, the first `wanted` are kept. False when anything fails; `head.headers` then holds
// those read before.
bool ReadParticleCacheFrameHead(HyperFile* hf, std::int64_t fileBytes, LONG format, std::size_t wanted,
                                ParticleCacheFrameHead& head);
// A whole frame into an open file. False at the first failed write.
bool WriteParticleCacheFrame(HyperFile* hf, const GridSpace& domain, const std::vector<ParticleCacheGroupRecords>& groups,
                             const std::vector<iProperty*>* properties, LONG format);
// The groups of a frame into the storages, matched by position (null: the group is passed over);
// file groups beyond the storages are skipped. `loaded[i]` tells whether storage i was reshaped
// from a live header. False when the file failed: every reshaped storage whose chunk was not read
// is emptied. `partial[i]` tells whether group i read back less than it carried (see
// ParticleCacheLoadOptions::partial), `leftOut[i]` whether a record of it left an entry out.
bool ReadParticleCacheFrame(HyperFile* hf, std::int64_t fileBytes, LONG format,
                            const std::vector<ParticleFactory*>& storages, ParticleCacheLoadOptions options,
                            std::vector<bool>* loaded = nullptr, std::vector<bool>* partial = nullptr,
                            std::vector<bool>* leftOut = nullptr);

// Reads a whole frame from an open file into storages of its own (`groups` of them, as the cache
// links) with `options` (constraints left out) and checks that it reads completely and every
// particle value is finite; nothing of the cache's groups is touched. False with the reason.
bool CheckParticleCacheFrame(HyperFile* hf, std::int64_t fileBytes, LONG format, std::size_t groups,
                             const ParticleCacheLoadOptions& options, std::string& reason,
                             std::vector<bool>* partial = nullptr);

// Whether a file of `records` gives the group's storage back whole: every entry a record leaves
// out (`listed` null: every entry; else those it names no property of) is rebuilt in every step
// before use, every entry it writes reads back as it was (none of a custom property, whose owner
// no file names, and no second entry of an id), no record has links, and the ids it gives back,
// and the next one the storage hands out, are the storage's (`withIds` false: the records' order
// numbers them).
bool RecordsHoldStorage(const ParticleCacheGroupRecords& records, const std::vector<iProperty*>* listed, bool withIds);

class ParticleCacher : public Cache_OperatorBase {
 public:
  ParticleCacher(BaseObject* host, TolumScene* scene);
  ParticleCacher(const ParticleCacher& other) = default;

  int GetTypeId() const override { return kTypeParticleCacher; }
  void GetDataFlags(ULONG& mask) const override { mask |= 1u << kDataBitParticles; }
  iBase* Clone() const override { return CloneAs(*this); }
  bool ReadParameters(int flags) override;
  bool ResolveLinks(int flags) override;
  void ReleaseLinks() override;
  void SyncDirtyState() override;
  void Prepare(int flags) override;
  void Execute(EvaluationThreadData& data) override;
  void Finish() override;

  LONG GetFormat() const { return format_; }
  const std::vector<ParticleGroup*>& GetGroups() const { return groups_; }
  const std::vector<LONG>& GetParticleTypes() const { return types_; }
  const Vec3D<double>& GetLoadOffset() const { return loadOffset_; }

  // The scene time the cache plays: fixed frame or simulation frame, scaled, offset, reversed.
  ParticleCacheTime PlaybackTime();
  bool WriteFrame() override;
  bool DescribeSetup(CacheSetup& out) const override;
  // Stage 5: the frame's particles into the linked groups.
  void LoadFrame() override;

 private:
  // Stage 0: the headers of the frame to read; the groups they reach are marked as loaded.
  void ReadFrameHeaders();
  // The same for an interchange file, whose particles go to the first linked group.
  void ReadInterchangeHeader();
  bool WriteInterchangeFrame();
  void LoadInterchangeFrame(const ParticleCacheTime& time);
  // Stage 17: the first group, as the interchange file written at `path` holds it: only while it is
  // the one linked group (the file plays everything into it) and the file gives back every value of
  // its particles exactly (InterchangeHoldsRecords).
  void HoldInterchangeGroup(const Filename& path);
  // Whether playing this frame gives back the particles as they are written: its own file, whole,
  // without offset.
  bool PlaysAsWritten();
  // Group i is no longer held by this frame's file.
  void ForgetHeld(std::size_t i);
  // A load that stage 0 allowed failed after all: said once, no further substep loads, and the
  // frame's file is not written over. `said` when a line already told why (the budget's).
  void FailPlay(const Filename& path, const std::string& reason, bool said = false);
  std::vector<iProperty*> PropertyObjects() const;
  ParticleFactory* Storage(std::size_t i) const;
  void ClearCacheMarks();

  std::vector<ParticleGroup*> groups_;
  std::vector<LONG> types_;
  std::vector<iBase*> properties_;
  double timeScale_ = 1.0;
  LONG compression_ = 0;
  bool playFailed_ = false;  // this frame's load failed
  bool heldElsewhere_ = false;  // this frame's file left unplayed: another cache played its group as it was
  bool unplayableSaid_ = false;  // that its format cannot be played was said
  std::vector<bool> playedElsewhere_;  // per group: another cache of the frame played it as it was
  Vec3D<double> loadOffset_;
};

ParticleCacheScanResult ScanParticleCacheFolder(ParticleCacher& cache);

}  // namespace QUARN_GLOBAL::QUARN_TOLUM

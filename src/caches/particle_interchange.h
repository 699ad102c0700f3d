// @brief Particle caches in the files other tools exchange (prt, bgeo, geo, pdc, ...), on
// libs/particleio: export of the linked groups' particles into one file per frame, import into the
// first linked group, and the header read behind the cache's readiness test and its statistics.
//
//   std::string error = ExportInterchangeFile("/cache/drops00003.bgeo", {&water, &foam}, props, true);
//   InterchangeImport in = ReadInterchangeFile("/cache/drops00003.bgeo", water, 0.0, offset);
//
// Property ids map to attribute names both ways by two fixed tables; names are compared exactly,
// values are 32-bit floats, "id" is written (0, 1, 2 ... over the whole file) and never read back.
// Every file is outside input: a read that fails for any reason leaves the storage as it was.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "caches/particle_cacher.h"
#include "particleio/particleio.h"

class BaseThread;

namespace QUARN_GLOBAL::QUARN_TOLUM {

class iProperty;

// An exported property: what its attribute is called, whether it holds three floats, and the
// constant written for a particle without it (position-based defaults are the writer's).
struct InterchangeAttributeName {
  const char* name = nullptr;  // null: the id is never exported
  bool vector = false;
  double value[3] = {0.0, 0.0, 0.0};
};
InterchangeAttributeName PropertyIdToAttributeName(std::int32_t id);
// The property an attribute of that name, type and value count fills on import, or -1.
std::int32_t AttributeToPropertyId(const std::string& name, particleio::AttributeType type, int count);

struct InterchangeAttribute {
  particleio::Attribute attribute;
  std::int32_t propertyId = -1;
};

// The working record of one export or import.
struct InterchangeParticleSet {
  particleio::ParticleSet set;
  std::vector<InterchangeAttribute> properties;
  particleio::Attribute position, velocity, id;
  std::int32_t nextIndex = 0;
};

// "position", "velocity" and "id".
void CreateInterchangeSet(InterchangeParticleSet& s);
// An attribute for the property, unless the id has none or the set holds its name already.
void AddInterchangeAttribute(InterchangeParticleSet& s, std::int32_t id);
// The attributes of the storage's first live particle that a property object asks for: its
// scalars, then its vectors, then its states, each in id order. False when the storage has none.
bool CollectInterchangeAttributes(InterchangeParticleSet& s, const ParticleFactory* storage,
                                  const std::vector<iProperty*>& properties);
// The property `id` of `p`, or its default, into `out` (three values for a vector attribute).
void WriteInterchangeValue(float* out, const TolumParticle& p, std::int32_t id);
// Attributes as CollectInterchangeAttributes, then every live particle of the storage, block after
// block; ids continue across storages. False, adding nothing, for a storage without live particle.
bool AddStorageToInterchangeSet(InterchangeParticleSet& s, const ParticleFactory* storage,
                                const std::vector<iProperty*>& properties);

// One file of every storage's particles (null storages and empty ones are passed over): a file of
// no particle still holds "position", "velocity" and "id". The error text when it was not written;
// no file is left then. Attributes the format has no place for are left out, and one console line
// names them. `fault`, when given, says why there is no file: the host's write (which the host
// reports itself), the system's memory, or the particles the format cannot take.
enum class InterchangeWriteFault { kNone, kFile, kMemory, kData };
std::string ExportInterchangeFile(const std::string& path, const std::vector<const ParticleFactory*>& storages,
                                  const std::vector<iProperty*>& properties, bool compressed,
                                  InterchangeWriteFault* fault = nullptr);

// Why a read ended with the file not at fault: its particles did not fit in the run's memory budget
// (the data read counts in the run's account while it lives, a compressed file's expansion
// included), the system refused memory the read needed, or the run asked to stop (tested between
// blocks of the file).
enum class InterchangeLimit { kNone, kBudget, kMemory, kStop };

struct InterchangeImport {
  bool loaded = false;  // the storage was replaced
  std::string error;    // empty unless the file could not be read
  std::vector<std::int32_t> given;  // the properties its particles took from the file, once loaded
  InterchangeLimit limit = InterchangeLimit::kNone;
};
// The whole file first; then, when it holds particles and every value of them is finite, the
// storage becomes one block of them (ids from 0). Positions: old + (stored - old) x fraction + offset, old being property 36 when present.
// `thread`, when given, is tested for a stop between blocks. A bin file's particles get, besides
// position and velocity, only the properties `properties` names: the format's fixed fields hold
// placeholders for everything else.
InterchangeImport ReadInterchangeFile(const std::string& path, ParticleFactory& storage, double fraction,
                                      const Vec3D<double>& offset, BaseThread* thread = nullptr,
                                      const std::vector<iProperty*>& properties = {});

// Reads the whole file: false with the reason (without the path) when it cannot be read or holds a
// value that is not finite; `particles` its count otherwise. `limit`, when given, tells a reason
// that is the budget's or a stop's.
bool CheckInterchangeFile(const std::string& path, std::int64_t& particles, std::string& reason,
                          BaseThread* thread = nullptr, InterchangeLimit* limit = nullptr);
// The library's error text without the path it starts with.
std::string WithoutPath(const std::string& error, const std::string& path);

// Whether a particle without properties, written into a file of the format and imported, comes
// back as it was: its position and velocity (32-bit floats) to the bit, its flag word, and no
// property the file adds (ptc's fixed normal and radius do). xyz keeps positions only; a format
// the library does not both read and write is never taken to.
bool InterchangeGivesParticlesBack(particleio::Format format);

// Whether a file of the format, written from `records`, gives their storage back exactly as it is.
// The format must give particles back (above); the records must hold the storage with ids by their
// order (RecordsHoldStorage: no property but those every step rebuilds, no link) in one block, as
// a read makes it; every particle's flag word must be the one a read particle gets, and every
// position and velocity component a 32-bit float exactly, the values a file keeps.
bool InterchangeHoldsRecords(const ParticleCacheGroupRecords& records, particleio::Format format);

// One group holding the file's particle count; found when it holds any. False (result untouched,
// `error` set) when the header cannot be read.
bool ReadInterchangeHeaderInfo(const std::string& path, ParticleCacheScanResult& result, std::string* error = nullptr);

}  // namespace QUARN_GLOBAL::QUARN_TOLUM

// @brief The records another plug-in's force and operator nodes receive, and the callback record
// of the fluid velocity particle force. Their memory layout is the contract: little-endian, the
// offsets below, the same for every compiler that builds a plug-in; never reorder or grow them.
//
//   void Execute(PluginForceRecord& r) override {        // in a TLForceNodeData
//     if (r.kind != PluginForceRecord::kParticle) return;
//     r.particle.accumulator[1] += 0.1 * r.particle.weight;
//   }
//
// The system zeroes a record (padding included) before filling it, so the bytes a kind does not
// use read 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "host/types.h"
#include "host/vector_math.h"

class BaseDocument;
class BaseObject;

namespace QUARN_GLOBAL::QUARN_TOLUM::QUARN_API {

// One sample handed to a plug-in force: a velocity-grid cell (208 bytes) or a particle or rigid
// body (the first 128 bytes). Positions are in simulation units, host positions in the document's;
// the plug-in adds its velocity change to the accumulator, which is zero on entry.
struct PluginForceRecord {
  enum : std::int32_t { kCell = 0, kParticle = 1 };

  struct ParticleBody {
    std::int32_t index;     // 32: in the group's list of the type; -1 for a rigid body
    std::int32_t index2;    // 36: the same
    double weight;          // 40: the caller's own weight of the sample
    std::int32_t index3;    // 48: the same index again
    std::uint8_t type;      // 52: 0 passive, 1 vorticity, 2 liquid, 3 diffuse; 255 rigid body
    std::uint8_t pad[3];
    double position[3];     // 56
    double hostPosition[3];  // 80
    double accumulator[3];  // 104
  };
  struct CellBody {
    std::int32_t slab[6];          // 32: the worker's first x, y, z and end x, y, z (exclusive)
    std::uint32_t reserved[3];     // 56: always 0
    std::int32_t cellIndex;        // 68: (ny*z + y)*nx + x
    // 72: the cell's lower u, v and w face indices in the solver's face grids: three entries from
    // `faceBegin` to `faceEnd`; the memory is the system's and lives for the call only.
    std::uint32_t* faceBegin;
    std::uint32_t* faceEnd;        // 80
    std::uint32_t* faceCapacity;   // 88
    std::uint64_t unused;          // 96
    double faceOpenness[3];        // 104: open fractions of those faces; 0 closed
    double weight;                 // 128: 1.0
    double position[3];            // 136: the cell centre
    double hostPosition[3];        // 160
    double accumulator[3];         // 184
  };

  std::uint64_t header;      // 0: the worker's, passed on
  std::uint8_t headerFlag;   // 8: the worker's, passed on
  std::uint8_t pad0[3];
  std::int32_t threadIndex;  // 12: 0 to the caller's thread count - 1
  void* source;              // 16: particles: the engine's particle group; null for a rigid body
  std::int32_t kind;         // 24: kCell or kParticle
  std::uint32_t pad1;
  union {                    // 32
    ParticleBody particle;
    CellBody cell;
  };
};

// What a plug-in operator's Execute receives: the worker's record head.
struct PluginOperatorRecord {
  std::uint64_t header;      // 0: opaque, passed on
  std::uint8_t headerFlag;   // 8: set on the worker with the highest index
  std::uint8_t pad0[3];
  std::int32_t threadIndex;  // 12: 0 to the worker count - 1; 0 for a serial operator
  std::uint64_t word16;      // 16: opaque, passed on
  std::int32_t word24;       // 24: opaque, passed on
  std::uint32_t pad1;
};

// The fluid velocity particle force's external entry: adds the fluid's displacement over
// [start, end] of each of `count` positions (document units) to the matching velocity. FALSE
// when the linked container has no ready solver.
using GridParticleForceExternalFn = Bool (*)(BaseDocument* doc, BaseObject* force, void*, void*, void*,
                                             Vector* velocities, void*, const Vector* positions, LONG count,
                                             void*, void*, Real start, Real end);

// Handed out through message 1018952 (the request's third pointer).
struct GridParticleForceCallbacks {
  void* first;
  void* second;
  GridParticleForceExternalFn external;  // 16
};

// ---- The contract, checked where every plug-in compiles it.
static_assert(sizeof(void*) == 8 && sizeof(double) == 8 && sizeof(Vector) == 24);
static_assert(std::is_standard_layout_v<PluginForceRecord> && std::is_trivially_copyable_v<PluginForceRecord>);
static_assert(std::is_standard_layout_v<PluginOperatorRecord> &&
              std::is_trivially_copyable_v<PluginOperatorRecord>);
static_assert(std::is_standard_layout_v<GridParticleForceCallbacks> &&
              std::is_trivially_copyable_v<GridParticleForceCallbacks>);
#if defined(__BYTE_ORDER__)
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the records are little-endian");
#endif

static_assert(offsetof(PluginForceRecord, header) == 0);
static_assert(offsetof(PluginForceRecord, headerFlag) == 8);
static_assert(offsetof(PluginForceRecord, threadIndex) == 12);
static_assert(offsetof(PluginForceRecord, source) == 16);
static_assert(offsetof(PluginForceRecord, kind) == 24);
static_assert(offsetof(PluginForceRecord, particle) == 32 && offsetof(PluginForceRecord, cell) == 32);

static_assert(32 + offsetof(PluginForceRecord::ParticleBody, index) == 32);
static_assert(32 + offsetof(PluginForceRecord::ParticleBody, index2) == 36);
static_assert(32 + offsetof(PluginForceRecord::ParticleBody, weight) == 40);
static_assert(32 + offsetof(PluginForceRecord::ParticleBody, index3) == 48);
static_assert(32 + offsetof(PluginForceRecord::ParticleBody, type) == 52);
static_assert(32 + offsetof(PluginForceRecord::ParticleBody, position) == 56);
static_assert(32 + offsetof(PluginForceRecord::ParticleBody, hostPosition) == 80);
static_assert(32 + offsetof(PluginForceRecord::ParticleBody, accumulator) == 104);
static_assert(32 + sizeof(PluginForceRecord::ParticleBody) == 128);

static_assert(32 + offsetof(PluginForceRecord::CellBody, slab) == 32);
static_assert(32 + offsetof(PluginForceRecord::CellBody, reserved) == 56);
static_assert(32 + offsetof(PluginForceRecord::CellBody, cellIndex) == 68);
static_assert(32 + offsetof(PluginForceRecord::CellBody, faceBegin) == 72);
static_assert(32 + offsetof(PluginForceRecord::CellBody, faceEnd) == 80);
static_assert(32 + offsetof(PluginForceRecord::CellBody, faceCapacity) == 88);
static_assert(32 + offsetof(PluginForceRecord::CellBody, unused) == 96);
static_assert(32 + offsetof(PluginForceRecord::CellBody, faceOpenness) == 104);
static_assert(32 + offsetof(PluginForceRecord::CellBody, weight) == 128);
static_assert(32 + offsetof(PluginForceRecord::CellBody, position) == 136);
static_assert(32 + offsetof(PluginForceRecord::CellBody, hostPosition) == 160);
static_assert(32 + offsetof(PluginForceRecord::CellBody, accumulator) == 184);
static_assert(32 + sizeof(PluginForceRecord::CellBody) == 208);
static_assert(sizeof(PluginForceRecord) == 208);

static_assert(offsetof(PluginOperatorRecord, header) == 0);
static_assert(offsetof(PluginOperatorRecord, headerFlag) == 8);
static_assert(offsetof(PluginOperatorRecord, threadIndex) == 12);
static_assert(offsetof(PluginOperatorRecord, word16) == 16);
static_assert(offsetof(PluginOperatorRecord, word24) == 24);
static_assert(sizeof(PluginOperatorRecord) == 32);

static_assert(offsetof(GridParticleForceCallbacks, external) == 16);
static_assert(sizeof(GridParticleForceCallbacks) == 24);

}  // namespace QUARN_GLOBAL::QUARN_TOLUM::QUARN_API

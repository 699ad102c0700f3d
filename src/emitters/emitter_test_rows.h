// Test support: the classes emitter tests build, by their host ids, so tests below the plug-in
// need not its factory table.
//
//   static const EngineFactory factory(emitter_test::kRows);
#pragma once

#include "channels/channel_pair.h"
#include "core/channel.h"
#include "core/duration.h"
#include "core/engine_factory.h"
#include "emitters/alignment_vector.h"
#include "emitters/grid_emitter.h"
#include "geometry/mesh_node.h"
#include "geometry/multi_mesh.h"
#include "geometry/multi_volume.h"
#include "geometry/volume_mesh.h"
#include "particles/emission_rate.h"
#include "particles/grid_emission_settings.h"
#include "particles/particle_group.h"

namespace emitter_test {

using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;

inline constexpr EngineClassRow kRows[] = {
    {1300027, MakeEngineObject<ScalarGridChannel<double, EGrid<double, double>>>},
    {1300029, MakeEngineObject<FireGridChannel<double, EGrid<double, double>>>},
    {1300030, MakeEngineObject<VectorGridChannel<Vec3D<double>, EGrid<double, double>>>},
    {1028106, MakeEngineObject<VolumeMesh>},
    {1300133, MakeEngineObject<MultiVolume>},
    {1300143, MakeEngineObject<Mesh>},
    {1300144, MakeEngineObject<MultiMesh>},
    {1300005, MakeEngineObject<ObjectGridEmitter<double>>},
    {1300036, MakeEngineObject<ParticleGroup>},
    {1300011, MakeEngineObject<EmissionRate>},
    {1300012, MakeEngineObject<ChannelPair>},
    {1300024, MakeEngineObject<GridEmissionSettings>},
    {1028240, MakeEngineObject<Duration>},
    {1300010, MakeEngineObject<AlignmentVector3D<double>>},
};

inline const EngineFactory& Factory() {
  static const EngineFactory factory(kRows);
  return factory;
}

}  // namespace emitter_test

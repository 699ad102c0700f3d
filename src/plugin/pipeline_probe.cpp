/*
 * Prints the scene's stage, frame and substep when the probe's engine object is executed. The
 * engine row and the node's registration function sit in one constant, whose address a static
 * initializer hands over while the library loads, so the plug-in finds them without naming the
 * probe itself.
 */
#include "plugin/pipeline_probe.h"

#include <cstdio>

#include "core/scene.h"
#include "plugin/engine_factory_table.h"
#include "plugin/factories.h"
#include "plugin/registrations.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

PipelineProbe::PipelineProbe(BaseObject* host, TolumScene* scene) : iObject(host, scene) {
  // The default stage is passed as a bit, not as a number: 1u << 7 is 128.
  SetClassDefaults(1u << kDefaultStage, 0);
}

void PipelineProbe::Execute(EvaluationThreadData& data) {
  const TolumScene* scene = GetScene();
  const FrameTimeRecord* t = GetFrameTime();
  if (!scene || !t) return;
  char line[160];
  std::snprintf(line, sizeof line, "Probe: %s (frame %d, substep %d of %d)", StageName(scene->GetStage()),
                int(t->frame), int(t->substepNumber), int(t->substepCount));
  GePrint(line);
}

namespace {

constexpr EngineClassRow kProbeRows[] = {{ID_PIPELINE_PROBE, MakeEngineObject<PipelineProbe>}};
constexpr ExtraClasses kProbeClasses{kProbeRows, &RegisterPipelineProbe};

// Set when the library loads, before the host starts the plug-in.
[[maybe_unused]] const bool kInstalled = (SetExtraClasses(&kProbeClasses), true);

}  // namespace

}  // namespace QUARN_GLOBAL::QUARN_TOLUM

Bool RegisterPipelineProbe() {
  return ptl::RegisterClassRow(ptl::Node(ID_PIPELINE_PROBE, "Pipeline Probe", "tl_base", nullptr,
                                         "C4D_PipelineProbe_Object", ptl::MakeNode<C4D_PipelineProbe_Object>,
                                         PLUGINFLAG_HIDE));
}

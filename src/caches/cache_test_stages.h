// Test support: the document frame a cache test runs at, and one stage of a cache as the frame
// driver runs it: stage 0 reads the parameters and links, makes the cache dirty and prepares it;
// the other stages prepare, execute and finish.
//
//   cache_test::SetFrame(fixture, 12, 10);     // document frame 12, simulation started at 10
//   cache_test::RunStage(*scene, cache, kStageSaveCache);
#pragma once

#include "core/evaluation_thread_data.h"
#include "core/scene_test_fixture.h"

namespace cache_test {

inline void SetFrame(scene_fixture::SceneFixture& f, LONG frame, LONG start = 0) {
  BaseDocument* doc = f.doc.doc();
  doc->SetTime(BaseTime(frame, doc->GetFps()));
  QUARN_GLOBAL::QUARN_TOLUM::FrameController& fc = f.scene->GetFrameController();
  fc.Update(start, 100000, false);
  fc.SetFrame(-1);
}

inline void RunStage(QUARN_GLOBAL::QUARN_TOLUM::TolumScene& scene, QUARN_GLOBAL::QUARN_TOLUM::iObject* cache,
                     LONG stage) {
  using namespace QUARN_GLOBAL::QUARN_TOLUM;
  scene.SetStage(stage);
  if (stage == kStageLoadCache) {
    cache->ReadParameters(0);
    cache->ResolveLinks(0);
    cache->MarkDirty(false);
    cache->Prepare(0);
    return;
  }
  cache->Prepare(0);
  EvaluationThreadData data;
  cache->Execute(data);
  cache->Finish();
}

}  // namespace cache_test

// What a scene file's actions and keys leave in the document: a run proves it beside what each
// object keeps, and brings it to a frame it jumps to as the frames jumped over would have left it.
//
//   kept.push_back({kDocumentStateName, DocumentDigest(doc)});   // recorded and proved with the frame
//   for (LONG f : ActionFramesBetween(scene, lastSet, frame)) scene.SetFrame(f);
//   scene.SetFrame(frame);
#pragma once

#include <set>
#include <string>
#include <vector>

#include "host/host.h"
#include "hostscene/scene_loader.h"

namespace tolum {

// The name the document's digest goes under among what a frame keeps.
inline constexpr const char* kDocumentStateName = "the document";

// 16 lower-case hex digits over every object in document order (its type, name, switch, local
// matrix and parameters, then each of its tags' type, name and parameters), every material and its
// shaders alike. A link counts as the place of its target in that order, never as the node's
// identity, so that a document loaded afresh digests as the one it replaces.
std::string DocumentDigest(const BaseDocument* doc);

// The frames after `after` and before `frame` at which the scene has actions, ascending: setting
// each in turn before `frame` leaves the document as running every frame between would.
std::vector<LONG> ActionFramesBetween(const hostscene::Scene& scene, LLONG after, LLONG frame);

// The frames after `start` with an action on what the frame simulates (a button pressed, a menu
// prepared): a run never jumps over one, since its effect needs the frame simulated.
std::set<LLONG> SimulationActionFrames(const hostscene::Scene& scene, LLONG start);

}  // namespace tolum

// What a scene file's actions and keys leave in the document, and what its generators draw: a run
// proves both beside what each object keeps, and brings the document to a frame it jumps to as the
// frames jumped over would have left it.
//
//   kept.push_back({kDocumentStateName, DocumentDigest(doc)});   // recorded and proved with the frame
//   kept.push_back({kGeometryStateName, DrawnGeometry(doc, false).Digest()});
//   for (LONG f : ActionFramesBetween(scene, lastSet, frame)) scene.SetFrame(f);
//   scene.SetFrame(frame);
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "host/host.h"
#include "hostscene/scene_loader.h"

namespace tolum {

// The name the document's digest goes under among what a frame keeps.
inline constexpr const char* kDocumentStateName = "the document";

// The name the digest of what the document's generators draw goes under.
inline constexpr const char* kGeometryStateName = "the drawn geometry";

// What each generator of the document (depth first) draws at the frame: its current state (command
// 245) as polygons, or as the polylines a spline shows as; built once a frame for the digest and for
// the geometry files alike.
class DrawnGeometry {
 public:
  struct Drawn {
    BaseObject* generator;
    // Null when it draws no point; else a PolygonObject or a LineObject in the generator's place.
    const PointObject* shape;
  };
  // `keep`: the shapes stay for Shapes(); else each goes once digested.
  DrawnGeometry(BaseDocument* doc, bool keep);
  ~DrawnGeometry();
  DrawnGeometry(const DrawnGeometry&) = delete;
  DrawnGeometry& operator=(const DrawnGeometry&) = delete;

  // 16 lower-case hex digits over each generator's path and what it draws: points and the matrix by
  // their bits, polygons' corners, polylines' segments.
  const std::string& Digest() const { return digest_; }
  const std::vector<Drawn>& Shapes() const { return shapes_; }

 private:
  std::vector<Drawn> shapes_;
  std::vector<BaseObject*> owned_;
  std::string digest_;
};

// 16 lower-case hex digits over every object in document order (its type, name, switch, local
// matrix and parameters, then each of its tags' type, name and parameters), every material and its
// shaders alike. A link counts as the place of its target in that order, never as the node's
// identity, so that a document loaded afresh digests as the one it replaces.
std::string DocumentDigest(const BaseDocument* doc);

// A digest as the record spells it: 16 lower-case hex digits.
std::string DigestHex(std::uint64_t digest);

// The frames after `after` and before `frame` at which the scene has actions, ascending: setting
// each in turn before `frame` leaves the document as running every frame between would.
std::vector<LONG> ActionFramesBetween(const hostscene::Scene& scene, LLONG after, LLONG frame);

// The frames after `start` with an action on what the frame simulates (a button pressed, a menu
// prepared): a run never jumps over one, since its effect needs the frame simulated.
std::set<LLONG> SimulationActionFrames(const hostscene::Scene& scene, LLONG start);

}  // namespace tolum

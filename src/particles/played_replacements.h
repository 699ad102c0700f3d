// @brief What a node drew of a group before a later node of the frame changed it, kept for frames a
// cache plays. A cache's file is written at the frame's end; a node that draws a type before the
// type's late writers (foam moves in the visual pass) drew it as the frame before left it. A played
// frame changes nothing, so such a node takes the copies the play replaced:
//
//   NoteLateWriter(group, 3, foamNode);                  // the writer, at its link resolution
//   KeepReplaced(group, 3);                              // the cache, before its play replaces them
//   if (WrittenLaterThan(group, 3, geometryNode))        // the drawing node, on a played frame
//     if (const auto* before = ReplacedParticles(group, 3)) ...
//
// The copies go when the type's played mark is cleared, at the group's reset, or with the group.
//
// The cache also notes which properties its file gave a played type; a node that writes a property
// leaves one the file gave and writes one it did not, as on a simulated frame:
//
//   NoteGivenProperties(group, 2, {6, 46});              // the cache, when it marks the type played
//   if (!GivenByPlayedFile(group, 2, 7)) ...             // a writer of property 7, on a played frame
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "host/types.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class iBase;
class ParticleGroup;
class TolumParticle;

// `writer` writes the type after the simulation pass; the earliest such node (by its first stage,
// then its priority) is kept for the group's life.
void NoteLateWriter(const ParticleGroup& group, LONG type, const iBase& writer);
// Whether a late writer of the type runs after `reader`.
bool WrittenLaterThan(const ParticleGroup& group, LONG type, const iBase& reader);
// Copies of the type's particles, slot by slot of its first cell (null where a slot holds none),
// once a frame and only for a type with a late writer; none when memory runs out.
void KeepReplaced(const ParticleGroup& group, LONG type);
// The copies kept this frame; null when none were.
const std::vector<std::unique_ptr<TolumParticle>>* ReplacedParticles(const ParticleGroup& group, LONG type);
// Drops the type's copies and given properties (every type's with `type` -1); with `all`, the late
// writers as well.
void ForgetReplaced(const ParticleGroup& group, LONG type, bool all = false);

// The properties this frame's played file gave the type's particles (position and velocity are
// always given); kept until the type's played mark is cleared.
void NoteGivenProperties(const ParticleGroup& group, LONG type, std::vector<std::int32_t> ids);
// Whether the file the type was played from gave the property; true for a played type whose cache
// noted nothing.
bool GivenByPlayedFile(const ParticleGroup& group, LONG type, std::int32_t id);

}  // namespace QUARN_GLOBAL::QUARN_TOLUM

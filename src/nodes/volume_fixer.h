// @brief "Fix Volumes" (`FixVolumeMesh`, 1300145): puts a mesh node (1300143) or a multi-mesh node
// (1300144) between every volume and the polygon or MoGraph objects it reads, re-links the
// multi-volume effectors to the new multi-mesh nodes, and records it all as one undo step.
//
//   FixVolumeMesh().Execute(doc);   // a second run finds nothing to change
#pragma once

#include "nodes/preset_scene.h"

class FixVolumeMesh : public PresetScene {
 public:
  enum : LONG {
    kVolume = 1028106,
    kVolumeSource = 1003,
    kMultiVolume = 1300133,
    kMultiVolumeEffector = 1300134,
    kMembers = 1100,  // the multi-volume's list, the effector's link
    kMeshNode = 1300143,
    kMeshSource = 1000,
    kMultiMeshNode = 1300144,
    kMultiMeshSources = 1050,
    kMoGraphA = 1018544,
    kMoGraphB = 1018545,
  };

  // Volumes: a plain source gets a mesh node as the volume's first child. Multi-volumes: while the
  // list holds fewer than 5 entries a plain member gets its own mesh node, otherwise it goes into
  // one shared multi-mesh node, as MoGraph members always do; the list keeps only the nodes. An
  // effector then links its multi-volume's first multi-mesh node. A failed creation skips only the
  // object at hand. Always TRUE.
  Bool Execute(BaseDocument* doc) override;
};

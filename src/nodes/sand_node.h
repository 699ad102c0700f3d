// @brief The "GOP::Sand" host node (`C4D_Sand_Object`): puts the sand step (`Grid_Sand`) on a
// liquid container. It writes the step's defaults (friction 0.9, cohesion 0.1, yield slope 50,
// wall friction 0.9) and answers its two link buttons with a menu of the active document's scene:
// the solvers (or a new "Liquid Dynamics") for the container, the scalar channels for the density.
// The scene's factory makes the engine step from the node's plug-in id; the node gives the host the
// node base's geometry.
#pragma once

#include "nodebase/tolum_node.h"

#include "description/tl_grid_sand.h"

enum : LONG { ID_TLGRIDSAND = 1300146 };

class C4D_Sand_Object : public C4D_TolumNode {
 public:
  Bool Init(GeListNode* node) override;
  // The container (1050) and density channel (1051) buttons, then the node base.
  Bool Message(GeListNode* node, LONG type, void* data) override;
};

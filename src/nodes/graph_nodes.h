// @brief The nine operators of the host's node graphs that read and write a running simulation:
// grid cells, single particles, positions carried by a fluid or by plain kinematics, conversions
// between the spaces of a grid, collisions of a point with volumes, colour lookup in a gradient and
// an iteration over a block of cells.
//
// Each calculation finds the simulation again through the host object an input or link names (the
// scene root above it, then the engine object the scene made for it), so a graph follows the
// simulation as it stands, cached frames included. Ports and parameters share one id space per
// node; an input a node requires to be connected but that is not keeps the node's preset.
//
//   GvNode* cell = master->CreateNode(ID_XPRESSO_GRID_CELL);
//   cell->GetOpContainerInstance()->SetBool(XCELL_INTERPOLATE, FALSE);
//   master->Connect(iterator, iterator->GetOutPort(0), converter, converter->GetInPortFirstMainID(3011));
//
// The Grid Cell, Particle Edit and Voxel Iterator nodes join the calculation table, so they act on
// every pass even when nothing reads them; the others compute only for an output that is read.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "core/vec3d.h"
#include "host/graph.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

enum : LONG {
  ID_XPRESSO_GRID_CELL = 1024049,
  ID_XPRESSO_PARTICLE_EDIT = 1300080,
  ID_XPRESSO_PARTICLE_INFO = 1300081,
  ID_XPRESSO_GRADIENT = 1300082,
  ID_XPRESSO_VOXEL_ITERATOR = 1024055,
  ID_XPRESSO_SPACE_CONVERTER = 1024053,
  ID_XPRESSO_FLUID_ADVECTION = 1023624,
  ID_XPRESSO_KINEMATIC_ADVECTION = 1300083,
  ID_XPRESSO_VOLUME_COLLIDER = 1300084,
};

// The input list of one calculation and the readers over it. A read answers 0 when the input is
// missing or its value cannot be computed, 1 for a value, 2 for none (no port, or a port that must
// be connected and is not: the destination keeps its preset).
class GraphNodeData : public GvOperatorData {
 public:
  enum ReadResult : int { kReadFailed = 0, kReadValue = 1, kReadNone = 2 };

  void FreeCalculation(GvNode* bn, GvCalc* calc) override { GvFreeValuesTable(bn, values_); }

 protected:
  // The entry at a position of the list, or of a main id.
  GvValue* EntryAt(LONG position) const;
  GvValue* EntryOf(LONG id) const;

  int ReadLong(GvNode* bn, GvRun* run, GvCalc* calc, GvValue* v, LONG& out, bool mustConnect) const;
  int ReadReal(GvNode* bn, GvRun* run, GvCalc* calc, GvValue* v, double& out, bool mustConnect) const;
  int ReadVector(GvNode* bn, GvRun* run, GvCalc* calc, GvValue* v, Vec3D<double>& out, bool mustConnect) const;
  int ReadMatrix(GvNode* bn, GvRun* run, GvCalc* calc, GvValue* v, Matrix& out, bool mustConnect) const;
  int ReadBool(GvNode* bn, GvRun* run, GvCalc* calc, GvValue* v, Bool& out, bool mustConnect) const;
  int ReadObject(GvNode* bn, GvRun* run, GvCalc* calc, GvValue* v, BaseList2D*& out, bool mustConnect) const;

  GvValuesInfo values_;
};

class XCellNode : public GraphNodeData {
 public:
  Bool iCreateOperator(GvNode* bn) override;
  Bool InitCalculation(GvNode* bn, GvCalc* calc, GvRun* run) override;
  Bool Calculate(GvNode* bn, GvPort* port, GvRun* run, GvCalc* calc) override;
  Bool AddToCalculationTable(GvNode* bn, GvRun* run) override;
};

class XParticleEditNode : public GraphNodeData {
 public:
  Bool iCreateOperator(GvNode* bn) override;
  Bool GetDDescription(GeListNode* node, Description* description, LONG& flags) override;
  Bool GetPortDescription(GvNode* bn, GvPortIO io, LONG id, GvPortDescription* pd) override;
  Bool InitCalculation(GvNode* bn, GvCalc* calc, GvRun* run) override;
  Bool Calculate(GvNode* bn, GvPort* port, GvRun* run, GvCalc* calc) override;
  Bool AddToCalculationTable(GvNode* bn, GvRun* run) override;
};

class XParticleInfoNode : public GraphNodeData {
 public:
  Bool iCreateOperator(GvNode* bn) override;
  Bool GetDDescription(GeListNode* node, Description* description, LONG& flags) override;
  Bool GetPortDescription(GvNode* bn, GvPortIO io, LONG id, GvPortDescription* pd) override;
  void GetBodyColor(GvNode* bn, Vector* body, Vector* title) override;
  Bool InitCalculation(GvNode* bn, GvCalc* calc, GvRun* run) override;
  Bool Calculate(GvNode* bn, GvPort* port, GvRun* run, GvCalc* calc) override;
};

// The block of cells a Voxel Iterator visits: from (inclusive) to (exclusive) on each axis.
struct IterationBlock {
  std::int32_t from[3] = {0, 0, 0};
  std::int32_t to[3] = {0, 0, 0};
  std::string why;  // what it was cut to, for the console
  // Cut to what the memory budget holds: the visits left out would have acted, so the frame is not
  // what was asked (a cut to the grids fed leaves every cell as the whole block would).
  bool cutShort = false;
  std::string Describe() const;
};
// Cuts a block to what the iteration of `iterator` can reach (`table`: its members). When every
// member is a Grid Cell node that takes the iteration as a cell position on a grid known before the
// graph runs (or that acts on nothing), and no node reads what one of them holds (then a visit
// beyond the grid would change its border cells once more): the cells of those grids and one beyond;
// with none of them holding cells, the block is emptied without a word. Otherwise as many cells as
// one grid of doubles within the memory budget holds. True (and `why` set) when the block changed
// in a way to say.
bool BoundIterationBlock(IterationBlock& block, const GvNode* iterator, const GvCalcTable* table, BaseDocument* doc);

class XVoxelIterator : public GraphNodeData {
 public:
  // Processors with a slot of their own.
  static constexpr LONG kSlots = 64;

  Bool iCreateOperator(GvNode* bn) override;
  Bool InitCalculation(GvNode* bn, GvCalc* calc, GvRun* run) override;
  void FreeCalculation(GvNode* bn, GvCalc* calc) override;
  Bool Calculate(GvNode* bn, GvPort* port, GvRun* run, GvCalc* calc) override;
  Bool AddToCalculationTable(GvNode* bn, GvRun* run) override;

 private:
  GvCalcTable* table_ = nullptr;
  std::int32_t active_[kSlots] = {};
  Vec3D<double> current_[kSlots];
  std::atomic<bool> warnedClamp_{false};  // the console heard once that the block was cut (any processor)
};

class XSpaceTranslatorNode : public GraphNodeData {
 public:
  Bool iCreateOperator(GvNode* bn) override;
  Bool InitCalculation(GvNode* bn, GvCalc* calc, GvRun* run) override;
  Bool Calculate(GvNode* bn, GvPort* port, GvRun* run, GvCalc* calc) override;
};

class XAdvectionNode : public GraphNodeData {
 public:
  Bool iCreateOperator(GvNode* bn) override;
  Bool InitCalculation(GvNode* bn, GvCalc* calc, GvRun* run) override;
  Bool Calculate(GvNode* bn, GvPort* port, GvRun* run, GvCalc* calc) override;
};

class XKinematicNode : public GraphNodeData {
 public:
  Bool iCreateOperator(GvNode* bn) override;
  Bool InitCalculation(GvNode* bn, GvCalc* calc, GvRun* run) override;
  Bool Calculate(GvNode* bn, GvPort* port, GvRun* run, GvCalc* calc) override;
};

class XVolumeColliderNode : public GraphNodeData {
 public:
  Bool iCreateOperator(GvNode* bn) override;
  Bool InitCalculation(GvNode* bn, GvCalc* calc, GvRun* run) override;
  Bool Calculate(GvNode* bn, GvPort* port, GvRun* run, GvCalc* calc) override;
};

class XGradientNode : public GraphNodeData {
 public:
  Bool iCreateOperator(GvNode* bn) override;
  Bool InitCalculation(GvNode* bn, GvCalc* calc, GvRun* run) override;
  Bool Calculate(GvNode* bn, GvPort* port, GvRun* run, GvCalc* calc) override;
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM

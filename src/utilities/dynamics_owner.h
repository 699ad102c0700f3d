// What the dynamics deformer and the dynamics tag share: one strand-dynamics system over the points
// of a host object, its settings read from the owner's parameters at every evaluation, the
// commands that pin and free points, the drawing of the fixed points, and the system's state as the
// owner stores it in documents and copies.
#pragma once

#include "description/bx_dynamicstag.h"
#include "host/types.h"
#include "host/vector_math.h"
#include "utilities/dynamics_system.h"

class BaseContainer;
class BaseDocument;
class BaseDraw;
class BaseObject;
class GeListNode;
class HyperFile;
class PointObject;

class DynamicsOwner {
 public:
  // The goal tag's type; its parameter 1000 links the goal object.
  static constexpr LONG kGoalTagType = 1018759;
  static constexpr LONG kGoalTagLink = 1000;

  // Settings defaults of a new owner; no system until `Init`.
  DynamicsOwner();
  ~DynamicsOwner();
  DynamicsOwner(const DynamicsOwner&) = delete;
  DynamicsOwner& operator=(const DynamicsOwner&) = delete;

  // Creates the system and writes the parameter defaults (curves flat at 1) into `bc`.
  Bool Init(BaseContainer* bc);

  // Every parameter the system reads, with its default where absent; the mass times 10; a curve
  // only while its switch is on. Curves and the object list point into `bc`.
  static void RefreshSettings(const BaseContainer* bc, DynamicsSettings& settings);

  // One evaluation of `op`, the entry conditions already met: rebuilds the system when the point
  // count changed, else lets the fixed points follow the object's; steps to the document time and
  // writes the positions into the points when they moved. `bc` holds the owner's parameters.
  void Evaluate(const BaseContainer* bc, BaseDocument* doc, PointObject* op, const Matrix& mg);

  // The description commands. `op` is the object whose points the system simulates.
  void Command(LONG id, PointObject* op, BaseDocument* doc, Bool matchPositions);

  // The pen red, then (with `handles`) the fixed points as handles, red, or blue for attached ones
  // with `blueAttached`; FALSE without a system.
  Bool DrawFixed(const BaseContainer* bc, BaseDraw* bd, Bool blueAttached, Bool handles = TRUE) const;

  // The stored state (see the .cpp for its layout). Write: FALSE without a system. Read: nothing
  // below level 1; record 11 only from level 2.
  Bool Write(HyperFile* hf) const;
  Bool Read(const BaseContainer* bc, HyperFile* hf, LONG level);
  // Gives `dest` an equal system; settings from `destBc`. Always TRUE.
  Bool CopyTo(DynamicsOwner& dest, const BaseContainer* destBc) const;

  DynamicsSystem* GetSystem() const { return system_; }
  const DynamicsSettings& GetSettings() const { return settings_; }
  LONG GetLastCount() const { return lastCount_; }

 private:
  // Points that a command names: selected indices walked run by run, only those the system has.
  void SetSelected(PointObject* op, BaseDocument* doc, Bool fix, Bool matchPositions);
  Bool ReadState(const BaseContainer* bc, HyperFile* hf, LONG level);

  DynamicsSystem* system_ = nullptr;
  DynamicsSettings settings_;
  LONG lastCount_ = 0;
};

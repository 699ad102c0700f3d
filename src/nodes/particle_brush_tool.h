// @brief "Particle Brush" (`C4D_ParticleBrush_Tool`, 1300167): a viewport tool that sprays
// particles onto a surface (in a disc, on the brush ring or along a guide line), erases them, or
// paints a property into them, in screen space. Sprayed points become type-0 particles of the
// target node's group where their view rays meet the surface; each carries its triangle's signed
// code (polygon + 1, negated for the second triangle of a quadrangle) as its id and the hit's
// weights in vector 47, so it stays on its mesh.
//
//   C4D_ParticleBrush_Tool tool;
//   BaseContainer settings;
//   tool.InitDefaultSettings(doc, settings);
//   doc->SetActiveObject(meshNode);                 // a mesh node whose 1000 links a polygon object
//   hostimpl::ScriptDrag({{3, 0, 1.0}, {3, 0, 1.0}});
//   tool.MouseInput(doc, settings, bd, &win, msg);  // msg: button and position
#pragma once

#include <random>
#include <vector>

#include "core/vec3d.h"
#include "host/host.h"
#include "host/plugin_registration.h"

#include "description/tl_c4d_particle_brush.h"

class ToolHelp;
class EditorWindow;

namespace QUARN_GLOBAL::QUARN_TOLUM {
class ParticleGroup;
}

class C4D_ParticleBrush_Tool : public ToolData {
 public:
  static constexpr LONG kPluginId = 1300167;
  enum : LONG {
    kStroke = 1,       // a stroke is in progress
    kLine = 2,         // a guide line exists
    kDefineLine = 4,   // the next line stroke defines the guide line
  };

  C4D_ParticleBrush_Tool();
  ~C4D_ParticleBrush_Tool() override;

  Bool InitTool(BaseDocument* doc, BaseContainer& data, BaseThread* bt) override;
  void InitDefaultSettings(BaseDocument* doc, BaseContainer& data) override;
  const CHAR* GetResourceSymbol() override { return "tl_c4d_particle_brush"; }
  // One stroke; TRUE.
  Bool MouseInput(BaseDocument* doc, BaseContainer& data, BaseDraw* bd, EditorWindow* win,
                  const BaseContainer& msg) override;
  Bool GetCursorInfo(BaseDocument* doc, BaseContainer& data, BaseDraw* bd, Real x, Real y, BaseContainer& bc) override;
  // In the highlight pass only: the guide line, the brush circles during a stroke, the points.
  LONG Draw(BaseDocument* doc, BaseContainer& data, BaseDraw* bd, BaseDrawHelp* bh, BaseThread* bt,
            LONG flags) override;
  // The tool's description by its plug-in id, marked loaded.
  Bool GetDDescription(BaseDocument* doc, BaseContainer& data, Description* description, LONG& flags) override;
  // Nothing without an active object to spray on; the paint settings follow the painted property's
  // kind and value source in mode 4; the target link only where the active object is no node.
  Bool GetDEnabling(BaseDocument* doc, BaseContainer& data, const DescID& id, const GeData& t_data, LONG flags,
                    const BaseContainer* itemdesc) override;
  // The buttons 1006 (remove every particle), 1066 (paint every particle), and the link menus of
  // the target (1009: the volumes, meshes and multi-meshes of the active object's scene) and of the
  // painted property (1013); FALSE when their preconditions fail.
  Bool Message(BaseDocument* doc, BaseContainer& data, LONG type, void* t_data) override;
  LONG GetToolPluginId() override { return kPluginId; }

  // What a stroke works on: the node whose group it changes and the polygon object it sprays on
  // (a current state, owned).
  struct Target {
    BaseObject* active = nullptr;
    BaseObject* node = nullptr;
    QUARN_GLOBAL::QUARN_TOLUM::ParticleGroup* group = nullptr;
    BaseObject* surface = nullptr;
  };
  // The active object's target; FALSE (nothing owned) when it has none.
  static Bool ResolveTarget(BaseDocument* doc, const BaseContainer& data, Target& out);
  // Steps between batches: trunc((0.002 - base) * rate + base), base 10 resting, else 1.
  static LONG BatchInterval(Bool rest, Real rate);

  // The value source of painted property `id` (its kind fixes it, else setting 1050) and the values
  // it paints: 0 the colour (and its x); 1 the world values times `scale`; 2 the plain values;
  // 3 the cell values times `cell`; 4 the cell values as they are.
  static LONG PaintValues(std::int32_t id, const BaseContainer& data, double scale, double cell,
                          QUARN_GLOBAL::Vec3D<double>& vectorValue, double& scalarValue);

  ToolHelp* brushShape = nullptr;
  Real cursor[2] = {0.0, 0.0};
  std::vector<Vector> strokePoints;  // screen points not yet turned into particles
  LONG state = kDefineLine;
  Vector lineStart, lineEnd;
};

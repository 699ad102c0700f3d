/*
 * Gives the grid channel objects their parameter behaviour and draws them in the editor. Each
 * concrete class writes its own defaults and passes Init up to the shared object, which adds the
 * display defaults and hands on to the node base. HasScalarRange splits the behaviour: it decides
 * whether validation adjusts the range, which gradients are described, and whether drawing looks
 * for a scalar or a vector engine channel. All state lives in the node's container under parameter
 * ids, so description, enabling and drawing read what Init and the user's edits left there.
 */
#include "channels/channel_nodes.h"

#include <algorithm>
#include <vector>

#include "channels/channel_display.h"
#include "channels/gradient_presets.h"
#include "core/channel.h"
#include "core/scene.h"
#include "host/messages.h"
#include "core/scene_queries.h"
#include "nodebase/link_menu.h"
#include "nodebase/scene_hook.h"

using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;

namespace {

// Null when the node is not a BaseList2D, so callers test the result before they read or write
// parameters.
BaseContainer* DataOf(GeListNode* node) {
  auto* bl = dynamic_cast<BaseList2D*>(node);
  return bl ? bl->GetDataInstance() : nullptr;
}

// The value 2001 of a created operator.
constexpr LONG kCreatedValue = 2001;
// The node base's pipeline group, which channels never show.
constexpr LONG kBasePipelineGroup = 10000;
// The least gap the range check keeps between the minimum and the maximum.
constexpr double kRangeGap = 0.01;

// A display gradient of the channel, only while the channel is set to colour by its gradients.
const Gradient* DisplayGradient(const BaseContainer* bc, LONG id) {
  // Null here means "no gradient": the slice code then falls back from the temperature slice to
  // the ordinary scalar slice.
  if (!bc->GetBool(TLCHANNEL_VOLUME_GRADIENTS)) return nullptr;
  return static_cast<const Gradient*>(bc->GetCustomDataType(id, CUSTOMDATATYPE_GRADIENT));
}

}  // namespace

// ---- shared channel object

Bool C4D_GridChannel_Object::Init(GeListNode* node) {
  // The defaults are written before the node base's Init runs. Without a container they are
  // skipped, but the base is still initialised.
  if (BaseContainer* bc = DataOf(node)) {
    bc->SetLong(TLCHANNEL_KEPT_1000, 0);
    bc->SetBool(TLCHANNEL_RESET_EACH_STEP, FALSE);
    bc->SetBool(TLCHANNEL_KEEP_PREVIOUS, TRUE);
    bc->SetBool(TLCHANNEL_DRAW_BOX, FALSE);
    bc->SetBool(TLCHANNEL_FOLLOW_BOUNDS, TRUE);
    bc->SetLong(TLCHANNEL_DISPLAY_TYPE, TLCHANNEL_DISPLAY_TYPE_VOLUME);
    bc->SetLong(TLCHANNEL_SLICE_PLANE, TLCHANNEL_SLICE_PLANE_NONE);
    bc->SetReal(TLCHANNEL_SLICE_POSITION, 0.5);
    bc->SetReal(TLCHANNEL_DISPLAY_LOW, 0.01);
    bc->SetReal(TLCHANNEL_DISPLAY_HIGH, 1.0);
    bc->SetVector(TLCHANNEL_DISPLAY_COLOR, Vector(1, 1, 0));
    bc->SetBool(TLCHANNEL_SLICE_FADE, TRUE);
    bc->SetReal(TLCHANNEL_VOLUME_SETTING_1019, 1.0);
    bc->SetReal(TLCHANNEL_VOLUME_SETTING_1020, 0.03);
    // Off, the volume keeps its white smoke and black-body glow; the gradients start as those looks.
    bc->SetBool(TLCHANNEL_VOLUME_GRADIENTS, FALSE);
    InitGradientParameter(*bc, TLCHANNEL_SMOKE_GRADIENT, Gradient::MODE_COLOR, 2, Gradient::INTERPOLATION_LINEAR);
    InitGradientParameter(*bc, TLCHANNEL_FIRE_GRADIENT, Gradient::MODE_COLOR, 5, Gradient::INTERPOLATION_LINEAR);
    // DrawNode passes the first value to the volume display at rest and the second during
    // playback, so a new channel goes from 1 to 2 while the animation runs.
    bc->SetLong(TLCHANNEL_COARSENING, 1);
    bc->SetLong(TLCHANNEL_COARSENING_PLAYING, 2);
  }
  return C4D_TolumNode::Init(node);
}

// Opens no undo group itself: both callers in Message wrap it in StartUndo and EndUndo, so one
// undo takes the whole operator away. A null channel or document gives null before anything is
// made.
BaseObject* C4D_GridChannel_Object::CreateAdvection(BaseObject* channel, BaseDocument* doc) {
  if (!channel || !doc) return nullptr;
  BaseObject* op = CreateHostObject(doc, channel, ID_TLCHANNEL_ADVECTION, FALSE, CREATEHOSTOBJECT_NO_VALUE, String());
  if (!op) return nullptr;
  op->GetDataInstance()->SetLong(CREATEHOSTOBJECT_VALUE_ID, kCreatedValue);
  std::vector<iBase*> solvers;
  // The solvers come from the scene of the channel's own document, not from `doc`. With no solver
  // found, the solver parameter is not written at all, rather than being set to an empty link.
  CollectSolvers(FindSceneOfObject(channel, channel->GetDocument()), nullptr, solvers, true);
  op->SetParameter(DescID(TLADVECTION_CHANNEL), GeData(channel));
  if (!solvers.empty() && solvers.front())
    op->SetParameter(DescID(TLADVECTION_SOLVER), GeData(solvers.front()->GetHostObject()));
  op->SetParameter(DescID(TLBASE_STAGE), GeData(LONG(kStageChannelsAdvection)));
  // Sent last, so the operator is updated once, with its links and stage already in place.
  op->Message(MSG_UPDATE);
  return op;
}

Bool C4D_GridChannel_Object::Message(GeListNode* node, LONG type, void* data) {
  auto* op = dynamic_cast<BaseObject*>(node);
  if (!op) return TRUE;
  switch (type) {
    case MSG_DESCRIPTION_COMMAND: {
      const auto* cmd = static_cast<const DescriptionCommand*>(data);
      // The null test must come first because the id is read through `cmd`. A press on another
      // button, or on a channel outside a scene, ends here without opening an undo group.
      if (!cmd || cmd->id[0].id != TLCHANNEL_ADD_ADVECTION || !GetSceneOfNode(op)) break;
      // The operator goes into the channel's own document, where the undo group is.
      BaseDocument* doc = op->GetDocument();
      doc->StartUndo();
      CreateAdvection(op, doc);
      doc->EndUndo();
      break;
    }
    case MSG_DESCRIPTION_VALIDATE:
      // Vector channels keep vectors under the same ids, so reading and writing them as reals here
      // would destroy their maximum.
      if (HasScalarRange()) {
        BaseContainer* bc = op->GetDataInstance();
        // Only the maximum moves, and only upwards. Minimum 1.0 with maximum 1.005 gives a floor
        // of 1.01, which becomes the maximum; minimum 0 with maximum 1 gives a floor of 0.01 and
        // leaves 1 alone.
        const double floor = bc->GetReal(TLCHANNELSCALAR_MINIMUM) + kRangeGap;
        bc->SetReal(TLCHANNELSCALAR_MAXIMUM, std::max(bc->GetReal(TLCHANNELSCALAR_MAXIMUM), floor));
      }
      break;
    case MSG_MENUPREPARE:
      // The message data is the document to insert into. A null document or a refused StartUndo
      // skips the creation, and EndUndo runs only after a successful StartUndo. Unlike the button,
      // this path asks for no scene.
      if (auto* doc = static_cast<BaseDocument*>(data); doc && doc->StartUndo()) {
        CreateAdvection(op, doc);
        doc->EndUndo();
      }
      break;
    case MSG_DESCRIPTION_CHECKDRAGANDDROP:
      if (auto* dd = static_cast<DescriptionCheckDragAndDrop*>(data)) {
        const auto* dropped = dynamic_cast<const BaseList2D*>(dd->element);
        // An element that is null or no BaseList2D gets kind 0, which matches neither operator id,
        // so the operator list refuses it. Any other parameter accepts every drop as far as this
        // check goes.
        const LONG kind = dropped ? dropped->GetType() : 0;
        dd->result =
            dd->id[0].id != TLCHANNEL_OPERATORS || kind == ID_TLCHANNELOP_MATH || kind == ID_TLCHANNELOP_COFFEE;
      }
      break;
    default:
      break;
  }
  return TRUE;
}

Bool C4D_GridChannel_Object::GetDDescription(GeListNode* node, Description* description, LONG& flags) {
  auto* bl = dynamic_cast<BaseList2D*>(node);
  // The recursion lock is answered before anything is loaded, so a nested request cannot start
  // another load.
  if (!bl || !description || (flags & DESCFLAGS_DESC_RECURSIONLOCK)) return FALSE;
  if (!description->LoadDescription(bl->GetType())) return FALSE;
  // A display type other than volume counts as slice for the parameters below, although DrawNode
  // treats every type other than slice as volume.
  const Bool volume = bl->GetDataInstance()->GetLong(TLCHANNEL_DISPLAY_TYPE) == TLCHANNEL_DISPLAY_TYPE_VOLUME;
  for (LONG id : {TLCHANNEL_SLICE_PLANE, TLCHANNEL_SLICE_POSITION, TLCHANNEL_SLICE_FADE})
    HideDescriptionParameter(description, nullptr, id, volume);
  for (LONG id : {TLCHANNEL_VOLUME_SETTING_1019, TLCHANNEL_VOLUME_SETTING_1020})
    HideDescriptionParameter(description, nullptr, id, !volume);
  // Vector channels draw points, which no gradient colours; a temperature slice takes the fire one.
  HideDescriptionParameter(description, nullptr, TLCHANNEL_SMOKE_GRADIENT, !volume || !HasScalarRange());
  for (LONG id : {TLCHANNEL_VOLUME_GRADIENTS, TLCHANNEL_FIRE_GRADIENT})
    HideDescriptionParameter(description, nullptr, id, !HasScalarRange());
  HideDescriptionParameter(description, nullptr, kBasePipelineGroup, TRUE);
  // Set only after LoadDescription has succeeded, and before the node base continues with the same
  // description and flags.
  flags |= DESCFLAGS_DESC_LOADED;
  return C4D_TolumNode::GetDDescription(node, description, flags);
}

Bool C4D_GridChannel_Object::GetDEnabling(GeListNode* node, const DescID& id, const GeData& t_data, LONG flags,
                                          const BaseContainer* itemdesc) {
  // Decided here alone; the node base is not asked about this parameter. Without a container it is
  // greyed out.
  if (id[0].id == TLCHANNEL_DISPLAY_HIGH) {
    const BaseContainer* bc = DataOf(node);
    return bc && bc->GetLong(TLCHANNEL_DISPLAY_TYPE) != TLCHANNEL_DISPLAY_TYPE_VOLUME;
  }
  return C4D_TolumNode::GetDEnabling(node, id, t_data, flags, itemdesc);
}

LONG C4D_GridChannel_Object::DrawNode(BaseObject* op, LONG drawpass, BaseDraw* bd, BaseDrawHelp* bh) {
  if (drawpass != DRAWPASS_OBJECT) return DRAWRESULT_OK;
  if (!op || !bd || op->GetEditorMode() == MODE_OFF) return DRAWRESULT_SKIP;
  // The grid's placement is used directly as drawing coordinates, so the object's own matrix must
  // not apply. From here on each return has to call restore() first, or later drawing would
  // inherit the identity matrix.
  bd->SetMatrix_Matrix(op, Matrix());
  const auto restore = [&] { bd->SetMatrix_Matrix(op, bh ? bh->GetMg() : Matrix()); };
  TolumScene* scene = GetSceneOfNode(op);
  const bool scalar = HasScalarRange();
  // At most one of the two pointers is set, chosen by the class of the host object. The grid check
  // below must pass before either is dereferenced.
  ScalarChannelD* scalarChannel = scalar ? dynamic_cast<ScalarChannelD*>(FindScalarChannel(scene, op)) : nullptr;
  VectorChannelD* vectorChannel = scalar ? nullptr : dynamic_cast<VectorChannelD*>(FindVectorChannel(scene, op));
  const bool hasGrid = scalar ? ChannelHasSourceGrid(scalarChannel) : ChannelHasSourceGrid(vectorChannel);
  if (!hasGrid) {
    restore();
    return DRAWRESULT_SKIP;
  }
  const EGrid<double, double>* grid =
      scalar ? scalarChannel->GetSourceGrid(0) : vectorChannel->GetSourceGrid(0);
  const BaseContainer* bc = op->GetDataInstance();
  bd->SetPen(Vector(1, 1, 1));
  if (bc->GetBool(TLCHANNEL_DRAW_BOX)) {
    // The outline is inset by one spacing on each side, hence twice the spacing off the size:
    // origin 0, size 10 and spacing 1 draw a box from 1 to 9.
    const GridSpace& g = grid->placement;
    DrawBoxOutline(g.origin + g.spacing, g.size - g.spacing * 2.0, bd);
  }
  const LONG type = bc->GetLong(TLCHANNEL_DISPLAY_TYPE);
  const Real low = bc->GetReal(TLCHANNEL_DISPLAY_LOW), high = bc->GetReal(TLCHANNEL_DISPLAY_HIGH);
  const Vector colour = bc->GetVector(TLCHANNEL_DISPLAY_COLOR);
  if (type != TLCHANNEL_DISPLAY_TYPE_SLICE) {
    if (scalar) {
      // The playback divider applies only while the animation runs in the editor; during an
      // external rendering the resting value is used even if the animation is running.
      const bool playing =
          CheckIsRunning(CHECKISRUNNING_ANIMATIONRUNNING) && !CheckIsRunning(CHECKISRUNNING_EXTERNALRENDERING);
      const LONG divider = playing ? bc->GetLong(TLCHANNEL_COARSENING_PLAYING, 2) : bc->GetLong(TLCHANNEL_COARSENING, 1);
      DrawScalarChannelVolume(scalarChannel, bd, bh, std::int32_t(divider), 1.0,
                              bc->GetReal(TLCHANNEL_VOLUME_SETTING_1019, 0.0),
                              bc->GetReal(TLCHANNEL_VOLUME_SETTING_1020, 0.0), bc->GetReal(TLCHANNEL_DISPLAY_LOW, 0.01),
                              DisplayGradient(bc, TLCHANNEL_SMOKE_GRADIENT),
                              DisplayGradient(bc, TLCHANNEL_FIRE_GRADIENT));
    } else {
      DrawVectorChannelPoints(vectorChannel, bd, bh, colour, low, high, false,
                              bc->GetBool(TLCHANNELVECTOR_COLOR_FROM_VECTOR));
    }
  } else if (const LONG plane = bc->GetLong(TLCHANNEL_SLICE_PLANE); plane >= 1) {
    // Stored planes count from 1 while the slice functions take them from 0, hence `plane - 1`
    // below. The default of no plane is 0, fails the test above and draws nothing.
    const Real position = bc->GetReal(TLCHANNEL_SLICE_POSITION);
    const bool fade = bc->GetBool(TLCHANNEL_SLICE_FADE);
    const Gradient* heat = DisplayGradient(bc, TLCHANNEL_FIRE_GRADIENT);
    // `heat` is null unless the channel colours by its gradients, so a temperature channel without
    // them is drawn like any other scalar slice.
    if (scalar && heat && scalarChannel->GetTypeId() == kTypeTemperatureGridChannel)
      DrawTemperatureSlice(*grid, bd, position, std::int32_t(plane - 1), heat);
    else if (scalar)
      DrawScalarChannelSlice(scalarChannel, bd, bh, position, std::int32_t(plane - 1), low, high, colour, fade);
    else
      DrawVectorChannelSlice(vectorChannel, bd, bh, 0.0, position, std::int32_t(plane - 1), low, high, colour, fade,
                             bc->GetBool(TLCHANNELVECTOR_COLOR_FROM_VECTOR));
  }
  restore();
  return DRAWRESULT_OK;
}

// ---- the five channels

Bool C4D_ScalarChannel_Object::Init(GeListNode* node) {
  if (BaseContainer* bc = DataOf(node)) {
    bc->SetReal(TLCHANNELSCALAR_MINIMUM, 0.0);
    bc->SetReal(TLCHANNELSCALAR_MAXIMUM, 1.0);
    bc->SetReal(TLCHANNELSCALAR_RESET_VALUE, 0.0);
  }
  return C4D_GridChannel_Object::Init(node);
}

// These parameters share ids 1050 to 1052 with the scalar range but hold vectors, which is why
// this class answers FALSE to HasScalarRange.
Bool C4D_VectorChannel_Object::Init(GeListNode* node) {
  if (BaseContainer* bc = DataOf(node)) {
    bc->SetVector(TLCHANNELVECTOR_MINIMUM, Vector(0, 0, 0));
    bc->SetVector(TLCHANNELVECTOR_MAXIMUM, Vector(1, 1, 1));
    bc->SetVector(TLCHANNELVECTOR_RESET_VALUE, Vector(0, 0, 0));
    bc->SetBool(TLCHANNELVECTOR_COLOR_FROM_VECTOR, FALSE);
  }
  return C4D_GridChannel_Object::Init(node);
}

Bool C4D_TempChannel_Object::Init(GeListNode* node) {
  // The scalar defaults must run first: they write 1.0 under the same id as the temperature
  // maximum and would overwrite the 5000.
  if (!C4D_ScalarChannel_Object::Init(node)) return FALSE;
  if (BaseContainer* bc = DataOf(node)) bc->SetReal(TLCHANNELTEMP_MAXIMUM, 5000.0);
  return TRUE;
}

Bool C4D_TempChannel_Object::GetDEnabling(GeListNode* node, const DescID& id, const GeData& t_data, LONG flags,
                                          const BaseContainer* itemdesc) {
  // This only greys the field out; the range check still reads the minimum, so with the default 0
  // the maximum cannot fall below 0.01.
  if (id[0].id == TLCHANNELTEMP_MINIMUM) return FALSE;
  return C4D_ScalarChannel_Object::GetDEnabling(node, id, t_data, flags, itemdesc);
}

Bool C4D_FuelChannel_Object::Init(GeListNode* node) {
  // The fuel value has its own id, so it can be written before the scalar defaults without being
  // overwritten, unlike the temperature maximum.
  if (BaseContainer* bc = DataOf(node)) bc->SetReal(TLCHANNELFUEL_FUEL, 600.0);
  return C4D_ScalarChannel_Object::Init(node);
}

Bool C4D_FuelChannel_Object::GetDEnabling(GeListNode* node, const DescID& id, const GeData& t_data, LONG flags,
                                          const BaseContainer* itemdesc) {
  if (id[0].id == TLCHANNELFUEL_MINIMUM) return FALSE;
  return C4D_ScalarChannel_Object::GetDEnabling(node, id, t_data, flags, itemdesc);
}

Bool C4D_FireChannel_Object::Init(GeListNode* node) {
  if (BaseContainer* bc = DataOf(node)) {
    bc->SetReal(TLCHANNELFIRE_COMBUSTION_0, 1600.0);
    bc->SetReal(TLCHANNELFIRE_COMBUSTION_1, 2.5);
    bc->SetReal(TLCHANNELFIRE_COMBUSTION_2, 0.5);
  }
  return C4D_ScalarChannel_Object::Init(node);
}

Bool C4D_FireChannel_Object::GetDEnabling(GeListNode* node, const DescID& id, const GeData& t_data, LONG flags,
                                          const BaseContainer* itemdesc) {
  // Fire greys out both ends of the range, yet it still counts as scalar, so validation keeps
  // raising its maximum when needed.
  if (id[0].id == TLCHANNELFIRE_MINIMUM || id[0].id == TLCHANNELFIRE_MAXIMUM) return FALSE;
  return C4D_ScalarChannel_Object::GetDEnabling(node, id, t_data, flags, itemdesc);
}

/*
 * Gives the noise constraint object its start values, a trimmed parameter list and a preview image
 * among its settings. An edit to a noise parameter raises a counter in SetDParameter,
 * GetDParameter hands that counter out inside the button's value, and Message draws the image from
 * the node's container when the host asks for it. Messages and parameter reads that do not concern
 * the preview go on to C4D_TolumNode.
 */
#include "constraints/noise_constraint_nodes.h"

#include "constraints/noise_preview.h"
#include "host/bitmap_button.h"
#include "host/c4d_noise.h"
#include "host/description.h"

using namespace QUARN_GLOBAL::QUARN_TOLUM;

namespace {

// An id without any level gives 0, so id[0] is read only when it exists.
LONG IdOf(const DescID& id) { return id.GetDepth() > 0 ? id[0].id : 0; }

}  // namespace

Bool C4D_Constraint_Noise_Object::Init(GeListNode* node) {
  if (BaseContainer* bc = NodeContainer(node)) {
    bc->SetLong(TLCSNOISE_TYPE, NOISE_DEFAULT);
    bc->SetReal(TLCSNOISE_SCALE, 1.0);
    bc->SetVector(TLCSNOISE_AXIS_SCALE, Vector(1.0, 1.0, 1.0));
    bc->SetReal(TLCSNOISE_OCTAVES, 3.0);
    bc->SetReal(TLCSNOISE_CONTRAST, 1.0);
    bc->SetReal(TLCSNOISE_SPEED, 0.0);
    bc->SetLong(TLCSNOISE_SEED, 0);
    bc->SetReal(TLCSNOISE_BRIGHTNESS, 0.0);
    bc->SetLong(TLCSNOISE_REPEAT, 0);
    bc->SetReal(TLCSNOISE_LOW_CLIP, 0.0);
    bc->SetReal(TLCSNOISE_HIGH_CLIP, 1.0);
    bc->SetReal(TLCSNOISE_DETAIL_ATTENUATION, 1.0);
    bc->SetReal(TLCSNOISE_SAMPLE_RADIUS, 1.0);
    bc->SetBool(TLCSNOISE_ABSOLUTE, FALSE);
  }
  return InitConstraint(node);
}

Bool C4D_Constraint_Noise_Object::GetDDescription(GeListNode* node, Description* description, LONG& flags) {
  if (!LoadNodeDescription(node, description, flags)) return FALSE;
  if (BaseContainer* types = description->GetParameterI(DescID(TLCSNOISE_TYPE))) {
    LONG count = 0;
    const NoiseTypeEntry* menu = C4DNoise::GetTypeMenu(&count);
    BaseContainer cycle;
    // The host's type number is the key of each entry, so the node stores the noise type itself
    // and not a position in the menu.
    for (LONG i = 0; i < count; ++i) cycle.SetString(menu[i].type, String(menu[i].name));
    types->SetContainer(DESC_CYCLE, cycle);
  }
  for (LONG id : {TLCONSTRAINT_CLAMP_LOW, TLCONSTRAINT_CLAMP_HIGH, TLCONSTRAINT_INPUT_MIN, TLCONSTRAINT_INPUT_MAX})
    HideDescriptionParameter(description, nullptr, id, TRUE);
  flags |= DESCFLAGS_DESC_LOADED;
  return C4D_TolumNode::GetDDescription(node, description, flags);
}

Bool C4D_Constraint_Noise_Object::GetDParameter(GeListNode* node, const DescID& id, GeData& t_data, LONG& flags) {
  if (IdOf(id) != TLCSNOISE_PREVIEW) return C4D_TolumNode::GetDParameter(node, id, t_data, flags);
  t_data = GeData(CUSTOMDATATYPE_BITMAPBUTTON, BitmapButtonStruct(node, TLCSNOISE_PREVIEW, previewCounter_));
  flags |= DESCFLAGS_GET_PARAM_GET;
  return TRUE;
}

Bool C4D_Constraint_Noise_Object::SetDParameter(GeListNode* node, const DescID& id, const GeData& t_data,
                                                LONG& flags) {
  const LONG p = IdOf(id);
  // The range test below relies on the ids from scale to sample radius being one block of noise
  // parameters; any id placed between them counts as an image change too.
  if (p == TLCSNOISE_PREVIEW) previewCounter_ = 0;
  else if (p >= TLCSNOISE_SCALE && p <= TLCSNOISE_SAMPLE_RADIUS) ++previewCounter_;
  return C4D_TolumNode::SetDParameter(node, id, t_data, flags);
}

Bool C4D_Constraint_Noise_Object::Message(GeListNode* node, LONG type, void* data) {
  if (type == MSG_DESCRIPTION_GETBITMAP) {
    auto* request = static_cast<DescriptionGetBitmap*>(data);
    const BaseContainer* bc = NodeContainer(node);
    if (request && bc && IdOf(request->id) == TLCSNOISE_PREVIEW) {
      // If no bitmap could be made, request->bmp stays as it was and the request still counts as
      // answered.
      if (BaseBitmap* bmp = RenderNoisePreview(*bc)) request->bmp = bmp;
      return TRUE;
    }
  }
  return C4D_TolumNode::Message(node, type, data);
}

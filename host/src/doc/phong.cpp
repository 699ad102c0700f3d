/*
 * Switches an object's phong shading by making, updating or freeing its Tphong tag; switching it
 * off without a tag also succeeds.
 */
#include "host/phong.h"

#include "host/render.h"

Bool SetPhong(BaseObject* op, Bool on, Bool anglelimit, Real angle) {
  if (!op) return FALSE;
  BaseTag* tag = op->GetTag(Tphong);
  if (!on) {
    if (tag) BaseTag::Free(tag);
    return TRUE;
  }
  if (!tag && !(tag = op->MakeTag(Tphong))) return FALSE;
  BaseContainer* bc = tag->GetDataInstance();
  bc->SetBool(PHONGTAG_PHONG_ANGLELIMIT, anglelimit);
  bc->SetReal(PHONGTAG_PHONG_ANGLE, angle);
  return TRUE;
}

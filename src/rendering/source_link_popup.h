// The popup behind the link buttons of the sampling shaders: the simulation objects that may serve
// as a source, a separator, further host objects, a separator and a "Create.." sub-menu of the
// kinds that may be made for it. A made object goes to the top of the active document.
//
//   std::vector<iBase*> channels;
//   CollectScalarChannels(scene, nullptr, channels);
//   ShowSourceLinkPopup(FromNodeGroup(cmd), channels, {}, shader, shader->GetDataInstance(), 3000,
//                       {{1300027, "Scalar Channel"}});
#pragma once

#include <vector>

#include "nodebase/link_menu.h"

// Links the choice into `paramId` of `container` within one undo step of the active document (a
// kind is made at the top level, sent message 22, and tagged 5693 when the press came through a
// node group). TRUE when a choice was acted on, also when making the object failed; FALSE when the
// menu was dismissed or no undo step could be started.
Bool ShowSourceLinkPopup(Bool fromNodeGroup, const std::vector<QUARN_GLOBAL::QUARN_TOLUM::iBase*>& engineCandidates,
                         const std::vector<BaseList2D*>& hostCandidates, BaseList2D* node, BaseContainer* container,
                         LONG paramId, const std::vector<LinkMenuEntry>& kinds);

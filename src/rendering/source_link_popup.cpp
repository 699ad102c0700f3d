/*
 * Forwards to ShowLinkMenu with the trailing options fixed, so that callers of this popup share
 * one menu layout and one way of creating objects, and returns its result unchanged.
 */
#include "rendering/source_link_popup.h"

Bool ShowSourceLinkPopup(Bool fromNodeGroup, const std::vector<QUARN_GLOBAL::QUARN_TOLUM::iBase*>& engineCandidates,
                         const std::vector<BaseList2D*>& hostCandidates, BaseList2D* node, BaseContainer* container,
                         LONG paramId, const std::vector<LinkMenuEntry>& kinds) {
  return ShowLinkMenu(fromNodeGroup, engineCandidates, hostCandidates, node, container, paramId, kinds, FALSE,
                      LINKMENU_CREATE_ALWAYS, 0, TRUE, TRUE);
}

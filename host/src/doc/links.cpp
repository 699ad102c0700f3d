#include "host/base_link.h"

// Nodes come with the document layer; until then every link is empty.
BaseList2D* BaseLink::GetLink(const BaseDocument*, LONG) const { return nullptr; }
void BaseLink::SetLink(BaseList2D*) { uid_ = 0; }

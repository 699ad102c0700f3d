// Test support: a host object that draws its own icon (a red first pixel), with its alpha unless
// its parameter kIconOpaque is set.
//
//   icon_test::Types types;                       // the type kIconNode while it lives
//   BaseObject* op = doc.Add(icon_test::kIconNode, "iconed");
#pragma once

#include "host/host.h"
#include "hostkit/doc_fixture.h"

namespace icon_test {

constexpr LONG kIconNode = 1399160;
constexpr LONG kIconOpaque = 9100;

class IconNode : public NodeData {
 public:
  Bool Message(GeListNode* node, LONG type, void* data) override {
    if (type != MSG_GETCUSTOMICON || !data) return TRUE;
    auto* request = static_cast<GetCustomIconData*>(data);
    IconData* dat = request->dat;
    if (!dat || !dat->bmp) return TRUE;
    dat->bmp->SetPixel(dat->x, dat->y, 255, 0, 0);
    if (static_cast<BaseList2D*>(node)->GetDataInstance()->GetBool(kIconOpaque)) dat->flags &= ~ICONDATAFLAGS_APPLYALPHA;
    request->filled = TRUE;
    return TRUE;
  }
};

struct Types {
  Types() : scope({kIconNode}) {
    hostkit::RegisterTestType(kIconNode, hostimpl::NodeKind::Object, hostkit::AllocData<IconNode>);
  }
  hostkit::NodeTypeScope scope;
};

}  // namespace icon_test

#include "channels/channel_operator_coffee.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

ChannelOperator_Coffee::ChannelOperator_Coffee(BaseObject* host, TolumScene* scene)
    : iObject(host, scene), scriptHost_(gNew(C4D_CoffeeGui_ChannelOperator)) {}

ChannelOperator_Coffee::ChannelOperator_Coffee(const ChannelOperator_Coffee& other)
    : iObject(other), scriptHost_(gNew(C4D_CoffeeGui_ChannelOperator)), factor_(other.factor_) {}

ChannelOperator_Coffee::~ChannelOperator_Coffee() {
  ChannelOperator_Coffee::Finish();
  gDelete(scriptHost_);
  input_ = nullptr;
  vectorInput_ = nullptr;
  records_.clear();
  records_.shrink_to_fit();
}

void ChannelOperator_Coffee::SetInput(iBase* source) {
  if (!source) return;
  input_ = source;
  const int type = source->GetTypeId();
  if (type == kTypeVectorGridChannel || type == kTypeVelocityGridChannel) vectorInput_ = source;
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM

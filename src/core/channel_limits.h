// @brief A scalar channel's value limits, the range its cells are held to, for readers that hold
// the channel by pointer and may hold none.
//
//   const double low = ChannelValueMinimum(channel), high = ChannelValueMaximum(channel);
#pragma once

namespace QUARN_GLOBAL::QUARN_TOLUM {

// The lower limit of a scalar channel; 0 without a channel.
template <class Channel>
auto ChannelValueMinimum(const Channel* channel) -> decltype(channel->GetMinimum()) {
  return channel ? channel->GetMinimum() : decltype(channel->GetMinimum()){};
}

// The upper limit of a scalar channel; 0 without a channel.
template <class Channel>
auto ChannelValueMaximum(const Channel* channel) -> decltype(channel->GetMaximum()) {
  return channel ? channel->GetMaximum() : decltype(channel->GetMaximum()){};
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM

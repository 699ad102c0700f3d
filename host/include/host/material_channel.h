// The channels of a material: a colour and, optionally, a shader whose output replaces it. The
// standard material (5703) has the colour channel (its colour times its brightness, shader 2002)
// and the luminance channel (black, shader 8000); other ids and other materials have none.
//
//   BaseChannel* channel = BaseChannel::Get(material, CHANNEL_COLOR);
//   if (channel && channel->InitTexture(irs) == INITRENDERRESULT_OK) {
//     Vector c = channel->Sample(&cd);   // from any thread
//     channel->FreeTexture();
//   }
//   BaseChannel::Free(channel);
#pragma once

#include "host/render.h"

// Channel ids: 1 to 12 name channels, 0 and 13 on none.
enum : LONG {
  CHANNEL_COLOR = 1,
  CHANNEL_LUMINANCE = 2,
  CHANNEL_TRANSPARENCY = 3,
  CHANNEL_REFLECTION = 4,
  CHANNEL_ENVIRONMENT = 5,
  CHANNEL_FOG = 6,
  CHANNEL_BUMP = 7,
  CHANNEL_ALPHA = 8,
  CHANNEL_SPECULAR = 9,
  CHANNEL_SPECULARCOLOR = 10,
  CHANNEL_GLOW = 11,
  CHANNEL_DISPLACEMENT = 12,
  CHANNEL_COUNT = 13,  // every id is below this
};

class BaseChannel {
 public:
  // A new record of channel `id` of `mat`, read from the material's parameters now; nullptr for no
  // material, an id the material has no channel for, or when memory is short.
  static BaseChannel* Get(BaseMaterial* mat, LONG id);
  static void Free(BaseChannel*& channel);
  ~BaseChannel();

  LONG GetId() const { return id_; }
  Vector GetColor() const { return colour_; }
  // The linked shader, or nullptr.
  BaseShader* GetShader() const { return shader_; }
  // Prepares the shader for sampling: INITRENDERRESULT_OK, also without a shader, or the shader's
  // own code (it is then released). A prepared channel is released first.
  LONG InitTexture(const InitRenderStruct& irs);
  void FreeTexture();
  // The prepared shader's output for the sample, else the colour.
  Vector Sample(ChannelData* cd) const;

 private:
  BaseChannel() = default;

  LONG id_ = 0;
  Vector colour_;
  BaseShader* shader_ = nullptr;  // the material's
  bool prepared_ = false;
};

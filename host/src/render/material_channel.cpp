/*
 * Turns a material's colour or luminance settings into a channel object that can be sampled. Get
 * makes it, InitTexture prepares its shader, Sample asks that shader or falls back to the plain
 * colour, and FreeTexture undoes the preparation, at the latest in the destructor.
 */
#include "host/material_channel.h"

#include <new>

namespace {

ShaderData* ShaderDataOf(BaseShader* shader) {
  return shader ? dynamic_cast<ShaderData*>(shader->GetNodeData()) : nullptr;
}

}  // namespace

BaseChannel* BaseChannel::Get(BaseMaterial* mat, LONG id) {
  if (!mat || mat->GetType() != Mmaterial) return nullptr;
  const BaseContainer* bc = mat->GetDataInstance();
  if (!bc) return nullptr;
  LONG shaderId = 0;
  Vector colour;
  switch (id) {
    case CHANNEL_COLOR:
      colour = bc->GetVector(MATERIAL_COLOR_COLOR, Vector(0.8, 0.8, 0.8)) * bc->GetReal(MATERIAL_COLOR_BRIGHTNESS, 1.0);
      shaderId = MATERIAL_COLOR_SHADER;
      break;
    case CHANNEL_LUMINANCE:
      shaderId = MATERIAL_LUMINANCE_SHADER;
      break;
    default:
      return nullptr;
  }
  auto* channel = new (std::nothrow) BaseChannel();
  if (!channel) return nullptr;
  channel->id_ = id;
  channel->colour_ = colour;
  // Only a shader of the material itself counts, as renders sample it.
  auto* shader = dynamic_cast<BaseShader*>(bc->GetLink(shaderId, mat->GetDocument()));
  for (BaseShader* s = mat->GetFirstShader(); s && shader; s = s->GetNext())
    if (s == shader) channel->shader_ = shader;
  return channel;
}

void BaseChannel::Free(BaseChannel*& channel) {
  delete channel;
  channel = nullptr;
}

BaseChannel::~BaseChannel() { FreeTexture(); }

LONG BaseChannel::InitTexture(const InitRenderStruct& irs) {
  // Releases an earlier preparation first, so that repeated calls do not stack up.
  FreeTexture();
  ShaderData* data = ShaderDataOf(shader_);
  // A channel without a shader succeeds unprepared, and Sample then gives the plain colour.
  if (!data) return INITRENDERRESULT_OK;
  const LONG result = data->InitRender(shader_, irs);
  if (result != INITRENDERRESULT_OK) {
    // prepared_ stays false after a failure, so FreeTexture will not release the shader a second
    // time.
    data->FreeRender(shader_);
    return result;
  }
  prepared_ = true;
  return INITRENDERRESULT_OK;
}

void BaseChannel::FreeTexture() {
  if (prepared_)
    if (ShaderData* data = ShaderDataOf(shader_)) data->FreeRender(shader_);
  prepared_ = false;
}

Vector BaseChannel::Sample(ChannelData* cd) const {
  if (prepared_ && shader_) return shader_->Sample(cd);
  return colour_;
}

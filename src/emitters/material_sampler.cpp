#include "emitters/material_sampler.h"

#include "host/material_channel.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

ShaderData* ShaderDataOf(BaseShader* shader) { return shader ? dynamic_cast<ShaderData*>(shader->GetNodeData()) : nullptr; }

}  // namespace

MaterialSampler::~MaterialSampler() { Release(); }

void MaterialSampler::Release() {
  if (ready_)
    if (ShaderData* data = ShaderDataOf(shader_)) data->FreeRender(shader_);
  shader_ = nullptr;
  BaseChannel::Free(channel_);
  ready_ = false;
}

LONG MaterialSampler::InitFromMaterial(BaseMaterial* material, LONG channel, double time, BaseDocument* doc) {
  Release();
  if (!doc || channel < 1 || channel >= CHANNEL_COUNT) return kNoChannel;
  channel_ = BaseChannel::Get(material, channel);
  if (!channel_) return kNoChannel;
  InitRenderStruct irs;
  irs.doc = doc;
  if (channel_->InitTexture(irs) != INITRENDERRESULT_OK) {
    BaseChannel::Free(channel_);
    return kRefused;
  }
  (void)time;  // the host's shaders read the document's time themselves
  ready_ = true;
  return kOk;
}

LONG MaterialSampler::InitFromShader(BaseList2D* shaderLink, double time, BaseDocument* doc) {
  Release();
  auto* shader = dynamic_cast<BaseShader*>(shaderLink);
  if (!doc || !shader) return kNoShader;
  InitRenderStruct irs;
  irs.doc = doc;
  ShaderData* data = ShaderDataOf(shader);
  if (data && data->InitRender(shader, irs) != INITRENDERRESULT_OK) {
    data->FreeRender(shader);
    return kRefused;
  }
  (void)time;  // the host's shaders read the document's time themselves
  shader_ = shader;
  ready_ = true;
  return kOk;
}

Vector MaterialSampler::Sample(const Vector& uvw, VolumeData* vd, double time) const {
  if (!ready_ || (!shader_ && !channel_)) return Vector(1.0, 1.0, 1.0);
  ChannelData cd;
  cd.p = Vector((uvw.x - uvOffset_.x) / uvScale_.x, (uvw.y - uvOffset_.y) / uvScale_.y, uvw.z);
  cd.t = time;
  cd.vd = vd;
  cd.scale = 1.0;
  return channel_ ? channel_->Sample(&cd) : shader_->Sample(&cd);
}

Vector MaterialSampler::SampleAtUV(const Vector& uvw, double time) const { return Sample(uvw, nullptr, time); }

Vector MaterialSampler::SampleAtPoint(const Vector& point, const Vector& uvw, double time) const {
  VolumeData vd;
  vd.p = point;
  vd.back_p = point;
  return Sample(uvw, &vd, time);
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM

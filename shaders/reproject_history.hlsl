// Placeholder until the reprojection shader lands: clears both outputs, keeping the binding contract.
cbuffer g_constants : register(b0) {
  uint src_width;
  uint src_height;
  uint dst_width;
  uint dst_height;
};

Texture2D<DATA_TYPE_VECTOR> g_history_color : register(t1);
RWBuffer<DATA_TYPE> g_velocity : register(u2);
RWBuffer<DATA_TYPE> g_reprojected_color : register(u3);
RWBuffer<DATA_TYPE> g_onscreen_mask : register(u4);
SamplerState g_history_sampler : register(s5);

[numthreads(GROUP_SIZE, GROUP_SIZE, 1)]
void main(uint3 id : SV_DispatchThreadID) {
  if (id.x >= dst_width || id.y >= dst_height) return;
  const uint plane = dst_width * dst_height;
  const uint index = id.y * dst_width + id.x;
  for (uint c = 0; c < 3; ++c) g_reprojected_color[c * plane + index] = (DATA_TYPE)0;
  g_onscreen_mask[index] = (DATA_TYPE)0;
}

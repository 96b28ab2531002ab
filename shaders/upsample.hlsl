// Placeholder until the upsample shader lands: clears both outputs, keeping the binding contract.
cbuffer g_constants : register(b0) {
  uint src_height;
  uint src_width;
  uint dst_height;
  uint dst_width;
};

RWBuffer<DATA_TYPE> g_input_color : register(u1);
RWBuffer<DATA_TYPE> g_jitter : register(u2);
RWBuffer<DATA_TYPE> g_upsampled_color : register(u3);
RWBuffer<DATA_TYPE> g_temporal_weight : register(u4);

[numthreads(GROUP_SIZE, GROUP_SIZE, 1)]
void main(uint3 id : SV_DispatchThreadID) {
  if (id.x >= dst_width || id.y >= dst_height) return;
  const uint plane = dst_width * dst_height;
  const uint index = id.y * dst_width + id.x;
  for (uint c = 0; c < 3; ++c) g_upsampled_color[c * plane + index] = (DATA_TYPE)0;
  g_temporal_weight[index] = (DATA_TYPE)0;
}

// Placeholder until the unjitter shader lands: clears the output, keeping the binding contract.
cbuffer g_constants : register(b0) {
  uint height;
  uint width;
};

RWBuffer<DATA_TYPE> g_input_color : register(u1);
RWBuffer<DATA_TYPE> g_jitter : register(u2);
RWBuffer<DATA_TYPE> g_unjittered_color : register(u3);

[numthreads(GROUP_SIZE, GROUP_SIZE, 1)]
void main(uint3 id : SV_DispatchThreadID) {
  if (id.x >= width || id.y >= height) return;
  const uint plane = width * height;
  const uint index = id.y * width + id.x;
  for (uint c = 0; c < 3; ++c) g_unjittered_color[c * plane + index] = (DATA_TYPE)0;
}

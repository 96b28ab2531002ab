// Placeholder until the copy kernel lands: clears the texture, keeping the binding contract.
cbuffer g_constants : register(b0) {
  uint4 dims_nchw;
  uint4 in_strides_nchw;
};

RWBuffer<DATA_TYPE> g_in_buffer : register(u1);
RWTexture2D<DATA_TYPE_VECTOR> g_out_texture : register(u2);

[numthreads(GROUP_SIZE, GROUP_SIZE, 1)]
void main(uint3 id : SV_DispatchThreadID) {
  if (id.x >= dims_nchw.w || id.y >= dims_nchw.z) return;
  g_out_texture[id.xy] = (DATA_TYPE_VECTOR)0;
}

// CustomCopyToTexture: copies channels 0, 1 and 2 of image 0 of an NCHW tensor buffer into
// texel (x, y) of an RGBA texture of the same height and width, with 1 in the fourth component.
// One thread per texel.

cbuffer g_constants : register(b0)
{
    uint4 dims_nchw;       // N, C, H, W; only H and W bound the copy
    uint4 in_strides_nchw; // element strides along N, C, H, W
};

RWBuffer<DATA_TYPE> g_in_buffer : register(u1);
RWTexture2D<DATA_TYPE_VECTOR> g_out_texture : register(u2);

[numthreads(GROUP_SIZE, GROUP_SIZE, 1)]
void main(uint2 dtid : SV_DispatchThreadID)
{
    const uint height = dims_nchw.z;
    const uint width = dims_nchw.w;
    if (dtid.x >= width || dtid.y >= height)
    {
        return;
    }

    // Image 0, channel 0: the dot product of (0, 0, y, x) with the strides, in uint arithmetic.
    const uint4 in_coords = uint4(0, 0, dtid.y, dtid.x);
    const uint in_offset = in_coords.x * in_strides_nchw.x + in_coords.y * in_strides_nchw.y +
                           in_coords.z * in_strides_nchw.z + in_coords.w * in_strides_nchw.w;
    const uint channel_stride = in_strides_nchw.y;

    DATA_TYPE_VECTOR texel;
    texel.x = g_in_buffer[in_offset];
    texel.y = g_in_buffer[in_offset + channel_stride];
    texel.z = g_in_buffer[in_offset + 2 * channel_stride];
    texel.w = 1;
    g_out_texture[dtid] = texel;
}

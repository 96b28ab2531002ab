// Upsample: one thread per pixel of an output twice the input's height and width. The output
// sample sits a quarter input pixel off the centre of the input pixel it falls in, moved by the
// jitter; its colour is the Gaussian-weighted mean (sigma 0.47 input pixels) of the 3 x 3 input
// pixels around the nearest one, and its temporal weight is the centre weight before
// normalisation.
//
// Tensors are planar NCHW; only image 0 and channel planes 0..2 are addressed. A plane that a
// view does not hold whole is neither read (it reads as 0) nor written.

cbuffer g_constants : register(b0)
{
    uint src_height;
    uint src_width;
    uint dst_height;
    uint dst_width;
    uint input_planes;     // whole channel planes (at most three) the colour view holds
    uint upsampled_planes; // likewise for the upsampled colour
    uint weight_planes;    // 1 when the temporal weight view holds its plane, else 0
};

RWBuffer<DATA_TYPE> g_input_color : register(u1);
RWBuffer<DATA_TYPE> g_jitter : register(u2);
RWBuffer<DATA_TYPE> g_upsampled_color : register(u3);
RWBuffer<DATA_TYPE> g_temporal_weight : register(u4);

static const uint kNumChannels = 3;
static const int kNumNeighbours = 9;
static const int kCentre = 4;
// x offset outermost; the order fixes the rounding of the weighted sums.
static const int2 kOffsets[kNumNeighbours] = {
    int2(-1, -1), int2(-1, 0), int2(-1, 1),
    int2(0, -1),  int2(0, 0),  int2(0, 1),
    int2(1, -1),  int2(1, 0),  int2(1, 1)
};
static const float kSubpixelOffset = 0.25;
static const float kSigma = 0.47;
static const float exp_input_factor = -0.5 / (kSigma * kSigma);
// Sample positions are kept within whole-number bounds of at least 2^24 and the extent plus
// this margin: beyond them every neighbour clamps to the edge pixel anyway, and from 2^24 on
// every float is whole, so the clamp changes neither dKO nor a pixel read, while the nearest
// pixel always converts to an int.
static const float kPositionMargin = 16.0;
static const float kWholeFloats = 16777216.0;  // 2^24

// Gaussian of the squared length of offset, without normalising constant.
float CalcPixelWeight(float2 offset)
{
    // Each product-sum is its own precise statement: compilers fuse a * b + c into one rounding
    // otherwise, which would part the result from a plain float evaluation.
    precise float squared_length = offset.x * offset.x + offset.y * offset.y;
    precise float exponent = squared_length * exp_input_factor;
    return exp(exponent);
}

// Whether a view holding `planes` whole planes holds plane c of the pixel at glob_id (always
// below plane_size). The pixel's index takes part so that the test is not on root constants
// alone: lavapipe compiles a copy of the shader specialised on such constants at each new
// pipeline and keeps it, which grows the heap prepare after prepare.
bool PlaneHeld(uint glob_id, uint c, uint planes, uint plane_size)
{
    return glob_id < (c < planes ? plane_size : 0);
}

// Written without a loop: it runs inside the unrolled neighbour loop.
float3 ReadColor(uint glob_id, uint plane_size)
{
    float3 color = float3(0.0, 0.0, 0.0);
    if (PlaneHeld(glob_id, 0, input_planes, plane_size))
    {
        color.x = g_input_color[glob_id];
    }
    if (PlaneHeld(glob_id, 1, input_planes, plane_size))
    {
        color.y = g_input_color[glob_id + plane_size];
    }
    if (PlaneHeld(glob_id, 2, input_planes, plane_size))
    {
        color.z = g_input_color[glob_id + 2 * plane_size];
    }
    return color;
}

[numthreads(GROUP_SIZE, GROUP_SIZE, 1)]
void main(uint3 group_id : SV_GroupID, uint3 group_thread_id : SV_GroupThreadID,
          uint3 dispatch_thread_id : SV_DispatchThreadID)
{
    const uint x = dispatch_thread_id.x;
    const uint y = dispatch_thread_id.y;
    if (x >= dst_width || y >= dst_height)
    {
        return;
    }
    const uint dst_glob_id = y * dst_width + x;

    const uint src_plane_size = src_width * src_height;
    const uint dst_plane_size = dst_width * dst_height;

    float2 subpx_offset = float2(kSubpixelOffset, kSubpixelOffset);
    if ((x & 1) == 0)
    {
        subpx_offset.x = -kSubpixelOffset;
    }
    if ((y & 1) == 0)
    {
        subpx_offset.y = -kSubpixelOffset;
    }
    const float2 jitter = float2(g_jitter[0], g_jitter[1]);

    precise float2 pos_o = float2(x / 2, y / 2) + subpx_offset + jitter;
    // Comparisons rather than clamp(), whose NaN result is the compiler's: a NaN component
    // (NaN jitter) goes to the lower bound, an infinite one to the bound on its side.
    const float2 bound = max(float2(src_width, src_height) + kPositionMargin, kWholeFloats);
    pos_o = pos_o >= -bound ? pos_o : -bound;
    pos_o = pos_o <= bound ? pos_o : bound;
    // round() takes halfway cases to the even integer.
    const float2 pos_k = round(pos_o);
    precise float2 dKO = pos_o - pos_k;
    const int2 pixel_k = int2(pos_k);

    float total_weight = 0.0;
    float3 total_pixel = float3(0.0, 0.0, 0.0);
    // Written with != so that a SPIR-V optimizer, whose unroller drops `precise` from the
    // copies it makes, leaves the unrolling to the driver; the attribute still asks for it.
    [unroll(kNumNeighbours)]
    for (int i = 0; i != kNumNeighbours; ++i)
    {
        const int2 neighbour_offset = kOffsets[i];
        precise float2 dPP = float2(neighbour_offset) - dKO;
        const float weight = CalcPixelWeight(dPP);
        if (i == kCentre && PlaneHeld(dst_glob_id, 0, weight_planes, dst_plane_size))
        {
            g_temporal_weight[dst_glob_id] = (DATA_TYPE)weight;
        }
        total_weight = total_weight + weight;

        const int2 neighbour = pixel_k + neighbour_offset;
        const uint src_y = min((uint)max(neighbour.y, 0), src_height - 1);
        const uint src_x = min((uint)max(neighbour.x, 0), src_width - 1);
        const uint src_glob_id = src_y * src_width + src_x;
        const float3 pixel = ReadColor(src_glob_id, src_plane_size);
        precise float3 weighted_sum = total_pixel + weight * pixel;
        total_pixel = weighted_sum;
    }
    precise float3 upsampled_pixel = total_pixel / total_weight;

    [unroll(kNumChannels)]
    for (uint c = 0; c < kNumChannels; ++c)
    {
        if (PlaneHeld(dst_glob_id, c, upsampled_planes, dst_plane_size))
        {
            g_upsampled_color[dst_glob_id + c * dst_plane_size] = (DATA_TYPE)upsampled_pixel[c];
        }
    }
}

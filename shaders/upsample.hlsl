// Upsample: an output twice the input's height and width. Each output sample sits a quarter
// input pixel off the centre of the input pixel it falls in, moved by the jitter; its colour is
// the Gaussian-weighted mean (sigma 0.47 input pixels) of the 3 x 3 input pixels around the
// nearest one, and its temporal weight is the centre weight before normalisation.
//
// One thread per input pixel computes the 2 x 2 outputs that fall in it. Their samples lie half
// a pixel apart per axis, so their nearest pixels are the same or neighbours, and one 4 x 4
// window of input pixels holds all four neighbourhoods: it is read once.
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
    uint pad;              // the second 16-byte register whole, as the root constants bind it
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

// The sample position kept within the whole-number bounds. Comparisons rather than clamp(),
// whose NaN result is the compiler's: a NaN component (NaN jitter) goes to the lower bound, an
// infinite one to the bound on its side.
float2 ClampPosition(float2 pos_o)
{
    const float2 bound = max(float2(src_width, src_height) + kPositionMargin, kWholeFloats);
    pos_o = pos_o >= -bound ? pos_o : -bound;
    return pos_o <= bound ? pos_o : bound;
}

static const int kWindow = 4;  // edge of the window of input pixels a thread reads

// The 3 x 3 neighbourhood, in kOffsets order, of the output whose nearest pixel lies `shift`
// (0 or 1 per axis) past window pixel (1, 1).
void Neighbourhood(float3 window[kWindow * kWindow], bool2 shift, out float3 neighbours[kNumNeighbours])
{
    [unroll(kNumNeighbours)]
    for (int i = 0; i < kNumNeighbours; ++i)
    {
        const int at = (kOffsets[i].y + 1) * kWindow + kOffsets[i].x + 1;
        const float3 upper = shift.x ? window[at + 1] : window[at];
        const float3 lower = shift.x ? window[at + kWindow + 1] : window[at + kWindow];
        neighbours[i] = shift.y ? lower : upper;
    }
}

// One output pixel from the offset dKO of its sample from its nearest pixel and that pixel's
// neighbourhood.
void WriteOutput(uint dst_glob_id, float2 dKO, float3 neighbours[kNumNeighbours])
{
    const uint dst_plane_size = dst_width * dst_height;
    float total_weight = 0.0;
    float3 total_pixel = float3(0.0, 0.0, 0.0);
    // Written with != so that a SPIR-V optimizer, whose unroller drops `precise` from the
    // copies it makes, leaves the unrolling to the driver; the attribute still asks for it.
    [unroll(kNumNeighbours)]
    for (int i = 0; i != kNumNeighbours; ++i)
    {
        precise float2 dPP = float2(kOffsets[i]) - dKO;
        const float weight = CalcPixelWeight(dPP);
        if (i == kCentre && PlaneHeld(dst_glob_id, 0, weight_planes, dst_plane_size))
        {
            g_temporal_weight[dst_glob_id] = (DATA_TYPE)weight;
        }
        total_weight = total_weight + weight;
        precise float3 weighted_sum = total_pixel + weight * neighbours[i];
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

[numthreads(GROUP_SIZE, GROUP_SIZE, 1)]
void main(uint3 group_id : SV_GroupID, uint3 group_thread_id : SV_GroupThreadID,
          uint3 dispatch_thread_id : SV_DispatchThreadID)
{
    // Input pixel (px, py) holds outputs 2 px and 2 px + 1 by 2 py and 2 py + 1.
    const uint px = dispatch_thread_id.x;
    const uint py = dispatch_thread_id.y;
    if (px >= src_width || py >= src_height)
    {
        return;
    }
    const float2 jitter = float2(g_jitter[0], g_jitter[1]);

    // The even outputs sample a quarter pixel before the pixel centre, the odd ones after it.
    precise float2 pos_even = float2(px, py) + float2(-kSubpixelOffset, -kSubpixelOffset) + jitter;
    precise float2 pos_odd = float2(px, py) + float2(kSubpixelOffset, kSubpixelOffset) + jitter;
    pos_even = ClampPosition(pos_even);
    pos_odd = ClampPosition(pos_odd);
    // round() takes halfway cases to the even integer.
    const float2 pos_k_even = round(pos_even);
    const float2 pos_k_odd = round(pos_odd);
    precise float2 dko_even = pos_even - pos_k_even;
    precise float2 dko_odd = pos_odd - pos_k_odd;
    // The odd samples' nearest pixels lie 0 or 1 past the even ones': the two positions are
    // half a pixel apart before rounding, which keeps them within one pixel below 2^24. Beyond
    // the image every read is the edge pixel anyway, so this holds for every image narrower
    // and lower than 2^24 pixels.
    const int2 pixel_k_even = int2(pos_k_even);
    const bool2 shift = int2(pos_k_odd) != pixel_k_even;

    // Window pixel (i, j) is neighbour (i - 1, j - 1) of the even samples' nearest pixel,
    // clamped into the image.
    const uint src_plane_size = src_width * src_height;
    float3 window[kWindow * kWindow];
    [unroll(kWindow * kWindow)]
    for (int w = 0; w < kWindow * kWindow; ++w)
    {
        const int2 neighbour = pixel_k_even + int2(w % kWindow, w / kWindow) - 1;
        const uint src_y = min((uint)max(neighbour.y, 0), src_height - 1);
        const uint src_x = min((uint)max(neighbour.x, 0), src_width - 1);
        window[w] = ReadColor(src_y * src_width + src_x, src_plane_size);
    }

    const uint x = 2 * px;
    const uint y = 2 * py;
    float3 neighbours[kNumNeighbours];
    Neighbourhood(window, bool2(false, false), neighbours);
    WriteOutput(y * dst_width + x, dko_even, neighbours);
    Neighbourhood(window, bool2(shift.x, false), neighbours);
    WriteOutput(y * dst_width + x + 1, float2(dko_odd.x, dko_even.y), neighbours);
    Neighbourhood(window, bool2(false, shift.y), neighbours);
    WriteOutput((y + 1) * dst_width + x, float2(dko_even.x, dko_odd.y), neighbours);
    Neighbourhood(window, shift, neighbours);
    WriteOutput((y + 1) * dst_width + x + 1, dko_odd, neighbours);
}

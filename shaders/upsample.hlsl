// Upsample: an output twice the input's height and width. Each output sample sits a quarter
// input pixel off the centre of the input pixel it falls in, moved by the jitter; its colour is
// the Gaussian-weighted mean (sigma 0.47 input pixels) of the 3 x 3 input pixels around the
// nearest one, and its temporal weight is the centre weight before normalisation.
//
// The weight is a Gaussian of the squared distance, so it is the product of one factor per
// axis: exp(f (dx^2 + dy^2)) = exp(f dx^2) exp(f dy^2). One thread per input pixel computes the
// 2 x 2 outputs that fall in it. Their samples lie half a pixel apart per axis, so their nearest
// pixels are the same or neighbours, and one 4 x 4 window of input pixels holds all four
// neighbourhoods: it is read once. The outputs of a column share their x factors and those of a
// row their y factors: each window row is weighted along x for both columns, then the rows are
// weighted along y; the temporal weight is the product of the two centre factors.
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
    float exp2_input_factor;  // the Gaussian's factor per squared distance, for exp2
};

RWBuffer<DATA_TYPE> g_input_color : register(u1);
RWBuffer<DATA_TYPE> g_jitter : register(u2);
RWBuffer<DATA_TYPE> g_upsampled_color : register(u3);
RWBuffer<DATA_TYPE> g_temporal_weight : register(u4);

// Neighbour offsets from the nearest pixel along one axis; sums run in this order.
static const float3 kOffsets = float3(-1.0, 0.0, 1.0);
static const float kSubpixelOffset = 0.25;
// Sample positions are kept within whole-number bounds of at least 2^24 and the extent plus
// this margin: beyond them every neighbour clamps to the edge pixel anyway, and from 2^24 on
// every float is whole, so the clamp changes neither dKO nor a pixel read, while the nearest
// pixel always converts to an int.
static const float kPositionMargin = 16.0;
static const float kWholeFloats = 16777216.0;  // 2^24

// The Gaussian factors along one axis of the neighbours at offsets -1, 0 and 1 from the nearest
// pixel, for a sample dko from it: exp(f (offset - dko)^2), without normalising constant, as
// exp2(f log2(e) (offset - dko)^2). The factor f log2(e) is a root constant: compilers
// reassociate a product with a literal (vkd3d makes (x x) c into x (x c)), which rounds the
// exponent otherwise than written; a value they cannot see is multiplied as written.
float3 CalcAxisWeights(float dko)
{
    // Precise, here and below: compilers fuse a * b + c into one rounding otherwise, which
    // would part the result from a plain float evaluation.
    precise float3 offset = kOffsets - dko;
    precise float3 exponent = offset * offset * exp2_input_factor;
    return exp2(exponent);
}

// The sum of three factors, in offset order.
float SumWeights(float3 weights)
{
    precise float sum = weights.x + weights.y + weights.z;
    return sum;
}

// Three neighbours weighted by their factors along one axis, in offset order.
float3 WeightTaps(float3 a, float3 b, float3 c, float3 weights)
{
    precise float3 sum = a * weights.x + b * weights.y + c * weights.z;
    return sum;
}

// Whether a view holding `planes` whole planes holds planes 0, 1 and 2, tested once per thread.
// The thread's column px (always below src_width) takes part so that the test is not on root
// constants alone: lavapipe compiles a copy of the shader specialised on such constants at each
// new pipeline and keeps it, which grows the heap prepare after prepare.
bool3 PlanesHeld(uint px, uint planes)
{
    return px < (uint3(0, 1, 2) < planes ? src_width : 0);
}

float3 ReadColor(uint glob_id, uint plane_size, bool3 held)
{
    float3 color = float3(0.0, 0.0, 0.0);
    if (held.x)
    {
        color.x = g_input_color[glob_id];
    }
    if (held.y)
    {
        color.y = g_input_color[glob_id + plane_size];
    }
    if (held.z)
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

// The window columns (or rows): neighbours -1 to 2 of the even samples' nearest pixel, clamped
// into [0, size - 1].
uint4 WindowCoords(int nearest, uint size)
{
    const int4 neighbours = nearest + int4(-1, 0, 1, 2);
    return min((uint4)max(neighbours, 0), size - 1);
}

// One window row weighted along x: for the even output column from window columns 0 to 2, for
// the odd one from the same or, when its nearest pixel is one further, from columns 1 to 3.
void WeightWindowRow(uint row_start, uint4 columns, uint src_plane_size, bool3 held, float3 x_weights_even,
                     float3 x_weights_odd, bool shift_x, out float3 even, out float3 odd)
{
    const float3 a = ReadColor(row_start + columns.x, src_plane_size, held);
    const float3 b = ReadColor(row_start + columns.y, src_plane_size, held);
    const float3 c = ReadColor(row_start + columns.z, src_plane_size, held);
    const float3 d = ReadColor(row_start + columns.w, src_plane_size, held);
    even = WeightTaps(a, b, c, x_weights_even);
    odd = WeightTaps(shift_x ? b : a, shift_x ? c : b, shift_x ? d : c, x_weights_odd);
}

// One output pixel: its weighted sum normalised by its total weight, and its temporal weight;
// held.x to z say which colour planes the upsampled view holds, held.w the weight's.
void WriteOutput(uint dst_glob_id, float3 weighted_sum, float total_weight, float temporal_weight, bool4 held)
{
    const uint dst_plane_size = dst_width * dst_height;
    if (held.w)
    {
        g_temporal_weight[dst_glob_id] = (DATA_TYPE)temporal_weight;
    }
    precise float3 upsampled_pixel = weighted_sum / total_weight;
    if (held.x)
    {
        g_upsampled_color[dst_glob_id] = (DATA_TYPE)upsampled_pixel.x;
    }
    if (held.y)
    {
        g_upsampled_color[dst_glob_id + dst_plane_size] = (DATA_TYPE)upsampled_pixel.y;
    }
    if (held.z)
    {
        g_upsampled_color[dst_glob_id + 2 * dst_plane_size] = (DATA_TYPE)upsampled_pixel.z;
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

    const float3 x_weights_even = CalcAxisWeights(dko_even.x);
    const float3 x_weights_odd = CalcAxisWeights(dko_odd.x);
    const float3 y_weights_even = CalcAxisWeights(dko_even.y);
    const float3 y_weights_odd = CalcAxisWeights(dko_odd.y);

    // Window row j, weighted along x for the even and the odd column, is row j - 1 of the even
    // samples' neighbourhood.
    const uint src_plane_size = src_width * src_height;
    const bool3 input_held = PlanesHeld(px, input_planes);
    const uint4 columns = WindowCoords(pixel_k_even.x, src_width);
    const uint4 row_starts = WindowCoords(pixel_k_even.y, src_height) * src_width;
    float3 even0, even1, even2, even3, odd0, odd1, odd2, odd3;
    WeightWindowRow(row_starts.x, columns, src_plane_size, input_held, x_weights_even, x_weights_odd, shift.x,
                    even0, odd0);
    WeightWindowRow(row_starts.y, columns, src_plane_size, input_held, x_weights_even, x_weights_odd, shift.x,
                    even1, odd1);
    WeightWindowRow(row_starts.z, columns, src_plane_size, input_held, x_weights_even, x_weights_odd, shift.x,
                    even2, odd2);
    WeightWindowRow(row_starts.w, columns, src_plane_size, input_held, x_weights_even, x_weights_odd, shift.x,
                    even3, odd3);

    const float x_total_even = SumWeights(x_weights_even);
    const float x_total_odd = SumWeights(x_weights_odd);
    const float y_total_even = SumWeights(y_weights_even);
    const float y_total_odd = SumWeights(y_weights_odd);
    precise float total_even_even = x_total_even * y_total_even;
    precise float total_odd_even = x_total_odd * y_total_even;
    precise float total_even_odd = x_total_even * y_total_odd;
    precise float total_odd_odd = x_total_odd * y_total_odd;
    // The centre factors' products: even and odd column, then even and odd row.
    precise float4 temporal = float4(x_weights_even.y, x_weights_odd.y, x_weights_even.y, x_weights_odd.y) *
                              float4(y_weights_even.y, y_weights_even.y, y_weights_odd.y, y_weights_odd.y);

    // The odd row's neighbourhood starts one window row further when its nearest pixel does.
    const bool4 output_held = bool4(PlanesHeld(px, upsampled_planes), PlanesHeld(px, weight_planes).x);
    const uint x = 2 * px;
    const uint y = 2 * py;
    WriteOutput(y * dst_width + x, WeightTaps(even0, even1, even2, y_weights_even), total_even_even,
                temporal.x, output_held);
    WriteOutput(y * dst_width + x + 1, WeightTaps(odd0, odd1, odd2, y_weights_even), total_odd_even,
                temporal.y, output_held);
    WriteOutput((y + 1) * dst_width + x,
                WeightTaps(shift.y ? even1 : even0, shift.y ? even2 : even1, shift.y ? even3 : even2,
                           y_weights_odd),
                total_even_odd, temporal.z, output_held);
    WriteOutput((y + 1) * dst_width + x + 1,
                WeightTaps(shift.y ? odd1 : odd0, shift.y ? odd2 : odd1, shift.y ? odd3 : odd2,
                           y_weights_odd),
                total_odd_odd, temporal.w, output_held);
}

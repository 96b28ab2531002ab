// ORXTAAUReprojectHistory: for each high-resolution output pixel, looks up the pixel's
// low-resolution velocity, dilated to the longest one of the 3 x 3 neighbourhood, moves the
// pixel back along it and, when the moved position is on screen, samples the history there with
// a five-tap Catmull-Rom filter made of bilinear fetches. Writes three colour planes and a mask.
//
// One thread per output pixel, with no loop: the neighbours and the taps are one call each, so
// every compiler sees straight-line code.

#define BICUBIC_CATMULL_ROM_SAMPLES 5

cbuffer g_constants : register(b0)
{
    uint src_width;  // velocity (low resolution)
    uint src_height;
    uint dst_width;  // output and history texture (high resolution)
    uint dst_height;
    float2 src_inv_size;  // 1 / src_width, 1 / src_height, correctly rounded
    float2 dst_inv_size;  // likewise for the output
};

Texture2D<DATA_TYPE_VECTOR> g_history_color : register(t1);
RWBuffer<DATA_TYPE> g_velocity : register(u2);          // plane 0: x, plane 1: y
RWBuffer<DATA_TYPE> g_reprojected_color : register(u3); // planes 0, 1, 2
RWBuffer<DATA_TYPE> g_onscreen_mask : register(u4);     // one plane, 1 or 0
SamplerState g_history_sampler : register(s5);           // bilinear, wrap

static const int kNumNeighbours = 8;
static const int2 kOffsets[kNumNeighbours] = {
    int2(-1, -1), int2(-1, 0), int2(-1, 1),
    int2(0, -1),               int2(0, 1),
    int2(1, -1),  int2(1, 0),  int2(1, 1)
};

struct FCatmullRomSamples
{
    int2 UVDir[BICUBIC_CATMULL_ROM_SAMPLES];   // sign of each tap's offset from the centre tap
    float2 UV[BICUBIC_CATMULL_ROM_SAMPLES];    // texture coordinate of each tap
    float Weight[BICUBIC_CATMULL_ROM_SAMPLES];
    float FinalMultiplier;                     // 1 / sum of the weights: the corners are dropped
};

// Per-axis Catmull-Rom weights and positions around UV. The two middle weights share one
// bilinear fetch at Sample[1], placed between the two middle texels at w2 / (w1 + w2).
void Bicubic2DCatmullRom(float2 UV, float2 Size, float2 InvSize, out float2 Sample[3],
                         out float2 Weight[3])
{
    const float2 p = UV * Size;
    const float2 tc = floor(p - 0.5) + 0.5;
    const float2 f = p - tc;
    const float2 f2 = f * f;
    const float2 f3 = f2 * f;

    const float2 w0 = f2 - 0.5 * (f3 + f);
    const float2 w1 = 1.5 * f3 - 2.5 * f2 + 1;
    const float2 w3 = 0.5 * (f3 - f2);
    const float2 w2 = 1 - w0 - w1 - w3;

    Weight[0] = w0;
    Weight[1] = w1 + w2;
    Weight[2] = w3;

    Sample[0] = tc - 1;
    Sample[1] = tc + w2 / Weight[1];
    Sample[2] = tc + 2;

    Sample[0] *= InvSize;
    Sample[1] *= InvSize;
    Sample[2] *= InvSize;
}

// The five taps of the 3 x 3 grid of per-axis positions without its four corners.
FCatmullRomSamples GetBicubic2DCatmullRomSamples(float2 UV, float2 Size, float2 InvSize)
{
    FCatmullRomSamples Samples;

    float2 Weight[3];
    float2 Sample[3];
    Bicubic2DCatmullRom(UV, Size, InvSize, Sample, Weight);

    Samples.UV[0] = float2(Sample[1].x, Sample[0].y);
    Samples.UV[1] = float2(Sample[0].x, Sample[1].y);
    Samples.UV[2] = float2(Sample[1].x, Sample[1].y);
    Samples.UV[3] = float2(Sample[2].x, Sample[1].y);
    Samples.UV[4] = float2(Sample[1].x, Sample[2].y);

    Samples.Weight[0] = Weight[1].x * Weight[0].y;
    Samples.Weight[1] = Weight[0].x * Weight[1].y;
    Samples.Weight[2] = Weight[1].x * Weight[1].y;
    Samples.Weight[3] = Weight[2].x * Weight[1].y;
    Samples.Weight[4] = Weight[1].x * Weight[2].y;

    Samples.UVDir[0] = int2(0, -1);
    Samples.UVDir[1] = int2(-1, 0);
    Samples.UVDir[2] = int2(0, 0);
    Samples.UVDir[3] = int2(1, 0);
    Samples.UVDir[4] = int2(0, 1);

    const float CornerWeightSum = Samples.Weight[0] + Samples.Weight[1] + Samples.Weight[2] +
                                  Samples.Weight[3] + Samples.Weight[4];
    Samples.FinalMultiplier = 1 / CornerWeightSum;
    return Samples;
}

// One weighted tap, clamped only along the axis it is offset on, on that side; the sampler
// wraps everything else.
float3 SampleTap(float2 sample_uv, int2 dir, float weight)
{
    if (dir.x < 0)
    {
        sample_uv.x = max(sample_uv.x, 0);
    }
    if (dir.x > 0)
    {
        sample_uv.x = min(sample_uv.x, 1);
    }
    if (dir.y < 0)
    {
        sample_uv.y = max(sample_uv.y, 0);
    }
    if (dir.y > 0)
    {
        sample_uv.y = min(sample_uv.y, 1);
    }
    return g_history_color.SampleLevel(g_history_sampler, sample_uv, 0).xyz * weight;
}

// Output pixel dtid from its (dilated) velocity.
void ReprojectPixel(uint2 dtid, float2 velocity, float2 src_inv_size, float2 dst_size, float2 dst_inv_size)
{
    // Velocity is in low-resolution pixels; the integer coordinate, not the centre, moves.
    const float2 history_xy = (float2)dtid - velocity * dst_size * src_inv_size;

    // The colour planes only: the texture's fourth component is never written out.
    float3 history = float3(0, 0, 0);
    const bool onscreen = history_xy.x >= 0 && history_xy.x < dst_size.x &&
                          history_xy.y >= 0 && history_xy.y < dst_size.y;
    if (onscreen)
    {
        const float2 history_uv = (history_xy + 0.5) * dst_inv_size;
        const FCatmullRomSamples Samples =
            GetBicubic2DCatmullRomSamples(history_uv, dst_size, dst_inv_size);
        history += SampleTap(Samples.UV[0], Samples.UVDir[0], Samples.Weight[0]);
        history += SampleTap(Samples.UV[1], Samples.UVDir[1], Samples.Weight[1]);
        history += SampleTap(Samples.UV[2], Samples.UVDir[2], Samples.Weight[2]);
        history += SampleTap(Samples.UV[3], Samples.UVDir[3], Samples.Weight[3]);
        history += SampleTap(Samples.UV[4], Samples.UVDir[4], Samples.Weight[4]);
        history *= Samples.FinalMultiplier;
    }

    const uint dst_idx = dtid.x + dtid.y * dst_width;
    const uint dst_stride = dst_width * dst_height;
    g_reprojected_color[dst_idx] = history.x;
    g_reprojected_color[dst_idx + dst_stride] = history.y;
    g_reprojected_color[dst_idx + 2 * dst_stride] = history.z;
    g_onscreen_mask[dst_idx] = onscreen ? (DATA_TYPE)1 : (DATA_TYPE)0;
}

// Dilation by one neighbour: the neighbour at offset, when inside the image, replaces velocity
// if its velocity is strictly longer. bounds says whether the image goes on left, right, above
// and below the pixel at src_idx; row_above and row_below are the indices above and below it.
void DilateWith(int2 offset, uint src_idx, uint src_stride, uint row_above, uint row_below, bool4 bounds,
                inout float2 velocity, inout float dist_square)
{
    const bool inside = (offset.x >= 0 || bounds.x) && (offset.x <= 0 || bounds.y) &&
                        (offset.y >= 0 || bounds.z) && (offset.y <= 0 || bounds.w);
    if (inside)
    {
        const uint row = offset.y < 0 ? row_above : (offset.y > 0 ? row_below : src_idx);
        const uint nb_idx = row + (uint)offset.x;
        const float2 velocity_neighbour = float2(g_velocity[nb_idx], g_velocity[nb_idx + src_stride]);
        const float dist_square_neighbour = velocity_neighbour.x * velocity_neighbour.x +
                                            velocity_neighbour.y * velocity_neighbour.y;
        if (dist_square_neighbour > dist_square)
        {
            dist_square = dist_square_neighbour;
            velocity = velocity_neighbour;
        }
    }
}

// The velocity of low-resolution pixel src_xy dilated to the longest of its 3 x 3
// neighbourhood: the strictly longest wins, so ties keep the earlier candidate.
float2 DilatedVelocity(int2 src_xy)
{
    const uint src_idx = (uint)src_xy.x + (uint)src_xy.y * src_width;
    const uint src_stride = src_width * src_height;
    float2 velocity = float2(g_velocity[src_idx], g_velocity[src_idx + src_stride]);
    float dist_square = velocity.x * velocity.x + velocity.y * velocity.y;

    // The pixel lies inside, so only the side a neighbour is offset to can leave the image. The
    // neighbours are taken in kOffsets order, each a call of its own: unrolled loops are slow to
    // compile for some compilers.
    const bool4 bounds = bool4(src_xy.x > 0, src_xy.x + 1 < (int)src_width, src_xy.y > 0,
                               src_xy.y + 1 < (int)src_height);
    const uint row_above = src_idx - src_width;
    const uint row_below = src_idx + src_width;
    DilateWith(kOffsets[0], src_idx, src_stride, row_above, row_below, bounds, velocity, dist_square);
    DilateWith(kOffsets[1], src_idx, src_stride, row_above, row_below, bounds, velocity, dist_square);
    DilateWith(kOffsets[2], src_idx, src_stride, row_above, row_below, bounds, velocity, dist_square);
    DilateWith(kOffsets[3], src_idx, src_stride, row_above, row_below, bounds, velocity, dist_square);
    DilateWith(kOffsets[4], src_idx, src_stride, row_above, row_below, bounds, velocity, dist_square);
    DilateWith(kOffsets[5], src_idx, src_stride, row_above, row_below, bounds, velocity, dist_square);
    DilateWith(kOffsets[6], src_idx, src_stride, row_above, row_below, bounds, velocity, dist_square);
    DilateWith(kOffsets[7], src_idx, src_stride, row_above, row_below, bounds, velocity, dist_square);
    return velocity;
}

[numthreads(GROUP_SIZE, GROUP_SIZE, 1)]
void main(uint2 gid : SV_GroupID, uint2 gtid : SV_GroupThreadID, uint2 dtid : SV_DispatchThreadID)
{
    if (dtid.x >= dst_width || dtid.y >= dst_height)
    {
        return;
    }

    const float2 src_size = float2(src_width, src_height);
    const float2 dst_size = float2(dst_width, dst_height);

    // Through the reciprocal, as a GPU computes it: not always half the coordinate rounded down.
    const int2 src_xy = (int2)((float2)dtid * src_size * dst_inv_size);
    const float2 velocity = DilatedVelocity(src_xy);
    ReprojectPixel(dtid, velocity, src_inv_size, dst_size, dst_inv_size);
}

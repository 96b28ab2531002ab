// Colour unjitter: every pixel of the jittered colour is blended with its neighbours on the
// side the jitter points to, the signed jitter components being the blend factors. A negative
// component therefore extrapolates away from the -1 neighbour.
//
// Tensors are planar NCHW; only image 0 and channel planes 0..2 are addressed. A plane that a
// view does not hold whole is neither read (it reads as 0) nor written.

cbuffer g_constants : register(b0)
{
    uint height;
    uint width;
    uint input_planes;   // whole channel planes (at most three) each view holds
    uint output_planes;
};

RWBuffer<DATA_TYPE> g_input_color : register(u1);
RWBuffer<DATA_TYPE> g_jitter : register(u2);
RWBuffer<DATA_TYPE> g_unjittered_color : register(u3);

static const uint kNumChannels = 3;

// a + t * (b - a), kept unfused so that every compiler rounds it alike.
float3 Lerp(float3 a, float3 b, float t)
{
    precise float3 result = a + t * (b - a);
    return result;
}

// The coordinate one step away (step is 0, 1 or 0xFFFFFFFF); at the image border the pixel
// itself stands in for the neighbour outside, so the edge pixel repeats.
uint NeighbourCoord(uint coord, uint step, uint size)
{
    const uint neighbour = coord + step;
    return neighbour < size ? neighbour : coord;
}

// Whether a view holding `planes` whole planes holds plane c of the pixel at glob_id (always
// below plane_size). The pixel's index takes part so that the test is not on root constants
// alone: lavapipe compiles a copy of the shader specialised on such constants at each new
// pipeline and keeps it, which grows the heap prepare after prepare.
bool PlaneHeld(uint glob_id, uint c, uint planes, uint plane_size)
{
    return glob_id < (c < planes ? plane_size : 0);
}

// An array, as not every compiler stores to a vector element at a loop index.
float3 ReadColor(uint glob_id, uint plane_size)
{
    float color[kNumChannels] = {0.0, 0.0, 0.0};
    [unroll(kNumChannels)]
    for (uint c = 0; c < kNumChannels; ++c)
    {
        if (PlaneHeld(glob_id, c, input_planes, plane_size))
        {
            color[c] = g_input_color[glob_id + c * plane_size];
        }
    }
    return float3(color[0], color[1], color[2]);
}

[numthreads(GROUP_SIZE, GROUP_SIZE, 1)]
void main(uint3 group_id : SV_GroupID, uint3 group_thread_id : SV_GroupThreadID,
          uint3 dispatch_thread_id : SV_DispatchThreadID)
{
    const uint x = dispatch_thread_id.x;
    const uint y = dispatch_thread_id.y;
    if (x >= width || y >= height)
    {
        return;
    }

    const float2 jitter = float2(g_jitter[0], g_jitter[1]);
    // -1 becomes 0xFFFFFFFF: adding it steps back one modulo 2^32. The int2 step keeps the
    // conversion defined where sign() yields a float.
    const uint2 pixel_offset = uint2(int2(sign(jitter)));
    const uint neighbour_x = NeighbourCoord(x, pixel_offset.x, width);
    const uint neighbour_y = NeighbourCoord(y, pixel_offset.y, height);

    const uint2 pixel1_id = uint2(x, y);
    const uint2 pixel2_id = uint2(neighbour_x, y);
    const uint2 pixel3_id = uint2(x, neighbour_y);
    const uint2 pixel4_id = uint2(neighbour_x, neighbour_y);

    const uint pixel1_glob_id = pixel1_id.y * width + pixel1_id.x;
    const uint pixel2_glob_id = pixel2_id.y * width + pixel2_id.x;
    const uint pixel3_glob_id = pixel3_id.y * width + pixel3_id.x;
    const uint pixel4_glob_id = pixel4_id.y * width + pixel4_id.x;

    const uint plane_size = width * height;
    const float3 pixel1 = ReadColor(pixel1_glob_id, plane_size);
    const float3 pixel2 = ReadColor(pixel2_glob_id, plane_size);
    const float3 pixel3 = ReadColor(pixel3_glob_id, plane_size);
    const float3 pixel4 = ReadColor(pixel4_glob_id, plane_size);

    const float3 lerp1 = Lerp(pixel1, pixel2, jitter.x);
    const float3 lerp2 = Lerp(pixel3, pixel4, jitter.x);
    const float3 unjittered_pixel = Lerp(lerp1, lerp2, jitter.y);

    [unroll(kNumChannels)]
    for (uint c = 0; c < kNumChannels; ++c)
    {
        if (PlaneHeld(pixel1_glob_id, c, output_planes, plane_size))
        {
            g_unjittered_color[pixel1_glob_id + c * plane_size] = (DATA_TYPE)unjittered_pixel[c];
        }
    }
}

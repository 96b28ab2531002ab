// Colour unjitter: every pixel of the jittered colour is blended with its neighbours on the
// side the jitter points to, the signed jitter components being the blend factors. A negative
// component therefore extrapolates away from the -1 neighbour.
//
// One thread per column of four pixels, one above the other: they and their neighbours lie in
// two image columns of five rows, read once. Neighbouring threads take neighbouring columns, so
// the lanes of one row address consecutive elements.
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

// Written without a loop: it runs inside the unrolled window loop.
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

static const uint kRows = 4;            // pixels a thread computes, one above the other
static const uint kWindowRows = kRows + 1;

// Unjitters the pixel from its own and its neighbours' colours and writes it.
void WritePixel(float3 pixel1, float3 pixel2, float3 pixel3, float3 pixel4, float2 jitter,
                uint glob_id, uint plane_size)
{
    const float3 lerp1 = Lerp(pixel1, pixel2, jitter.x);
    const float3 lerp2 = Lerp(pixel3, pixel4, jitter.x);
    const float3 unjittered_pixel = Lerp(lerp1, lerp2, jitter.y);

    [unroll(kNumChannels)]
    for (uint c = 0; c < kNumChannels; ++c)
    {
        if (PlaneHeld(glob_id, c, output_planes, plane_size))
        {
            g_unjittered_color[glob_id + c * plane_size] = (DATA_TYPE)unjittered_pixel[c];
        }
    }
}

[numthreads(GROUP_SIZE, GROUP_SIZE, 1)]
void main(uint3 group_id : SV_GroupID, uint3 group_thread_id : SV_GroupThreadID,
          uint3 dispatch_thread_id : SV_DispatchThreadID)
{
    // Pixels (x, y) to (x, y + kRows - 1), cut by the image's lower edge.
    const uint x = dispatch_thread_id.x;
    const uint y = kRows * dispatch_thread_id.y;
    if (x >= width || y >= height)
    {
        return;
    }

    const float2 jitter = float2(g_jitter[0], g_jitter[1]);
    // -1 becomes 0xFFFFFFFF: adding it steps back one modulo 2^32. The int2 step keeps the
    // conversion defined where sign() yields a float.
    const uint2 pixel_offset = uint2(int2(sign(jitter)));
    const uint neighbour_x = NeighbourCoord(x, pixel_offset.x, width);

    // Window row r is image row y + r, or y + r - 1 when the neighbour lies above, kept within
    // the image: the rows of the strip and the one neighbour row beyond them.
    const bool up = pixel_offset.y == 0xFFFFFFFF;
    const bool down = pixel_offset.y == 1;
    const uint above = up ? 1 : 0;
    const uint plane_size = width * height;
    float3 own[kWindowRows];
    float3 neighbour[kWindowRows];
    [unroll(kWindowRows)]
    for (uint r = 0; r < kWindowRows; ++r)
    {
        const uint row = r < above ? NeighbourCoord(y, pixel_offset.y, height)
                                   : y + min(r - above, height - 1 - y);
        own[r] = ReadColor(row * width + x, plane_size);
        neighbour[r] = ReadColor(row * width + neighbour_x, plane_size);
    }

    // Strip pixel i is window row i, or i + 1 when the neighbour lies above; its neighbour row
    // is the next one when it lies below. At the edge the clamp repeats the edge row.
    [unroll(kRows)]
    for (uint i = 0; i < kRows; ++i)
    {
        if (y + i < height)
        {
            WritePixel(up ? own[i + 1] : own[i], up ? neighbour[i + 1] : neighbour[i],
                       down ? own[i + 1] : own[i], down ? neighbour[i + 1] : neighbour[i],
                       jitter, (y + i) * width + x, plane_size);
        }
    }
}

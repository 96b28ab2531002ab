// Colour unjitter: every pixel of the jittered colour is blended with its neighbours on the
// side the jitter points to, the signed jitter components being the blend factors. A negative
// component therefore extrapolates away from the -1 neighbour.
//
// One thread per 2 x 2 block of pixels: their neighbours lie within a 3 x 3 window, read once.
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

// Along one axis, the three coordinates of a block's window: the block's first pixel, its
// second (the first again where the second lies outside), and the neighbour the step adds
// beyond them: after the second for +1, before the first for -1, the first itself for 0.
uint3 WindowCoords(uint first, uint step, uint size)
{
    const uint second = min(first + 1, size - 1);
    return uint3(first, second, NeighbourCoord(step == 1 ? second : first, step, size));
}

// Which window coordinate is the neighbour of the block's first (0) or second (1) pixel.
uint NeighbourSlot(uint pixel, uint step)
{
    if (pixel == 0)
    {
        return step == 1 ? 1 : 2;
    }
    return step == 1 ? 2 : (step == 0 ? 1 : 0);
}

static const uint kWindow = 3;  // edge of the window of pixels a block reads

// Unjitters block pixel (px, py) from the window and writes it.
void WritePixel(float3 window[kWindow * kWindow], uint px, uint py, uint2 step, float2 jitter,
                uint glob_id, uint plane_size)
{
    const uint nx = NeighbourSlot(px, step.x);
    const uint ny = NeighbourSlot(py, step.y);
    const float3 pixel1 = window[py * kWindow + px];
    const float3 pixel2 = window[py * kWindow + nx];
    const float3 pixel3 = window[ny * kWindow + px];
    const float3 pixel4 = window[ny * kWindow + nx];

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
    // The block of pixels (x, y) to (x + 1, y + 1), cut by the image's edges.
    const uint x = 2 * dispatch_thread_id.x;
    const uint y = 2 * dispatch_thread_id.y;
    if (x >= width || y >= height)
    {
        return;
    }

    const float2 jitter = float2(g_jitter[0], g_jitter[1]);
    // -1 becomes 0xFFFFFFFF: adding it steps back one modulo 2^32. The int2 step keeps the
    // conversion defined where sign() yields a float.
    const uint2 pixel_offset = uint2(int2(sign(jitter)));
    const uint3 columns = WindowCoords(x, pixel_offset.x, width);
    const uint3 rows = WindowCoords(y, pixel_offset.y, height);

    const uint plane_size = width * height;
    float3 window[kWindow * kWindow];
    [unroll(kWindow * kWindow)]
    for (uint w = 0; w < kWindow * kWindow; ++w)
    {
        window[w] = ReadColor(rows[w / kWindow] * width + columns[w % kWindow], plane_size);
    }

    WritePixel(window, 0, 0, pixel_offset, jitter, y * width + x, plane_size);
    if (x + 1 < width)
    {
        WritePixel(window, 1, 0, pixel_offset, jitter, y * width + x + 1, plane_size);
    }
    if (y + 1 < height)
    {
        WritePixel(window, 0, 1, pixel_offset, jitter, (y + 1) * width + x, plane_size);
        if (x + 1 < width)
        {
            WritePixel(window, 1, 1, pixel_offset, jitter, (y + 1) * width + x + 1, plane_size);
        }
    }
}

// Copies element i of g_source to element i of g_destination: a kernel that only moves
// memory, the bandwidth roof for an operator that reads and writes as many bytes.
// The elements are laid out in rows of row_length threads, so that large counts stay
// within the group-count limits of a dispatch.

cbuffer g_constants : register(b0)
{
    uint element_count;
    uint row_length;
    uint2 pad;  // the 16-byte register whole, as the root constants bind it
};

RWBuffer<DATA_TYPE> g_source : register(u1);
RWBuffer<DATA_TYPE> g_destination : register(u2);

[numthreads(GROUP_SIZE, GROUP_SIZE, 1)]
void main(uint3 dtid : SV_DispatchThreadID)
{
    const uint index = dtid.y * row_length + dtid.x;
    if (dtid.x >= row_length || index >= element_count)
    {
        return;
    }
    g_destination[index] = g_source[index];
}

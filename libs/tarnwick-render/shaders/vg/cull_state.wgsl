// The cull's counters: `CullState` as the cull passes change it (atomics) and
// `CullStateRead` as the rasterisers read it (the same 72 bytes). The host
// twin is culling::CullState.
// Include-only.

struct CullState {
    read_begin: u32,
    read_end: u32,
    write_head: atomic<u32>,
    retry_count: atomic<u32>,
    sw_count: atomic<u32>,
    hw_count: atomic<u32>,
    sw_base: u32,
    hw_base: u32,
    triangle_count: atomic<u32>,
    dropped: atomic<u32>,
    reserved: atomic<u32>,
    speck_count: atomic<u32>,
    masked_sw_count: atomic<u32>,
    masked_hw_count: atomic<u32>,
    masked_sw_base: u32,
    masked_hw_base: u32,
    masked_reserved: atomic<u32>,
    opaque_end: u32,
}

struct CullStateRead {
    read_begin: u32,
    read_end: u32,
    write_head: u32,
    retry_count: u32,
    sw_count: u32,
    hw_count: u32,
    sw_base: u32,
    hw_base: u32,
    triangle_count: u32,
    dropped: u32,
    reserved: u32,
    speck_count: u32,
    masked_sw_count: u32,
    masked_hw_count: u32,
    masked_sw_base: u32,
    masked_hw_base: u32,
    masked_reserved: u32,
    opaque_end: u32,
}

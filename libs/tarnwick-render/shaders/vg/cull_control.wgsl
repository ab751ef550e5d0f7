// The cull's single-thread control steps between its wide dispatches: size
// the next level ("advance"), publish the rasterisers' indirect arguments
// ("finish"), and turn phase 0's retry list into phase 1's queue
// ("begin_second_phase").

#include "vg/cull_state.wgsl"

const MAX_GROUPS: u32 = 65535u;
const PROCESS_GROUP_SIZE: u32 = 32u;
const SPECK_GROUP_SIZE: u32 = 64u;
const CLUSTER_VERTICES: u32 = 384u;

@group(0) @binding(0) var<storage, read_write> state: CullStateRead;
@group(0) @binding(1) var<storage, read_write> args: array<u32, 27>;

fn ceil_div(a: u32, b: u32) -> u32 {
    return (a + b - 1u) / b;
}

@compute @workgroup_size(1)
fn advance() {
    state.read_begin = state.read_end;
    state.read_end = state.write_head;
    let groups = ceil_div(state.read_end - state.read_begin, PROCESS_GROUP_SIZE);
    // Balanced rows: crossing the limit never launches a nearly empty row.
    let y = max(ceil_div(groups, MAX_GROUPS), 1u);
    args[0] = ceil_div(groups, y);
    args[1] = y;
    args[2] = 1u;
}

@compute @workgroup_size(1)
fn finish() {
    let software = min(state.sw_count - state.sw_base, MAX_GROUPS);
    let masked_software = min(state.masked_sw_count - state.masked_sw_base, MAX_GROUPS);
    let hardware = state.hw_count - state.hw_base;
    let specks = min(ceil_div(state.speck_count, SPECK_GROUP_SIZE), MAX_GROUPS);
    args[3] = software;
    args[4] = 1u;
    args[5] = 1u;
    args[6] = CLUSTER_VERTICES;
    args[7] = hardware;
    args[8] = 0u;
    args[9] = 0u;
    args[10] = 3u;
    args[11] = min(software + masked_software + specks, 1u);
    args[12] = 0u;
    args[13] = 0u;
    args[14] = masked_software;
    args[15] = 1u;
    args[16] = 1u;
    args[17] = CLUSTER_VERTICES;
    args[18] = state.masked_hw_count - state.masked_hw_base;
    args[19] = 0u;
    args[20] = 0u;
    args[21] = specks;
    args[22] = 1u;
    args[23] = 1u;
    args[24] = min(ceil_div(hardware, SPECK_GROUP_SIZE), MAX_GROUPS);
    args[25] = 1u;
    args[26] = 1u;
}

@compute @workgroup_size(1)
fn begin_second_phase() {
    let retried = state.retry_count;
    state.read_begin = 0u;
    state.read_end = 0u;
    state.write_head = retried;
    state.retry_count = 0u;
    state.sw_base = state.sw_count;
    state.hw_base = state.hw_count;
    state.masked_sw_base = state.masked_sw_count;
    state.masked_hw_base = state.masked_hw_count;
}

// Far-to-near order of the particles of each emitter that sorts, one
// workgroup an emitter slot: a bitonic sort of keys in workgroup memory, a
// key holding the depth order in its top 20 bits and the particle's place
// in the slice in its low 12, so the list is rewritten from the keys alone.

#include "particles/common.wgsl"

@group(0) @binding(0) var<uniform> sim: SimParams;
@group(0) @binding(1) var<storage, read> emitters: array<Emitter, MAX_EMITTERS>;
@group(0) @binding(2) var<storage, read_write> states: array<EmitterState, MAX_EMITTERS>;
@group(0) @binding(3) var<storage, read_write> particles: array<Particle>;
@group(0) @binding(4) var<storage, read_write> free_lists: array<u32>;
@group(0) @binding(5) var<storage, read_write> alive_lists: array<u32>;
@group(0) @binding(6) var<storage, read_write> events: array<Event>;

const MOST_SORTED: u32 = 4096u;
const SORT_LANES: u32 = 256u;
const DEPTH_STEPS: f32 = 1048575.0;
const FARTHEST: f32 = 20000.0;
const EMPTY: u32 = 0xffffffffu;
const PLACE_BITS: u32 = 4095u;

// The whole 16 KiB of workgroup memory; key 0 first carries the count.
var<workgroup> keys: array<u32, MOST_SORTED>;

@compute @workgroup_size(256)
fn main(@builtin(workgroup_id) group: vec3u, @builtin(local_invocation_index) lane: u32) {
    let e = group.x;
    let emitter = emitters[e];
    let written = 1u - sim.parity;
    if (lane == 0u) {
        var count = 0u;
        let sorts = FLAG_LIVE | FLAG_SORT;
        if ((emitter.flags & sorts) == sorts) {
            count = atomicLoad(&states[e].alive[written]);
        }
        // More than fits is left unsorted rather than sorted wrongly.
        if (count > MOST_SORTED || emitter.budget > MOST_SORTED) {
            count = 0u;
        }
        keys[0] = count;
    }
    // Lane 0's store is seen by every lane, and every lane has read it
    // before key 0 is overwritten.
    workgroupBarrier();
    let count = workgroupUniformLoad(&keys[0]);
    workgroupBarrier();
    if (count < 2u) {
        return;
    }
    var size = 2u;
    while (size < count) {
        size *= 2u;
    }

    let list = written * sim.capacity + emitter.base;
    let camera = sim.camera_position.xyz;
    let forward = sim.camera_forward.xyz;
    for (var i = lane; i < size; i += SORT_LANES) {
        var key = EMPTY;
        if (i < count) {
            let index = alive_lists[list + i];
            let depth = max(dot(particles[index].position - camera, forward), 0.0);
            let near = clamp(log2(1.0 + depth) / log2(1.0 + FARTHEST), 0.0, 1.0);
            let order = u32((1.0 - near) * DEPTH_STEPS);
            key = (order << 12u) | ((index - emitter.base) & PLACE_BITS);
        }
        keys[i] = key;
    }
    workgroupBarrier();

    for (var span = 2u; span <= size; span *= 2u) {
        for (var gap = span / 2u; gap > 0u; gap /= 2u) {
            for (var i = lane; i < size; i += SORT_LANES) {
                let partner = i ^ gap;
                if (partner > i) {
                    let ascending = (i & span) == 0u;
                    let a = keys[i];
                    let b = keys[partner];
                    if ((a > b) == ascending) {
                        keys[i] = b;
                        keys[partner] = a;
                    }
                }
            }
            workgroupBarrier();
        }
    }

    for (var i = lane; i < count; i += SORT_LANES) {
        alive_lists[list + i] = emitter.base + (keys[i] & PLACE_BITS);
    }
}

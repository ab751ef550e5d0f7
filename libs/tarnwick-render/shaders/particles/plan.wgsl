// The frame's plan for all 64 emitter slots at once, one lane a slot: how
// many particles each spawns (its request and last frame's events, up to
// its free particles) and updates, and where each slot's workgroups start in
// the spawn and update dispatches; then, after the update, the finish: the
// draw arguments of each slot and the workgroups of the light and collide
// dispatches. Every count stays on the GPU.

#include "particles/common.wgsl"

@group(0) @binding(0) var<uniform> sim: SimParams;
@group(0) @binding(1) var<storage, read> emitters: array<Emitter, MAX_EMITTERS>;
@group(0) @binding(2) var<storage, read_write> states: array<EmitterState, MAX_EMITTERS>;
@group(0) @binding(3) var<storage, read_write> indirect: array<u32>;

var<workgroup> first_groups: array<u32, MAX_EMITTERS>;
var<workgroup> second_groups: array<u32, MAX_EMITTERS>;

// a + b, held at the largest u32 rather than wrapping.
fn saturating_add(a: u32, b: u32) -> u32 {
    return select(a + b, 0xffffffffu, a > 0xffffffffu - b);
}

@compute @workgroup_size(64)
fn plan(@builtin(local_invocation_index) e: u32) {
    let read = sim.parity;
    let written = 1u - read;
    let emitter = emitters[e];
    var spawn = 0u;
    var update = 0u;
    var events_in = 0u;
    if ((emitter.flags & FLAG_LIVE) != 0u) {
        let free = atomicLoad(&states[e].free_count);
        let sent = atomicLoad(&states[e].event_count);
        events_in = min(sent, EVENT_CAPACITY);
        let wanted = saturating_add(emitter.spawn_request, events_in * emitter.event_spawn);
        spawn = min(wanted, free);
        let lost = (sent - events_in) * emitter.event_spawn;
        states[e].dropped += (wanted - spawn) + lost;
        states[e].spawn_first = free - spawn;
        // The new particles take the top of the free list.
        atomicStore(&states[e].free_count, free - spawn);
        states[e].spawn_index = states[e].spawned;
        states[e].spawned += spawn;
        update = atomicLoad(&states[e].alive[read]);
    }
    states[e].events_in = events_in;
    // This frame's hits count afresh, now that the spawn has taken last frame's.
    atomicStore(&states[e].event_count, 0u);
    states[e].spawn_count = spawn;
    states[e].update_count = update;
    atomicStore(&states[e].alive[written], 0u);
    first_groups[e] = groups_of(spawn);
    second_groups[e] = groups_of(update);
    workgroupBarrier();
    if (e == 0u) {
        var spawn_total = 0u;
        var update_total = 0u;
        for (var s = 0u; s < MAX_EMITTERS; s++) {
            states[s].spawn_start = spawn_total;
            states[s].update_start = update_total;
            spawn_total += first_groups[s];
            update_total += second_groups[s];
        }
        indirect[0] = spawn_total;
        indirect[1] = 1u;
        indirect[2] = 1u;
        indirect[3] = update_total;
        indirect[4] = 1u;
        indirect[5] = 1u;
    }
}

@compute @workgroup_size(64)
fn finish(@builtin(local_invocation_index) e: u32) {
    let written = 1u - sim.parity;
    var count = 0u;
    if ((emitters[e].flags & FLAG_LIVE) != 0u) {
        count = atomicLoad(&states[e].alive[written]);
    }
    let draw = DRAWS_FIRST + 4u * e;
    indirect[draw] = 6u;
    indirect[draw + 1u] = count;
    indirect[draw + 2u] = 0u;
    indirect[draw + 3u] = 0u;
    first_groups[e] = groups_of(count);
    workgroupBarrier();
    if (e == 0u) {
        var total = 0u;
        for (var s = 0u; s < MAX_EMITTERS; s++) {
            states[s].light_start = total;
            total += first_groups[s];
        }
        indirect[6] = total;
        indirect[7] = 1u;
        indirect[8] = 1u;
    }
}

// Spawning and ageing, one lane a particle: `spawn` gives each new particle
// a slot from the top of its emitter's free list, `update` moves on every
// particle alive after last frame and frees the dead. Both append the living
// to the alive list written this frame. A workgroup never mixes emitters.

#include "particles/common.wgsl"
#include "particles/slots.wgsl"

@group(0) @binding(0) var<uniform> sim: SimParams;
@group(0) @binding(1) var<storage, read> emitters: array<Emitter, MAX_EMITTERS>;
@group(0) @binding(2) var<storage, read_write> states: array<EmitterState, MAX_EMITTERS>;
@group(0) @binding(3) var<storage, read_write> particles: array<Particle>;
@group(0) @binding(4) var<storage, read_write> free_lists: array<u32>;
@group(0) @binding(5) var<storage, read_write> alive_lists: array<u32>;
@group(0) @binding(6) var<storage, read_write> events: array<Event>;

// Keeps a living particle: stores it and appends it to the written list.
fn keep(e: u32, base: u32, index: u32, p: Particle) {
    particles[index] = p;
    let written = 1u - sim.parity;
    let at = atomicAdd(&states[e].alive[written], 1u);
    alive_lists[written * sim.capacity + base + at] = index;
}

@compute @workgroup_size(64)
fn spawn(@builtin(workgroup_id) group: vec3u, @builtin(local_invocation_index) lane: u32) {
    let e = spawn_slot(group.x, lane);
    if (e >= MAX_EMITTERS) {
        return;
    }
    let emitter = emitters[e];
    let n = states[e].spawn_count;
    let i = (group.x - states[e].spawn_start) * GROUP_SIZE + lane;
    if (i >= n) {
        return;
    }
    let index = free_lists[emitter.base + states[e].spawn_first + i];
    let spawn_index = states[e].spawn_index + i;
    var p: Particle;
    let per_event = emitter.event_spawn;
    if (i < states[e].events_in * per_event) {
        let event = events[e * EVENT_CAPACITY + i / max(per_event, 1u)];
        p = event_particle(emitter, spawn_index, event);
    } else {
        p = spawn_particle(emitter, spawn_index);
    }
    p = step_particle(p, emitter, spawn_elapsed(i, n, sim.seconds), air_of(sim));
    keep(e, emitter.base, index, p);
}

@compute @workgroup_size(64)
fn update(@builtin(workgroup_id) group: vec3u, @builtin(local_invocation_index) lane: u32) {
    let e = update_slot(group.x, lane);
    if (e >= MAX_EMITTERS) {
        return;
    }
    let emitter = emitters[e];
    let i = (group.x - states[e].update_start) * GROUP_SIZE + lane;
    if (i >= states[e].update_count) {
        return;
    }
    let index = alive_lists[sim.parity * sim.capacity + emitter.base + i];
    let p = step_particle(particles[index], emitter, sim.seconds, air_of(sim));
    if (is_dead(p)) {
        // Above the entries this frame's spawns took, which were read already.
        let at = atomicAdd(&states[e].free_count, 1u);
        free_lists[emitter.base + at] = index;
        return;
    }
    keep(e, emitter.base, index, p);
}

// Where a workgroup of a full-screen or volume pass works.
//
// lavapipe hands each of its threads one run of consecutive workgroups; in
// the grid's own order a run is a band of the screen, and a pass whose cost
// differs from band to band (sky above, ground below) waits for its dearest
// band. So the workgroups are dealt out instead, in units of SPREAD_UNIT
// neighbours: of `runs` runs, run k takes every `runs`-th unit from the k-th
// on. Every run then covers the whole screen, and the runs move down it
// together, sharing what they read in the common cache; a unit keeps a
// thread on neighbouring pixels. With one run the grid keeps its order: a
// GPU, or a CPU driver on one thread, gains nothing from dealing and a lone
// thread would lose its cache to it. A pixel's result is the same in any
// order. Include-only.

// Set by the host to the CPU driver's thread count.
override SPREAD_RUNS: u32 = 1u;
const SPREAD_UNIT: u32 = 16u;

// The dispatch-order index of the workgroup at `g` of `count`, dealt out
// over `runs` runs.
fn spread_index(g: u32, count: u32, runs: u32) -> u32 {
    let run = count / SPREAD_UNIT / runs;
    let unit = g / SPREAD_UNIT;
    // The few past the last whole set of runs keep their places.
    if (unit < run * runs) {
        return ((unit % run) * runs + unit / run) * SPREAD_UNIT + g % SPREAD_UNIT;
    }
    return g;
}

// The place in a grid of `groups` of the workgroup `group` (z unused), dealt
// out over `runs` runs; the places of all the grid's workgroups are the
// grid's places, each once.
fn spread_workgroup(group: vec3u, groups: vec3u, runs: u32) -> vec2u {
    let g = spread_index(group.y * groups.x + group.x, groups.x * groups.y, runs);
    return vec2u(g % groups.x, g / groups.x);
}

// The same for a 3-D grid, such as a volume's: in the grid's order a run is
// a slab of the volume, and a slab with no surfaces in it (beyond the
// scene's edge) costs nothing beside one through the scene.
fn spread_workgroup_3d(group: vec3u, groups: vec3u, runs: u32) -> vec3u {
    let layer = groups.x * groups.y;
    let g = spread_index((group.z * groups.y + group.y) * groups.x + group.x, layer * groups.z, runs);
    return vec3u(g % groups.x, (g / groups.x) % groups.y, g / layer);
}

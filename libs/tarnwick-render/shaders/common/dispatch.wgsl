// Where a workgroup of a full-screen pass works.
//
// lavapipe hands each of its threads one run of consecutive workgroups; in
// the grid's own order a run is a band of the screen, and a pass whose cost
// differs from band to band (sky above, ground below) waits for its dearest
// band. So the workgroups are dealt out instead: of SPREAD_RUNS runs, run k
// takes every SPREAD_RUNS-th place from the k-th on, so that every run
// covers the whole screen and the runs move down it together. With another
// number of threads a thread's run is still a set of these strides, or a
// part of one (top and bottom of the screen then differ again, half as
// much). A GPU gives every pixel the same result in either order.
// Include-only.

// The CPU driver's thread count on the machine the frame is tuned for.
const SPREAD_RUNS: u32 = 8u;

// The place in a grid of `groups` of the workgroup `group` (z unused); the
// places of all the grid's workgroups are the grid's places, each once.
fn spread_workgroup(group: vec3u, groups: vec3u) -> vec2u {
    let count = groups.x * groups.y;
    let run = count / SPREAD_RUNS;
    var g = group.y * groups.x + group.x;
    // The few past the last whole set of runs keep their places.
    if (g < run * SPREAD_RUNS) {
        g = (g % run) * SPREAD_RUNS + g / run;
    }
    return vec2u(g % groups.x, g / groups.x);
}

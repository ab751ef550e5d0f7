// The jump flood that gives every voxel of one GI level the nearest occupied
// voxel: `seed` marks the occupied voxels as their own seeds, then `flood`
// passes of shrinking step, each along one axis, hand the nearer seed of the
// two neighbours a step away on to each voxel (two reads a voxel a pass, at
// the cost of slight inaccuracy far from surfaces, where distances only set
// how far a trace may leap).

struct FloodParams {
    resolution: u32,
    level_offset: u32,
    step_x: i32,
    step_y: i32,
    step_z: i32,
    _pad0: u32,
    _pad1: u32,
    _pad2: u32,
}

@group(0) @binding(0) var<uniform> params: FloodParams;
@group(0) @binding(1) var<storage, read> voxels: array<u32>;
@group(0) @binding(2) var<storage, read> seeds_in: array<u32>;
@group(0) @binding(3) var<storage, read_write> seeds_out: array<u32>;

const NO_SEED: u32 = 0xffffffffu;

fn voxel_index(c: vec3u) -> u32 {
    return (c.z * params.resolution + c.y) * params.resolution + c.x;
}

fn voxel_coords(index: u32) -> vec3i {
    let n = params.resolution;
    return vec3i(vec3u(index % n, (index / n) % n, index / (n * n)));
}

fn distance2(a: vec3i, b: vec3i) -> f32 {
    let d = vec3f(a - b);
    return dot(d, d);
}

@compute @workgroup_size(4, 4, 4)
fn seed(@builtin(global_invocation_id) id: vec3u) {
    if any(id >= vec3u(params.resolution)) {
        return;
    }
    let index = voxel_index(id);
    let occupied = (voxels[3u * (index + params.level_offset)] & 0xff000000u) != 0u;
    seeds_out[index] = select(NO_SEED, index, occupied);
}

@compute @workgroup_size(4, 4, 4)
fn flood(@builtin(global_invocation_id) id: vec3u) {
    if any(id >= vec3u(params.resolution)) {
        return;
    }
    let c = vec3i(id);
    let index = voxel_index(id);
    var best = seeds_in[index];
    var best_distance = 1.0e20;
    if best != NO_SEED {
        best_distance = distance2(c, voxel_coords(best));
    }
    let n = i32(params.resolution);
    let step = vec3i(params.step_x, params.step_y, params.step_z);
    for (var side = -1; side <= 1; side += 2) {
        let neighbour = c + step * side;
        if any(neighbour < vec3i(0)) || any(neighbour >= vec3i(n)) {
            continue;
        }
        let candidate = seeds_in[voxel_index(vec3u(neighbour))];
        if candidate == NO_SEED {
            continue;
        }
        // On a tie the current seed stays, and the -1 side's beats the +1 side's.
        let d = distance2(c, voxel_coords(candidate));
        if d < best_distance {
            best = candidate;
            best_distance = d;
        }
    }
    seeds_out[index] = best;
}

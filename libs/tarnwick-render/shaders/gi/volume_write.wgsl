// Writes one level of the sampled GI atlas: the distance to the nearest
// surface in A and, within a few voxels of it, that surface's radiance in
// RGB, so that filtered lookups near a surface do not average in the black
// of empty space.

#include "common/dispatch.wgsl"
#include "gi/radiance.wgsl"

struct WriteParams {
    level: u32,
    resolution: u32,
    voxel_size: f32,
    _pad0: u32,
    wrap_origin: vec3i,
    _pad1: u32,
}

@group(0) @binding(0) var<uniform> params: WriteParams;
@group(0) @binding(1) var<storage, read> seeds: array<u32>;
@group(0) @binding(2) var<storage, read> radiance: array<vec2u>;
@group(0) @binding(3) var atlas: texture_storage_3d<rgba16float, write>;

const NO_SEED: u32 = 0xffffffffu;
// Far enough for filtered lookups to read a surface's colour.
const COLOR_BAND: f32 = 3.0;
// The distance written where a level has no surface at all.
const FAR_DISTANCE_VOXELS: f32 = 64.0;

// The grid's side, `resolution` of the parameters, set by the host: on a
// CPU driver a division or a wrap by a constant costs a fraction of one by
// a uniform, and every thread finds its seed's place with several.
override RESOLUTION: u32;
// Only the texels within the colour band of a surface: a relit level's
// others hold what its rebuild wrote, for its seeds have not changed since.
override NEAR_ONLY: bool = false;

// Dealt out over the volume: see common/dispatch.wgsl.
@compute @workgroup_size(4, 4, 4)
fn main(@builtin(workgroup_id) group: vec3u, @builtin(local_invocation_id) local: vec3u) {
    let n = RESOLUTION;
    let id = spread_workgroup_3d(group, vec3u(n / 4u), SPREAD_RUNS) * 4u + local;
    if any(id >= vec3u(n)) {
        return;
    }
    let seed = seeds[params.level * n * n * n + (id.z * n + id.y) * n + id.x];
    var distance = FAR_DISTANCE_VOXELS;
    var colour = vec3f(0.0);
    if seed != NO_SEED {
        let at = vec3u(seed % n, (seed / n) % n, seed / (n * n));
        distance = length(vec3f(at) - vec3f(id));
        if distance <= COLOR_BAND {
            colour = decode_radiance(radiance[radiance_slot(params.level, at, params.wrap_origin, n)]);
        }
    }
    if NEAR_ONLY && !(distance <= COLOR_BAND) {
        return;
    }
    textureStore(atlas, vec3u(id.xy, id.z + params.level * n), vec4f(colour, distance * params.voxel_size));
}

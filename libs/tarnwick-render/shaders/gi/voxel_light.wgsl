// The GI volume's radiance cache: for half the surface voxels of the lit
// level (a checkerboard that alternates with every update), the light that
// leaves them: the sun with a shadow ray through the volume, the point
// lights through their shadow maps, and the light a few cosine-weighted rays
// bring back from the radiance stored before, so bounces build up over
// frames. A running average turns the few rays into a smooth result.

#include "common/dispatch.wgsl"
#include "common/environment.wgsl"
#include "common/scene.wgsl"

struct LightParams {
    level: u32,
    frame: u32,
    resolution: u32,
    light_count: u32,
    wrap_origin: vec3i,
    _pad: u32,
}

@group(0) @binding(0) var<uniform> params: LightParams;
@group(0) @binding(1) var<storage, read> voxels: array<u32>;
@group(0) @binding(2) var<storage, read_write> radiance: array<vec2u>;
@group(0) @binding(3) var<storage, read> lights: array<Light>;
@group(0) @binding(4) var light_shadows: texture_2d_array<f32>;

#include "lighting/light_shadows_common.wgsl"
#include "gi/radiance.wgsl"

const EMISSIVE_RANGE: f32 = 128.0;
const INDIRECT_RAYS: u32 = 3u;
// The running average's weight of the new value.
const BLEND: f32 = 0.22;

// The grid's side, `resolution` of the parameters, set by the host: on a
// CPU driver a division or a wrap by a constant costs a fraction of one by
// a uniform, and every thread places itself and its slot with several.
override RESOLUTION: u32;

// Only the lit half of the checkerboard is dispatched: a thread takes the x
// of its row that is lit this update, so no lane idles on the other half.
// A workgroup's threads take 8 such x by 8 z of one layer: a CPU driver runs
// them in batches along x, and a batch on one layer finds the voxels of a
// floor together, where one spread over layers leaves most lanes idle.
// Slabs of the volume cost differently: see common/dispatch.wgsl.
@compute @workgroup_size(4, 4, 4)
fn main(@builtin(workgroup_id) group: vec3u, @builtin(local_invocation_index) lane: u32) {
    let n = RESOLUTION;
    // The host's grid: (n / 2 + 7) / 8 workgroups along x, n along y, n / 8 along z.
    let groups = vec3u((n / 2u + 7u) / 8u, n, n / 8u);
    let place = spread_workgroup_3d(group, groups, SPREAD_RUNS);
    let half_id = vec3u(place.x * 8u + lane % 8u, place.y, place.z * 8u + lane / 8u);
    let id = vec3u(half_id.x * 2u + ((half_id.y + half_id.z + params.frame) & 1u), half_id.yz);
    if any(id >= vec3u(n)) {
        return;
    }
    let index = (id.z * n + id.y) * n + id.x;
    let base = 3u * (params.level * n * n * n + index);
    let word0 = voxels[base];
    if (word0 & 0xff000000u) == 0u {
        return;
    }
    let grid = volume_params.levels[params.level];
    let voxel = grid.w;
    let albedo = unpack4x8unorm(word0).rgb;
    let normal = oct_decode(unpack2x16snorm(voxels[base + 1u]));
    let glow = unpack4x8unorm(voxels[base + 2u]);
    let emission = glow.rgb * glow.a * EMISSIVE_RANGE;
    let centre = grid.xyz + (vec3f(id) + 0.5) * voxel;
    let origin = centre + normal * 1.5 * voxel;

    var irradiance = vec3f(0.0);
    let sun_cos = dot(normal, frame.sun_direction);
    if sun_cos > 0.0 {
        irradiance += sun_irradiance_at(centre) * sun_cos
            * volume_visibility(origin, frame.sun_direction, voxel, 400.0, 48u);
    }
    for (var i = 0u; i < params.light_count; i++) {
        let light = lights[i];
        let to_light = light.position - origin;
        let d = length(to_light);
        if !(d < light.range) || d <= 0.0 {
            continue;
        }
        let cos = dot(normal, to_light / d);
        if cos <= 0.0 {
            continue;
        }
        let ratio = d / light.range;
        let falloff = sq(clamp(1.0 - sq(sq(ratio)), 0.0, 1.0)) / max(d * d, 0.25);
        // The shadow maps keep a lamp's light inside the walls round it.
        let open = light_shadow(i, -to_light, d, voxel, normal);
        irradiance += light.intensity * falloff * cos * open;
    }
    let seed = vec2f(hash_to_unit(index * 7u + params.level), hash_to_unit(index * 13u + 5u));
    var gathered = vec3f(0.0);
    for (var r = 0u; r < INDIRECT_RAYS; r++) {
        let direction = cosine_sample(normal, r2_sequence(params.frame * INDIRECT_RAYS + r, seed));
        let hit = trace_volume(origin, direction, voxel, 320.0, 32u);
        if hit.hit {
            gathered += hit.radiance;
        } else {
            gathered += miss_radiance(hit, direction, sky_radiance(direction));
        }
    }
    // With cosine-weighted rays the irradiance is pi times their mean radiance.
    irradiance += gathered / f32(INDIRECT_RAYS) * PI;

    let target_radiance = albedo / PI * irradiance + emission;
    let slot = radiance_slot(params.level, id, params.wrap_origin, n);
    radiance[slot] = encode_radiance(mix(decode_radiance(radiance[slot]), target_radiance, BLEND));
}

// Traces every ray of every screen probe, a thread per texel of the probe
// atlas: first through the closest-depth pyramid, where last frame's image
// gives sharp light, then through the GI volume and finally the sky. Stores
// the ray's radiance and hit distance, or (0, 0, 0, -1) for a probe on the
// sky.

#include "common/environment.wgsl"
#include "gi/probe_common.wgsl"

@group(0) @binding(0) var normal_tex: texture_2d<f32>;
@group(0) @binding(1) var depth_texture: texture_2d<f32>;
@group(0) @binding(2) var scene_history: texture_2d<f32>;
@group(0) @binding(3) var probe_atlas: texture_storage_2d<rgba16float, write>;
@group(0) @binding(4) var motion_texture: texture_2d<f32>;
@group(0) @binding(5) var depth_pyramid: texture_2d<f32>;

#include "gi/screen_trace.wgsl"
#include "gi/screen_history.wgsl"
#include "common/dispatch.wgsl"

// Screen rays are short: farther light comes from the stable volume.
const SCREEN_DISTANCE: f32 = 8.0;
const SCREEN_STEPS: u32 = 32u;
const SCREEN_THICKNESS: f32 = 0.15;
const VOLUME_DISTANCE: f32 = 320.0;
const VOLUME_STEPS: u32 = 40u;
// The distance stored for a ray that reached the sky.
const MISS_DISTANCE: f32 = 1000.0;

// Sky and ground cost differently: see common/dispatch.wgsl.
@compute @workgroup_size(8, 8)
fn main(@builtin(workgroup_id) group: vec3u, @builtin(num_workgroups) groups: vec3u,
        @builtin(local_invocation_id) local: vec3u) {
    let place = spread_workgroup(group, groups, SPREAD_RUNS);
    var id = vec3u(place * 8u + local.xy, 0u);
    if PROBE_RAYS == 8u {
        // A workgroup is one probe, so its setup is the same for all its
        // threads; a row of threads takes the rays of one elevation, which
        // tend to march alike, where a row of all elevations waits for the
        // longest.
        id = vec3u(place * 8u + local.yx, 0u);
    }
    if any(id.xy >= textureDimensions(probe_atlas)) {
        return;
    }
    var tile = id.xy / PROBE_RAYS;
    if PROBE_RAYS == 8u {
        tile = place;
    }
    let ray = id.xy % PROBE_RAYS;
    let pixel = probe_pixel(tile);
    let depth = textureLoad(depth_texture, pixel, 0).x;
    if !(depth > 0.0) {
        textureStore(probe_atlas, id.xy, vec4f(0.0, 0.0, 0.0, -1.0));
        return;
    }
    let normal = oct_decode(textureLoad(normal_tex, pixel, 0).xy);
    let world = reconstruct_world(pixel, depth);
    let direction = probe_ray_direction(tile, ray, normal);

    let screen = trace_screen(world + normal * 0.03, direction, SCREEN_DISTANCE, SCREEN_STEPS, SCREEN_THICKNESS);
    var seen = vec4f(0.0);
    var screen_weight = 0.0;
    if screen.hit {
        seen = screen_hit_radiance(screen.uv);
        screen_weight = screen.weight * seen.a;
        if screen_weight >= 1.0 {
            textureStore(probe_atlas, id.xy, vec4f(seen.rgb, screen.t));
            return;
        }
    }

    let level = min(volume_level_at(world, 0u), VOLUME_LEVELS - 1u);
    let voxel = volume_params.levels[level].w;
    let hit = trace_volume(world + normal * voxel * 1.5, direction, voxel * 0.5, VOLUME_DISTANCE, VOLUME_STEPS);
    var radiance = hit.radiance;
    var t = hit.t;
    if !hit.hit {
        radiance = miss_radiance(hit, direction, sky_radiance(direction));
        t = MISS_DISTANCE;
    }
    // A partial screen hit near the edge blends in, so probes there do not pop.
    radiance = mix(radiance, seen.rgb, screen_weight);
    t = mix(t, screen.t, screen_weight);
    textureStore(probe_atlas, id.xy, vec4f(radiance, t));
}

// Glossy reflections at half resolution, one ray a texel from one corner of
// its 2 x 2 block (rotating over four frames): first through the screen's
// closest-depth pyramid, then through the GI volume with every hit checked
// against what the camera sees, and the sky beyond. Surfaces too rough to
// trace store nothing; bright outliers are clamped twice and the result is
// accumulated over time. A is the traced share.

#include "common/environment.wgsl"
#include "lighting/specular_aa.wgsl"
#include "gi/noise.wgsl"

@group(0) @binding(0) var normal_tex: texture_2d<f32>;
@group(0) @binding(1) var depth_texture: texture_2d<f32>;
@group(0) @binding(2) var motion_texture: texture_2d<f32>;
@group(0) @binding(3) var scene_history: texture_2d<f32>;
@group(0) @binding(4) var reflection_history: texture_2d<f32>;
@group(0) @binding(5) var output: texture_storage_2d<rgba16float, write>;
@group(0) @binding(6) var depth_pyramid: texture_2d<f32>;
@group(0) @binding(7) var irradiance_texture: texture_2d<f32>;

#include "gi/screen_trace.wgsl"
#include "gi/screen_history.wgsl"
#include "common/dispatch.wgsl"

const MAX_TRACED_ROUGHNESS: f32 = 0.65;
const SCREEN_DISTANCE: f32 = 200.0;
const SCREEN_STEPS: u32 = 64u;
const SCREEN_THICKNESS: f32 = 0.25;
const REFINE_ATTEMPTS: u32 = 6u;
const REFINE_MOST_DOUBLINGS: u32 = 3u;
// The smoothest a surface is taken to be when it reflects the volume.
const VOLUME_MIN_ROUGHNESS: f32 = 0.25;
// How many times the built-up brightness a sample may be, smooth and rough.
const SMOOTH_REACH: f32 = 16.0;
const ROUGH_REACH: f32 = 3.0;
const FIREFLY_SHARE: f32 = 0.0003;
const AMBIENT_REACH: f32 = 1.5;
// How close to a surface counts as a hit, in voxels: thin things look thin.
const HIT_VOXELS: f32 = 0.55;
const VOLUME_DISTANCE: f32 = 320.0;
const VOLUME_STEPS: u32 = 48u;

// Heitz's sampling of the GGX distribution of visible normals; `v` the view
// in tangent space, `a` the width.
fn sample_vndf(v: vec3f, a: f32, u: vec2f) -> vec3f {
    let vh = normalize(vec3f(a * v.x, a * v.y, v.z));
    let length2 = vh.x * vh.x + vh.y * vh.y;
    var t1 = vec3f(1.0, 0.0, 0.0);
    if length2 > 1.0e-7 {
        t1 = vec3f(-vh.y, vh.x, 0.0) / sqrt(length2);
    }
    let t2 = cross(vh, t1);
    let r = sqrt(u.x);
    let phi = TAU * u.y;
    let p1 = r * cos(phi);
    let s = 0.5 * (1.0 + vh.z);
    let p2 = (1.0 - s) * sqrt(max(1.0 - p1 * p1, 0.0)) + s * r * sin(phi);
    let nh = t1 * p1 + t2 * p2 + vh * sqrt(max(1.0 - p1 * p1 - p2 * p2, 0.0));
    return normalize(vec3f(a * nh.x, a * nh.y, max(nh.z, 0.0)));
}

// The finest level holding p, at most the coarsest.
fn voxel_at(p: vec3f) -> f32 {
    return volume_params.levels[min(volume_level_at(p, 0u), VOLUME_LEVELS - 1u)].w;
}

// A ray starting among a surface's voxels would only see itself leave them.
fn met_at_once(origin: vec3f, direction: vec3f, start: f32) -> VolumeHit {
    let p = origin + direction * start;
    let level = volume_level_at(p, 0u);
    if level < VOLUME_LEVELS {
        let s = sample_volume(p, level);
        if s.a < volume_params.levels[level].w * HIT_VOXELS {
            return VolumeHit(true, start, s.rgb, 0.0);
        }
    }
    return VolumeHit(false, start, vec3f(0.0), 1.0);
}

// The volume's voxels swell thin things into blobs, so each hit is checked
// against the screen: a hit the camera sees past is stepped over.
fn trace_refined(origin: vec3f, direction: vec3f, start: f32) -> VolumeHit {
    var resume = start;
    var seen_past = VolumeHit(false, start, vec3f(0.0), 1.0);
    var any_seen_past = false;
    for (var attempt = 0u; attempt < REFINE_ATTEMPTS; attempt++) {
        var hit = VolumeHit(false, resume, vec3f(0.0), 1.0);
        var traced = true;
        if attempt == 0u {
            hit = met_at_once(origin, direction, start);
            traced = !hit.hit;
        }
        if traced {
            hit = trace_volume_with(origin, direction, resume, VOLUME_DISTANCE, VOLUME_STEPS, HIT_VOXELS);
        }
        if !hit.hit {
            return hit;
        }
        let p = origin + direction * hit.t;
        let screen = screen_position(p);
        if any(screen.xy < vec2f(0.0)) || any(screen.xy >= vec2f(1.0)) || screen.z <= 0.0 {
            return hit;
        }
        let margin = 1.5 * voxel_at(p);
        let pixel = clamp(vec2i(floor(screen.xy * frame.viewport)), vec2i(0), vec2i(frame.viewport) - 1);
        let scene_depth = textureLoad(depth_texture, pixel, 0).x;
        let point_distance = frame.near / screen.z;
        if scene_depth <= 0.0 || frame.near / scene_depth > point_distance + margin {
            // The camera sees past the point: step on with growing steps.
            seen_past = hit;
            any_seen_past = true;
            resume = hit.t + margin * 0.33 * exp2(f32(min(attempt, REFINE_MOST_DOUBLINGS)));
            continue;
        }
        if frame.near / scene_depth < point_distance - margin {
            return hit;
        }
        let surface_normal = oct_decode(textureLoad(normal_tex, pixel, 0).xy);
        if dot(surface_normal, direction) >= 0.0 {
            return hit;
        }
        let seen = screen_hit_radiance(screen.xy);
        let edge = min(min(screen.x, screen.y), min(1.0 - screen.x, 1.0 - screen.y));
        hit.radiance = mix(hit.radiance, seen.rgb, seen.a * smoothstep(0.0, 0.08, edge));
        return hit;
    }
    // Still skimming something: its light is a better guess than the sky's.
    return seen_past;
}

fn is_finite4(v: vec4f) -> bool {
    return all(abs(v) < vec4f(3.0e38));
}

// Sky and ground cost differently: see common/dispatch.wgsl.
@compute @workgroup_size(8, 8)
fn main(@builtin(workgroup_id) group: vec3u, @builtin(num_workgroups) groups: vec3u,
        @builtin(local_invocation_id) local: vec3u) {
    let id = vec3u(spread_workgroup(group, groups, SPREAD_RUNS) * 8u + local.xy, 0u);
    if any(id.xy >= textureDimensions(output)) {
        return;
    }
    let corner = vec2u(frame.frame_index & 1u, (frame.frame_index >> 1u) & 1u);
    let pixel = min(id.xy * 2u + corner, vec2u(frame.viewport) - 1u);
    let depth = textureLoad(depth_texture, pixel, 0).x;
    if !(depth > 0.0) {
        textureStore(output, id.xy, vec4f(0.0));
        return;
    }
    let normal_texel = textureLoad(normal_tex, pixel, 0);
    let normal = oct_decode(normal_texel.xy);
    let roughness = max(antialiased_roughness(normal_tex, depth_texture, vec2i(pixel), normal, depth, normal_texel.z),
                        0.045);
    if roughness > MAX_TRACED_ROUGHNESS {
        textureStore(output, id.xy, vec4f(0.0));
        return;
    }

    let world = reconstruct_world(pixel, depth);
    let view = normalize(frame.camera_position - world);
    let basis = orthonormal_basis(normal);
    let v = transpose(basis) * view;
    let noise = vec2f(frame_noise(vec2f(id.xy)), frame_noise(vec2f(id.yx) + vec2f(47.0, 17.0)));
    var direction = reflect(-view, basis * sample_vndf(v, roughness * roughness, noise));
    if dot(direction, normal) <= 0.0 {
        direction = reflect(-view, normal);
    }

    var radiance = vec3f(0.0);
    var screen_weight = 0.0;
    let screen = trace_screen(world + normal * 0.02, direction, SCREEN_DISTANCE, SCREEN_STEPS, SCREEN_THICKNESS);
    if screen.hit {
        let seen = screen_hit_radiance(screen.uv);
        radiance = seen.rgb;
        screen_weight = screen.weight * seen.a;
    }
    if screen_weight < 1.0 {
        let voxel = voxel_at(world);
        var volume_direction = direction;
        if roughness < VOLUME_MIN_ROUGHNESS {
            // The volume's coarse detail is seen through a wider lobe.
            let wider = reflect(-view, basis * sample_vndf(v, VOLUME_MIN_ROUGHNESS * VOLUME_MIN_ROUGHNESS, noise));
            if dot(wider, normal) > 0.0 {
                volume_direction = wider;
            }
        }
        let origin = world + normal * voxel * 1.5;
        let hit = trace_refined(origin, volume_direction, voxel * 0.5);
        let sky = sky_radiance(toward_horizon(volume_direction));
        var found = hit.radiance;
        if !hit.hit {
            found = miss_radiance(hit, volume_direction, sky);
        }
        let far = mix(sky, found, volume_edge_fade(origin + volume_direction * hit.t) * volume_edge_fade(world));
        radiance = mix(far, radiance, screen_weight);
    }

    // At night the limit stays where exposure stops brightening, so the sky
    // and lamps are not blacked out.
    let limit = max(frame.sun_illuminance, frame.daylight_illuminance / 128.0) * 4.0;
    let brightest_sample = max(radiance.r, max(radiance.g, radiance.b));
    if brightest_sample > limit {
        radiance *= limit / brightest_sample;
    }
    var result = vec4f(radiance, 1.0);

    let motion = textureLoad(motion_texture, pixel, 0).xy;
    let previous_uv = (vec2f(pixel) + 0.5) / frame.viewport + motion;
    var history = vec4f(0.0);
    var has_history = false;
    if frame.frame_index > 0u && all(previous_uv > vec2f(0.0)) && all(previous_uv < vec2f(1.0)) {
        history = textureSampleLevel(reflection_history, clamp_sampler, previous_uv, 0.0);
        has_history = is_finite4(history);
        if !has_history {
            history = vec4f(0.0);
        }
    }

    // Against what the history has built up, and the light around.
    var known = 0.0;
    if history.a > 0.5 {
        known = luminance(history.rgb / max(history.a, 1.0e-4));
    }
    let smooth_reach = mix(ROUGH_REACH, SMOOTH_REACH, screen_weight);
    let reach = mix(smooth_reach, ROUGH_REACH, smoothstep(0.08, 0.4, roughness));
    let ambient = luminance(textureLoad(irradiance_texture, pixel, 0).rgb) * frame.gi_intensity / PI;
    let brightest = max(result.r, max(result.g, result.b));
    let allowed = known * reach + ambient * AMBIENT_REACH + brightest * FIREFLY_SHARE;
    if brightest > allowed {
        result = vec4f(result.rgb * (allowed / brightest), result.a);
    }

    if has_history {
        let blend = frame_rate_blend(mix(0.25, 0.07, clamp(roughness / 0.65, 0.0, 1.0)), frame.frame_seconds);
        let moved = length(motion * frame.viewport);
        result = mix(history, result, max(blend, min(blend + moved * 0.04, 0.6)));
    }
    textureStore(output, id.xy, result);
}

// Still water: each pixel's view ray meets the ponds' level sheets; where
// the nearest pond lies in front of the opaque scene it is shaded as the
// sea is, ruffled by a few trains of ripples that the wind raises and by
// rain rings, and its depth and motion replace the scene's. Elsewhere the
// lit scene passes through unchanged. The basins' own walls hide the
// sheets' edges.

#include "common/environment.wgsl"
#include "common/brdf.wgsl"
#include "lighting/sun_shadow.wgsl"
#include "gi/screen_trace.wgsl"
#include "ocean/optics.wgsl"
#include "rain/rings.wgsl"
#include "common/wind.wgsl"

// Metres of water over which a pond fades into its basin.
const EDGE_FADE: f32 = 0.03;
// GGX alpha of still water seen close.
const STILL_ROUGHNESS: f32 = 0.006;
const MOST_RAYS: u32 = 8u;
// Standard deviations: the farthest a facet tilt is drawn.
const TILT_LIMIT: f32 = 2.2;
const R2: vec2f = vec2f(0.7548776662, 0.5698402910);
const RIPPLES: u32 = 5u;
const RIPPLE_DIRECTION = array<vec2f, 5>(vec2f(0.966, 0.259), vec2f(0.743, -0.669), vec2f(0.208, 0.978),
                                         vec2f(-0.588, 0.809), vec2f(0.951, -0.309));
const RIPPLE_LENGTH = array<f32, 5>(1.9, 1.1, 0.63, 0.37, 0.21);
const RIPPLE_HEIGHT = array<f32, 5>(0.0022, 0.0013, 0.0007, 0.0004, 0.00022);
// m/s of wind 10 m up against which ruffling is measured; the least and
// the most ruffling.
const RUFFLE_BREEZE: f32 = 5.0;
const RUFFLE_STILL: f32 = 0.15;
const RUFFLE_MOST: f32 = 2.5;
const MAX_PONDS: u32 = 8u;

struct PondRecord {
    // x0, z0, x1, z1.
    bounds: vec4f,
    // The water's height, then 0.
    level: vec4f,
}

// Twin of `PondUniform` in ocean/pond_pass (336 bytes).
struct Ponds {
    // Ponds in use; reflection rays per pixel.
    count: vec4u,
    absorption: vec4f,
    scattering: vec4f,
    // The packed wind: (mean, gusts, turbulence), (offset, time, 0).
    wind: array<vec4f, 2>,
    ponds: array<PondRecord, 8>,
}

@group(0) @binding(0) var lit: texture_2d<f32>;
@group(0) @binding(1) var opaque_depth: texture_2d<f32>;
@group(0) @binding(2) var opaque_motion: texture_2d<f32>;
@group(0) @binding(3) var<uniform> ponds: Ponds;
@group(0) @binding(4) var out_color: texture_storage_2d<rgba16float, write>;
@group(0) @binding(5) var out_depth: texture_storage_2d<r32float, write>;
@group(0) @binding(6) var out_motion: texture_storage_2d<rg32float, write>;
@group(0) @binding(7) var<uniform> shadows: Shadows;
@group(0) @binding(8) var shadow_maps: texture_depth_2d_array;
@group(0) @binding(9) var shadow_sampler: sampler_comparison;
@group(0) @binding(10) var depth_pyramid: texture_2d<f32>;
@group(0) @binding(11) var normal_tex: texture_2d<f32>;

// The ripples' slope (x, z) and the mean square slope of those too small
// for the footprint.
fn ripples(xz: vec2f, footprint: f32) -> vec3f {
    let air = unpack_wind(ponds.wind[0], ponds.wind[1]);
    let v = wind_velocity(air, xz);
    let speed = length(v);
    let d = select(vec2f(0.0), v / speed, speed > 0.0);
    let strength = clamp(speed * speed / (RUFFLE_BREEZE * RUFFLE_BREEZE), RUFFLE_STILL, RUFFLE_MOST);
    var slope = vec2f(0.0);
    var hidden = 0.0;
    for (var i = 0u; i < RIPPLES; i++) {
        let direction = RIPPLE_DIRECTION[i];
        let k = TAU / RIPPLE_LENGTH[i];
        // Deep-water waves: the shorter, the slower.
        let phase = dot(direction, xz) * k - sqrt(9.81 * k) * frame.time;
        let along = max(dot(direction, d), 0.0);
        let steepness = RIPPLE_HEIGHT[i] * k * strength * (0.25 + 0.75 * along * along);
        let shown = 1.0 - smoothstep(0.25, 0.5, footprint / RIPPLE_LENGTH[i]);
        slope += direction * steepness * cos(phase) * shown;
        hidden += 0.5 * steepness * steepness * (1.0 - shown * shown);
    }
    return vec3f(slope, hidden);
}

fn screen_of(world: vec3f) -> vec2f {
    let clip = frame.view_proj * vec4f(world, 1.0);
    let ndc = clip.xy / max(clip.w, 1.0e-6);
    return vec2f(ndc.x * 0.5 + 0.5, 0.5 - ndc.y * 0.5) * frame.viewport;
}

@compute @workgroup_size(8, 8)
fn main(@builtin(global_invocation_id) id: vec3u) {
    let size = textureDimensions(out_color);
    if id.x >= size.x || id.y >= size.y {
        return;
    }
    let p = vec2i(id.xy);
    let behind = textureLoad(lit, p, 0);
    let scene_depth = textureLoad(opaque_depth, p, 0).r;
    let center = vec2f(id.xy) + 0.5;
    let eye = frame.camera_position;
    let ray = normalize(world_at(center, 1.0) - eye);

    // The nearest pond the ray meets from above.
    var best = -1.0;
    for (var i = 0u; i < min(ponds.count.x, MAX_PONDS); i++) {
        let pond = ponds.ponds[i];
        let level = pond.level.x;
        if eye.y <= level || ray.y >= -1.0e-5 {
            continue;
        }
        let t = (eye.y - level) / -ray.y;
        let at = (eye + ray * t).xz;
        if all(at >= pond.bounds.xy) && all(at <= pond.bounds.zw) && (best < 0.0 || t < best) {
            best = t;
        }
    }
    var water = 0.0;
    var hit = vec3f(0.0);
    if best >= 0.0 {
        hit = eye + ray * best;
        let clip = frame.view_proj * vec4f(hit, 1.0);
        water = clip.z / max(clip.w, 1.0e-6);
    }
    if best < 0.0 || water <= scene_depth || frame.debug_mode != DEBUG_NONE {
        textureStore(out_color, p, behind);
        textureStore(out_depth, p, vec4f(scene_depth, 0.0, 0.0, 0.0));
        textureStore(out_motion, p, vec4f(textureLoad(opaque_motion, p, 0).rg, 0.0, 0.0));
        return;
    }
    let view = -ray;
    let footprint = length(world_at(center + vec2f(1.0, 0.0), water) - hit) / sqrt(max(abs(view.y), 0.02));
    let ruffle = ripples(hit.xz, footprint);
    let rings = rain_rings(hit.xz, frame.time, clouds.rain, footprint);
    let normal = normalize(vec3f(-ruffle.x - rings.x, 1.0, -ruffle.y - rings.y));
    let roughness = sqrt(STILL_ROUGHNESS * STILL_ROUGHNESS + ruffle.z + rings.z);
    let n_dot_v = max(dot(normal, view), 1.0e-3);
    let fresnel = WATER_F0 + (1.0 - WATER_F0) * pow(1.0 - n_dot_v, 5.0);

    // Reflection rays along a low-discrepancy sequence that runs on through
    // the frames: temporal accumulation settles a ruffled pond's reflection.
    let rays = clamp(ponds.count.y, 1u, MOST_RAYS);
    let pixel = vec2f(id.xy);
    let start = vec2f(interleaved_gradient_noise(pixel),
                      interleaved_gradient_noise(vec2f(pixel.y, pixel.x) + vec2f(31.0, 17.0)));
    let basis = orthonormal_basis(normal);
    var reflected = vec3f(0.0);
    for (var r = 0u; r < rays; r++) {
        let sample = (frame.frame_index % 4096u) * rays + r;
        let jitter = fract(start + f32(sample) * R2);
        let tilt = min(sqrt(-2.0 * log(max(1.0 - jitter.x, 1.0e-4))), TILT_LIMIT);
        let spread = tilt * roughness * 0.7071;
        let facet = normalize(normal + (basis[0] * cos(TAU * jitter.y) + basis[1] * sin(TAU * jitter.y)) * spread);
        var direction = reflect(-view, facet);
        if dot(direction, normal) <= 0.0 {
            direction = reflect(-view, normal);
        }
        reflected += reflection(hit, normal, direction);
    }
    reflected /= f32(rays);

    // Shadows dim only the highlight and the light from within.
    let up = vec3f(0.0, 1.0, 0.0);
    let shadow = sun_shadow(hit, up, best, water_noise(pixel + vec2f(5.3, 11.7)));
    let sun_light = sun_irradiance_at(hit) * shadow;
    let highlight = water_highlight(normal, view, n_dot_v, roughness, sun_light);
    let body = water_body(ponds.absorption.rgb, ponds.scattering.rgb, sun_light);
    let extinction = ponds.absorption.rgb + ponds.scattering.rgb;
    var underwater = body;
    var deep = 0.0;
    if scene_depth > 0.0 {
        let bed = world_at(center, scene_depth);
        deep = max(hit.y - bed.y, 0.0);
        let bent = refract(ray, normal, 1.0 / WATER_IOR);
        let sun_in = refract(-frame.sun_direction, up, 1.0 / WATER_IOR);
        let path = deep / max(-bent.y, 0.25);
        let down = deep / max(-sun_in.y, 0.2);
        let wobble = normal.xz / max(normal.y, 0.5) * min(deep, 0.5) * 0.35;
        var seen_at = center;
        let shifted = screen_of(bed + vec3f(wobble.x, 0.0, wobble.y));
        let texel = clamp(vec2i(floor(shifted)), vec2i(0), vec2i(frame.viewport) - 1);
        let there = textureLoad(opaque_depth, texel, 0).r;
        // Only a spot that is itself under the water.
        if there > 0.0 && there < water {
            seen_at = shifted;
        }
        let seen = textureSampleLevel(lit, clamp_sampler, seen_at * frame.inv_viewport, 0.0).rgb;
        underwater = seen * exp(-extinction * (path + down)) + body * (1.0 - exp(-extinction * path));
    }
    var colour = aerial_perspective(mix(underwater, reflected, fresnel) + highlight, hit, view, best);
    // The water thins out against the basin instead of ending in a line.
    if scene_depth > 0.0 {
        colour = mix(behind.rgb, colour, smoothstep(0.0, EDGE_FADE, deep));
    }
    textureStore(out_color, p, vec4f(colour, 1.0));
    textureStore(out_depth, p, vec4f(water, 0.0, 0.0, 0.0));
    textureStore(out_motion, p, vec4f(water_motion(hit), 0.0, 0.0));
}

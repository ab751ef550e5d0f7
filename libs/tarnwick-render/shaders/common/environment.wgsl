// Bind group 1 of every lighting pass, with the functions that read it: the
// clear and clouded sky, sunlight after the atmosphere and the clouds, the
// haze of the air between, and the GI volume's reading and tracing.
// Include-only; an including pipeline binds the "environment" group at 1.

#include "common/math.wgsl"
#include "common/frame.wgsl"
#include "common/atmosphere.wgsl"
#include "clouds/params.wgsl"

const VOLUME_LEVELS: u32 = 5u;

// The GI volume's parameters: per clipmap level the grid's corner (xyz) and
// voxel size (w), then voxels along a level's side and its inverse.
struct VolumeParams {
    levels: array<vec4f, 5>,
    resolution: f32,
    inv_resolution: f32,
    _pad0: f32,
    _pad1: f32,
}

@group(1) @binding(0) var<uniform> frame: Frame;
@group(1) @binding(1) var<uniform> volume_params: VolumeParams;
@group(1) @binding(2) var volume_atlas: texture_3d<f32>;
@group(1) @binding(3) var clamp_sampler: sampler;
@group(1) @binding(4) var transmittance_lut: texture_2d<f32>;
@group(1) @binding(5) var sky_view_lut: texture_2d<f32>;
@group(1) @binding(6) var repeat_sampler: sampler;
@group(1) @binding(7) var cloud_sky: texture_2d<f32>;
@group(1) @binding(8) var cloud_shadow_map: texture_2d<f32>;
@group(1) @binding(9) var<uniform> clouds: CloudParams;
@group(1) @binding(10) var cloud_shadow_mean: texture_2d<f32>;

const NIGHT_GLOW_ZENITH: vec3f = vec3f(0.3, 0.45, 1.0);
const NIGHT_GLOW_HORIZON: vec3f = vec3f(0.62, 0.7, 0.9);
const HAZE: f32 = 0.0011;
const RAIN_HAZE: f32 = 2.5;
const FLASH_COLOR: vec3f = vec3f(0.82, 0.88, 1.0);
const FLASH_SKY: f32 = 0.3;
const LIGHTING_HIT_VOXELS: f32 = 0.85;
const UNDERGROUND_FROM: f32 = -0.1;
const UNDERGROUND_BY: f32 = -0.35;

// ---- Sky ----

// The camera's distance from the planet's centre, km.
fn viewer_radius() -> f32 {
    return GROUND_RADIUS + max(frame.camera_position.y, 1.0) * 0.001;
}

// The cloudless sky without the sun disc and stars.
fn clear_sky_radiance(direction: vec3f) -> vec3f {
    let colour = textureSampleLevel(sky_view_lut, repeat_sampler, sky_view_uv(direction), 0.0).rgb;
    let horizon = exp(-5.0 * clamp(direction.y, 0.0, 1.0));
    // Several times brighter towards the horizon, where the line of sight crosses more glowing air.
    let glow = mix(NIGHT_GLOW_ZENITH, NIGHT_GLOW_HORIZON, horizon) * frame.night_sky * (0.4 + 2.0 * horizon);
    return colour * frame.sun_illuminance * frame.sky_intensity + glow * frame.sky_intensity;
}

// Whatever is seen past the scene's edge takes the sky just above the
// horizon, so that sea and sky meet without a seam.
fn toward_horizon(direction: vec3f) -> vec3f {
    return normalize(vec3f(direction.x, max(direction.y, 0.003), direction.z));
}

// The cloud deck lit from within by a lightning flash, brightest towards it.
fn flash_glow(direction: vec3f) -> vec3f {
    if (clouds.flash.w <= 0.0) {
        return vec3f(0.0);
    }
    let toward = max(dot(direction, clouds.flash.xyz), 0.0);
    let t2 = toward * toward;
    let t4 = t2 * t2;
    let lobe = 0.15 + 1.5 * t4 * t4;
    let above = smoothstep(-0.1, 0.2, direction.y);
    return FLASH_COLOR * clouds.flash.w * FLASH_SKY * lobe * above;
}

// The sky with its clouds and any flash, without the sun disc.
fn sky_radiance(direction: vec3f) -> vec3f {
    let cloud = textureSampleLevel(cloud_sky, repeat_sampler, sky_view_uv(direction), 0.0);
    return clear_sky_radiance(direction) * cloud.a + cloud.rgb + flash_glow(direction);
}

// ---- Sunlight ----

// The horizon dips the higher one stands; the light sets across the sun's
// own width, which the transmittance table alone does not know.
fn above_horizon(radius: f32, mu: f32) -> f32 {
    let ratio = GROUND_RADIUS / radius;
    let dip = -sqrt(max(1.0 - ratio * ratio, 0.0));
    return smoothstep(dip - 0.006, dip + 0.006, mu);
}

// The light above the clouds after the atmosphere.
fn sun_irradiance() -> vec3f {
    let r = viewer_radius();
    let mu = frame.sun_direction.y;
    let transmittance = textureSampleLevel(transmittance_lut, clamp_sampler, transmittance_uv(r, mu), 0.0).rgb;
    return transmittance * frame.sun_color * frame.sun_illuminance * above_horizon(r, mu);
}

// The cloud-shadow map's mean, which stands in beyond the map.
fn cloud_shadow_mean_value() -> f32 {
    return textureLoad(cloud_shadow_mean, vec2i(0), 0).r;
}

// How much sunlight the clouds let through to a world point (1 in the open).
fn cloud_shadow(p: vec3f) -> f32 {
    return cloud_shadow_beside(p, cloud_shadow_mean_value());
}

// `cloud_shadow` with the map's mean already read.
fn cloud_shadow_beside(p: vec3f, mean: f32) -> f32 {
    if (clouds.enabled < 0.5) {
        return 1.0;
    }
    // The map holds the light at the ground; a point above it is lit along
    // the same line to the sun, which is never taken lower than 0.08.
    let ground = p.xz - frame.sun_direction.xz * (p.y / max(frame.sun_direction.y, 0.08));
    let uv = (ground - clouds.shadow_origin) / clouds.shadow_extent;
    let mapped = textureSampleLevel(cloud_shadow_map, clamp_sampler, clamp(uv, vec2f(0.0), vec2f(1.0)), 0.0).r;
    // Beyond the map its mean stands in, blended in across its outer band:
    // edge texels held out to the horizon would streak across the far sea.
    let edge = 2.0 * max(abs(uv.x - 0.5), abs(uv.y - 0.5));
    return mix(mapped, mean, smoothstep(0.75, 1.0, edge));
}

fn sun_irradiance_at(p: vec3f) -> vec3f {
    return sun_irradiance() * cloud_shadow(p);
}

// ---- Aerial perspective ----

// `view` points from the surface to the camera; `lit` is the share of the
// air between that light reaches.
fn aerial_perspective_lit(colour: vec3f, world: vec3f, view: vec3f, distance: f32, lit: f32) -> vec3f {
    return aerial_perspective_beside(colour, world, view, distance, lit, cloud_shadow_mean_value(),
                                     haze_away_luminance());
}

// The sky's luminance away from the sun's glow, which bounds the haze.
fn haze_away_luminance() -> f32 {
    let away = normalize(vec3f(-frame.sun_direction.x, 0.2, -frame.sun_direction.z));
    return luminance(clear_sky_radiance(away));
}

// `aerial_perspective_lit` with what is the same for every pixel already
// looked up: the cloud-shadow mean and `haze_away_luminance`.
fn aerial_perspective_beside(colour: vec3f, world: vec3f, view: vec3f, distance: f32, lit: f32, shadow_mean: f32,
                             away_luminance: f32) -> vec3f {
    let transmittance = exp(-distance * HAZE * (1.0 + RAIN_HAZE * clouds.rain));
    let far = sq(1.0 - transmittance);
    // The air scatters light from all around, so the haze looks above the horizon.
    let haze_direction = normalize(vec3f(-view.x, max(-view.y, 0.2), -view.z));
    let shade = mix(0.35, 1.0, cloud_shadow_beside((world + frame.camera_position) * 0.5, shadow_mean));
    let haze_sky = clear_sky_radiance(haze_direction) * shade;
    var haze = mix(vec3f(luminance(haze_sky)), haze_sky, 0.55);
    // No brighter than the sky away from the sun's glow.
    let limit = away_luminance * shade * 2.0;
    haze *= min(limit / max(luminance(haze), 1.0e-4), 1.0);
    // Over a long path the air takes the colour of the horizon behind the object.
    haze = mix(haze, clear_sky_radiance(toward_horizon(-view)) * shade, far);
    return mix(haze * lit, colour, transmittance);
}

fn aerial_perspective(colour: vec3f, world: vec3f, view: vec3f, distance: f32) -> vec3f {
    return aerial_perspective_lit(colour, world, view, distance, 1.0);
}

// ---- GI volume ----

struct VolumeHit {
    hit: bool,
    t: f32,
    radiance: vec3f,
    // The share of the ray that got away (1 for a ray that left the volume).
    escaped: f32,
}

// The first level from `first_level` that holds p more than 1.5 voxels
// inside on every axis; VOLUME_LEVELS when none does.
fn volume_level_at(p: vec3f, first_level: u32) -> u32 {
    for (var level = first_level; level < VOLUME_LEVELS; level++) {
        let grid = volume_params.levels[level];
        let local = (p - grid.xyz) / grid.w;
        let inner = volume_params.resolution - 1.5;
        if (all(local > vec3f(1.5)) && all(local < vec3f(inner))) {
            return level;
        }
    }
    return VOLUME_LEVELS;
}

// Radiance (RGB) and distance to the nearest surface (A) at p in a level.
fn sample_volume(p: vec3f, level: u32) -> vec4f {
    let grid = volume_params.levels[level];
    let local = (p - grid.xyz) / grid.w * volume_params.inv_resolution;
    // Filtering never reaches into the neighbouring level's slab.
    let half_texel = 0.5 * volume_params.inv_resolution;
    let z = clamp(local.z, half_texel, 1.0 - half_texel);
    let at = vec3f(local.x, local.y, (z + f32(level)) / f32(VOLUME_LEVELS));
    return textureSampleLevel(volume_atlas, clamp_sampler, at, 0.0);
}

// A sphere trace through the levels: a ray that need not look inwards only
// ever moves out to coarser levels; `any_level` looks for the finest one at
// every step.
fn trace_volume_levels(origin: vec3f, direction: vec3f, start: f32, max_t: f32, max_steps: u32, hit_voxels: f32,
                       any_level: bool) -> VolumeHit {
    var t = start;
    var level = 0u;
    var measured_level = VOLUME_LEVELS;  // none yet
    var previous_distance = 0.0;
    var last = vec4f(0.0);
    var steps = 0u;
    while (steps < max_steps && t < max_t) {
        steps++;
        let p = origin + direction * t;
        level = volume_level_at(p, select(level, 0u, any_level));
        if (level == VOLUME_LEVELS) {
            break;
        }
        let voxel = volume_params.levels[level].w;
        let s = sample_volume(p, level);
        last = vec4f(s.rgb, s.a / voxel);
        // Distances from different levels are not comparable: a ray skimming
        // away from flat ground would otherwise hit it on changing level.
        let approaching = level == measured_level && s.a <= previous_distance;
        measured_level = level;
        previous_distance = s.a;
        if (s.a < voxel * hit_voxels && approaching) {
            return VolumeHit(true, t, s.rgb, 0.0);
        }
        t += max(s.a - 0.5 * voxel, 0.6 * voxel);
    }
    if (level == VOLUME_LEVELS || t >= max_t) {
        return VolumeHit(false, t, vec3f(0.0), 1.0);
    }
    // Out of steps among surfaces.
    return VolumeHit(false, t, last.rgb, smoothstep(1.0, 3.0, last.a));
}

fn trace_volume(origin: vec3f, direction: vec3f, start: f32, max_t: f32, max_steps: u32) -> VolumeHit {
    return trace_volume_levels(origin, direction, start, max_t, max_steps, LIGHTING_HIT_VOXELS, false);
}

fn trace_volume_with(origin: vec3f, direction: vec3f, start: f32, max_t: f32, max_steps: u32,
                     hit_voxels: f32) -> VolumeHit {
    return trace_volume_levels(origin, direction, start, max_t, max_steps, hit_voxels, false);
}

// For rays that may head towards the camera, where the volume is finest.
fn trace_volume_inwards(origin: vec3f, direction: vec3f, start: f32, max_t: f32, max_steps: u32) -> VolumeHit {
    return trace_volume_levels(origin, direction, start, max_t, max_steps, LIGHTING_HIT_VOXELS, true);
}

// What a traced ray brings: its hit's light, and the sky for what escaped.
// Without a sea a ray that left pointing well down has passed under the ground.
fn miss_radiance(hit: VolumeHit, direction: vec3f, sky: vec3f) -> vec3f {
    var beyond = sky;
    if (frame.sea_level <= -1.0e29) {
        beyond *= smoothstep(UNDERGROUND_BY, UNDERGROUND_FROM, direction.y);
    }
    return mix(hit.radiance, beyond, hit.escaped);
}

// 1 well inside the outermost level, falling to 0 at its sides.
fn volume_edge_fade(p: vec3f) -> f32 {
    let grid = volume_params.levels[VOLUME_LEVELS - 1u];
    let local = (p - grid.xyz) / grid.w * volume_params.inv_resolution;
    let edge = min(min(local.x, 1.0 - local.x), min(local.z, 1.0 - local.z));
    return smoothstep(0.02, 0.2, edge);
}

fn volume_visibility(origin: vec3f, direction: vec3f, start: f32, max_t: f32, max_steps: u32) -> f32 {
    return select(1.0, 0.0, trace_volume(origin, direction, start, max_t, max_steps).hit);
}

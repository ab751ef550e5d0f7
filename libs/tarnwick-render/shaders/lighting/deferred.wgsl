// Deferred lighting of the main view: every pixel of the G-buffer lit by the
// sun or moon (with cascaded and contact shadows), a lightning flash, the
// point lights of its tile, the vehicle's lamp beam, screen GI and
// reflections, its own glow and the haze of the air between; sky pixels get
// the sky, the bodies in it and the clouds drawn for the view.

#include "common/environment.wgsl"
#include "common/scene.wgsl"
#include "common/brdf.wgsl"
#include "lighting/specular_aa.wgsl"
#include "lighting/light_tiles_common.wgsl"
#include "lighting/light_shadows_common.wgsl"
#include "lighting/sun_shadow.wgsl"
#include "sky/bodies.wgsl"
#include "common/dispatch.wgsl"

@group(0) @binding(0) var albedo_texture: texture_2d<f32>;
@group(0) @binding(1) var normal_texture: texture_2d<f32>;
@group(0) @binding(2) var emissive_texture: texture_2d<f32>;
@group(0) @binding(3) var depth_texture: texture_2d<f32>;
@group(0) @binding(4) var gi_texture: texture_2d<f32>;
@group(0) @binding(5) var reflection_texture: texture_2d<f32>;
@group(0) @binding(6) var hdr: texture_storage_2d<rgba16float, write>;
@group(0) @binding(7) var<uniform> shadows: Shadows;
@group(0) @binding(8) var shadow_maps: texture_depth_2d_array;
@group(0) @binding(9) var shadow_sampler: sampler_comparison;
@group(0) @binding(10) var<storage, read> lights: array<Light>;
@group(0) @binding(11) var cloud_texture: texture_2d<f32>;
@group(0) @binding(12) var milky_way_tex: texture_2d<f32>;
@group(0) @binding(13) var<storage, read> tiles: array<u32>;
@group(0) @binding(14) var light_shadows: texture_2d_array<f32>;

// Share of light a leaf passes to its far side, relative to what it reflects.
const FOLIAGE_TRANSMITTANCE: vec3f = vec3f(0.8, 0.8, 0.6);
// Share of a flash's illuminance the lit cloud deck sends down.
const FLASH_DECK: f32 = 0.12;
const CONTACT_STEPS: u32 = 10u;
const CONTACT_LENGTH: f32 = 0.35;
// Above this gap one pixel's neighbour cannot be told from an occluder.
const CONTACT_MAX_GAP: f32 = 0.12;
const CONTACT_DISTANCE: f32 = 40.0;
const REFLECTION_PLANE_SHARPNESS: f32 = 7000.0;
// The most of the haze's glow that skylight alone gives air no sunlight reaches.
const AIR_SKY_SHARE: f32 = 0.25;
// Rougher surfaces take their specular light from the irradiance alone.
const TRACED_ROUGHNESS: f32 = 0.65;

// A workgroup's pixels (GROUP_SIDE across, GROUP_ROWS down) with a pixel
// all round: their depths, and the decoded normals of those that are not
// sky. Specular anti-aliasing and the reflection upsample read each pixel's
// neighbours from here, which the workgroup loads once between all its
// invocations.
const GROUP_SIDE: u32 = 8u;
const GROUP_ROWS: u32 = 16u;
// The tile's row length.
const TILE_SIDE: u32 = GROUP_SIDE + 2u;
const TILE_TEXELS: u32 = TILE_SIDE * (GROUP_ROWS + 2u);
var<workgroup> tile_depth: array<f32, TILE_TEXELS>;
var<workgroup> tile_normal: array<vec3f, TILE_TEXELS>;

fn tile_index(at: vec2i) -> u32 {
    return u32(at.y) * TILE_SIDE + u32(at.x);
}

// Fills the tile of the workgroup whose first pixel is `group_pixel`; texels
// past the target's edge hold the nearest edge texel's values.
fn load_tile(group_pixel: vec2i, local_index: u32) {
    let last = vec2i(textureDimensions(depth_texture)) - 1;
    for (var i = local_index; i < TILE_TEXELS; i += GROUP_SIDE) {
        let p = clamp(group_pixel - 1 + vec2i(vec2u(i % TILE_SIDE, i / TILE_SIDE)), vec2i(0), last);
        let d = textureLoad(depth_texture, p, 0).x;
        tile_depth[i] = d;
        if (d > 0.0) {
            tile_normal[i] = oct_decode(textureLoad(normal_texture, p, 0).xy);
        }
    }
}

// Specular anti-aliasing's roughness from the tile: the four neighbours
// that lie on this pixel's surface add their normals to its own.
fn tile_antialiased_roughness(at: vec2i, normal: vec3f, depth: f32, roughness: f32) -> f32 {
    var sum = normal;
    var count = 1.0;
    let offsets = array<vec2i, 4>(vec2i(0, 1), vec2i(1, 0), vec2i(0, -1), vec2i(-1, 0));
    for (var i = 0u; i < 4u; i++) {
        let k = tile_index(at + offsets[i]);
        if (same_surface(tile_depth[k], depth)) {
            sum += tile_normal[k];
            count += 1.0;
        }
    }
    return roughness_of_normal_sum(sum, count, roughness);
}

// Interleaved gradient noise moved on every frame, so TAA averages it out.
fn pixel_noise(pixel: vec2u, frame_index: u32) -> f32 {
    return interleaved_gradient_noise(vec2f(pixel) + 5.588238 * f32(frame_index % 64u));
}

// A march through the depth buffer towards the sun, finer than any
// shadow-map texel: 1 open, down to 0.15 under an occluder right at the start.
fn contact_shadow(world: vec3f, normal: vec3f, view: vec3f, distance: f32, noise: f32) -> f32 {
    let pixel_angle = 1.04 * frame.inv_viewport.y;
    // The depth one pixel of this surface spans.
    let tolerance = max(0.002, 2.0 * distance * pixel_angle / max(abs(dot(normal, view)), 0.02));
    if (tolerance >= CONTACT_MAX_GAP) {
        return 1.0;
    }
    let start = world + normal * 0.01;
    let last = vec2i(frame.viewport) - 1;
    // The projection is linear: the march's clip positions are the start's
    // plus steps along the sun's.
    let start_clip = frame.view_proj * vec4f(start, 1.0);
    let sun_clip = frame.view_proj * vec4f(frame.sun_direction, 0.0);
    for (var i = 0u; i < CONTACT_STEPS; i++) {
        let t = (f32(i) + noise) / f32(CONTACT_STEPS) * CONTACT_LENGTH;
        let clip = start_clip + sun_clip * t;
        if (clip.w <= 0.0) {
            return 1.0;
        }
        let ndc = clip.xyz / clip.w;
        let uv = vec2f(ndc.x * 0.5 + 0.5, 0.5 - ndc.y * 0.5);
        if (any(uv < vec2f(0.0)) || any(uv > vec2f(1.0))) {
            return 1.0;
        }
        let texel = clamp(vec2i(uv * frame.viewport), vec2i(0), last);
        let scene_depth = textureLoad(depth_texture, texel, 0).x;
        if (scene_depth > ndc.z) {
            let gap = frame.near / ndc.z - frame.near / scene_depth;
            if (gap > tolerance && gap < CONTACT_MAX_GAP) {
                return 1.0 - clamp(1.0 - t / CONTACT_LENGTH, 0.0, 1.0) * 0.85;
            }
        }
    }
    return 1.0;
}

// 1 at the light, falling smoothly to 0 at its range.
fn range_window(d: f32, range: f32) -> f32 {
    let r = d / range;
    let r2 = r * r;
    return sq(clamp(1.0 - r2 * r2, 0.0, 1.0));
}

fn local_light(index: u32, surface: Surface, view: vec3f, world: vec3f) -> vec3f {
    let light = lights[index];
    let to_light = light.position - world;
    let d = length(to_light);
    if (d >= light.range) {
        return vec3f(0.0);
    }
    let direction = to_light / d;
    if (dot(surface.normal, direction) <= 0.0) {
        return vec3f(0.0);
    }
    let falloff = range_window(d, light.range) / max(d * d, 0.04);
    // Looked up a voxel and a half off the surface.
    let level = min(volume_level_at(world, 0u), VOLUME_LEVELS - 1u);
    let voxel = volume_params.levels[level].w;
    let from_light = world + surface.normal * voxel * 1.5 - light.position;
    let open = light_shadow(index, from_light, length(from_light), voxel, surface.normal);
    return shade_light(surface, view, direction) * light.intensity * falloff * open;
}

// The driven vehicle's lamps as one beam, without shadow.
fn lamp_light(surface: Surface, view: vec3f, world: vec3f) -> vec3f {
    let to_lamp = frame.lamp_position - world;
    let d = length(to_lamp);
    if (d >= frame.lamp_range) {
        return vec3f(0.0);
    }
    let direction = to_lamp / d;
    if (dot(surface.normal, direction) <= 0.0) {
        return vec3f(0.0);
    }
    let along = dot(-direction, frame.lamp_direction);
    let beam = smoothstep(frame.lamp_spread, mix(frame.lamp_spread, 1.0, 0.85), along);
    if (beam <= 0.0) {
        return vec3f(0.0);
    }
    // Two lamps a little apart, each with a reflector, are not a point: near the car the light is spread.
    let falloff = range_window(d, frame.lamp_range) / (d * d + 55.0);
    return shade_light(surface, view, direction) * frame.lamp_intensity * falloff * beam;
}

// The half-resolution reflections upsampled onto this pixel's surface:
// texels whose nearest pixel lies off the surface's plane count less, so
// what a column reflects is not carried onto the wall behind it.
fn reflection_on_surface(pixel: vec2u, tile_origin: vec2i, world: vec3f, normal: vec3f, distance: f32) -> vec4f {
    let size = vec2i(textureDimensions(reflection_texture));
    let last_pixel = vec2i(frame.viewport) - 1;
    let at = (vec2f(pixel) + 0.5) * 0.5 - 0.5;
    let first = floor(at);
    let part = at - first;
    let sharpness = REFLECTION_PLANE_SHARPNESS / (distance * distance);
    let corners = array<vec2i, 4>(vec2i(0, 0), vec2i(1, 0), vec2i(0, 1), vec2i(1, 1));
    var sum = vec4f(0.0);
    var total = 0.0;
    for (var k = 0u; k < 4u; k++) {
        let c = corners[k];
        let texel = clamp(vec2i(first) + c, vec2i(0), size - 1);
        var weight = select(1.0 - part.x, part.x, c.x == 1) * select(1.0 - part.y, part.y, c.y == 1);
        let block = texel * 2;
        let nearest = clamp(clamp(vec2i(pixel), block, block + 1), vec2i(0), last_pixel);
        if (any(nearest != vec2i(pixel))) {
            // Never more than a pixel away, so in the tile.
            let d = tile_depth[tile_index(nearest - tile_origin)];
            if (d <= 0.0) {
                continue;
            }
            let off = dot(reconstruct_world(vec2u(nearest), d) - world, normal);
            weight *= exp(-off * off * sharpness);
        }
        sum += textureLoad(reflection_texture, texel, 0) * weight;
        total += weight;
    }
    return sum / max(total, 1.0e-6);
}

fn sky_pixel(pixel: vec2u) -> vec3f {
    let centre = vec2f(pixel) + 0.5;
    let camera = frame.camera_position;
    let far = frame.inv_view_proj * vec4f(pixel_to_ndc(centre), 1.0e-6, 1.0);
    let direction = normalize(far.xyz / far.w - camera);
    var cloud = textureSampleLevel(cloud_texture, clamp_sampler, centre * frame.inv_viewport, 0.0);
    cloud.a = clamp(cloud.a, 0.0, 1.0);
    var sky = clear_sky_radiance(toward_horizon(direction));
    if (frame.debug_mode == DEBUG_NONE) {
        // Stars stay a pixel across.
        let right = frame.inv_view_proj * vec4f(pixel_to_ndc(centre + vec2f(1.0, 0.0)), 1.0e-6, 1.0);
        let angle = length(direction - normalize(right.xyz / right.w - camera));
        sky += sky_bodies(direction, angle);
    }
    return sky * cloud.a + cloud.rgb + flash_glow(direction);
}

fn drawn_by_resolve(mode: u32) -> bool {
    return (mode >= DEBUG_CLUSTERS && mode <= DEBUG_NORMALS) || mode == DEBUG_WETNESS || mode == DEBUG_MOTION
        || mode == DEBUG_WIND;
}

// What is the same for every pixel, looked up by one invocation of each
// workgroup while the tile loads: the sunlight above the clouds, the
// cloud-shadow map's mean, the open sky's irradiance luminance and the
// sky's luminance away from the sun. Lanes here pay for texture samples one
// by one, while a read every lane makes at one address costs one.
struct FrameLight {
    sun: vec3f,
    shadow_mean: f32,
    open_sky: f32,
    away: f32,
}
var<workgroup> frame_light: FrameLight;

// A workgroup is a row of eight invocations, each lighting a column of the
// group's sixteen rows: on a CPU driver a workgroup larger than one batch of
// lanes pays for its barrier in switches between the batches, and a taller
// group loads fewer tile texels a pixel. Twin of `DEFERRED_ROWS` in lighting.
@compute @workgroup_size(GROUP_SIDE, 1)
fn main(@builtin(workgroup_id) group_id: vec3u, @builtin(num_workgroups) groups: vec3u,
        @builtin(local_invocation_index) local_index: u32) {
    // Dealt out over the screen: see common/dispatch.wgsl.
    let group = spread_workgroup(group_id, groups, SPREAD_RUNS);
    let tile_origin = vec2i(group * vec2u(GROUP_SIDE, GROUP_ROWS)) - 1;
    load_tile(tile_origin + 1, local_index);
    if (local_index == 0u) {
        frame_light = FrameLight(sun_irradiance(), cloud_shadow_mean_value(),
                                 PI * luminance(clear_sky_radiance(vec3f(0.0, 1.0, 0.0))), haze_away_luminance());
    }
    workgroupBarrier();
    let light = frame_light;
    for (var row = 0u; row < GROUP_ROWS; row++) {
        light_pixel(group, vec2u(local_index, row), tile_origin, light);
    }
}

// Lights the pixel at `local` in the workgroup `group`.
fn light_pixel(group: vec2u, local: vec2u, tile_origin: vec2i, light: FrameLight) {
    let viewport = vec2u(frame.viewport);
    let pixel = group * vec2u(GROUP_SIDE, GROUP_ROWS) + local;
    if (any(pixel >= viewport)) {
        return;
    }
    let at = vec2i(local.xy) + 1;
    let depth = tile_depth[tile_index(at)];
    if (depth <= 0.0) {
        textureStore(hdr, pixel, vec4f(sky_pixel(pixel), 1.0));
        return;
    }
    let emissive_texel = textureLoad(emissive_texture, pixel, 0);
    let emissive = emissive_texel.rgb;
    let foliage = emissive_texel.a > 0.5;
    if (drawn_by_resolve(frame.debug_mode)) {
        textureStore(hdr, pixel, vec4f(emissive, 1.0));
        return;
    }

    let albedo_texel = textureLoad(albedo_texture, pixel, 0);
    let cavity = albedo_texel.a;
    let normal_texel = textureLoad(normal_texture, pixel, 0);
    let normal = tile_normal[tile_index(at)];
    let roughness = tile_antialiased_roughness(at, normal, depth, normal_texel.z);
    let metallic = normal_texel.w;
    let world = reconstruct_world(pixel, depth);
    let distance = length(frame.camera_position - world);
    let view = (frame.camera_position - world) / distance;
    let surface = make_surface(albedo_texel.rgb, metallic, roughness, normal);
    let noise = pixel_noise(pixel, frame.frame_index);
    let gi = textureLoad(gi_texture, pixel, 0);

    var colour = vec3f(0.0);

    // The sun, or the moon at night. A leaf lit from behind is shadowed as
    // its lit side would be: one shadow lookup serves both sides, so pixels
    // that face the sun and leaves that face away never run it twice over.
    let sun_facing = dot(normal, frame.sun_direction);
    let facing = sun_facing > 0.0;
    if (facing || foliage) {
        var shadow = sun_shadow(world, select(-normal, normal, facing), distance, noise);
        let sunlight = light.sun * cloud_shadow_beside(world, light.shadow_mean);
        if (facing) {
            if (shadow > 0.0 && distance < CONTACT_DISTANCE) {
                shadow *= contact_shadow(world, normal, view, distance, noise);
            }
            colour += shade_light(surface, view, frame.sun_direction) * sunlight * shadow;
        } else {
            // Through the leaf from behind.
            colour += surface.diffuse * FOLIAGE_TRANSMITTANCE / PI * (-sun_facing) * sunlight * shadow;
        }
    }

    // Lightning: the flash itself, then the whole lit cloud deck.
    if (clouds.flash.w > 0.0) {
        let toward = clouds.flash.xyz;
        let flash_light = FLASH_COLOR * clouds.flash.w;
        if (dot(normal, toward) > 0.0) {
            let hit = trace_volume(world + normal * 0.25, toward, 0.1, 80.0, 24u);
            // A ray that ran out of steps among surfaces got away only partly.
            let open = select(hit.escaped, 0.0, hit.hit);
            colour += shade_light(surface, view, toward) * flash_light * open;
        }
        colour += surface.diffuse * flash_light * FLASH_DECK * (normal.y * 0.5 + 0.5) * gi.a;
    }

    // The point lights of this pixel's tile, then the lamp beam.
    let base = light_tile_base(pixel / TILE_SIZE, viewport);
    let listed = min(tiles[base], TILE_MAX_LIGHTS);
    let light_total = arrayLength(&lights);
    for (var i = 0u; i < listed; i++) {
        let index = tiles[base + 1u + i];
        if (index < light_total) {
            colour += local_light(index, surface, view, world);
        }
    }
    if (frame.lamp_range > 0.0) {
        colour += lamp_light(surface, view, world);
    }

    // Indirect diffuse.
    let occlusion = gi.a * mix(1.0, cavity, 0.7);
    let irradiance = gi.rgb * frame.gi_intensity;
    colour += surface.diffuse / PI * irradiance * occlusion;
    if (foliage) {
        // Skylight through the leaf, estimated from the front's.
        colour += surface.diffuse * FOLIAGE_TRANSMITTANCE / PI * irradiance * occlusion * 0.5;
    }

    // Indirect specular: traced reflections on smooth surfaces, the irradiance on rough ones.
    // Too rough a surface gives the traced reflection no weight at all.
    var reflection = vec4f(0.0);
    if (roughness < TRACED_ROUGHNESS) {
        reflection = reflection_on_surface(pixel, tile_origin, world, normal, distance);
    }
    let n_dot_v = max(dot(normal, view), 0.0);
    let scale = environment_brdf(surface.f0, roughness, n_dot_v);
    let rough_estimate = irradiance / PI;
    let traced_weight = clamp((TRACED_ROUGHNESS - roughness) / 0.1, 0.0, 1.0) * clamp(reflection.a * 4.0, 0.0, 1.0);
    // Texels too rough to trace hold neither light nor weight.
    let traced = reflection.rgb / max(reflection.a, 1.0e-3);
    let incoming = mix(rough_estimate, traced * frame.gi_intensity, traced_weight);
    colour += incoming * scale * occlusion;

    colour += emissive;

    // The air between: under a roof neither sun nor sky lights it.
    let air_sun = air_lit(view, distance, noise);
    let air_sky = clamp(luminance(irradiance) / max(light.open_sky, 1.0e-4), 0.0, 1.0) * AIR_SKY_SHARE;
    colour = aerial_perspective_beside(colour, world, view, distance, mix(air_sky, 1.0, air_sun), light.shadow_mean,
                                       light.away);

    if (frame.debug_mode == DEBUG_DIFFUSE_GI) {
        colour = irradiance * occlusion / PI;
    } else if (frame.debug_mode == DEBUG_REFLECTIONS) {
        colour = incoming;
    } else if (frame.debug_mode == DEBUG_VOXELS) {
        let hit = trace_volume(frame.camera_position, -view, 0.0, 320.0, 96u);
        colour = select(sky_radiance(-view), hit.radiance, hit.hit);
    }
    textureStore(hdr, pixel, vec4f(colour, 1.0));
}

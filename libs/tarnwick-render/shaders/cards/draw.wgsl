// The cards: glowing transparent pictures over the lit scene. Each fragment
// behind the scene's surface is dropped; the rest add the glow map's light
// and cover what lies behind by the colour map's alpha. The picture sways
// sideways (its top most, its foot not at all) and its brightness wavers,
// each card at its own phase.

#include "common/math.wgsl"
#include "common/frame.wgsl"

// The picture's sideways shift per unit of the wave, in texture units.
const SWAY: f32 = 0.018;

@group(0) @binding(0) var<uniform> frame: Frame;
@group(0) @binding(1) var scene_depth: texture_2d<f32>;
@group(1) @binding(0) var card_sampler: sampler;
@group(1) @binding(1) var color_map: texture_2d<f32>;
@group(1) @binding(2) var glow_map: texture_2d<f32>;

// Twin of `CardVertex` in cards (40 bytes).
struct CardVertex {
    @location(0) position: vec3f,
    @location(1) opacity: f32,
    @location(2) emissive: vec3f,
    @location(3) phase: f32,
    @location(4) uv: vec2f,
}

struct CardFragment {
    @builtin(position) position: vec4f,
    @location(0) uv: vec2f,
    @location(1) @interpolate(flat) emissive: vec3f,
    @location(2) @interpolate(flat) opacity: f32,
    @location(3) @interpolate(flat) phase: f32,
}

@vertex
fn vs_main(v: CardVertex) -> CardFragment {
    // The jittered matrix, as the scene was drawn.
    let clip = frame.view_proj * vec4f(v.position, 1.0);
    return CardFragment(clip, v.uv, v.emissive, v.opacity, v.phase);
}

// The sideways shift of the picture at height `v` (0 its top, 1 its foot).
fn sway_shift(v: f32, t: f32, phase: f32) -> f32 {
    let wave = sin(7.0 * v + 5.0 * t + phase) + 0.5 * sin(17.0 * v - 9.0 * t + 2.0 * phase);
    return wave * SWAY * (1.0 - clamp(v, 0.0, 1.0));
}

fn flicker(t: f32, phase: f32) -> f32 {
    return 0.92 + 0.08 * sin(11.0 * t + 3.0 * phase);
}

@fragment
fn fs_main(f: CardFragment) -> @location(0) vec4f {
    let t = frame.time;
    let uv = vec2f(f.uv.x + sway_shift(f.uv.y, t, f.phase), f.uv.y);
    let cover = textureSample(color_map, card_sampler, uv).a;
    let glow = textureSample(glow_map, card_sampler, uv).rgb;
    // Reversed depth: a card behind the scene's surface is hidden; equal
    // depth shows.
    let behind = textureLoad(scene_depth, vec2i(floor(f.position.xy)), 0).x;
    if f.position.z < behind {
        discard;
    }
    return vec4f(glow * f.emissive * flicker(t, f.phase), cover * f.opacity);
}

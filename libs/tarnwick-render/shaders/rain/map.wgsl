// The rain map from the cover view's depth (the scene seen from straight
// above): per texel the height of the first surface the rain meets, how
// deep a puddle can gather there, and the height of an eave beside it that
// drips onto it.

#include "rain/params.wgsl"

// Twin of `MapParams` in rain (16 bytes).
struct MapParams {
    // World height of the cover view's top.
    top: f32,
    // Metres it sees down from there.
    reach: f32,
    pad: vec2f,
}

@group(0) @binding(0) var<uniform> params: MapParams;
@group(0) @binding(1) var cover: texture_depth_2d;
@group(0) @binding(2) var map: texture_storage_2d<rgba32float, write>;

// Texels: the ground around a spot is read within this radius.
const HOLLOW_RADIUS: i32 = 4;
// Metres: what stands this much above a spot is a wall, not ground.
const STANDING: f32 = 0.25;
// Puddles gather only where the ground's slope is below this.
const LEVEL_SLOPE: f32 = 0.12;
// Metres: the deepest a puddle gets.
const DEEPEST: f32 = 0.06;
// Metres an eave stands above the spot it drips on.
const EAVE_LEAST: f32 = 1.2;
const EAVE_MOST: f32 = 25.0;

fn height_at(t: vec2i) -> f32 {
    let last = i32(RAIN_MAP_TEXELS) - 1;
    let depth = textureLoad(cover, clamp(t, vec2i(0), vec2i(last)), 0);
    if depth >= 1.0 {
        return NOTHING_BELOW;
    }
    return params.top - depth * params.reach;
}

@compute @workgroup_size(8, 8)
fn main(@builtin(global_invocation_id) id: vec3u) {
    if any(id.xy >= vec2u(u32(RAIN_MAP_TEXELS))) {
        return;
    }
    let t = vec2i(id.xy);
    let h = height_at(t);
    if h <= NOTHING_BELOW {
        textureStore(map, t, vec4f(NOTHING_BELOW, 0.0, 0.0, 0.0));
        return;
    }

    // The ground around: what holds something and does not stand as a wall.
    var sum = 0.0;
    var count = 0.0;
    for (var dy = -HOLLOW_RADIUS; dy <= HOLLOW_RADIUS; dy++) {
        for (var dx = -HOLLOW_RADIUS; dx <= HOLLOW_RADIUS; dx++) {
            if dx * dx + dy * dy > HOLLOW_RADIUS * HOLLOW_RADIUS {
                continue;
            }
            let other = height_at(t + vec2i(dx, dy));
            if other > NOTHING_BELOW && other < h + STANDING {
                sum += other;
                count += 1.0;
            }
        }
    }
    let around = sum / max(count, 1.0);

    let slope = max(abs(height_at(t + vec2i(1, 0)) - height_at(t - vec2i(1, 0))),
                    abs(height_at(t + vec2i(0, 1)) - height_at(t - vec2i(0, 1)))) / (2.0 * 0.25);
    let level = 1.0 - smoothstep(0.5 * LEVEL_SLOPE, LEVEL_SLOPE, slope);
    let hollow = clamp(around - h, 0.0, DEEPEST) * level;

    var eave = 0.0;
    for (var i = 0; i < 8; i++) {
        let angle = f32(i) * 0.785398;
        let other = height_at(t + vec2i(i32(round(cos(angle))), i32(round(sin(angle)))));
        let rise = other - h;
        if rise > EAVE_LEAST && rise < EAVE_MOST {
            eave = max(eave, other);
        }
    }
    textureStore(map, t, vec4f(h, hollow, eave, 1.0));
}

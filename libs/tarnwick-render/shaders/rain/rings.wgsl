// Rings where raindrops strike open water, worked out where they are seen:
// the sea's shading and the ponds call it rather than reading a texture.
// Heavy rain also roughens the water between the rings; where a ring is
// smaller than a pixel only that roughening is left. The puddles' ripple
// tile draws the same kind of rings, not the same ones.
// Include-only; an includer declares nothing for it.

#include "common/math.wgsl"

// Ring cells per metre.
const RINGS_CELLS: f32 = 7.0;
// Metres: the farthest a ring spreads, its crest's width, its starting height.
const RINGS_REACH: f32 = 0.12;
const RINGS_WIDTH: f32 = 0.009;
const RINGS_HEIGHT: f32 = 0.0012;
// The most rings a cell starts a second.
const RINGS_PER_SECOND: f32 = 1.6;
// Mean square slope heavy rain adds to water, too fine to draw.
const RAIN_ROUGHENING: f32 = 0.012;

fn rings_hash(a: u32, b: u32, c: u32) -> vec4f {
    return hash4(a, b, c);
}

// One ring `offset` metres from where its drop struck, `age` (0..1) of its
// life on, of a `strength` 0..1: the water's slope (x, z) and its height.
fn ring_wave(offset: vec2f, age: f32, strength: f32) -> vec3f {
    let d = length(offset);
    let x = (d - age * RINGS_REACH) / RINGS_WIDTH;
    if abs(x) > 3.0 || d < 1.0e-5 {
        return vec3f(0.0);
    }
    let fade = sq(1.0 - age) * RINGS_HEIGHT * (0.6 + 0.8 * strength);
    let envelope = exp(-x * x);
    let slope = offset / d * (PI * cos(PI * x) - 2.0 * x * sin(PI * x)) * envelope * fade / RINGS_WIDTH;
    return vec3f(slope, sin(PI * x) * envelope * fade);
}

// At world (x, z), `time` seconds, a rain `density` (0 none, 1 a downpour)
// and a pixel `footprint` in metres: the water's slope in x and z from the
// rings, and the extra mean square slope for its roughness.
fn rain_rings(xz: vec2f, time: f32, density: f32, footprint: f32) -> vec3f {
    if density <= 0.0 {
        return vec3f(0.0);
    }
    let rough = RAIN_ROUGHENING * density;
    let shown = 1.0 - smoothstep(RINGS_WIDTH * 1.5, RINGS_WIDTH * 4.0, footprint);
    if shown <= 0.0 {
        return vec3f(0.0, 0.0, rough);
    }
    var slope = vec2f(0.0);
    for (var grid = 0u; grid < 2u; grid++) {
        let at = xz * RINGS_CELLS + f32(grid) * 0.5;
        let base = vec2i(floor(at));
        for (var dy = -1; dy <= 1; dy++) {
            for (var dx = -1; dx <= 1; dx++) {
                let cell = base + vec2i(dx, dy);
                let c = bitcast<vec2u>(cell);
                let seed = rings_hash(c.x, c.y, grid + 40u);
                let period = 1.0 / (RINGS_PER_SECOND * (0.5 + 0.5 * seed.x));
                let cycles = time / period + seed.y;
                let cycle = floor(cycles);
                let age = cycles - cycle;
                let ring = rings_hash(c.x + bitcast<u32>(i32(cycle)) * 7919u, c.y, grid + 42u);
                if ring.x > density {
                    continue;
                }
                let centre = vec2f(cell) + 0.15 + ring.yz * 0.7;
                slope += ring_wave((at - centre) / RINGS_CELLS, age, ring.w).xy;
            }
        }
    }
    return vec3f(slope * shown, rough);
}

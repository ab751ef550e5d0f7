// The ripple tile: rings spreading where drops strike standing water, on a
// 1 m tile that repeats, which puddles read. The same rings as
// "rain/rings.wgsl" draws on open water, from other seeds, with the cells
// wrapped around the tile.

#include "rain/params.wgsl"
#include "rain/rings.wgsl"

@group(0) @binding(0) var<uniform> rain: RainParams;
@group(0) @binding(1) var ripples: texture_storage_2d<rgba16float, write>;

const RIPPLE_TEXELS: u32 = 256u;
// Ring cells across the tile.
const CELLS: i32 = 7;

@compute @workgroup_size(8, 8)
fn main(@builtin(global_invocation_id) id: vec3u) {
    if any(id.xy >= vec2u(RIPPLE_TEXELS)) {
        return;
    }
    let uv = (vec2f(id.xy) + 0.5) / f32(RIPPLE_TEXELS);
    // No cell starts rings without rain, every cell in a downpour.
    let density = clamp(rain.rain.y * 1.1, 0.0, 1.0);
    let time = rain.camera.w;
    // Slope (x, z) and height.
    var wave = vec3f(0.0);
    for (var grid = 0u; grid < 2u; grid++) {
        let at = uv * f32(CELLS) + f32(grid) * 0.5;
        let base = vec2i(floor(at));
        for (var dy = -1; dy <= 1; dy++) {
            for (var dx = -1; dx <= 1; dx++) {
                let cell = base + vec2i(dx, dy);
                let wrapped = vec2u(((cell % CELLS) + CELLS) % CELLS);
                let seed = rings_hash(wrapped.x, wrapped.y, grid);
                let period = 1.0 / (RINGS_PER_SECOND * (0.5 + 0.5 * seed.x));
                let cycles = time / period + seed.y;
                let cycle = floor(cycles);
                let age = cycles - cycle;
                let ring = rings_hash(wrapped.x + bitcast<u32>(i32(cycle)) * 7919u, wrapped.y, grid + 2u);
                if ring.x > density {
                    continue;
                }
                let centre = vec2f(cell) + 0.15 + ring.yz * 0.7;
                wave += ring_wave((at - centre) / f32(CELLS), age, ring.w);
            }
        }
    }
    textureStore(ripples, id.xy, vec4f(wave, 0.0));
}

// Each wave's starting complex amplitude: a random normal pair scaled by
// the spectrum's share of the wave. Drawn only when the sea state changed;
// the pair depends only on the wave, so its phase survives a redraw.

#include "ocean/common.wgsl"

@group(0) @binding(0) var<uniform> ocean: OceanParams;
@group(0) @binding(1) var amplitudes: texture_storage_2d_array<rg32float, write>;

@compute @workgroup_size(8, 8, 1)
fn main(@builtin(global_invocation_id) id: vec3u) {
    if id.x >= SIZE || id.y >= SIZE || id.z >= 3u {
        return;
    }
    let c = id.z;
    let n = vec2i(id.xy) - vec2i(i32(HALF_SIZE));
    let k = wave_number(ocean, id.xy, c);
    var amplitude = vec2f(0.0);
    // The Nyquist row and column have no mirror on the tile.
    let nyquist = n.x == -i32(HALF_SIZE) || n.y == -i32(HALF_SIZE);
    if !nyquist && in_band(ocean, length(k), c) {
        let dk = TAU / ocean.sizes[c];
        amplitude = gaussian_pair(n, c, ocean.seed) * sqrt(spectrum(ocean, k) * dk * dk / 4.0);
    }
    textureStore(amplitudes, vec2i(id.xy), i32(c), vec4f(amplitude, 0.0, 0.0));
}

// This moment's spectra: every wave turned by its own frequency (rounded so
// that the sea repeats exactly), paired with its mirror so the fields come
// out real, and the eight fields packed two to a complex number.

#include "ocean/common.wgsl"

@group(0) @binding(0) var<uniform> ocean: OceanParams;
@group(0) @binding(1) var amplitudes: texture_2d_array<f32>;
@group(0) @binding(2) var spectrum_a: texture_storage_2d_array<rgba32float, write>;
@group(0) @binding(3) var spectrum_b: texture_storage_2d_array<rgba32float, write>;

fn times_i(a: vec2f) -> vec2f {
    return vec2f(-a.y, a.x);
}

// a + i b.
fn pair(a: vec2f, b: vec2f) -> vec2f {
    return vec2f(a.x - b.y, a.y + b.x);
}

@compute @workgroup_size(8, 8, 1)
fn main(@builtin(global_invocation_id) id: vec3u) {
    if id.x >= SIZE || id.y >= SIZE || id.z >= 3u {
        return;
    }
    let c = i32(id.z);
    let h0 = textureLoad(amplitudes, vec2i(id.xy), c, 0).xy;
    let mirror = (vec2u(SIZE) - id.xy) % vec2u(SIZE);
    let m = textureLoad(amplitudes, vec2i(mirror), c, 0).xy;
    let k = wave_number(ocean, id.xy, id.z);
    let length_k = length(k);
    let steps = floor(sqrt(GRAVITY * length_k) * REPEAT_SECONDS / TAU + 0.5);
    let phase = TAU * fract(steps * ocean.motion.x);
    let turn = vec2f(cos(phase), sin(phase));
    let h = complex_mul(h0, turn) + complex_mul(vec2f(m.x, -m.y), vec2f(turn.x, -turn.y));
    let inv = select(0.0, 1.0 / length_k, length_k > 0.0);
    let dx = times_i(h) * (k.x * inv);
    let dz = times_i(h) * (k.y * inv);
    let dx_dz = -h * (k.x * k.y * inv);
    let dh_dx = times_i(h) * k.x;
    let dh_dz = times_i(h) * k.y;
    let dx_dx = -h * (k.x * k.x * inv);
    let dz_dz = -h * (k.y * k.y * inv);
    textureStore(spectrum_a, vec2i(id.xy), c, vec4f(pair(dx, h), pair(dz, dx_dz)));
    textureStore(spectrum_b, vec2i(id.xy), c, vec4f(pair(dh_dx, dh_dz), pair(dx_dx, dz_dz)));
}

// The tiling textures cloud shapes are carved from, generated once: a shape
// volume of Perlin-Worley noise with three octaves of Worley noise, a
// detail volume of Worley noise, and the weather map (where cloud can form,
// its kind, cirrus streaks). Every lattice point is taken modulo its tile,
// so each texture repeats without a seam.

#include "common/math.wgsl"

@group(0) @binding(0) var volume_out: texture_storage_3d<rgba8unorm, write>;
@group(0) @binding(1) var map_out: texture_storage_2d<rgba8unorm, write>;

fn lattice(p: vec3i, seed: u32) -> u32 {
    let q = bitcast<vec3u>(p);
    var h = (q.x * 0x8da6b343u) ^ (q.y * 0xd8163841u) ^ (q.z * 0xcb1ab31fu) ^ (seed * 0x9e3779b1u);
    h ^= h >> 15u;
    h *= 0x2c1b3c6du;
    h ^= h >> 12u;
    h *= 0x297a2d39u;
    return h ^ (h >> 15u);
}

fn unit(h: u32) -> f32 {
    return f32(h >> 8u) / 16777216.0;
}

// The twelve edge vectors of a cube.
fn gradient(h: u32) -> vec3f {
    switch (h % 12u) {
        case 0u: { return vec3f(1.0, 1.0, 0.0); }
        case 1u: { return vec3f(-1.0, 1.0, 0.0); }
        case 2u: { return vec3f(1.0, -1.0, 0.0); }
        case 3u: { return vec3f(-1.0, -1.0, 0.0); }
        case 4u: { return vec3f(1.0, 0.0, 1.0); }
        case 5u: { return vec3f(-1.0, 0.0, 1.0); }
        case 6u: { return vec3f(1.0, 0.0, -1.0); }
        case 7u: { return vec3f(-1.0, 0.0, -1.0); }
        case 8u: { return vec3f(0.0, 1.0, 1.0); }
        case 9u: { return vec3f(0.0, -1.0, 1.0); }
        case 10u: { return vec3f(0.0, 1.0, -1.0); }
        default: { return vec3f(0.0, -1.0, -1.0); }
    }
}

fn wrap(c: vec3i, period: vec3i) -> vec3i {
    return ((c % period) + period) % period;
}

// Roughly -1..1, tiling every `period` cells.
fn perlin(p: vec3f, period: vec3i, seed: u32) -> f32 {
    let cell_f = floor(p);
    let cell = vec3i(cell_f);
    let f = p - cell_f;
    let fade = f * f * f * (f * (f * 6.0 - 15.0) + 10.0);
    var corners: array<f32, 8>;
    for (var i = 0u; i < 8u; i++) {
        let o = vec3i(vec3u(i & 1u, (i >> 1u) & 1u, (i >> 2u) & 1u));
        corners[i] = dot(gradient(lattice(wrap(cell + o, period), seed)), f - vec3f(o));
    }
    let x0 = mix(corners[0], corners[1], fade.x);
    let x1 = mix(corners[2], corners[3], fade.x);
    let x2 = mix(corners[4], corners[5], fade.x);
    let x3 = mix(corners[6], corners[7], fade.x);
    let y0 = mix(x0, x1, fade.y);
    let y1 = mix(x2, x3, fade.y);
    return mix(y0, y1, fade.z);
}

fn perlin_fbm(p: vec3f, period: vec3i, octaves: u32, seed: u32) -> f32 {
    var sum = 0.0;
    var amplitudes = 0.0;
    var amplitude = 0.5;
    var scale = 1;
    for (var i = 0u; i < octaves; i++) {
        sum += amplitude * perlin(p * f32(scale), period * scale, seed + i);
        amplitudes += amplitude;
        amplitude *= 0.5;
        scale *= 2;
    }
    return sum / amplitudes;
}

// 1 at a feature point, falling to 0 a cell away.
fn worley(p: vec3f, period: i32, seed: u32) -> f32 {
    let cell_f = floor(p);
    let cell = vec3i(cell_f);
    let f = p - cell_f;
    var nearest = 9.0;
    for (var z = -1; z <= 1; z++) {
        for (var y = -1; y <= 1; y++) {
            for (var x = -1; x <= 1; x++) {
                let o = vec3i(x, y, z);
                let h = lattice(wrap(cell + o, vec3i(period)), seed);
                let point = vec3f(o) + vec3f(unit(h), unit(h * 747796405u + 1u), unit(h * 2891336453u + 7u));
                nearest = min(nearest, length(point - f));
            }
        }
    }
    return clamp(1.0 - nearest, 0.0, 1.0);
}

fn worley_fbm(uvw: vec3f, period: i32, seed: u32) -> f32 {
    return 0.625 * worley(uvw * f32(period), period, seed) + 0.25 * worley(uvw * f32(2 * period), 2 * period, seed + 1u)
        + 0.125 * worley(uvw * f32(4 * period), 4 * period, seed + 2u);
}

// Each kind of noise bunches in a narrow band: its 2nd and 98th percentiles
// are stretched over 0..1, so that thresholds mean what they say.
fn spread(x: f32, low: f32, high: f32) -> f32 {
    return clamp((x - low) / (high - low), 0.0, 1.0);
}

@compute @workgroup_size(4, 4, 4)
fn shape(@builtin(global_invocation_id) id: vec3u) {
    let size = textureDimensions(volume_out);
    if (any(id >= size)) {
        return;
    }
    let uvw = (vec3f(id) + 0.5) / vec3f(size);
    let perlin_value = perlin_fbm(4.0 * uvw, vec3i(4), 6u, 11u) * 0.5 + 0.5;
    let cells = worley_fbm(uvw, 4, 21u);
    // Billowy Perlin noise pinched into puffs by Worley noise.
    let perlin_worley = clamp(remap(perlin_value, 0.0, 1.0, cells, 1.0), 0.0, 1.0);
    textureStore(volume_out, id, vec4f(spread(perlin_worley, 0.58, 0.88), spread(worley_fbm(uvw, 4, 31u), 0.2, 0.74),
                                       spread(worley_fbm(uvw, 8, 41u), 0.2, 0.74),
                                       spread(worley_fbm(uvw, 16, 51u), 0.22, 0.74)));
}

@compute @workgroup_size(4, 4, 4)
fn detail(@builtin(global_invocation_id) id: vec3u) {
    let size = textureDimensions(volume_out);
    if (any(id >= size)) {
        return;
    }
    let uvw = (vec3f(id) + 0.5) / vec3f(size);
    textureStore(volume_out, id, vec4f(spread(worley_fbm(uvw, 2, 61u), 0.24, 0.74),
                                       spread(worley_fbm(uvw, 4, 71u), 0.24, 0.74),
                                       spread(worley_fbm(uvw, 8, 81u), 0.2, 0.72), 1.0));
}

@compute @workgroup_size(8, 8)
fn weather(@builtin(global_invocation_id) id: vec3u) {
    let size = textureDimensions(map_out);
    if (any(id.xy >= size)) {
        return;
    }
    let uv = (vec2f(id.xy) + 0.5) / vec2f(size);
    let point = vec3f(uv, 0.37);
    let field = perlin_fbm(point * vec3f(8.0, 8.0, 1.0), vec3i(8, 8, 1), 5u, 91u) * 0.5 + 0.5;
    let clumps = worley(point * vec3f(12.0, 12.0, 1.0), 12, 101u);
    // Irregular fields at several scales gathered a little into clumps; only
    // their order matters, since the passes rank them.
    let coverage = spread(0.75 * field + 0.25 * clumps, 0.32, 0.68);
    let kind = spread(perlin_fbm(point * vec3f(3.0, 3.0, 1.0), vec3i(3, 3, 1), 3u, 111u) * 0.5 + 0.5, 0.3, 0.7);
    let warp = perlin_fbm(point * vec3f(4.0, 4.0, 1.0), vec3i(4, 4, 1), 3u, 121u);
    // Drawn out along x and warped, so that the streaks curve and fray.
    let streaks = perlin_fbm(vec3f(3.0 * uv.x, (uv.y + 0.06 * warp) * 24.0, 0.37), vec3i(3, 24, 1), 5u, 131u);
    let cirrus = clamp(1.3 * streaks + 0.5, 0.0, 1.0)
        * (perlin_fbm(point * vec3f(5.0, 5.0, 1.0), vec3i(5, 5, 1), 3u, 141u) * 0.5 + 0.6);
    textureStore(map_out, id.xy, vec4f(coverage, kind, clamp(cirrus, 0.0, 1.0), 1.0));
}

// The sea's wave spectrum, as the host's ocean::spectrum has it: the wind
// sea (Elfouhaily et al., with the short-wave cut-off below the peak) plus a
// JONSWAP swell of its own direction, the cascades' tiles and bands, and
// the random starting pair of each wave.
// Include-only; the spectrum's functions take the uniform's record.

#include "common/math.wgsl"

// Texels across a tile; the host rewrites this line before compiling.
const SIZE: u32 = 256u;
const HALF_SIZE: u32 = SIZE / 2u;

const GRAVITY: f32 = 9.81;
// The sea repeats exactly after this many seconds.
const REPEAT_SECONDS: f32 = 1000.0;
const RIPPLE_WAVENUMBER: f32 = 370.0;
const RIPPLE_SPEED: f32 = 0.23;
const SWELL_PEAK_ENHANCEMENT: f32 = 6.0;
const SWELL_SPREAD: f32 = 8.0;

// Twin of `OceanParams` in ocean/sea_state (112 bytes).
struct OceanParams {
    // Tile widths of the three cascades, metres, then 0.
    sizes: vec4f,
    // Wavenumbers where cascade 0 hands over to 1 and 1 to 2.
    bands: vec4f,
    // Peak wavenumber, inverse wave age, wind direction, short-wave level.
    wind: vec4f,
    // Long-wave level, peak sharpening, its width, the peak's speed.
    shape: vec4f,
    // Swell level, its peak frequency (rad/s), its direction, 0.
    swell: vec4f,
    // x: how far the sea clock is through its repeat, 0..1.
    motion: vec4f,
    seed: u32,
    pad0: u32,
    pad1: u32,
    pad2: u32,
}

// The wave a texel of cascade c holds, rad/m along (x, z).
fn wave_number(ocean: OceanParams, texel: vec2u, c: u32) -> vec2f {
    let n = vec2i(texel) - vec2i(i32(HALF_SIZE));
    return vec2f(n) * TAU / ocean.sizes[c];
}

fn in_band(ocean: OceanParams, k: f32, c: u32) -> bool {
    if c == 0u {
        return k > 0.0 && k < ocean.bands.x;
    }
    if c == 1u {
        return k >= ocean.bands.x && k < ocean.bands.y;
    }
    return k >= ocean.bands.y;
}

// Elfouhaily's curvature spectrum B = k^3 S(k) of the wind sea.
fn wind_curvature(ocean: OceanParams, k: f32) -> f32 {
    if k <= 0.0 {
        return 0.0;
    }
    let k_p = ocean.wind.x;
    let omega = ocean.wind.y;
    let c = sqrt(GRAVITY / k);
    let root = sqrt(k / k_p);
    let cutoff = exp(-1.25 * min(sq(k_p / k), 80.0));
    let sharpening = exp(-sq(root - 1.0) / (2.0 * sq(ocean.shape.z)));
    let peak = cutoff * pow(ocean.shape.y, sharpening) * exp(-omega / sqrt(10.0) * (root - 1.0));
    let long_waves = 0.5 * ocean.shape.x * ocean.shape.w / c * peak;
    let ripples = exp(-0.25 * sq(k / RIPPLE_WAVENUMBER - 1.0));
    let short_waves = 0.5 * ocean.wind.w * RIPPLE_SPEED / c * ripples * cutoff;
    return long_waves + short_waves;
}

fn jonswap_shape(omega: f32, peak: f32, enhancement: f32) -> f32 {
    if omega <= 0.0 {
        return 0.0;
    }
    let width = select(0.09, 0.07, omega <= peak);
    let r = exp(-sq(omega - peak) / (2.0 * sq(width) * sq(peak)));
    let p = peak / omega;
    return pow(enhancement, r) * exp(-1.25 * sq(sq(p))) / pow(omega, 5.0);
}

fn banner_spread(ratio: f32) -> f32 {
    var beta: f32;
    if ratio < 0.95 {
        beta = 2.61 * pow(ratio, 1.3);
    } else if ratio < 1.6 {
        beta = 2.28 * pow(ratio, -1.3);
    } else {
        beta = pow(10.0, -0.4 + 0.8393 * exp(-0.567 * log(ratio * ratio)));
    }
    return max(beta, 0.01);
}

fn spread(beta: f32, angle: f32) -> f32 {
    let sech = 1.0 / cosh(beta * angle);
    return beta / (2.0 * tanh(beta * PI)) * sech * sech;
}

fn wrap_angle(a: f32) -> f32 {
    return a + PI - TAU * floor((a + PI) / TAU) - PI;
}

// The directional spectrum S(k), m^4.
fn spectrum(ocean: OceanParams, k: vec2f) -> f32 {
    let length_k = length(k);
    if length_k < 1.0e-6 {
        return 0.0;
    }
    let omega = sqrt(GRAVITY * length_k);
    let theta = atan2(k.y, k.x);
    let omega_peak = sqrt(GRAVITY * ocean.wind.x);
    let wind_sea = wind_curvature(ocean, length_k) / sq(sq(length_k)) *
        spread(banner_spread(omega / omega_peak), wrap_angle(theta - ocean.wind.z));
    let swell = ocean.swell.x * jonswap_shape(omega, ocean.swell.y, SWELL_PEAK_ENHANCEMENT) *
        spread(SWELL_SPREAD, wrap_angle(theta - ocean.swell.z)) * (GRAVITY / (2.0 * omega)) / length_k;
    return wind_sea + swell;
}

// Two independent normal numbers of a wave, fixed by the wave, its cascade
// and the seed (Box-Muller).
fn gaussian_pair(n: vec2i, c: u32, seed: u32) -> vec2f {
    let h = pcg(bitcast<u32>(n.x) ^ pcg(bitcast<u32>(n.y) ^ pcg(c ^ seed)));
    let u1 = hash_to_unit(h);
    let u2 = hash_to_unit(h ^ 0x68bc21ebu);
    let radius = sqrt(-2.0 * log(1.0 - u1));
    let angle = TAU * u2;
    return radius * vec2f(cos(angle), sin(angle));
}

fn complex_mul(a: vec2f, b: vec2f) -> vec2f {
    return vec2f(a.x * b.x - a.y * b.y, a.x * b.y + a.y * b.x);
}

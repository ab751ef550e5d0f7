// The light a particle receives, as the light pass caches it and the draw
// reads it: the shared-exponent colour form, the cached record, a black
// body's glow and the phase function that scatters the light to the eye.
// Include-only, after "common/math.wgsl".

const RGB9E5_MAX: f32 = 65408.0;
const LUMINOUS_EFFICACY: f32 = 683.0;
const DAYLIGHT_LUX: f32 = 100000.0;

// Twin of `ParticleLight` in particles/records (32 bytes).
struct ParticleLight {
    // Sun, ambient, local lights (RGB9E5), the particle's spawn index.
    a: vec4u,
    // Haze, glow (RGB9E5), transmittance and samples, the frame it was lit in.
    b: vec4u,
}

struct Received {
    sun: vec3f,
    ambient: vec3f,
    lamps: vec3f,
    haze: vec3f,
    transmittance: f32,
    samples: u32,
    glow: vec3f,
    index: u32,
    lit_frame: u32,
    // Rounds the ambient up or down in proportion; not stored.
    dither: f32,
}

// Three 9-bit mantissas and a shared 5-bit exponent; `bias` 0.5 rounds to
// nearest.
fn pack_rgb9e5(colour: vec3f, bias: f32) -> u32 {
    let c = clamp(colour, vec3f(0.0), vec3f(RGB9E5_MAX));
    let largest = max(max(c.x, c.y), max(c.z, 1.0e-9));
    var exponent = max(-16, i32(floor(log2(largest)))) + 16;
    var unit = exp2(f32(exponent - 24));
    if (floor(largest / unit + 0.5) >= 512.0) {
        exponent += 1;
        unit *= 2.0;
    }
    let m = vec3u(min(floor(c / unit + bias), vec3f(511.0)));
    return m.x | (m.y << 9u) | (m.z << 18u) | (u32(exponent) << 27u);
}

fn unpack_rgb9e5(word: u32) -> vec3f {
    let unit = exp2(f32(word >> 27u) - 24.0);
    return vec3f(f32(word & 511u), f32((word >> 9u) & 511u), f32((word >> 18u) & 511u)) * unit;
}

fn pack_light(r: Received) -> ParticleLight {
    let transmittance = u32(round(clamp(r.transmittance, 0.0, 1.0) * 65535.0));
    return ParticleLight(vec4u(pack_rgb9e5(r.sun, 0.5), pack_rgb9e5(r.ambient, r.dither), pack_rgb9e5(r.lamps, 0.5),
                               r.index),
                         vec4u(pack_rgb9e5(r.haze, 0.5), pack_rgb9e5(r.glow, 0.5),
                               transmittance | (min(r.samples, 65535u) << 16u), r.lit_frame));
}

fn unpack_light(l: ParticleLight) -> Received {
    return Received(unpack_rgb9e5(l.a.x), unpack_rgb9e5(l.a.y), unpack_rgb9e5(l.a.z), unpack_rgb9e5(l.b.x),
                    f32(l.b.z & 0xffffu) / 65535.0, l.b.z >> 16u, unpack_rgb9e5(l.b.y), l.a.w, l.b.w, 0.5);
}

// One lobe of the colour-matching fit: a Gaussian with a wider or narrower
// side.
fn cmf_lobe(nm: f32, mu: f32, below: f32, above: f32) -> f32 {
    let s = select(above, below, nm < mu);
    let t = (nm - mu) / s;
    return exp(-0.5 * t * t);
}

// The CIE 1931 colour matching functions at a wavelength in nanometres
// (the multi-lobe fit of Wyman, Sloan and Shirley).
fn colour_matching(nm: f32) -> vec3f {
    let x = 1.056 * cmf_lobe(nm, 599.8, 37.9, 31.0) + 0.362 * cmf_lobe(nm, 442.0, 16.0, 26.7)
        - 0.065 * cmf_lobe(nm, 501.1, 20.4, 26.2);
    let y = 0.821 * cmf_lobe(nm, 568.8, 46.9, 40.5) + 0.286 * cmf_lobe(nm, 530.9, 16.3, 31.1);
    let z = 1.217 * cmf_lobe(nm, 437.0, 11.8, 36.0) + 0.681 * cmf_lobe(nm, 459.0, 26.0, 13.8);
    return vec3f(x, y, z);
}

// A black body's light at `kelvin` (linear Rec. 709, cd/m^2): Planck's law
// over 20 nm bands from 390 to 770 nm; nothing below 500 K.
fn black_body(kelvin: f32) -> vec3f {
    if (kelvin < 500.0) {
        return vec3f(0.0);
    }
    var xyz = vec3f(0.0);
    for (var i = 0u; i < 20u; i++) {
        let nm = 390.0 + 20.0 * f32(i);
        let lambda = nm * 1.0e-9;
        let l5 = lambda * lambda * lambda * lambda * lambda;
        let radiance = 1.191042972e-16 / (l5 * (exp(min(0.0143877735 / (lambda * kelvin), 80.0)) - 1.0));
        xyz += colour_matching(nm) * radiance * 20.0e-9;
    }
    xyz *= LUMINOUS_EFFICACY;
    let to_rgb = mat3x3f(vec3f(3.2404542, -0.9692660, 0.0556434), vec3f(-1.5371385, 1.8760108, -0.2040259),
                         vec3f(-0.4985314, 0.0415560, 1.0572252));
    return max(to_rgb * xyz, vec3f(0.0));
}

// Henyey and Greenstein's phase function times 4 pi: it averages 1 over
// every direction.
fn phase(g: f32, cos_theta: f32) -> f32 {
    return (1.0 - g * g) / pow(max(1.0 + g * g - 2.0 * g * cos_theta, 1.0e-4), 1.5);
}

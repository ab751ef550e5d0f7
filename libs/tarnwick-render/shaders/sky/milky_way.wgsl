// The Milky Way's pattern over the celestial sphere, the value noise it and
// the moon are made from, and the sphere's map parameterisation: right
// ascension across, the angle from the north pole down.
// Include-only; the includer provides "common/math.wgsl".

// The map stores the square root of the glow over this range.
const MILKY_WAY_RANGE: f32 = 4.0;

// The galactic frame in equatorial coordinates (J2000).
const GALACTIC_CENTRE: vec3f = vec3f(-0.0548756, -0.8734371, -0.4838350);
const GALACTIC_90: vec3f = vec3f(0.4941094, -0.4448296, 0.7469822);
const GALACTIC_POLE: vec3f = vec3f(-0.8676661, -0.1980764, 0.4559838);

// A value in [0, 1) for a lattice cell, its signed coordinates taken as bits.
fn lattice_hash(cell: vec3i, salt: u32) -> f32 {
    let c = bitcast<vec3u>(cell);
    return hash_to_unit(pcg(c.x ^ pcg(c.y ^ pcg(c.z ^ salt))));
}

// Smoothly blended lattice values, in [0, 1].
fn value_noise(p: vec3f, salt: u32) -> f32 {
    let cell_f = floor(p);
    let cell = vec3i(cell_f);
    let f = p - cell_f;
    let s = f * f * (3.0 - 2.0 * f);
    let x00 = mix(lattice_hash(cell, salt), lattice_hash(cell + vec3i(1, 0, 0), salt), s.x);
    let x10 = mix(lattice_hash(cell + vec3i(0, 1, 0), salt), lattice_hash(cell + vec3i(1, 1, 0), salt), s.x);
    let x01 = mix(lattice_hash(cell + vec3i(0, 0, 1), salt), lattice_hash(cell + vec3i(1, 0, 1), salt), s.x);
    let x11 = mix(lattice_hash(cell + vec3i(0, 1, 1), salt), lattice_hash(cell + vec3i(1, 1, 1), salt), s.x);
    return mix(mix(x00, x10, s.y), mix(x01, x11, s.y), s.z);
}

fn fbm(p: vec3f, octaves: u32, salt: u32) -> f32 {
    var q = p;
    var sum = 0.0;
    var amplitudes = 0.0;
    var amplitude = 0.5;
    for (var i = 0u; i < octaves; i++) {
        sum += amplitude * value_noise(q, salt + 101u * i);
        amplitudes += amplitude;
        amplitude *= 0.5;
        q = q * 2.03 + vec3f(1.7, 9.2, 4.1);
    }
    return sum / amplitudes;
}

// Glow in RGB and the density of faint stars in A towards the celestial
// direction `c` (x the equinox, z the pole).
fn milky_way(c: vec3f) -> vec4f {
    let g = vec3f(dot(c, GALACTIC_CENTRE), dot(c, GALACTIC_90), dot(c, GALACTIC_POLE));
    let latitude = asin(clamp(g.z, -1.0, 1.0));
    let longitude = atan2(g.y, g.x);
    let toward_centre = 0.5 + 0.5 * cos(longitude);

    // The disc, thicker towards the centre, and the bulge.
    let width = 0.07 + 0.07 * pow(toward_centre, 4.0);
    let disc = exp(-sq(latitude / width)) * (0.2 + 0.8 * pow(toward_centre, 2.5));
    let bulge = exp(-(sq(longitude / 0.3) + sq(latitude / 0.2)));

    // Star clouds.
    let clouds = fbm(7.0 * g, 7u, 71u);
    let grain = 0.75 + 0.5 * value_noise(260.0 * g, 73u);
    var glow = (disc * (0.3 + 1.4 * clouds * clouds) + 0.8 * bulge) * grain;

    // Dust: the great rift's lanes on this side of the centre, and filaments.
    let rift = smoothstep(-0.5, -0.1, longitude) * (1.0 - smoothstep(1.1, 1.6, longitude));
    let lane_offset = 0.012 + 0.03 * (fbm(5.0 * g, 5u, 83u) - 0.5);
    let lane_width = 0.01 + 0.024 * fbm(8.0 * g, 4u, 87u);
    let ragged = (fbm(30.0 * g, 5u, 89u) - 0.5) * 0.014;
    let opacity = smoothstep(0.25, 0.75, fbm(11.0 * g, 5u, 91u));
    let lane = exp(-sq((latitude - lane_offset + ragged) / lane_width)) * rift * mix(0.35, 0.95, opacity);
    let side_offset = -0.035 + 0.04 * (fbm(6.0 * g, 4u, 93u) - 0.5);
    let side = exp(-sq((latitude - side_offset + ragged) / 0.008)) * rift * smoothstep(0.5, 0.8, fbm(14.0 * g, 4u, 95u));
    let filaments = smoothstep(0.52, 0.78, fbm(45.0 * g, 5u, 97u)) * exp(-sq(latitude / 0.08));
    let dust = clamp(lane + 0.6 * side + 0.4 * filaments, 0.0, 0.9);
    glow *= 1.0 - dust;

    let colour = mix(vec3f(0.78, 0.86, 1.0), vec3f(1.0, 0.86, 0.68), pow(toward_centre, 3.0))
        * mix(vec3f(1.0), vec3f(1.0, 0.78, 0.6), dust);
    return vec4f(colour * glow, disc * (1.0 - dust));
}

fn celestial_uv(c: vec3f) -> vec2f {
    return vec2f(atan2(c.y, c.x) / TAU + 0.5, acos(clamp(c.z, -1.0, 1.0)) / PI);
}

fn celestial_direction(uv: vec2f) -> vec3f {
    let ra = (uv.x - 0.5) * TAU;
    let polar = uv.y * PI;
    return vec3f(sin(polar) * cos(ra), sin(polar) * sin(ra), cos(polar));
}

// The Milky Way's pattern over the celestial sphere and the sphere's map
// parameterisation: right ascension across, the angle from the north pole down.
// Include-only; the includer provides "common/math.wgsl".

// The map stores the square root of the glow over this range.
const MILKY_WAY_RANGE: f32 = 4.0;

// Glow in RGB and the density of faint stars in A towards the celestial
// direction `c` (x the equinox, z the pole).
fn milky_way(c: vec3f) -> vec4f {
    // Stand-in until the night sky is built: a dark galaxy without faint stars.
    return vec4f(0.0);
}

fn celestial_uv(c: vec3f) -> vec2f {
    return vec2f(atan2(c.y, c.x) / TAU + 0.5, acos(clamp(c.z, -1.0, 1.0)) / PI);
}

fn celestial_direction(uv: vec2f) -> vec3f {
    let ra = (uv.x - 0.5) * TAU;
    let polar = uv.y * PI;
    return vec3f(sin(polar) * cos(ra), sin(polar) * sin(ra), cos(polar));
}

// The atmosphere model: a spherical planet with Rayleigh and Mie scattering
// and ozone absorption, its constants, and the mappings through which every
// pass reads the sky tables. Distances in kilometres.
// Include-only; the includer provides `PI` and `TAU` ("common/math.wgsl").

const GROUND_RADIUS: f32 = 6360.0;
const TOP_RADIUS: f32 = 6460.0;
// Scattering per km at the ground, RGB, falling off over the scale height.
const RAYLEIGH_SCATTERING: vec3f = vec3f(5.802e-3, 13.558e-3, 33.1e-3);
const RAYLEIGH_SCALE_HEIGHT: f32 = 8.0;
// Several times the clear-air value: desert dust pales and warms the sky.
const MIE_SCATTERING: f32 = 14.0e-3;
const MIE_ABSORPTION: f32 = 4.40e-3;
const MIE_SCALE_HEIGHT: f32 = 1.6;
const MIE_G: f32 = 0.8;
// Absorption per km at the ozone layer's peak, 25 km up.
const OZONE_ABSORPTION: vec3f = vec3f(0.650e-3, 1.881e-3, 0.085e-3);

// sqrt(TOP_RADIUS^2 - GROUND_RADIUS^2): the horizon distance from the top.
fn atmosphere_horizon() -> f32 {
    return sqrt(TOP_RADIUS * TOP_RADIUS - GROUND_RADIUS * GROUND_RADIUS);
}

// Where the transmittance table holds the view from radius r along a
// direction whose zenith cosine is mu (more texels near the horizon).
fn transmittance_uv(r: f32, mu: f32) -> vec2f {
    let h = atmosphere_horizon();
    let rho = sqrt(max(r * r - GROUND_RADIUS * GROUND_RADIUS, 0.0));
    let d = max(0.0, -r * mu + sqrt(max(r * r * (mu * mu - 1.0) + TOP_RADIUS * TOP_RADIUS, 0.0)));
    let d_min = TOP_RADIUS - r;
    let d_max = rho + h;
    return vec2f((d - d_min) / (d_max - d_min), rho / h);
}

// The inverse: (r, mu) of a point of the transmittance table.
fn transmittance_params(uv: vec2f) -> vec2f {
    let h = atmosphere_horizon();
    let rho = h * uv.y;
    let r = sqrt(rho * rho + GROUND_RADIUS * GROUND_RADIUS);
    let d_min = TOP_RADIUS - r;
    let d_max = rho + h;
    let d = d_min + uv.x * (d_max - d_min);
    var mu = 1.0;
    if (d > 0.0) {
        mu = clamp((h * h - rho * rho - d * d) / (2.0 * r * d), -1.0, 1.0);
    }
    return vec2f(r, mu);
}

// Where the sky-view table holds a direction: azimuth across, elevation
// down from the zenith, the square root giving the horizon the most rows.
fn sky_view_uv(direction: vec3f) -> vec2f {
    let azimuth = atan2(direction.z, direction.x);
    let elevation = asin(clamp(direction.y, -1.0, 1.0));
    let v = 0.5 + 0.5 * sign(elevation) * sqrt(abs(elevation) / (PI * 0.5));
    return vec2f(azimuth / TAU + 0.5, 1.0 - v);
}

fn sky_view_direction(uv: vec2f) -> vec3f {
    let azimuth = (uv.x - 0.5) * TAU;
    let s = (1.0 - uv.y) * 2.0 - 1.0;
    let elevation = sign(s) * s * s * PI * 0.5;
    return vec3f(cos(elevation) * cos(azimuth), sin(elevation), cos(elevation) * sin(azimuth));
}

// Where the multiple-scattering table holds a radius and the cosine of the
// light's zenith angle.
fn multi_scatter_uv(r: f32, cos_sun: f32) -> vec2f {
    return vec2f(cos_sun * 0.5 + 0.5, (r - GROUND_RADIUS) / (TOP_RADIUS - GROUND_RADIUS));
}

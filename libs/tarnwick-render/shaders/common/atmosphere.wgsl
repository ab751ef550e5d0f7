// The atmosphere model's radii and the mappings through which every pass
// reads the sky tables. Distances in kilometres.
// Include-only; the includer provides `PI` and `TAU` ("common/math.wgsl").

const GROUND_RADIUS: f32 = 6360.0;
const TOP_RADIUS: f32 = 6460.0;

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

// Where the sky-view table holds a direction: azimuth across, elevation
// down from the zenith, with most rows near the horizon.
fn sky_view_uv(direction: vec3f) -> vec2f {
    let azimuth = atan2(direction.z, direction.x);
    let elevation = asin(clamp(direction.y, -1.0, 1.0));
    let v = 0.5 + 0.5 * sign(elevation) * sqrt(abs(elevation) / (PI * 0.5));
    return vec2f(azimuth / TAU + 0.5, 1.0 - v);
}

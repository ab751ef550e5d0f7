// The sky's look-up tables, after Hillaire's scalable sky (2020): the
// transmittance to the top of the atmosphere, the multiple-scattering
// transfer, and the sky view around the camera. Radiances are per unit of
// the light's illuminance.

#include "common/math.wgsl"
#include "common/atmosphere.wgsl"

// Twin of `SkyParams` (16 bytes).
struct SkyParams {
    sun_direction: vec3f,
    viewer_radius: f32,
}

@group(0) @binding(0) var<uniform> sky_params: SkyParams;
@group(0) @binding(1) var lut_input_a: texture_2d<f32>;
@group(0) @binding(2) var lut_input_b: texture_2d<f32>;
@group(0) @binding(3) var lut_sampler: sampler;
@group(0) @binding(4) var lut_output: texture_storage_2d<rgba16float, write>;

const GROUND_ALBEDO: vec3f = vec3f(0.3, 0.3, 0.3);
const TRANSMITTANCE_STEPS: u32 = 40u;
const MULTI_SCATTER_STEPS: u32 = 20u;
const MULTI_SCATTER_SIDE: u32 = 8u;
const SKY_VIEW_STEPS: u32 = 32u;

struct Medium {
    rayleigh: vec3f,
    mie: f32,
    extinction: vec3f,
}

// The air at a height in km (taken as at least 0).
fn sample_medium(height: f32) -> Medium {
    let h = max(height, 0.0);
    let rayleigh = RAYLEIGH_SCATTERING * exp(-h / RAYLEIGH_SCALE_HEIGHT);
    let density = exp(-h / MIE_SCALE_HEIGHT);
    let mie = MIE_SCATTERING * density;
    let ozone = OZONE_ABSORPTION * max(0.0, 1.0 - abs(h - 25.0) / 15.0);
    return Medium(rayleigh, mie, rayleigh + (mie + MIE_ABSORPTION * density) + ozone);
}

fn rayleigh_phase(cos_angle: f32) -> f32 {
    return 3.0 * (1.0 + cos_angle * cos_angle) / (16.0 * PI);
}

// Cornette-Shanks.
fn mie_phase(cos_angle: f32) -> f32 {
    let g2 = MIE_G * MIE_G;
    let k = 3.0 / (8.0 * PI) * (1.0 - g2) / (2.0 + g2);
    let d = 1.0 + g2 - 2.0 * MIE_G * cos_angle;
    return k * (1.0 + cos_angle * cos_angle) / (d * sqrt(d));
}

// The distance along a ray to a sphere about the planet's centre: the
// nearer positive root, or -1 when there is none.
fn ray_sphere(origin: vec3f, direction: vec3f, radius: f32) -> f32 {
    let b = dot(origin, direction);
    let c = dot(origin, origin) - radius * radius;
    let discriminant = b * b - c;
    if (discriminant < 0.0) {
        return -1.0;
    }
    let s = sqrt(discriminant);
    if (-b - s > 0.0) {
        return -b - s;
    }
    if (-b + s > 0.0) {
        return -b + s;
    }
    return -1.0;
}

// Where a ray ends: the ground when it meets it, else the top.
struct RayEnd {
    t_max: f32,
    ground: bool,
}

fn ray_end(origin: vec3f, direction: vec3f) -> RayEnd {
    let ground = ray_sphere(origin, direction, GROUND_RADIUS);
    if (ground > 0.0) {
        return RayEnd(ground, true);
    }
    return RayEnd(ray_sphere(origin, direction, TOP_RADIUS), false);
}

// The transmittance from radius r along zenith cosine mu to the top of the
// atmosphere: none through the planet.
fn transmittance_to_top(r: f32, mu: f32) -> vec3f {
    let origin = vec3f(0.0, r, 0.0);
    let direction = vec3f(sqrt(max(1.0 - mu * mu, 0.0)), mu, 0.0);
    var depth = vec3f(0.0);
    if (ray_sphere(origin, direction, GROUND_RADIUS) > 0.0) {
        depth = vec3f(1.0e9);
    } else {
        let span = ray_sphere(origin, direction, TOP_RADIUS);
        if (span > 0.0) {
            let dt = span / f32(TRANSMITTANCE_STEPS);
            for (var i = 0u; i < TRANSMITTANCE_STEPS; i++) {
                let p = origin + direction * ((f32(i) + 0.5) * dt);
                depth += sample_medium(length(p) - GROUND_RADIUS).extinction * dt;
            }
        }
    }
    return exp(-depth);
}

// The transmittance table read at a point towards the light.
fn light_transmittance(p: vec3f, light: vec3f) -> vec3f {
    let r = length(p);
    let uv = transmittance_uv(r, dot(p / r, light));
    return textureSampleLevel(lut_input_a, lut_sampler, uv, 0.0).rgb;
}

@compute @workgroup_size(8, 8)
fn build_transmittance(@builtin(global_invocation_id) id: vec3u) {
    let size = textureDimensions(lut_output);
    if (any(id.xy >= size)) {
        return;
    }
    let params = transmittance_params((vec2f(id.xy) + 0.5) / vec2f(size));
    textureStore(lut_output, id.xy, vec4f(transmittance_to_top(params.x, params.y), 1.0));
}

// Hillaire's eq. 10: second-order light averaged over the sphere of
// directions, and the share of light scattered again, summed as a series.
@compute @workgroup_size(8, 8)
fn build_multi_scatter(@builtin(global_invocation_id) id: vec3u) {
    let size = textureDimensions(lut_output);
    if (any(id.xy >= size)) {
        return;
    }
    let uv = (vec2f(id.xy) + 0.5) / vec2f(size);
    let cos_sun = 2.0 * uv.x - 1.0;
    let origin = vec3f(0.0, mix(GROUND_RADIUS + 0.01, TOP_RADIUS - 0.01, uv.y), 0.0);
    let sun = vec3f(sqrt(max(1.0 - cos_sun * cos_sun, 0.0)), cos_sun, 0.0);
    var radiance = vec3f(0.0);
    var transfer = vec3f(0.0);
    for (var a = 0u; a < MULTI_SCATTER_SIDE; a++) {
        for (var b = 0u; b < MULTI_SCATTER_SIDE; b++) {
            let cos_theta = 1.0 - 2.0 * (f32(a) + 0.5) / f32(MULTI_SCATTER_SIDE);
            let phi = TAU * (f32(b) + 0.5) / f32(MULTI_SCATTER_SIDE);
            let sin_theta = sqrt(max(1.0 - cos_theta * cos_theta, 0.0));
            let direction = vec3f(sin_theta * cos(phi), cos_theta, sin_theta * sin(phi));
            let end = ray_end(origin, direction);
            if (end.t_max <= 0.0) {
                continue;
            }
            let dt = end.t_max / f32(MULTI_SCATTER_STEPS);
            var through = vec3f(1.0);
            for (var i = 0u; i < MULTI_SCATTER_STEPS; i++) {
                let p = origin + direction * ((f32(i) + 0.5) * dt);
                let medium = sample_medium(length(p) - GROUND_RADIUS);
                let scattering = medium.rayleigh + medium.mie;
                let step = exp(-medium.extinction * dt);
                let integrate = (1.0 - step) / medium.extinction;
                // Isotropic: by now the light has lost its direction.
                radiance += through * scattering * light_transmittance(p, sun) / (4.0 * PI) * integrate;
                transfer += through * scattering * integrate;
                through *= step;
            }
            if (end.ground) {
                let p = origin + direction * end.t_max;
                let n = normalize(p);
                radiance += through * light_transmittance(p, sun) * max(dot(n, sun), 0.0) * GROUND_ALBEDO / PI;
            }
        }
    }
    let count = f32(MULTI_SCATTER_SIDE * MULTI_SCATTER_SIDE);
    textureStore(lut_output, id.xy, vec4f((radiance / count) / (1.0 - transfer / count), 1.0));
}

@compute @workgroup_size(8, 8)
fn build_sky_view(@builtin(global_invocation_id) id: vec3u) {
    let size = textureDimensions(lut_output);
    if (any(id.xy >= size)) {
        return;
    }
    let direction = sky_view_direction((vec2f(id.xy) + 0.5) / vec2f(size));
    let origin = vec3f(0.0, sky_params.viewer_radius, 0.0);
    let sun = sky_params.sun_direction;
    let end = ray_end(origin, direction);
    let cos_angle = dot(direction, sun);
    let phase_r = rayleigh_phase(cos_angle);
    let phase_m = mie_phase(cos_angle);
    var radiance = vec3f(0.0);
    var through = vec3f(1.0);
    var previous = 0.0;
    // Quadratic spacing: most in-scattering happens near the viewer.
    for (var i = 0u; i < SKY_VIEW_STEPS; i++) {
        let f = (f32(i) + 0.5) / f32(SKY_VIEW_STEPS);
        let t = f * f * end.t_max;
        let dt = t - previous;
        previous = t;
        let p = origin + direction * t;
        let r = length(p);
        let medium = sample_medium(r - GROUND_RADIUS);
        let single = medium.rayleigh * phase_r + medium.mie * phase_m;
        let multi_uv = multi_scatter_uv(r, dot(p / r, sun));
        let multi = textureSampleLevel(lut_input_b, lut_sampler, multi_uv, 0.0).rgb * (medium.rayleigh + medium.mie);
        let step = exp(-medium.extinction * dt);
        let integrate = (1.0 - step) / medium.extinction;
        radiance += through * (single * light_transmittance(p, sun) + multi) * integrate;
        through *= step;
    }
    // Below the horizon the planet is lit ground rather than black.
    if (end.ground) {
        let p = origin + direction * end.t_max;
        let n = normalize(p);
        radiance += through * light_transmittance(p, sun) * max(dot(n, sun), 0.0) * GROUND_ALBEDO / PI;
    }
    textureStore(lut_output, id.xy, vec4f(radiance, 1.0));
}

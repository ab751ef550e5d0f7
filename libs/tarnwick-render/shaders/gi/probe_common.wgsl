// What the screen-probe passes share: the probe record, where a tile's
// probe stands this frame, its ray directions and the order-2 spherical
// harmonics its rays are compressed into.
// Include-only, after "common/environment.wgsl" (for `frame` and the maths).

#include "gi/noise.wgsl"

// Pixels per probe tile side.
const PROBE_SPACING: u32 = 16u;
// Rays per probe side; the host builds the trace and projection for 6 and 8.
override PROBE_RAYS: u32 = 8u;

struct Probe {
    // RGB in xyz, w 0; in the order (0,0), (1,-1), (1,0), (1,1), (2,-2), (2,-1), (2,0), (2,1), (2,2).
    sh: array<vec4f, 9>,
    // w 1 when the probe landed on geometry.
    position: vec4f,
    normal: vec4f,
}

fn probe_grid() -> vec2u {
    return (vec2u(frame.viewport) + PROBE_SPACING - 1u) / PROBE_SPACING;
}

// A pixel of the tile that moves from frame to frame: over 16 frames the
// probes sample all of a surface.
fn probe_pixel(tile: vec2u) -> vec2u {
    let seed = tile.x * 7919u + tile.y * 104729u + (frame.frame_index % 16u) * 31337u;
    let jitter = vec2u(pcg(seed) % 16u, pcg(seed + 1u) % 16u);
    return min(tile * PROBE_SPACING + jitter, vec2u(frame.viewport) - 1u);
}

// Even area over the hemisphere round the basis' third axis.
fn hemisphere_direction(uv: vec2f, basis: mat3x3f) -> vec3f {
    let cos_theta = 1.0 - uv.x;
    let sin_theta = sqrt(max(1.0 - cos_theta * cos_theta, 0.0));
    let phi = TAU * uv.y;
    return basis * vec3f(sin_theta * cos(phi), sin_theta * sin(phi), cos_theta);
}

// Ray `ray` of a tile's probe: stratified, jittered and rotated per frame.
fn probe_ray_direction(tile: vec2u, ray: vec2u, normal: vec3f) -> vec3f {
    let seed = tile.x * 2957u + tile.y * 6113u + frame.frame_index * 409u;
    let jitter = vec2f(hash_to_unit(seed + ray.x * 17u + ray.y * 257u), hash_to_unit(seed + ray.x * 131u + ray.y * 7u + 1u));
    let rotation = hash_to_unit(seed + 3u);
    var uv = (vec2f(ray) + jitter) / f32(PROBE_RAYS);
    uv.y = fract(uv.y + rotation);
    return hemisphere_direction(uv, orthonormal_basis(normal));
}

fn sh_basis(d: vec3f) -> array<f32, 9> {
    return array<f32, 9>(0.282095, 0.488603 * d.y, 0.488603 * d.z, 0.488603 * d.x, 1.092548 * d.x * d.y,
                         1.092548 * d.y * d.z, 0.315392 * (3.0 * d.z * d.z - 1.0), 1.092548 * d.x * d.z,
                         0.546274 * (d.x * d.x - d.y * d.y));
}

// The irradiance the harmonics give a surface facing n.
fn sh_irradiance(probe: Probe, n: vec3f) -> vec3f {
    let band0 = probe.sh[0].xyz * 0.282095 * PI;
    let band1 = (probe.sh[1].xyz * n.y + probe.sh[2].xyz * n.z + probe.sh[3].xyz * n.x) * 0.488603 * (TAU / 3.0);
    let band2 = (probe.sh[4].xyz * (n.x * n.y * 1.092548) + probe.sh[5].xyz * (n.y * n.z * 1.092548)
                 + probe.sh[6].xyz * ((3.0 * n.z * n.z - 1.0) * 0.315392) + probe.sh[7].xyz * (n.x * n.z * 1.092548)
                 + probe.sh[8].xyz * ((n.x * n.x - n.y * n.y) * 0.546274)) * (PI / 4.0);
    return max(band0 + band1 + band2, vec3f(0.0));
}

fn is_finite3(v: vec3f) -> bool {
    return all(abs(v) < vec3f(3.0e38));
}

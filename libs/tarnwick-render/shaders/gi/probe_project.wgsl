// Each probe's rays compressed into order-2 spherical harmonics (`project`),
// then blended with the neighbours on the same surface in two passes of
// three by three (`filter_spatial` with step 1, `filter_wide` with step 2),
// which reach seven probes a side.

#include "common/environment.wgsl"
#include "gi/probe_common.wgsl"

@group(0) @binding(0) var normal_tex: texture_2d<f32>;
@group(0) @binding(1) var depth_texture: texture_2d<f32>;
@group(0) @binding(2) var probe_atlas: texture_2d<f32>;
@group(0) @binding(3) var<storage, read> probes_in: array<Probe>;
@group(0) @binding(4) var<storage, read_write> probes_out: array<Probe>;

fn empty_probe() -> Probe {
    var p: Probe;
    for (var i = 0u; i < 9u; i++) {
        p.sh[i] = vec4f(0.0);
    }
    p.position = vec4f(0.0);
    p.normal = vec4f(0.0);
    return p;
}

@compute @workgroup_size(8, 8)
fn project(@builtin(global_invocation_id) id: vec3u) {
    let grid = probe_grid();
    if any(id.xy >= grid) {
        return;
    }
    let slot = id.y * grid.x + id.x;
    let pixel = probe_pixel(id.xy);
    let depth = textureLoad(depth_texture, pixel, 0).x;
    var probe = empty_probe();
    if !(depth > 0.0) {
        probes_out[slot] = probe;
        return;
    }
    let n = oct_decode(textureLoad(normal_tex, pixel, 0).xy);
    probe.position = vec4f(reconstruct_world(pixel, depth), 1.0);
    probe.normal = vec4f(n, 0.0);

    let base = id.xy * PROBE_RAYS;
    var mean = vec3f(0.0);
    var count = 0.0;
    for (var y = 0u; y < PROBE_RAYS; y++) {
        for (var x = 0u; x < PROBE_RAYS; x++) {
            let sample = textureLoad(probe_atlas, base + vec2u(x, y), 0).rgb;
            if is_finite3(sample) {
                mean += sample;
                count += 1.0;
            }
        }
    }
    mean /= max(count, 1.0);

    // Each ray stands for an equal part of the hemisphere; the lower one
    // carries the mean, so the harmonics do not ring below the horizon.
    let weight = TAU / f32(PROBE_RAYS * PROBE_RAYS);
    for (var y = 0u; y < PROBE_RAYS; y++) {
        for (var x = 0u; x < PROBE_RAYS; x++) {
            var radiance = textureLoad(probe_atlas, base + vec2u(x, y), 0).rgb;
            if !is_finite3(radiance) {
                radiance = mean;
            }
            let direction = probe_ray_direction(id.xy, vec2u(x, y), n);
            let mirrored = direction - 2.0 * dot(direction, n) * n;
            let up = sh_basis(direction);
            let down = sh_basis(mirrored);
            for (var i = 0u; i < 9u; i++) {
                probe.sh[i] += vec4f((radiance * up[i] + mean * down[i]) * weight, 0.0);
            }
        }
    }
    probes_out[slot] = probe;
}

// Neighbours on the same surface: facing alike and lying in each other's
// plane (two walls that meet share neither plane).
fn filter_probes(id: vec2u, step: i32) {
    let grid = probe_grid();
    if any(id >= grid) {
        return;
    }
    let slot = id.y * grid.x + id.x;
    let probe = probes_in[slot];
    if probe.position.w <= 0.0 {
        probes_out[slot] = probe;
        return;
    }
    var sum = probe;
    var total = 1.0;
    let n = probe.normal.xyz;
    let plane_scale = 4.0 / max(distance(frame.camera_position, probe.position.xyz), 1.0);
    // One loop over the 3 x 3, row by row: a CPU driver's compiler writes
    // out a short inner loop, and the neighbour's reads would then be
    // compiled three times over.
    for (var k = 0; k < 9; k++) {
        let dx = k % 3 - 1;
        let dy = k / 3 - 1;
        if dx == 0 && dy == 0 {
            continue;
        }
        let at = vec2i(id) + vec2i(dx, dy) * step;
        if any(at < vec2i(0)) || any(at >= vec2i(grid)) {
            continue;
        }
        let other = probes_in[u32(at.y) * grid.x + u32(at.x)];
        if other.position.w <= 0.0 {
            continue;
        }
        let facing = pow(max(dot(other.normal.xyz, n), 0.0), 8.0);
        let offset = other.position.xyz - probe.position.xyz;
        let plane = max(abs(dot(offset, n)), abs(dot(offset, other.normal.xyz)));
        let weight = facing * exp(-plane * plane_scale * 8.0);
        if weight > 1.0e-3 {
            for (var i = 0u; i < 9u; i++) {
                sum.sh[i] += other.sh[i] * weight;
            }
            total += weight;
        }
    }
    for (var i = 0u; i < 9u; i++) {
        sum.sh[i] /= total;
    }
    probes_out[slot] = sum;
}

@compute @workgroup_size(8, 8)
fn filter_spatial(@builtin(global_invocation_id) id: vec3u) {
    filter_probes(id.xy, 1);
}

@compute @workgroup_size(8, 8)
fn filter_wide(@builtin(global_invocation_id) id: vec3u) {
    filter_probes(id.xy, 2);
}

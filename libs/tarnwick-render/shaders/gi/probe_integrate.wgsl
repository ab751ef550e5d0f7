// Every pixel's indirect irradiance from the nearest screen probes on its
// own surface, seen with its own normal, a horizon occlusion over the
// screen's depth, and both accumulated over time where last frame saw the
// same surface.

#include "common/environment.wgsl"
#include "gi/probe_common.wgsl"
#include "common/dispatch.wgsl"

@group(0) @binding(0) var normal_tex: texture_2d<f32>;
@group(0) @binding(1) var depth_texture: texture_2d<f32>;
@group(0) @binding(2) var motion_texture: texture_2d<f32>;
@group(0) @binding(3) var diffuse_history: texture_2d<f32>;
@group(0) @binding(4) var<storage, read> probes: array<Probe>;
@group(0) @binding(5) var output: texture_storage_2d<rgba16float, write>;
@group(0) @binding(6) var history_distance: texture_2d<f32>;
@group(0) @binding(7) var distance_output: texture_storage_2d<r32float, write>;

// History texels further than this share of the expected distance belong to another surface.
const HISTORY_DEPTH_TOLERANCE: f32 = 0.01;
// A neighbour this share of the distance away lies on another surface.
const SURFACE_JUMP: f32 = 0.1;
const PLANE_SHARPNESS: f32 = 7000.0;
// Below this total weight the four nearest probes do not match the pixel.
const MATCH_FLOOR: f32 = 0.05;
const HORIZON_DIRECTIONS: u32 = 3u;
const HORIZON_STEPS: u32 = 4u;
const HORIZON_RADIUS: f32 = 0.9;

fn view_distance(depth: f32) -> f32 {
    return frame.near / max(depth, 1.0e-7);
}

fn load_depth(pixel: vec2i) -> f32 {
    return textureLoad(depth_texture, pixel, 0).x;
}

// How well a probe's light suits a pixel: lying in each other's plane and
// facing alike.
fn surface_weight(probe: Probe, world: vec3f, n: vec3f, inverse_distance: f32) -> f32 {
    let offset = probe.position.xyz - world;
    let off_plane = (sq(dot(offset, n)) + sq(dot(offset, probe.normal.xyz))) * sq(inverse_distance);
    let facing = max(dot(probe.normal.xyz, n) * 0.5 + 0.5, 0.0);
    return exp(-off_plane * PLANE_SHARPNESS) * facing * facing;
}

// The change in distance per pixel along one axis, from the neighbour on
// the side where it changes least; 0 across a jump to another surface.
fn distance_gradient(pixel: vec2i, axis: vec2i, distance: f32) -> f32 {
    let last = vec2i(frame.viewport) - 1;
    var changes = vec2f(1.0e9);
    let ahead = pixel + axis;
    let ahead_depth = load_depth(min(ahead, last));
    if all(ahead <= last) && ahead_depth > 0.0 {
        changes.x = view_distance(ahead_depth) - distance;
    }
    let behind = pixel - axis;
    let behind_depth = load_depth(max(behind, vec2i(0)));
    if all(behind >= vec2i(0)) && behind_depth > 0.0 {
        changes.y = distance - view_distance(behind_depth);
    }
    let change = select(changes.y, changes.x, abs(changes.x) < abs(changes.y));
    return select(0.0, change, abs(change) < distance * SURFACE_JUMP);
}

// reconstruct_world's inverse projection with the pixel's centre and its
// NDC folded in: the homogeneous world point at pixel p and depth d is
// origin + p.x across + p.y down + d deep.
struct PixelToWorld {
    origin: vec4f,
    across: vec4f,
    down: vec4f,
    deep: vec4f,
}

fn pixel_to_world() -> PixelToWorld {
    let m = frame.inv_view_proj;
    let inv = frame.inv_viewport;
    return PixelToWorld(m[0] * (inv.x - 1.0) + m[1] * (1.0 - inv.y) + m[3], m[0] * (2.0 * inv.x),
                        m[1] * (-2.0 * inv.y), m[2]);
}

// Rotation by a third of a half turn, from one horizon direction to the next.
const THIRD_COS: f32 = 0.5;
const THIRD_SIN: f32 = 0.8660254;
const_assert HORIZON_DIRECTIONS == 3u;

// 1 in the open, less where the screen's depth rises above the surface
// round the pixel: three directions, each both ways, four steps out.
fn horizon_occlusion(pixel: vec2i, world: vec3f, n: vec3f, distance: f32, noise: f32) -> f32 {
    let radius = clamp(HORIZON_RADIUS / distance * frame.viewport.y * 0.8, 4.0, 90.0);
    let last = vec2f(frame.viewport) - 1.0;
    let to_world = pixel_to_world();
    let step = radius / f32(HORIZON_STEPS);
    let lead = (noise * 0.5 - 0.5) * step;
    let first = noise / f32(HORIZON_DIRECTIONS) * PI;
    var direction = vec2f(cos(first), sin(first));
    var sum = 0.0;
    var highest = 0.0;
    // One loop over every direction, side and step, with a count the
    // compiler cannot see (the distance is never 0 here): a CPU driver's
    // compiler writes out short counted loops, and would compile the depth
    // read and its arithmetic once for every step it wrote out.
    let count = select(0u, HORIZON_DIRECTIONS * 2u * HORIZON_STEPS, distance > 0.0);
    for (var k = 0u; k < count; k++) {
        let s = k % HORIZON_STEPS + 1u;
        let side = select(-1.0, 1.0, (k / HORIZON_STEPS) % 2u == 1u);
        let at = clamp(vec2f(pixel) + direction * (side * (f32(s) * step + lead)), vec2f(0.0), last);
        let texel = vec2i(at);
        let depth = load_depth(texel);
        if !(depth <= 0.0) {
            let h = to_world.origin + to_world.across * f32(texel.x) + to_world.down * f32(texel.y)
                + to_world.deep * depth;
            let delta = h.xyz / h.w - world;
            let length_squared = dot(delta, delta);
            // 1 / max(length, 1e-4), the length from it.
            let inverse_length = inverseSqrt(max(length_squared, 1.0e-8));
            let elevation = dot(delta, n) * inverse_length;
            let falloff = clamp(1.0 - length_squared * inverse_length * (1.0 / HORIZON_RADIUS), 0.0, 1.0);
            highest = max(highest, elevation * falloff);
        }
        if s == HORIZON_STEPS {
            // A side done: its highest counts, and after both sides the
            // direction turns.
            sum += highest;
            highest = 0.0;
            if side > 0.0 {
                direction = vec2f(direction.x * THIRD_COS - direction.y * THIRD_SIN,
                                  direction.x * THIRD_SIN + direction.y * THIRD_COS);
            }
        }
    }
    return clamp(1.0 - sum / f32(2u * HORIZON_DIRECTIONS) * 1.6, 0.0, 1.0);
}

// The four nearest probes of a workgroup's pixels, read from the buffer
// once for all of them. Each pixel then reads them at places fixed when the
// shader is built: a CPU driver makes such a read one load for all its
// lanes, where a read at a place worked out at run time is a load per lane.
var<workgroup> nearest_probes: array<Probe, 4>;

// Reads the four nearest probes of the workgroup whose first pixel is at
// `corner` into `nearest_probes`, in the order (0, 0), (1, 0), (0, 1),
// (1, 1) from the first's tile; tiles past the grid's edge repeat its last.
// Every invocation calls it, before any returns.
fn read_nearest_probes(corner: vec2u, local_index: u32) {
    if local_index < 4u {
        let grid = probe_grid();
        let tile = clamp(vec2i(nearest_base(corner)) + vec2i(i32(local_index % 2u), i32(local_index / 2u)),
                         vec2i(0), vec2i(grid) - 1);
        nearest_probes[local_index] = probes[u32(tile.y) * grid.x + u32(tile.x)];
    }
    workgroupBarrier();
}

// The tile of the first of the four nearest probes of the workgroup whose
// first pixel is at `corner`. A workgroup is half a probe tile a side and
// never straddles the line between two sets of nearest probes, so taken
// from its centre the tile serves all its pixels.
fn nearest_base(corner: vec2u) -> vec2f {
    return floor((vec2f(corner) + 4.0) / f32(PROBE_SPACING) - 0.5);
}
const_assert PROBE_SPACING == 2u * 8u;

// A nearest probe's light towards n with its weight (A), or nothing when
// it did not land: `i`, `j` its place among the four, `fraction` the
// pixel's place between them; weighed by `surface_weight` with `scale` the
// pixel's inverse distance, or `loosely` by distance off the pixel's plane
// alone, `scale` the falloff per metre.
fn nearest_light(probe: Probe, i: i32, j: i32, fraction: vec2f, world: vec3f, n: vec3f, scale: f32,
                 loosely: bool) -> vec4f {
    if probe.position.w <= 0.0 {
        return vec4f(0.0);
    }
    let bilinear = max(select(1.0 - fraction.x, fraction.x, i == 1) * select(1.0 - fraction.y, fraction.y, j == 1),
                       0.001);
    var weight = 0.0;
    if loosely {
        let facing = max(dot(probe.normal.xyz, n) * 0.5 + 0.5, 0.0);
        weight = bilinear * exp(-abs(dot(probe.position.xyz - world, n)) * scale) * facing * facing + 1.0e-5;
    } else {
        weight = bilinear * surface_weight(probe, world, n, scale);
    }
    return vec4f(sh_irradiance(probe, n) * weight, weight);
}

// The four nearest landed probes' light towards n, summed with their
// weights (A the total weight). Each read names its probe by a literal.
fn four_nearest(fraction: vec2f, world: vec3f, n: vec3f, scale: f32, loosely: bool) -> vec4f {
    var sum = vec4f(0.0);
    sum += nearest_light(nearest_probes[0], 0, 0, fraction, world, n, scale, loosely);
    sum += nearest_light(nearest_probes[1], 1, 0, fraction, world, n, scale, loosely);
    sum += nearest_light(nearest_probes[2], 0, 1, fraction, world, n, scale, loosely);
    sum += nearest_light(nearest_probes[3], 1, 1, fraction, world, n, scale, loosely);
    return sum;
}

// Sky and ground cost differently: see common/dispatch.wgsl.
@compute @workgroup_size(8, 8)
fn main(@builtin(workgroup_id) group: vec3u, @builtin(num_workgroups) groups: vec3u,
        @builtin(local_invocation_id) local: vec3u, @builtin(local_invocation_index) local_index: u32) {
    let corner = spread_workgroup(group, groups, SPREAD_RUNS) * 8u;
    read_nearest_probes(corner, local_index);
    let id = vec3u(corner + local.xy, 0u);
    let size = vec2u(frame.viewport);
    if any(id.xy >= size) {
        return;
    }
    let pixel = vec2i(id.xy);
    let depth = load_depth(pixel);
    if !(depth > 0.0) {
        textureStore(output, id.xy, vec4f(0.0, 0.0, 0.0, 1.0));
        textureStore(distance_output, id.xy, vec4f(0.0));
        return;
    }
    let n = oct_decode(textureLoad(normal_tex, pixel, 0).xy);
    let world = reconstruct_world(id.xy, depth);
    let distance = view_distance(depth);
    let inverse_distance = 1.0 / max(distance, 0.1);
    let grid = probe_grid();
    let grid_position = (vec2f(id.xy) + 0.5) / f32(PROBE_SPACING) - 0.5;
    let base = nearest_base(corner);
    let fraction = grid_position - base;
    let last_tile = vec2i(grid) - 1;

    let four = four_nearest(fraction, world, n, inverse_distance, false);
    var irradiance = four.rgb;
    var total = four.a;
    if total < MATCH_FLOOR {
        // The ring of twelve round the four, as much as the four fell short.
        let wanted = 1.0 - total / MATCH_FLOOR;
        // One loop over the 4 x 4 tiles, row by row: a CPU driver's compiler
        // writes out a short inner loop, and the ring's reads would then be
        // compiled four times over.
        for (var k = 0; k < 16; k++) {
            let i = k % 4 - 1;
            let j = k / 4 - 1;
            if (i == 0 || i == 1) && (j == 0 || j == 1) {
                continue;
            }
            let tile = vec2i(base) + vec2i(i, j);
            if any(tile < vec2i(0)) || any(tile > last_tile) {
                continue;
            }
            let probe = probes[u32(tile.y) * grid.x + u32(tile.x)];
            if probe.position.w <= 0.0 {
                continue;
            }
            let reach = max(1.0 - length(vec2f(f32(i), f32(j)) - fraction) / 2.9, 0.02);
            let weight = wanted * reach * 0.5 * surface_weight(probe, world, n, inverse_distance);
            irradiance += sh_irradiance(probe, n) * weight;
            total += weight;
        }
    }
    let matched = clamp(total / MATCH_FLOOR, 0.0, 1.0);
    let trusted = clamp(total * 1.0e6, 0.0, 1.0);
    irradiance /= max(total, 1.0e-12);
    if trusted < 1.0 {
        // Hardly any match even in the ring: the four nearest, weighed by
        // plane distance alone.
        let loose = four_nearest(fraction, world, n, 6.0 / max(distance, 1.0), true);
        irradiance = mix(loose.rgb / max(loose.a, 1.0e-12), irradiance, trusted);
    }

    let noise = frame_noise(vec2f(id.xy));
    let occlusion = horizon_occlusion(pixel, world, n, distance, noise);
    var result = vec4f(irradiance, occlusion);
    textureStore(distance_output, id.xy, vec4f(distance, 0.0, 0.0, 0.0));

    let motion = textureLoad(motion_texture, pixel, 0).xy;
    let previous_uv = (vec2f(id.xy) + 0.5) / frame.viewport + motion;
    if frame.frame_index > 0u && all(previous_uv > vec2f(0.0)) && all(previous_uv < vec2f(1.0)) {
        let expected = (frame.prev_view_proj * vec4f(world, 1.0)).w;
        let tolerance = expected * HISTORY_DEPTH_TOLERANCE;
        let gradient = vec2f(distance_gradient(pixel, vec2i(1, 0), distance),
                             distance_gradient(pixel, vec2i(0, 1), distance));
        let previous = previous_uv * frame.viewport;
        let corner = previous - 0.5;
        let origin = floor(corner);
        let f = corner - origin;
        let history_last = vec2i(textureDimensions(diffuse_history)) - 1;
        var history = vec4f(0.0);
        var weights = 0.0;
        for (var j = 0; j < 2; j++) {
            for (var i = 0; i < 2; i++) {
                let texel = clamp(vec2i(origin) + vec2i(i, j), vec2i(0), history_last);
                let remembered = textureLoad(history_distance, texel, 0).x;
                let here = expected + dot(gradient, vec2f(texel) + 0.5 - previous);
                if !(abs(remembered - here) <= tolerance) {
                    continue;
                }
                let sample = textureLoad(diffuse_history, texel, 0);
                if !(is_finite3(sample.rgb) && abs(sample.a) < 3.0e38) {
                    continue;
                }
                let share = select(1.0 - f.x, f.x, i == 1) * select(1.0 - f.y, f.y, j == 1);
                let weight = max(share, 1.0e-3);
                history += sample * weight;
                weights += weight;
            }
        }
        if weights > 0.0 {
            history /= weights;
            let moved = length(motion * frame.viewport);
            let settled = frame_rate_blend(0.08, frame.frame_seconds);
            let blend = max(settled, min(settled + moved * 0.03, 0.5));
            let light_blend = blend * mix(0.2, 1.0, matched);
            result = vec4f(mix(history.rgb, result.rgb, light_blend), mix(history.a, result.a, blend));
        }
    }
    textureStore(output, id.xy, result);
}

// Swaying vertices: grass bends along an arc, keeping its length, by an angle
// that grows with the wind's drag until it lies over, shimmering about that
// lean and swinging a little across the wind; a tree leans and rocks as one,
// its branches pushed further by their reach from the trunk and its leaves
// fluttering. The wind comes from the wind field; swaying fades out with the
// distance from the eye, trees further off than grass.
// The rasterisers and the resolve place a swayed vertex through these same
// functions, so that both land on the same bits: a change here is a change
// to both.
// Include-only, after "common/scene.wgsl"; the includer declares
//     var wind_field: texture_2d<f32>;

#include "common/math.wgsl"
#include "common/sway.wgsl"

// Twin of FIELD_TEXELS in wind: the field's square; row 128 holds the
// parameters.
const WIND_FIELD_TEXELS: u32 = 128u;

const GRASS_BEND: f32 = 0.022;
const GRASS_SATURATION: f32 = 15.0;
const GRASS_MAX_ANGLE: f32 = 1.35;
const GRASS_SHIMMER: f32 = 0.22;
const GRASS_SHIMMER_HZ: f32 = 1.3;
const GRASS_SWING: f32 = 0.12;
const TREE_LEAN: f32 = 0.0008;
const TREE_LEAN_SATURATION: f32 = 20.0;
const TREE_SWAY: f32 = 0.008;
const TREE_BRANCH: f32 = 0.006;
const TREE_FLUTTER: f32 = 0.012;
const TREE_STIR_SATURATION: f32 = 12.0;
const TREE_FADE_REACH: f32 = 1.5;
const TREE_BRANCH_REACH: f32 = 0.7;
const TREE_FLUTTER_REACH: f32 = 0.35;
const TRUNK_RADIUS: f32 = 0.5;
// Below this angle the bend's arc uses its series, which stays exact near 0.
const BEND_SERIES_BELOW: f32 = 0.02;
const CALM: f32 = 1.0e-3;

// The field's parameter row.
struct WindParams {
    origin: vec2f,
    texel: f32,
    sway: f32,
    time: f32,
    previous_time: f32,
    fade: vec2f,
}

// Which way a blade leans across the ground (world x and z) and how far a
// point of it has turned, in radians.
struct Bend {
    toward: vec2f,
    angle: f32,
}

// Offsets from the resting world position, this frame's and last frame's,
// and the bend that turns the normal (angle 0 for trees).
struct Sway {
    now: vec3f,
    before: vec3f,
    bend: Bend,
}

fn wind_params() -> WindParams {
    let a = textureLoad(wind_field, vec2u(0u, WIND_FIELD_TEXELS), 0);
    let b = textureLoad(wind_field, vec2u(1u, WIND_FIELD_TEXELS), 0);
    return WindParams(a.xy, a.z, a.w, b.x, b.y, b.zw);
}

// The field at a world (x, z): this frame's wind in xy and last frame's in
// zw, bilinear between texels and held at the field's edge.
fn wind_sample(w: WindParams, xz: vec2f) -> vec4f {
    let t = clamp((xz - w.origin) / w.texel, vec2f(0.0), vec2f(f32(WIND_FIELD_TEXELS - 1u)));
    let i = min(vec2u(t), vec2u(WIND_FIELD_TEXELS - 2u));
    let f = t - vec2f(i);
    let a = textureLoad(wind_field, i, 0);
    let b = textureLoad(wind_field, i + vec2u(1u, 0u), 0);
    let c = textureLoad(wind_field, i + vec2u(0u, 1u), 0);
    let d = textureLoad(wind_field, i + vec2u(1u, 1u), 0);
    return mix(mix(a, b, f.x), mix(c, d, f.x), f.y);
}

// A tree reads one wind at its trunk, so that it moves as one; grass reads
// the wind where it stands.
fn wind_at(w: WindParams, instance: Instance, world: vec3f) -> vec4f {
    if instance_tree(instance) {
        return wind_sample(w, vec2f(instance.world_0.w, instance.world_2.w));
    }
    return wind_sample(w, world.xz);
}

// A point's height up its blade, metres.
fn sway_height(instance: Instance, p: vec3f) -> f32 {
    return max(p.y, 0.0) * length(vec3f(instance.world_0.y, instance.world_1.y, instance.world_2.y));
}

fn grass_bend(w: WindParams, wind: vec2f, time: f32, at: vec3f, height: f32, distance: f32) -> Bend {
    let speed = length(wind);
    if speed < CALM || height <= 0.0 {
        return Bend(vec2f(1.0, 0.0), 0.0);
    }
    let along = wind / speed;
    let across = vec2f(-along.y, along.x);
    // Turns over tens of centimetres: neighbouring blades swing together,
    // but not in step.
    let phase = 2.3 * sin(1.7 * at.x + 1.9 * sin(1.3 * at.z)) + 2.1 * sin(2.1 * at.z + 1.4 * sin(0.9 * at.x));
    let swing = TAU * GRASS_SHIMMER_HZ * time + phase;
    let drag = speed / GRASS_SATURATION;
    let bend = GRASS_BEND * speed * speed / (1.0 + drag * drag);
    let curvature = bend * (1.0 + GRASS_SHIMMER * sin(swing));
    let toward = normalize(along + across * (GRASS_SWING * sin(0.73 * swing + 1.7)));
    let fade = 1.0 - smoothstep(w.fade.x, w.fade.y, distance);
    let angle = min(curvature * height, GRASS_MAX_ANGLE) * fade * w.sway;
    return Bend(toward, angle);
}

// Where the bend carries a point `height` up its blade: along the arc of
// the blade's length, out and down, never stretching it.
fn bend_offset(bend: Bend, height: f32) -> vec3f {
    let a = bend.angle;
    var outward: f32;
    var up: f32;
    if a < BEND_SERIES_BELOW {
        outward = a / 2.0 - a * a * a / 24.0;
        up = 1.0 - a * a / 6.0;
    } else {
        outward = (1.0 - cos(a)) / a;
        up = sin(a) / a;
    }
    return vec3f(bend.toward.x * outward * height, (up - 1.0) * height, bend.toward.y * outward * height);
}

// A normal turned with the blade: up tips towards the lean.
fn bend_direction(bend: Bend, n: vec3f) -> vec3f {
    let axis = vec3f(bend.toward.y, 0.0, -bend.toward.x);
    let c = cos(bend.angle);
    let s = sin(bend.angle);
    return n * c + cross(axis, n) * s + axis * (dot(axis, n) * (1.0 - c));
}

// 0..1, fixed by where the tree stands.
fn instance_seed(instance: Instance) -> f32 {
    return fract(sin(dot(vec2f(instance.world_0.w, instance.world_2.w), vec2f(12.9898, 78.233))) * 43758.5453);
}

fn tree_offset(w: WindParams, instance: Instance, p: vec3f, world: vec3f, wind: vec2f, time: f32,
               seen_from: f32) -> vec3f {
    let speed = length(wind);
    let fade = 1.0 - smoothstep(TREE_FADE_REACH * w.fade.x, TREE_FADE_REACH * w.fade.y, seen_from);
    if speed < CALM || fade <= 0.0 {
        return vec3f(0.0);
    }
    let along = wind / speed;
    let across = vec2f(-along.y, along.x);
    let scale = instance.max_scale;
    let height = max(p.y, 0.0) * scale;
    let reach = length(p.xz) * scale;
    let seed = instance_seed(instance);

    // The trunk leans with the drag and rocks to and fro about that lean.
    let drag = speed * speed;
    let lean = TREE_LEAN * drag / (1.0 + drag / (TREE_LEAN_SATURATION * TREE_LEAN_SATURATION));
    let stir = min(speed, TREE_STIR_SATURATION) * min(speed / 10.0, 1.0);
    let rate = 0.25 + 0.12 * seed;
    let swing = TAU * rate * time + TAU * seed;
    let sway = TREE_SWAY * stir * sin(swing);
    let sideways = 0.2 * TREE_SWAY * stir * sin(swing);
    let rise = (height / 10.0) * (height / 10.0);
    var offset = vec3f(along.x, 0.0, along.y) * ((lean + sway) * rise) + vec3f(across.x, 0.0, across.y) * (sideways * rise);
    // Bending, not shearing: the top comes down a little as it leans.
    offset.y -= 0.5 * dot(offset.xz, offset.xz) / max(height, 0.5);

    // Branches, each whole, pushed downwind by their reach and a little
    // behind the trunk.
    let far = TREE_FADE_REACH * w.fade.y;
    if seen_from < far * TREE_BRANCH_REACH && reach > TRUNK_RADIUS {
        let way = p.xz / max(length(p.xz), 1.0e-5);
        let phase = 0.6 + 0.7 * dot(way, vec2f(cos(20.0 * seed), sin(20.0 * seed)));
        let branch_rate = 0.4 + 0.15 * seed;
        let off_trunk = smoothstep(TRUNK_RADIUS, TRUNK_RADIUS + 1.0, reach);
        let out = min(reach, 5.0) * TREE_BRANCH * stir * off_trunk
            * (1.0 - smoothstep(0.49 * far, TREE_BRANCH_REACH * far, seen_from));
        let push = out * (0.75 + 0.25 * sin(TAU * branch_rate * time + TAU * seed - phase));
        offset += vec3f(along.x, -0.3, along.y) * push;
    }

    // Leaves flutter, fastest.
    if instance_flutters(instance) && seen_from < far * TREE_FLUTTER_REACH {
        let q = world * 2.5;
        let strength = TREE_FLUTTER * min((speed / 10.0) * (speed / 10.0), 1.5)
            * (1.0 - smoothstep(0.21 * far, TREE_FLUTTER_REACH * far, seen_from));
        let f = TAU * (3.0 + 1.5 * seed) * time;
        offset += strength * vec3f(sin(f + 1.3 * q.x + 0.7 * q.y), sin(1.13 * f + 1.1 * q.z + 0.5 * q.x),
                                   sin(0.91 * f + 1.2 * q.y + 0.8 * q.z));
    }

    // Never beyond what the cull allows for.
    let most = (TREE_REACH * max(p.y, 0.0) + TREE_REACH_BASE) * scale;
    let length_now = length(offset);
    if length_now > most {
        offset = offset * (most / length_now);
    }
    return offset * fade;
}

// This frame's offset of a vertex (`p` in the mesh after posing, `world` its
// resting world position) seen from `eye`, under `wind` at `time`.
fn sway_now(w: WindParams, instance: Instance, p: vec3f, world: vec3f, eye: vec3f, wind: vec2f, time: f32) -> Sway {
    let seen_from = distance(eye, world);
    if instance_tree(instance) {
        return Sway(tree_offset(w, instance, p, world, wind, time, seen_from), vec3f(0.0), Bend(vec2f(1.0, 0.0), 0.0));
    }
    let height = sway_height(instance, p);
    let bend = grass_bend(w, wind, time, world, height, seen_from);
    return Sway(bend_offset(bend, height), vec3f(0.0), bend);
}

// This frame's offset and bend, and last frame's offset from last frame's
// wind and time.
fn vertex_sway(w: WindParams, instance: Instance, p: vec3f, world: vec3f, eye: vec3f) -> Sway {
    let wind = wind_at(w, instance, world);
    var result = sway_now(w, instance, p, world, eye, wind.xy, w.time);
    result.before = sway_now(w, instance, p, world, eye, wind.zw, w.previous_time).now;
    return result;
}

// The world position a vertex is drawn at.
fn swayed_position(instance: Instance, p: vec3f, world: vec3f, eye: vec3f) -> vec3f {
    if !instance_sways(instance) {
        return world;
    }
    let w = wind_params();
    if w.sway == 0.0 {
        return world;
    }
    return world + sway_now(w, instance, p, world, eye, wind_at(w, instance, world).xy, w.time).now;
}

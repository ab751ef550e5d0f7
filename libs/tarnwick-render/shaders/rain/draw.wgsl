// The rain drawn over the lit scene: falling drops as streaks in three
// rings around the camera, the droplets they throw up where they strike, and
// drops falling from eaves. Nothing is simulated: each drop's place follows
// from its index, the clock, the camera and the wind, so the same drop is in
// the same place however the camera moves. Drops end on the first surface
// the rain map shows and at the sea's level.

#include "common/math.wgsl"
#include "common/frame.wgsl"
#include "rain/params.wgsl"

@group(0) @binding(0) var<uniform> rain: RainParams;
@group(0) @binding(1) var<uniform> frame: Frame;
@group(0) @binding(2) var rain_map: texture_2d<f32>;
@group(0) @binding(3) var scene_depth: texture_2d<f32>;
@group(0) @binding(4) var ambient_light: texture_3d<f32>;
@group(0) @binding(5) var sun_light: texture_3d<f32>;
@group(0) @binding(6) var light_sampler: sampler;

// An instance index carries its kind in the top bits.
const KIND_SHIFT: u32 = 20u;
const KIND_SPLASH: u32 = 3u;
const KIND_DRIP: u32 = 4u;
const DROPS_PER_LAYER: u32 = 6400u;

// Per ring: metres between lattice cells, cells along a side, metres of the
// column of air it fills, streak width as a multiple of the drop's diameter,
// opacity (a coarser lattice's streak stands for more drops) and length
// (a far streak stands for several drops one above another).
const RING_SPACING = array<f32, 3>(0.3, 1.0, 3.0);
const RING_CELLS: u32 = 80u;
const RING_HEIGHT = array<f32, 3>(24.0, 60.0, 140.0);
const RING_WIDTH = array<f32, 3>(1.0, 2.5, 6.0);
const RING_STRENGTH = array<f32, 3>(1.0, 2.4, 4.5);
const RING_STRETCH = array<f32, 3>(1.0, 1.3, 1.8);

const SPLASH_SPACING: f32 = 0.5;
const SPLASH_CELLS: u32 = 28u;
const SPLASH_DROPLETS: u32 = 6u;
const SPLASH_LIFE: f32 = 0.3;
const DRIP_SPACING: f32 = 0.25;
const DRIP_CELLS: u32 = 64u;
const GRAVITY: f32 = 9.81;
// Pixels: a streak is never drawn thinner; a thinner drop is drawn fainter.
const LEAST_WIDTH: f32 = 1.2;
// Opacity of a near streak, which stands for many drops.
const STREAK_OPACITY: f32 = 0.13;
// Exponent of the fading kept for being thinner than a pixel.
const THINNESS: f32 = 0.35;
// Asymmetry of a drop's scattering, and the share of sunlight scattered on.
const FORWARD: f32 = 0.75;
const SUN_SCATTER: f32 = 0.6;
// Metres: drops fade out nearer the camera than this.
const NEAREST: f32 = 0.6;
// Per metre: how clear air dims what is far; rain thickens it.
const HAZE: f32 = 0.0011;
const NO_SEA: f32 = -1.0e29;

// One streak to draw, tail to head.
struct Streak {
    drawn: bool,
    tail: vec3f,
    head: vec3f,
    width: f32,
    opacity: f32,
}

const NOT_DRAWN = Streak(false, vec3f(0.0), vec3f(0.0), 0.0, 0.0);

// The rain map texel under world (x, z), (NOTHING_BELOW, 0, 0, 0) where the
// map holds nothing.
fn map_at(xz: vec2f) -> vec4f {
    let t = rain_map_texel(rain.map, xz);
    if !in_rain_map(rain.map, t) {
        return vec4f(NOTHING_BELOW, 0.0, 0.0, 0.0);
    }
    return textureLoad(rain_map, vec2i(floor(t)), 0);
}

fn signed_hash4(a: i32, b: i32, c: u32) -> vec4f {
    return hash4(bitcast<u32>(a), bitcast<u32>(b), c);
}

fn falling_drop(ring: u32, i: u32) -> Streak {
    let layer = i / DROPS_PER_LAYER;
    let c = i % DROPS_PER_LAYER;
    let seed = hash4(c, layer, ring);
    if f32(layer) + seed.w > rain.drops.w {
        return NOT_DRAWN;
    }
    let spacing = RING_SPACING[ring];
    let camera = rain.camera.xyz;
    // The lattice is fixed in the air, which the wind carries.
    let first = vec2i(floor((camera.xz - rain.wind.zw) / spacing)) - i32(RING_CELLS / 2u);
    let cell = first + vec2i(i32(c % RING_CELLS), i32(c / RING_CELLS));
    let cell_seed = signed_hash4(cell.x, cell.y, layer * 3u + ring);
    let xz = (vec2f(cell) + cell_seed.xy) * spacing + rain.wind.zw;

    let reach = f32(RING_CELLS) * spacing * 0.5;
    let away = max(abs(xz.x - camera.x), abs(xz.y - camera.z));
    var fade = 1.0 - smoothstep(0.8 * reach, reach, away);
    if ring > 0u {
        let inner = f32(RING_CELLS) * RING_SPACING[ring - 1u] * 0.5;
        fade *= smoothstep(0.8 * inner, inner, away);
    }
    if fade <= 0.0 {
        return NOT_DRAWN;
    }

    let speed = rain.drops.y * (0.85 + 0.3 * cell_seed.z);
    let height = RING_HEIGHT[ring];
    let bottom = camera.y - 0.5 * height;
    let fallen = cell_seed.w * height - rain.camera.w * speed - bottom;
    let y = bottom + fallen - floor(fallen / height) * height;
    let head = vec3f(xz.x, y, xz.y);
    // Ended on the first surface below, or sheltered under it; or in the sea.
    let ground = map_at(xz);
    if (ground.w > 0.5 && y < ground.x + 0.02) || y < frame.sea_level {
        return NOT_DRAWN;
    }

    // No edge where the column wraps; faint near the eye and far off.
    fade *= smoothstep(0.0, 0.15 * height, y - bottom) * smoothstep(0.0, 0.15 * height, bottom + height - y);
    let distance = length(head - camera);
    fade *= smoothstep(NEAREST, 1.5, distance) * exp(-distance * HAZE * (1.0 + 2.5 * rain.rain.y));
    if ring > 0u {
        // Far drops against the sky vanish into it.
        fade *= 1.0 - smoothstep(0.05, 0.3, (head.y - camera.y) / max(distance, 1.0e-3));
    }

    let velocity = vec3f(rain.wind.x, -speed, rain.wind.y);
    let tail = head - velocity * rain.drops.z * RING_STRETCH[ring];
    let diameter = rain.drops.x * (0.7 + 0.6 * seed.x);
    let streak_length = max(length(velocity) * rain.drops.z, diameter);
    let opacity = STREAK_OPACITY * RING_STRENGTH[ring] * clamp(diameter / 0.0015, 0.5, 1.6)
        * sqrt(clamp(0.12 / streak_length, 0.25, 1.0)) * fade;
    return Streak(true, tail, head, diameter * RING_WIDTH[ring], opacity);
}

fn splash_droplet(i: u32) -> Streak {
    if rain.rain.y <= 0.0 {
        return NOT_DRAWN;
    }
    let c = i / SPLASH_DROPLETS;
    let k = i % SPLASH_DROPLETS;
    let camera = rain.camera.xyz;
    let first = vec2i(floor(camera.xz / SPLASH_SPACING)) - i32(SPLASH_CELLS / 2u);
    let cell = first + vec2i(i32(c % SPLASH_CELLS), i32(c / SPLASH_CELLS));
    let cell_seed = signed_hash4(cell.x, cell.y, 17u);
    let period = 0.35 / max(rain.rain.y, 0.05) * (0.7 + 0.6 * cell_seed.x);
    let cycles = rain.camera.w / period + cell_seed.y;
    let cycle = floor(cycles);
    let age = (cycles - cycle) * period;
    if age > SPLASH_LIFE {
        return NOT_DRAWN;
    }
    let cycle_bits = bitcast<u32>(i32(cycle));
    let at = hash4(bitcast<u32>(cell.x) + cycle_bits * 7919u, bitcast<u32>(cell.y), 23u);
    let xz = (vec2f(cell) + at.xy) * SPLASH_SPACING;
    let map = map_at(xz);
    var ground = frame.sea_level;
    if map.w > 0.5 {
        ground = max(map.x, frame.sea_level);
    } else if frame.sea_level <= NO_SEA {
        return NOT_DRAWN;
    }

    let d = hash4(cycle_bits, k, c);
    let angle = (f32(k) + d.x) * TAU / f32(SPLASH_DROPLETS);
    let outward = 0.4 + 0.8 * d.y;
    let upward = 0.8 + 1.0 * d.z;
    let start = vec3f(xz.x, ground + 0.005, xz.y);
    let head = start + vec3f(cos(angle) * outward * age, upward * age - 0.5 * GRAVITY * age * age,
                             sin(angle) * outward * age);
    if head.y < ground {
        return NOT_DRAWN;
    }
    let velocity = vec3f(cos(angle) * outward, upward - GRAVITY * age, sin(angle) * outward);
    let distance = length(head - camera);
    let fade = smoothstep(NEAREST, 1.2, distance) * (1.0 - smoothstep(4.0, 7.0, distance)) * (1.0 - age / SPLASH_LIFE);
    let diameter = 0.0008 * (0.6 + 0.8 * d.w);
    return Streak(true, head - velocity * 0.004, head, diameter, 0.3 * fade);
}

fn drip(i: u32) -> Streak {
    let strength = rain.extra.x;
    if strength <= 0.0 {
        return NOT_DRAWN;
    }
    let camera = rain.camera.xyz;
    let first = vec2i(floor(camera.xz / DRIP_SPACING)) - i32(DRIP_CELLS / 2u);
    let cell = first + vec2i(i32(i % DRIP_CELLS), i32(i / DRIP_CELLS));
    let xz = (vec2f(cell) + 0.5) * DRIP_SPACING;
    let map = map_at(xz);
    // An eave of 0 is no eave.
    if map.w < 0.5 || map.z == 0.0 || map.z <= map.x {
        return NOT_DRAWN;
    }
    let seed = signed_hash4(cell.x, cell.y, 31u);
    // Not every spot along an edge drips.
    if seed.x > 0.35 + 0.5 * strength {
        return NOT_DRAWN;
    }
    let drop = map.z - map.x;
    let fall_time = sqrt(2.0 * drop / GRAVITY);
    let period = max((0.6 + 1.8 * seed.y) / strength, fall_time + 0.05);
    let age = fract(rain.camera.w / period + seed.z) * period;
    if age > fall_time {
        return NOT_DRAWN;
    }
    let head = vec3f(xz.x + (seed.w - 0.5) * 0.15, map.z - 0.5 * GRAVITY * age * age, xz.y);
    let velocity = vec3f(rain.wind.x * 0.05, -GRAVITY * age, rain.wind.y * 0.05);
    let distance = length(head - camera);
    let fade = smoothstep(NEAREST, 1.2, distance) * (1.0 - smoothstep(12.0, 16.0, distance));
    let tail = head - velocity * rain.drops.z - vec3f(0.0, 0.004, 0.0);
    return Streak(true, tail, head, 0.004, STREAK_OPACITY * 2.0 * fade);
}

// The light a drop at p scatters towards the camera.
fn drop_light(p: vec3f) -> vec3f {
    let size = vec3f(textureDimensions(ambient_light));
    let uvw = (p - rain.light.xyz) / (rain.light.w * size);
    let ambient = textureSampleLevel(ambient_light, light_sampler, uvw, 0.0).rgb;
    let sun = textureSampleLevel(sun_light, light_sampler, uvw, 0.0).rgb;
    let cos_t = dot(frame.sun_direction, normalize(p - frame.camera_position));
    let g = FORWARD;
    let phase = (1.0 - g * g) / (4.0 * PI * pow(1.0 + g * g - 2.0 * g * cos_t, 1.5));
    return ambient + sun * phase * SUN_SCATTER;
}

struct StreakVertex {
    @builtin(position) position: vec4f,
    // Premultiplied.
    @location(0) colour: vec4f,
    // -1 to 1 across the streak.
    @location(1) across: f32,
}

fn to_pixels(clip: vec4f) -> vec2f {
    return clip.xy / clip.w * 0.5 * frame.viewport;
}

// Corner 0..5 of a streak: two triangles, across then along (0 tail, 1 head).
fn streak_vertex(streak: Streak, corner: u32) -> StreakVertex {
    let none = StreakVertex(vec4f(0.0), vec4f(0.0), 0.0);
    if !streak.drawn || streak.opacity <= 0.0 {
        return none;
    }
    let head = frame.view_proj * vec4f(streak.head, 1.0);
    let tail = frame.view_proj * vec4f(streak.tail, 1.0);
    if head.w < frame.near || tail.w < frame.near {
        return none;
    }
    let head_px = to_pixels(head);
    let tail_px = to_pixels(tail);
    var along = head_px - tail_px;
    if length(along) < 0.001 {
        along = vec2f(0.0, -0.001);
    }
    let direction = normalize(along);
    let side = vec2f(-direction.y, direction.x);
    let right = vec3f(frame.view[0].x, frame.view[1].x, frame.view[2].x);
    let beside = frame.view_proj * vec4f(streak.head + right * streak.width, 1.0);
    let true_width = length(to_pixels(beside) - head_px);
    let drawn_width = max(true_width, LEAST_WIDTH);

    let across = array<f32, 6>(-1.0, 1.0, -1.0, -1.0, 1.0, 1.0)[corner];
    let at_head = array<bool, 6>(false, false, true, true, false, true)[corner];
    let end = select(tail, head, at_head);
    let end_px = select(tail_px, head_px, at_head);
    let reach = select(-1.0, 1.0, at_head);
    let px = end_px + direction * reach * 0.5 * drawn_width + side * across * 0.5 * drawn_width;
    let position = vec4f(px / (0.5 * frame.viewport) * end.w, end.z, end.w);

    let alpha = clamp(streak.opacity * pow(true_width / drawn_width, THINNESS), 0.0, 1.0);
    return StreakVertex(position, vec4f(drop_light(streak.head) * alpha, alpha), across);
}

@vertex
fn vs_main(@builtin(vertex_index) vertex: u32, @builtin(instance_index) instance: u32) -> StreakVertex {
    let kind = instance >> KIND_SHIFT;
    let number = instance & ((1u << KIND_SHIFT) - 1u);
    var streak = NOT_DRAWN;
    if kind < KIND_SPLASH {
        streak = falling_drop(kind, number);
    } else if kind == KIND_SPLASH {
        streak = splash_droplet(number);
    } else if kind == KIND_DRIP {
        streak = drip(number);
    }
    return streak_vertex(streak, vertex % 6u);
}

struct StreakOut {
    @location(0) colour: vec4f,
    @location(1) reactive: vec4f,
}

@fragment
fn fs_main(v: StreakVertex) -> StreakOut {
    // Reversed depth: the scene is in front where its depth is greater.
    if textureLoad(scene_depth, vec2i(v.position.xy), 0).r > v.position.z {
        discard;
    }
    let colour = v.colour * exp(-2.5 * v.across * v.across);
    return StreakOut(colour, vec4f(min(4.0 * colour.a, 1.0)));
}

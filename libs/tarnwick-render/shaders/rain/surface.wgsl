// What rain does to the surfaces it lands on: how wet it has made them and
// where a puddle lies, with the rings drops make in it. Only what the sky
// reaches gets wet (the rain map says how high the first surface the rain
// meets stands); faces turned up wet fully, walls less and most on the
// windward side, faces turned down not at all; sheltered faces only grow
// damp in a long rain; water runs down walls in streaks; puddles gather in
// the hollows of level ground.
// Include-only, after "common/wetness.wgsl"; the includer declares
// `material_sampler` (a repeating filtering sampler).

#include "common/math.wgsl"
#include "common/noise.wgsl"
#include "rain/params.wgsl"

@group(3) @binding(0) var<uniform> rain: RainParams;
@group(3) @binding(1) var rain_map: texture_2d<f32>;
@group(3) @binding(2) var rain_ripples: texture_2d<f32>;

const PUDDLE_SHOWS: f32 = 0.002;
const PUDDLE_COVERS: f32 = 0.008;
const WALL_REACH: f32 = 0.35;
const PUDDLE_ROUGHNESS: f32 = 0.012;
const PUDDLE_DARKENING: f32 = 0.85;
const RAIN_POROUS_WETNESS: f32 = 0.8;
const RIPPLE_STRENGTH: f32 = 1.0;

struct RainWet {
    wet: f32,
    puddle: f32,
    // Slope of the puddle's water in x and z.
    ripple: vec2f,
}

fn rain_map_texel_clamped(t: vec2i) -> vec4f {
    let last = i32(RAIN_MAP_TEXELS) - 1;
    return textureLoad(rain_map, clamp(t, vec2i(0), vec2i(last)), 0);
}

// The rain map interpolated between texel centres, texels clamped to it.
fn rain_map_smooth(xz: vec2f) -> vec4f {
    let t = rain_map_texel(rain.map, xz) - 0.5;
    let base = vec2i(floor(t));
    let f = t - floor(t);
    let a = mix(rain_map_texel_clamped(base), rain_map_texel_clamped(base + vec2i(1, 0)), f.x);
    let b = mix(rain_map_texel_clamped(base + vec2i(0, 1)), rain_map_texel_clamped(base + vec2i(1, 1)), f.x);
    return mix(a, b, f.y);
}

// 1 where the sky reaches a surface, 0 where something above shelters it.
fn rain_open(world: vec3f, normal: vec3f) -> f32 {
    if !in_rain_map(rain.map, rain_map_texel(rain.map, world.xz)) {
        return 1.0;
    }
    // Steep faces read their shelter a little out from them.
    let steep = 1.0 - smoothstep(0.4, 0.8, normal.y);
    let at = world.xz + normalize(normal.xz + 1.0e-5) * WALL_REACH * steep;
    let t = rain_map_texel(rain.map, at);
    let inside = in_rain_map(rain.map, t);
    let centre = t - 0.5;
    let base = vec2i(floor(centre)) - 1;
    var sum = 0.0;
    var weights = 0.0;
    // One loop over the 4 x 4 texels, row by row, with a count the compiler
    // cannot see (none outside the map): a CPU driver's compiler writes out
    // a short or counted loop, and would compile the texel read sixteen times.
    for (var k = 0; k < select(0, 16, inside); k++) {
        let texel = base + vec2i(k % 4, k / 4);
        let away = abs(vec2f(texel) - centre);
        let weight = max(0.0, 1.0 - away.x / 2.0) * max(0.0, 1.0 - away.y / 2.0);
        let map = rain_map_texel_clamped(texel);
        var verdict = 1.0;
        if map.w > 0.5 {
            verdict = smoothstep(-SHELTER_MARGIN, 0.0, world.y - map.x);
        }
        sum += weight * verdict;
        weights += weight;
    }
    if !inside {
        return 1.0;
    }
    return sum / max(weights, 1.0e-5);
}

fn rain_wetness(world: vec3f, normal: vec3f) -> RainWet {
    let wetness = rain.rain.z;
    let fill = rain.rain.w;
    if wetness == 0.0 && fill == 0.0 {
        return RainWet(0.0, 0.0, vec2f(0.0));
    }
    let open = rain_open(world, normal);
    let wind = rain.wind.xy;
    let wind_speed = length(wind);
    let facing_out = normalize(normal.xz + 1.0e-5);
    let windward = clamp(-dot(facing_out, wind / max(wind_speed, 1.0e-3)), 0.0, 1.0);
    let wall = 0.45 + 0.4 * windward * clamp(wind_speed / 8.0, 0.0, 1.0);
    let downward = smoothstep(-0.6, -0.1, normal.y);
    let facing = mix(wall, 1.0, smoothstep(0.3, 0.8, normal.y)) * downward;

    var wet = wetness * facing * open;
    // Sheltered faces grow damp in a long rain.
    wet = max(wet, 0.3 * wetness * wetness * downward);
    // Water runs down walls in streaks.
    let steep = 1.0 - smoothstep(0.3, 0.7, normal.y);
    if steep > 0.0 && wet > 0.0 {
        let along = dot(world.xz, vec2f(0.7071, 0.7071)) * 7.0;
        let streaks = gradient_noise(vec3f(along, world.y * 0.8 + rain.camera.w * 1.5, 0.0), 0x2545f491u).x;
        wet *= mix(1.0, clamp(0.75 + 0.9 * streaks, 0.35, 1.0), steep);
    }
    var out = RainWet(clamp(wet, 0.0, 1.0), 0.0, vec2f(0.0));

    // Puddles in the hollows of level ground open to the sky.
    if fill > 0.0 && normal.y > 0.85 && open > 0.5 && in_rain_map(rain.map, rain_map_texel(rain.map, world.xz)) {
        let map = rain_map_smooth(world.xz);
        let wander = 0.004 * gradient_noise(vec3f(world.xz * 1.7, 0.0), 0x68e31da4u).x
            + 0.0012 * gradient_noise(vec3f(world.xz * 6.0, 1.0), 0xb5297a4du).x;
        let depth = map.y * fill - 0.001 + wander;
        out.puddle = smoothstep(PUDDLE_SHOWS, PUDDLE_COVERS, depth) * smoothstep(0.85, 0.95, normal.y) * open;
        if out.puddle > 0.0 && rain.rain.y > 0.0 {
            out.ripple = textureSampleLevel(rain_ripples, material_sampler, world.xz, 0.0).xy * RIPPLE_STRENGTH;
        }
    }
    return out;
}

// The surface with the puddle lying on it: darker, smoother, its normal
// towards the rippled water.
fn under_puddle(surface: WetSurface, surface_normal: vec3f, rained: RainWet) -> WetSurface {
    if rained.puddle <= 0.0 {
        return surface;
    }
    let water = normalize(vec3f(-rained.ripple.x, 1.0, -rained.ripple.y));
    var out = surface;
    out.albedo = mix(surface.albedo, surface.albedo * PUDDLE_DARKENING, rained.puddle);
    out.roughness = mix(surface.roughness, PUDDLE_ROUGHNESS, rained.puddle);
    out.normal = normalize(mix(surface.normal, water, rained.puddle));
    out.wetness = max(surface.wetness, rained.puddle);
    return out;
}

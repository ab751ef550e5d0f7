// The wind near the ground at a point: the frame's mean wind with gusts,
// lulls and rolls that are fixed in the air and carried downwind across the
// scene, and a direction that veers from place to place.
// Include-only; an includer declares nothing for it.

#include "common/math.wgsl"
#include "common/noise.wgsl"

// Twin of `WindSnapshot` in wind (32 bytes).
struct WindSnapshot {
    // The mean wind 10 m up, m/s, (east, south) = (+x, +z).
    mean: vec2f,
    // Metres the air has carried everything since the wind began; gusts are
    // found at p - offset.
    offset: vec2f,
    // Seconds since the wind began.
    time: f32,
    gusts: f32,
    turbulence: f32,
    pad: f32,
}

// Metres: broad gusts and lulls, rolls within them, patches of veer.
const WIND_GUST_SIZE: f32 = 42.0;
const WIND_ROLL_SIZE: f32 = 11.0;
const WIND_VEER_SIZE: f32 = 50.0;
// Noise cells a second: how fast each changes shape as it is carried.
const WIND_GUST_CHANGE: f32 = 0.045;
const WIND_ROLL_CHANGE: f32 = 0.2;
const WIND_VEER_CHANGE: f32 = 0.07;
// Share of the speed a gust (a roll) changes at full gustiness.
const WIND_GUST_STRENGTH: f32 = 1.4;
const WIND_ROLL_STRENGTH: f32 = 0.6;
// Radians the direction wanders at full turbulence.
const WIND_VEER_ANGLE: f32 = 0.7;
// The least share of the mean wind a lull leaves: it never turns the wind.
const WIND_LULL: f32 = 0.1;
const WIND_SEED_GUST: u32 = 0x5bd1e995u;
const WIND_SEED_ROLL: u32 = 0x27d4eb2fu;
const WIND_SEED_VEER: u32 = 0x165667b1u;

// A snapshot from the packed pair the water's uniforms carry:
// (mean, gusts, turbulence), (offset, time, 0).
fn unpack_wind(first: vec4f, second: vec4f) -> WindSnapshot {
    return WindSnapshot(first.xy, second.xy, second.z, first.z, first.w, 0.0);
}

// The wind 10 m up at world (x, z), m/s as (east, south).
fn wind_velocity(wind: WindSnapshot, p: vec2f) -> vec2f {
    let speed = length(wind.mean);
    if speed < 1.0e-4 {
        return vec2f(0.0);
    }
    let q = p - wind.offset;
    let gust = gradient_noise(vec3f(q / WIND_GUST_SIZE, wind.time * WIND_GUST_CHANGE), WIND_SEED_GUST).x;
    let roll = gradient_noise(vec3f(q / WIND_ROLL_SIZE, wind.time * WIND_ROLL_CHANGE), WIND_SEED_ROLL).x;
    let veer = gradient_noise(vec3f(q / WIND_VEER_SIZE, wind.time * WIND_VEER_CHANGE), WIND_SEED_VEER).x;
    let factor = max(WIND_LULL, 1.0 + wind.gusts * (WIND_GUST_STRENGTH * gust + WIND_ROLL_STRENGTH * roll));
    let angle = wind.turbulence * WIND_VEER_ANGLE * veer;
    let d = wind.mean / speed;
    let c = cos(angle);
    let s = sin(angle);
    return vec2f(d.x * c - d.y * s, d.x * s + d.y * c) * (speed * factor);
}

// The particle system's shared records and functions: how a particle is
// born from its emitter's shape and cone or from a collision event, and how
// it moves over a step under gravity, drag, the weather's wind, curl noise,
// a vortex, attraction and buoyancy.
// Include-only; the includer declares the bindings it uses.

#include "common/math.wgsl"
#include "common/noise.wgsl"

const MAX_EMITTERS: u32 = 64u;
const GROUP_SIZE: u32 = 64u;
const EVENT_CAPACITY: u32 = 256u;
const DRAWS_FIRST: u32 = 12u;
const NO_TARGET: u32 = 0xffffffffu;

const FLAG_LIVE: u32 = 1u;
const FLAG_ADD: u32 = 2u;
const FLAG_SURFACE: u32 = 4u;
const FLAG_LIT: u32 = 8u;
const FLAG_GLOW: u32 = 16u;
const FLAG_SOLID: u32 = 32u;
const FLAG_SORT: u32 = 64u;
const FLAG_FORCES: u32 = 128u;
const FLAG_COLLIDE: u32 = 256u;

const SHAPE_SPHERE: u32 = 1u;
const SHAPE_BOX: u32 = 2u;

const COLLIDE_DEPTH: u32 = 1u;
const COLLIDE_FIELD: u32 = 2u;
const COLLIDE_WATER: u32 = 4u;
const RESPONSE_BOUNCE: u32 = 0u;
const RESPONSE_STICK: u32 = 1u;
const RESPONSE_KILL: u32 = 2u;

const PARTICLE_STUCK: u32 = 1u;
const PARTICLE_IN_CONTACT: u32 = 2u;

const LONGEST_SUBSTEP: f32 = 1.0 / 30.0;
const WIND_ROUGHNESS: f32 = 0.03;
const GUSTINESS: f32 = 0.3;
const AIR_TEMPERATURE: f32 = 300.0;
const SERIES_BELOW: f32 = 0.01;
const NORMAL_STEPS: f32 = 4095.0;
const GRAVITY: f32 = 9.81;

// Twin of `Emitter` in particles/records (288 bytes).
struct Emitter {
    transform: mat4x4f,
    shape_size: vec4f,
    offset_cone: vec4f,
    velocity_spread: vec4f,
    acceleration_drag: vec4f,
    lifetime_size: vec4f,
    color: vec4f,
    base: u32,
    budget: u32,
    spawn_request: u32,
    seed: u32,
    shape_kind: u32,
    flags: u32,
    soft: f32,
    scale: f32,
    temperature_glow: vec4f,
    phase: vec4f,
    wind_curl: vec4f,
    buoyancy_attract_vortex: vec4f,
    restitution_friction: vec4f,
    collide_against: u32,
    response: u32,
    event_target: u32,
    event_spawn: u32,
}

// Twin of `Particle` (64 bytes).
struct Particle {
    position: vec3f,
    age: f32,
    velocity: vec3f,
    lifetime: f32,
    previous: vec3f,
    size: f32,
    index: u32,
    rotation: f32,
    temperature: f32,
    flags: u32,
}

// Twin of `EmitterState` (64 bytes).
struct EmitterState {
    free_count: atomic<u32>,
    alive: array<atomic<u32>, 2>,
    spawned: u32,
    dropped: u32,
    spawn_count: u32,
    spawn_first: u32,
    spawn_index: u32,
    update_count: u32,
    spawn_start: u32,
    update_start: u32,
    light_start: u32,
    event_count: atomic<u32>,
    events_in: u32,
    _pad0: u32,
    _pad1: u32,
}

// Twin of `Event` (32 bytes).
struct Event {
    position: vec3f,
    _pad0: f32,
    normal: vec3f,
    _pad1: f32,
}

// Twin of `SimParams` (64 bytes).
struct SimParams {
    seconds: f32,
    parity: u32,
    capacity: u32,
    light_interval: u32,
    ray_steps: u32,
    time: f32,
    wind: vec2f,
    camera_position: vec4f,
    camera_forward: vec4f,
}

// The air a particle moves through this step.
struct Air {
    time: f32,
    wind: vec2f,
    floor: f32,
}

// What moves a particle besides gravity: the air's velocity, which acts
// through drag, and any other acceleration.
struct Forces {
    air: vec3f,
    acceleration: vec3f,
}

fn air_of(sim: SimParams) -> Air {
    return Air(sim.time, sim.wind, sim.camera_position.w);
}

fn groups_of(count: u32) -> u32 {
    return (count + GROUP_SIZE - 1u) / GROUP_SIZE;
}

// A particle's random number of one stream, the same wherever it is drawn.
fn particle_random(seed: u32, index: u32, stream: u32) -> f32 {
    return hash_to_unit(seed ^ pcg(index * 16u + stream));
}

// How long before the frame's end new particle i of n was born.
fn spawn_elapsed(i: u32, n: u32, seconds: f32) -> f32 {
    return seconds * (1.0 - (f32(i) + 0.5) / f32(max(n, 1u)));
}

fn local_velocity(emitter: Emitter, index: u32) -> vec3f {
    let base = emitter.velocity_spread.xyz;
    let u5 = particle_random(emitter.seed, index, 5u);
    let speed = length(base) * (1.0 + emitter.velocity_spread.w * (2.0 * u5 - 1.0));
    var axis = vec3f(0.0, 1.0, 0.0);
    if (speed > 0.0) {
        axis = normalize(base);
    }
    let u3 = particle_random(emitter.seed, index, 3u);
    let u4 = particle_random(emitter.seed, index, 4u);
    let cos_theta = 1.0 - u3 * (1.0 - cos(emitter.offset_cone.w));
    let sin_theta = sqrt(max(1.0 - cos_theta * cos_theta, 0.0));
    let phi = TAU * u4;
    let direction = orthonormal_basis(axis) * vec3f(cos(phi) * sin_theta, sin(phi) * sin_theta, cos_theta);
    return direction * speed;
}

fn spawn_particle(emitter: Emitter, index: u32) -> Particle {
    let u0 = particle_random(emitter.seed, index, 0u);
    let u1 = particle_random(emitter.seed, index, 1u);
    let u2 = particle_random(emitter.seed, index, 2u);
    var local = vec3f(0.0);
    if (emitter.shape_kind == SHAPE_SPHERE) {
        let z = 2.0 * u0 - 1.0;
        let phi = TAU * u1;
        let ring = sqrt(max(1.0 - z * z, 0.0));
        var radius = emitter.shape_size.x;
        if ((emitter.flags & FLAG_SURFACE) == 0u) {
            radius *= pow(u2, 1.0 / 3.0);
        }
        local = vec3f(ring * cos(phi), ring * sin(phi), z) * radius;
    } else if (emitter.shape_kind == SHAPE_BOX) {
        local = (vec3f(u0, u1, u2) - 0.5) * emitter.shape_size.xyz;
    }
    local += emitter.offset_cone.xyz;
    let position = (emitter.transform * vec4f(local, 1.0)).xyz;
    let velocity = (emitter.transform * vec4f(local_velocity(emitter, index), 0.0)).xyz;
    let life = emitter.lifetime_size;
    let lifetime = life.x + (life.y - life.x) * particle_random(emitter.seed, index, 7u);
    let size = (life.z + (life.w - life.z) * particle_random(emitter.seed, index, 6u)) * emitter.scale;
    let rotation = TAU * particle_random(emitter.seed, index, 8u);
    let heat = emitter.temperature_glow;
    let temperature = heat.x + (heat.y - heat.x) * particle_random(emitter.seed, index, 9u);
    return Particle(position, 0.0, velocity, lifetime, position, size, index, rotation, temperature, 0u);
}

// The contact bits: the in-contact flag and the normal's octahedral code in
// twelve bits a component.
fn pack_contact(n: vec3f) -> u32 {
    let e = vec2u(round((oct_encode(n) * 0.5 + 0.5) * NORMAL_STEPS));
    return PARTICLE_IN_CONTACT | (e.x << 8u) | (e.y << 20u);
}

fn unpack_contact(flags: u32) -> vec3f {
    let e = vec2f(f32((flags >> 8u) & 0xfffu), f32(flags >> 20u)) / NORMAL_STEPS;
    return oct_decode(e * 2.0 - 1.0);
}

// A particle born from a collision: on the surface, sprayed away from it
// (the emitter's +y becomes the surface's normal), remembering the surface.
fn event_particle(emitter: Emitter, index: u32, event: Event) -> Particle {
    var p = spawn_particle(emitter, index);
    let up = normalize(event.normal);
    p.position = event.position + up * 0.01;
    p.previous = p.position;
    let v = local_velocity(emitter, index);
    p.velocity = orthonormal_basis(up) * vec3f(v.x, v.z, v.y);
    p.flags = pack_contact(up);
    return p;
}

fn particle_temperature(p: Particle, emitter: Emitter) -> f32 {
    if (p.temperature <= 0.0) {
        return 0.0;
    }
    return AIR_TEMPERATURE + (p.temperature - AIR_TEMPERATURE) * exp(-emitter.temperature_glow.z * p.age);
}

// Air that swirls without gathering or spreading.
fn curl_noise(p: vec3f) -> vec3f {
    let a = gradient_noise(p, 0x68bc21ebu).yzw;
    let b = gradient_noise(p, 0x02e5be93u).yzw;
    let c = gradient_noise(p, 0x967a889bu).yzw;
    return vec3f(c.y - b.z, a.z - c.x, b.x - a.y);
}

fn particle_forces(p: Particle, emitter: Emitter, air: Air, time: f32) -> Forces {
    var f = Forces(vec3f(0.0), vec3f(0.0));
    let x = p.position;
    let origin = emitter.transform[3].xyz;
    let share = emitter.wind_curl.x;
    if (share != 0.0) {
        let height = max(x.y - air.floor, 0.5);
        let profile = log(height / WIND_ROUGHNESS) / log(10.0 / WIND_ROUGHNESS);
        let gust = gradient_noise(x * 0.02 + vec3f(time * 0.3, 0.0, 0.0), 0x1b873593u).x;
        f.air += vec3f(air.wind.x, 0.0, air.wind.y) * profile * (1.0 + GUSTINESS * gust) * share;
    }
    let curl = emitter.wind_curl.y;
    if (curl != 0.0) {
        let q = x / max(emitter.wind_curl.z, 0.001) + vec3f(time * emitter.wind_curl.w);
        f.air += curl_noise(q) * curl;
    }
    let vortex = emitter.buoyancy_attract_vortex.z;
    if (vortex != 0.0) {
        var axis = vec3f(0.0, 1.0, 0.0);
        let column = emitter.transform[1].xyz;
        if (length(column) > 0.0) {
            axis = normalize(column);
        }
        f.air += cross(axis, x - origin) * vortex;
    }
    let attract = emitter.buoyancy_attract_vortex.y;
    if (attract != 0.0 && any(x != origin)) {
        f.acceleration += normalize(origin - x) * attract;
    }
    let buoyancy = emitter.buoyancy_attract_vortex.x;
    let kelvin = particle_temperature(p, emitter);
    if (buoyancy != 0.0 && kelvin > 0.0) {
        f.acceleration.y += GRAVITY * buoyancy * (kelvin - AIR_TEMPERATURE) / kelvin;
    }
    return f;
}

// Constant acceleration a and linear drag k over h seconds, exactly.
fn exact_step(p: Particle, a: vec3f, k: f32, h: f32) -> Particle {
    var q = p;
    let kh = k * h;
    var decay: f32;
    var f: f32;
    var g: f32;
    if (kh < SERIES_BELOW) {
        decay = 1.0 - kh + kh * kh / 2.0;
        f = h * (1.0 - kh / 2.0 + kh * kh / 6.0);
        g = h * h * (0.5 - kh / 6.0 + kh * kh / 24.0);
    } else {
        decay = exp(-kh);
        f = (1.0 - decay) / k;
        g = (h - f) / k;
    }
    q.position = p.position + p.velocity * f + a * g;
    q.velocity = p.velocity * decay + a * f;
    return q;
}

fn step_particle(p: Particle, emitter: Emitter, seconds: f32, air: Air) -> Particle {
    let start = p.position;
    var q = p;
    let gravity = emitter.acceleration_drag.xyz;
    let drag = emitter.acceleration_drag.w;
    if ((p.flags & PARTICLE_STUCK) != 0u) {
        q.velocity = vec3f(0.0);
    } else if ((emitter.flags & FLAG_FORCES) == 0u) {
        q = exact_step(q, gravity, drag, seconds);
    } else {
        let n = max(u32(ceil(seconds / LONGEST_SUBSTEP)), 1u);
        let h = seconds / f32(n);
        var time = air.time - seconds;
        for (var i = 0u; i < n; i++) {
            let f = particle_forces(q, emitter, air, time);
            q = exact_step(q, gravity + f.acceleration + f.air * drag, drag, h);
            time += h;
        }
    }
    q.previous = start;
    q.age = p.age + seconds;
    return q;
}

fn is_dead(p: Particle) -> bool {
    return p.age >= p.lifetime;
}

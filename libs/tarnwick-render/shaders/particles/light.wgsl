// The light each live particle receives, worked out once a particle and
// cached: the sun through the atmosphere, the clouds and the cascaded
// shadows; the ambient light, averaged over frames from rays through the GI
// volume; the strongest local lights, traced for walls; the haze between it
// and the eye; and a hot particle's glow. A particle is relit once every
// light interval, a workgroup at a time.

#include "common/environment.wgsl"
#include "common/scene.wgsl"
#include "lighting/sun_shadow.wgsl"
#include "particles/common.wgsl"
#include "particles/light_common.wgsl"
#include "particles/slots.wgsl"

@group(0) @binding(0) var<uniform> sim: SimParams;
@group(0) @binding(1) var<storage, read> emitters: array<Emitter, MAX_EMITTERS>;
@group(0) @binding(2) var<storage, read_write> states: array<EmitterState, MAX_EMITTERS>;
@group(0) @binding(3) var<storage, read> particles: array<Particle>;
@group(0) @binding(4) var<storage, read> alive_lists: array<u32>;
@group(0) @binding(5) var<storage, read_write> light_cache: array<ParticleLight>;
@group(0) @binding(6) var<storage, read> lights: array<Light>;
@group(0) @binding(7) var<uniform> shadows: Shadows;
@group(0) @binding(8) var shadow_maps: texture_depth_2d_array;
@group(0) @binding(9) var shadow_sampler: sampler_comparison;

const RAY_REACH: f32 = 30.0;
const MOST_SAMPLES: u32 = 16u;
const GROUND_SHARE: f32 = 0.3;
const TRACED_LIGHTS: u32 = 2u;
const NO_LIGHT: u32 = 0xffffffffu;
const WALL_STEPS: u32 = 12u;

// The sky's radiance from a direction, the far ground's below the horizon.
fn sky_from(direction: vec3f) -> vec3f {
    let sky = sky_radiance(toward_horizon(direction));
    return select(sky, sky * GROUND_SHARE, direction.y < 0.0);
}

// The open sky's average over every direction: straight up and four ways
// 30 degrees up, and as many below lit by the same sky.
fn open_sky_average() -> vec3f {
    var sum = sky_radiance(vec3f(0.0, 1.0, 0.0));
    for (var i = 0u; i < 4u; i++) {
        let a = f32(i) * 0.5 * PI;
        sum += sky_radiance(vec3f(cos(a) * 0.866, 0.5, sin(a) * 0.866));
    }
    sum += sky_radiance(toward_horizon(normalize(vec3f(1.0, -1.0, 0.0)))) * GROUND_SHARE * 5.0;
    return sum / 10.0;
}

// The light arriving at x along `direction`: what the volume's trace hits,
// else the sky.
fn incoming(x: vec3f, direction: vec3f, inside: bool, voxel: f32) -> vec3f {
    if (inside) {
        let hit = trace_volume(x, direction, 0.5 * voxel, RAY_REACH, sim.ray_steps);
        if (hit.hit) {
            return hit.radiance;
        }
    }
    return sky_from(direction);
}

// The scene's lights in range, as the radiance a white surface facing them
// would give: the two strongest traced for walls, the rest added open.
fn lamps_at(x: vec3f, inside: bool, voxel: f32) -> vec3f {
    var kept_level = array<f32, 2>(-1.0, -1.0);
    var kept_light = array<u32, 2>(NO_LIGHT, NO_LIGHT);
    var kept_arriving = array<vec3f, 2>(vec3f(0.0), vec3f(0.0));
    var open = vec3f(0.0);
    let count = min(frame.light_count, arrayLength(&lights));
    for (var i = 0u; i < count; i++) {
        let light = lights[i];
        let d = length(light.position - x);
        if (d >= light.range) {
            continue;
        }
        let window = sq(clamp(1.0 - pow(d / light.range, 4.0), 0.0, 1.0));
        let arriving = light.intensity * window / max(d * d, 0.04);
        var level = luminance(arriving);
        var light_index = i;
        var carried = arriving;
        // Into the two held in order; what falls out counts as open.
        for (var k = 0u; k < TRACED_LIGHTS; k++) {
            if (level > kept_level[k]) {
                let out_level = kept_level[k];
                let out_light = kept_light[k];
                let out_arriving = kept_arriving[k];
                kept_level[k] = level;
                kept_light[k] = light_index;
                kept_arriving[k] = carried;
                level = out_level;
                light_index = out_light;
                carried = out_arriving;
            }
        }
        if (light_index != NO_LIGHT) {
            open += carried;
        }
    }
    var sum = open;
    for (var k = 0u; k < TRACED_LIGHTS; k++) {
        if (kept_light[k] == NO_LIGHT) {
            continue;
        }
        var visibility = 1.0;
        if (inside) {
            let to_light = lights[kept_light[k]].position - x;
            let d = length(to_light);
            visibility = volume_visibility(x, to_light / max(d, 1.0e-6), 0.5 * voxel, max(d - 2.0 * voxel, 0.0),
                                           WALL_STEPS);
        }
        sum += kept_arriving[k] * visibility;
    }
    return sum / PI;
}

@compute @workgroup_size(64)
fn main(@builtin(workgroup_id) group: vec3u, @builtin(local_invocation_index) lane: u32) {
    let e = light_slot(group.x, lane);
    if (e >= MAX_EMITTERS) {
        return;
    }
    let emitter = emitters[e];
    if ((emitter.flags & FLAG_LIVE) == 0u) {
        return;
    }
    let written = 1u - sim.parity;
    let place = group.x - states[e].light_start;
    let i = place * GROUP_SIZE + lane;
    if (i >= atomicLoad(&states[e].alive[written])) {
        return;
    }
    let index = alive_lists[written * sim.capacity + emitter.base + i];
    let p = particles[index];
    var r = unpack_light(light_cache[index]);

    // Relit a workgroup at a time once an interval; one whose place in the
    // list moved so that it missed its turn is lit once overdue.
    let fresh = r.index != p.index || r.samples == 0u;
    let interval = max(sim.light_interval, 1u);
    let overdue = frame.frame_index - r.lit_frame >= interval;
    if (!fresh && !overdue && (place + frame.frame_index) % interval != 0u) {
        return;
    }
    if (fresh) {
        r.index = p.index;
        r.ambient = open_sky_average() * frame.gi_intensity;
        r.samples = 2u;
    }
    r.lit_frame = frame.frame_index;
    r.dither = particle_random(r.index, frame.frame_index, 2u);
    let to_camera = frame.camera_position - p.position;
    let distance = max(length(to_camera), 1.0e-4);
    let view = to_camera / distance;

    if ((emitter.flags & FLAG_LIT) != 0u) {
        let noise = hash_to_unit(r.index ^ (frame.frame_index * 2654435761u));
        var shade = sun_shadow(p.position, frame.sun_direction, distance, noise);
        if (p.size > 1.0) {
            let right = vec3f(frame.view[0].x, frame.view[1].x, frame.view[2].x);
            let up = vec3f(frame.view[0].y, frame.view[1].y, frame.view[2].y);
            let reach = 0.6 * p.size;
            shade += sun_shadow(p.position + right * reach, frame.sun_direction, distance, noise);
            shade += sun_shadow(p.position - right * reach, frame.sun_direction, distance, noise);
            shade += sun_shadow(p.position + up * reach, frame.sun_direction, distance, noise);
            shade += sun_shadow(p.position - up * reach, frame.sun_direction, distance, noise);
            shade /= 5.0;
        }
        r.sun = sun_irradiance_at(p.position) * shade;

        let level = volume_level_at(p.position, 0u);
        let inside = level < VOLUME_LEVELS;
        let voxel = volume_params.levels[min(level, VOLUME_LEVELS - 1u)].w;
        let z = 2.0 * particle_random(r.index, frame.frame_index, 0u) - 1.0;
        let azimuth = TAU * particle_random(r.index, frame.frame_index, 1u);
        let ring = sqrt(max(1.0 - z * z, 0.0));
        let direction = vec3f(ring * cos(azimuth), z, ring * sin(azimuth));
        let pair = 0.5 * (incoming(p.position, direction, inside, voxel)
                          + incoming(p.position, -direction, inside, voxel)) * frame.gi_intensity;
        r.ambient = mix(r.ambient, pair, 2.0 / (f32(r.samples) + 2.0));
        r.samples = min(r.samples + 2u, MOST_SAMPLES);
        r.lamps = lamps_at(p.position, inside, voxel);
    } else {
        r.sun = vec3f(0.0);
        r.ambient = vec3f(0.0);
        r.lamps = vec3f(0.0);
    }

    r.haze = aerial_perspective(vec3f(0.0), p.position, view, distance);
    r.transmittance = exp(-distance * HAZE);
    r.glow = vec3f(0.0);
    if ((emitter.flags & FLAG_GLOW) != 0u) {
        r.glow = black_body(particle_temperature(p, emitter)) * emitter.temperature_glow.w
            * frame.daylight_illuminance / DAYLIGHT_LUX;
    }
    light_cache[index] = pack_light(r);
}

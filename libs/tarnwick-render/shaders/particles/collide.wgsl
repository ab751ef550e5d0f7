// Collision of the particles moved this frame with the water, the opaque
// scene's depth and the GI volume's distance field: a hit bounces, sticks or
// kills the particle and may send an event to the emitter that spawns on
// it; a particle resting on a surface is held there and slides with
// friction.

#include "common/environment.wgsl"
#include "ocean/waterline_params.wgsl"
#include "common/wetness.wgsl"
#include "particles/common.wgsl"
#include "particles/slots.wgsl"

@group(0) @binding(0) var<uniform> sim: SimParams;
@group(0) @binding(1) var<storage, read> emitters: array<Emitter, MAX_EMITTERS>;
@group(0) @binding(2) var<storage, read_write> states: array<EmitterState, MAX_EMITTERS>;
@group(0) @binding(3) var<storage, read_write> particles: array<Particle>;
@group(0) @binding(4) var<storage, read> alive_lists: array<u32>;
@group(0) @binding(5) var<storage, read_write> events: array<Event>;

@group(2) @binding(0) var opaque_depth: texture_2d<f32>;
@group(2) @binding(1) var opaque_normals: texture_2d<f32>;

@group(3) @binding(0) var<uniform> waterline: WaterlineParams;
@group(3) @binding(1) var waterline_map: texture_2d<f32>;

const WATER_DEPTH_TOLERANCE: f32 = 0.25;
// Normals agreeing this well (about 26 degrees) are one curving surface.
const SAME_SURFACE: f32 = 0.9;
const OFF_A_FLOOR: f32 = 0.5;
const BESIDE: f32 = 0.3;
const FINEST_LEVEL_SEARCHED: u32 = 1u;
const GRAZING: f32 = 0.05;
const MARCH_STEPS: u32 = 12u;
const NO_SEA: f32 = -1.0e20;

struct Contact {
    hit: bool,
    point: vec3f,
    normal: vec3f,
    // Without a hit: a surface is still within reach, so the particle keeps
    // remembering its side.
    near: bool,
}

fn no_contact() -> Contact {
    return Contact(false, vec3f(0.0), vec3f(0.0), false);
}

fn water_contact(p: Particle, r: f32) -> Contact {
    if (frame.sea_level < NO_SEA) {
        return no_contact();
    }
    let x = p.position;
    let height = water_heights(x.xz).y;
    // A bubble, or a basin below the sea's level, stays under.
    if (x.y - r >= height || height - p.previous.y > WATER_DEPTH_TOLERANCE + r) {
        return no_contact();
    }
    return Contact(true, vec3f(x.x, height, x.z), vec3f(0.0, 1.0, 0.0), false);
}

fn depth_contact(p: Particle, r: f32) -> Contact {
    let x = p.position;
    let clip = frame.unjittered_view_proj * vec4f(x, 1.0);
    if (clip.w <= frame.near) {
        return no_contact();
    }
    let ndc = clip.xy / clip.w;
    let uv = vec2f(ndc.x * 0.5 + 0.5, 0.5 - ndc.y * 0.5);
    if (any(uv < vec2f(0.0)) || any(uv >= vec2f(1.0))) {
        return no_contact();
    }
    let pixel = vec2u(uv * frame.viewport);
    let depth = textureLoad(opaque_depth, pixel, 0).r;
    if (depth <= 0.0) {
        return no_contact();
    }
    let surface = frame.near / depth;
    let thickness = max(0.3, 4.0 * r);
    let gap = abs(clip.w - surface);
    if (gap > thickness / GRAZING) {
        return no_contact();
    }
    let normal = oct_decode(textureLoad(opaque_normals, pixel, 0).xy);
    let view = normalize(x - frame.camera_position);
    // A height above a surface seen at a shallow angle lies much further
    // along the view.
    if (gap > thickness / max(abs(dot(normal, view)), GRAZING)) {
        return no_contact();
    }
    let drawn = reconstruct_world(pixel, depth);
    let above = dot(x - drawn, normal);
    if (above >= r || above < -thickness) {
        return no_contact();
    }
    // It passed behind a post or a branch drawn in front of it.
    if (dot(p.previous - drawn, normal) < -(r + 0.05)) {
        return no_contact();
    }
    return Contact(true, x - normal * above, normal, false);
}

// The field's contact from a point `distance` from the surface: along the
// field's gradient, or the remembered normal where it is flat.
fn field_contact_at(x: vec3f, level: u32, distance: f32, remembered: vec3f) -> Contact {
    let voxel = volume_params.levels[level].w;
    let dx = vec3f(voxel, 0.0, 0.0);
    let dy = vec3f(0.0, voxel, 0.0);
    let dz = vec3f(0.0, 0.0, voxel);
    let gradient = vec3f(sample_volume(x + dx, level).a - sample_volume(x - dx, level).a,
                         sample_volume(x + dy, level).a - sample_volume(x - dy, level).a,
                         sample_volume(x + dz, level).a - sample_volume(x - dz, level).a);
    if (length(gradient) < 1.0e-6) {
        if (all(remembered == vec3f(0.0))) {
            return no_contact();
        }
        return Contact(true, x - remembered * distance, remembered, false);
    }
    let normal = normalize(gradient);
    return Contact(true, x - normal * distance, normal, false);
}

// Marches the particle's path this frame through the distance field. A
// particle that starts within reach of a surface keeps to its side of it and
// is held on it only while it moves into it; a surface of another slope met
// on the way is a hit.
fn field_contact(p: Particle, r: f32, remembered: vec3f) -> Contact {
    let start = p.previous;
    let path = p.position - start;
    let path_length = length(path);
    var direction = vec3f(0.0, -1.0, 0.0);
    if (path_length >= 1.0e-6) {
        direction = path / path_length;
    }
    var resting_on = vec3f(0.0);
    var holding = false;
    var offset = vec3f(0.0);
    var unsure = false;
    var t = 0.0;
    for (var k = 0u; k < MARCH_STEPS; k++) {
        let x = start + offset + direction * t;
        let level = volume_level_at(x, 0u);
        if (level >= VOLUME_LEVELS) {
            break;
        }
        let voxel = volume_params.levels[level].w;
        let distance = sample_volume(x, level).a;
        let reach = max(r, voxel * 0.5);
        if (distance < reach) {
            let c = field_contact_at(x, level, distance, remembered);
            if (k == 0u) {
                var side = remembered;
                if (all(side == vec3f(0.0)) && c.hit && c.normal.y > OFF_A_FLOOR) {
                    side = c.normal;
                }
                if (all(side == vec3f(0.0)) || !c.hit) {
                    // Born within reach with its side unknown: left alone until it leaves.
                    unsure = true;
                } else {
                    let facing = select(-c.normal, c.normal, dot(c.normal, side) >= 0.0);
                    resting_on = select(side, facing, dot(facing, side) > SAME_SURFACE);
                    holding = abs(dot(c.normal, resting_on)) > BESIDE;
                    if (level > FINEST_LEVEL_SEARCHED) {
                        break;
                    }
                    offset = side * voxel * 3.0;
                }
            } else if (!unsure && c.hit && abs(dot(c.normal, resting_on)) < SAME_SURFACE) {
                // Back onto the surface's own plane from the offset path.
                let point = c.point - offset + c.normal * dot(offset, c.normal);
                return Contact(true, point, c.normal, true);
            }
        } else {
            unsure = false;
        }
        if (t >= path_length) {
            break;
        }
        t = min(t + max(distance - reach * 0.5, voxel * 0.25), path_length);
    }
    if (all(resting_on == vec3f(0.0))) {
        return no_contact();
    }
    let away = dot(path, resting_on);
    if (away >= 0.0 || !holding) {
        return Contact(false, vec3f(0.0), vec3f(0.0), true);
    }
    // It keeps its movement along the surface and loses any into it.
    let n = resting_on;
    return Contact(true, p.position - n * away - n * r, n, true);
}

@compute @workgroup_size(64)
fn main(@builtin(workgroup_id) group: vec3u, @builtin(local_invocation_index) lane: u32) {
    let e = light_slot(group.x, lane);
    if (e >= MAX_EMITTERS) {
        return;
    }
    let emitter = emitters[e];
    if ((emitter.flags & FLAG_LIVE) == 0u || (emitter.flags & FLAG_COLLIDE) == 0u) {
        return;
    }
    let written = 1u - sim.parity;
    let i = (group.x - states[e].light_start) * GROUP_SIZE + lane;
    if (i >= atomicLoad(&states[e].alive[written])) {
        return;
    }
    let index = alive_lists[written * sim.capacity + emitter.base + i];
    var p = particles[index];
    if (is_dead(p) || (p.flags & PARTICLE_STUCK) != 0u) {
        return;
    }
    let touching = (p.flags & PARTICLE_IN_CONTACT) != 0u;
    let radius = p.size * 0.5;
    var remembered = vec3f(0.0);
    if (touching) {
        remembered = unpack_contact(p.flags);
    }

    var contact = no_contact();
    var near = false;
    if ((emitter.collide_against & COLLIDE_WATER) != 0u) {
        contact = water_contact(p, radius);
        near = near || contact.near;
    }
    if (!contact.hit && (emitter.collide_against & COLLIDE_DEPTH) != 0u) {
        contact = depth_contact(p, radius);
        near = near || contact.near;
    }
    if (!contact.hit && (emitter.collide_against & COLLIDE_FIELD) != 0u) {
        contact = field_contact(p, radius, remembered);
        near = near || contact.near;
    }
    if (!contact.hit) {
        if (touching && !near) {
            p.flags = p.flags & PARTICLE_STUCK;
            particles[index] = p;
        }
        return;
    }

    let n = contact.normal;
    p.flags = (p.flags & PARTICLE_STUCK) | pack_contact(n);
    let into = dot(p.velocity, n);
    let resting = contact.point + n * radius;
    let drag = emitter.acceleration_drag.w;
    var push = dot(emitter.acceleration_drag.xyz, n);
    if ((emitter.flags & FLAG_FORCES) != 0u && into < 0.0) {
        let f = particle_forces(p, emitter, air_of(sim), sim.time);
        push += dot(f.acceleration + f.air * drag, n);
    }
    let rest_speed = 2.0 * abs(push) * sim.seconds + 0.05;
    let restitution = emitter.restitution_friction.x;
    let friction = emitter.restitution_friction.y;
    if (into >= 0.0 || (emitter.response == RESPONSE_BOUNCE && into > -rest_speed)) {
        // Resting or sliding: no event.
        if (dot(p.position - contact.point, n) < radius) {
            p.position = resting;
        }
        if (into < 0.0) {
            let along = p.velocity - n * into;
            let speed = length(along);
            // Coulomb friction: the friction times the speed the surface took away.
            let slower = max(speed + friction * into, 0.0);
            p.velocity = select(vec3f(0.0), along * (slower / speed), speed > 0.0);
        }
        particles[index] = p;
        return;
    }

    if (emitter.response == RESPONSE_KILL) {
        // Drawn as nothing now, freed by next frame's update.
        p.age = p.lifetime;
    } else if (emitter.response == RESPONSE_STICK) {
        p.position = resting;
        p.velocity = vec3f(0.0);
        p.flags = p.flags | PARTICLE_STUCK;
    } else {
        let normal_part = n * into;
        p.velocity = (p.velocity - normal_part) * (1.0 - friction) - normal_part * restitution;
        p.position = resting;
    }
    particles[index] = p;

    let to_slot = emitter.event_target;
    if (to_slot < MAX_EMITTERS) {
        let k = atomicAdd(&states[to_slot].event_count, 1u);
        // Events past the capacity are lost; next frame's plan counts them.
        if (k < EVENT_CAPACITY) {
            events[to_slot * EVENT_CAPACITY + k] = Event(contact.point, 0.0, n, 0.0);
        }
    }
}

// Each emitter's particles as camera-facing sprites over the lit scene,
// pulled from its alive list with no vertex buffer: the cached light
// scattered to the eye, the glow added, the haze laid over. Translucent
// sprites fade where they near the surface behind them and the camera, are
// blended premultiplied and mark the reactive mask; solid ones are drawn
// into the scene's colour, depth and motion like any surface.

#include "common/math.wgsl"
#include "common/frame.wgsl"
#include "particles/common.wgsl"
#include "particles/light_common.wgsl"

// Twin of `DrawParams` in particles/records (16 bytes).
struct DrawParams {
    list_offset: u32,
    emitter: u32,
    _pad0: u32,
    _pad1: u32,
}

@group(0) @binding(0) var<uniform> frame: Frame;

@group(1) @binding(0) var<storage, read> particles: array<Particle>;
@group(1) @binding(1) var<storage, read> alive_lists: array<u32>;
@group(1) @binding(2) var<storage, read> emitters: array<Emitter, MAX_EMITTERS>;
@group(1) @binding(3) var<storage, read> curves: array<vec4f>;
@group(1) @binding(4) var<uniform> draw: DrawParams;
@group(1) @binding(5) var<storage, read> light_cache: array<ParticleLight>;

@group(2) @binding(0) var scene_depth: texture_2d<f32>;

const CURVE_ENTRIES: u32 = 32u;
const CURVE_STRIDE: u32 = 40u;
// Added per layer in the overdraw view: dark red, through yellow, to white.
const OVERDRAW_STEP: vec3f = vec3f(0.25, 0.06, 0.015);
const REACTIVE_GAIN: f32 = 4.0;
const NOTHING_BEHIND: f32 = 1.0e9;

struct VertexOut {
    @builtin(position) position: vec4f,
    // Where in the sprite, -1 to 1.
    @location(0) corner: vec2f,
    // Not yet premultiplied.
    @location(1) colour: vec4f,
    // Distance along the view, soft distance, near fade distance.
    @location(2) fades: vec3f,
    @location(3) @interpolate(flat) flags: u32,
    @location(4) now: vec4f,
    @location(5) before: vec4f,
}

const CORNERS = array<vec2f, 6>(vec2f(-1.0, -1.0), vec2f(1.0, -1.0), vec2f(1.0, 1.0), vec2f(-1.0, -1.0),
                                vec2f(1.0, 1.0), vec2f(-1.0, 1.0));

fn curve_at(t: f32) -> vec2f {
    let x = clamp(t, 0.0, 1.0) * f32(CURVE_ENTRIES - 1u);
    let i = floor(x);
    return vec2f(i, x - i);
}

fn colour_curve(slot: u32, t: f32) -> vec4f {
    let at = curve_at(t);
    let i = u32(at.x);
    let j = min(i + 1u, CURVE_ENTRIES - 1u);
    let first = slot * CURVE_STRIDE;
    return mix(curves[first + i], curves[first + j], at.y);
}

fn size_sample(slot: u32, s: u32) -> f32 {
    return curves[slot * CURVE_STRIDE + CURVE_ENTRIES + s / 4u][s % 4u];
}

fn size_curve(slot: u32, t: f32) -> f32 {
    let at = curve_at(t);
    let i = u32(at.x);
    let j = min(i + 1u, CURVE_ENTRIES - 1u);
    return mix(size_sample(slot, i), size_sample(slot, j), at.y);
}

@vertex
fn vs_main(@builtin(vertex_index) vertex: u32, @builtin(instance_index) instance: u32) -> VertexOut {
    var out: VertexOut;
    let slot = draw.emitter;
    let emitter = emitters[slot];
    let index = alive_lists[draw.list_offset + instance];
    let p = particles[index];
    out.flags = emitter.flags;
    if (is_dead(p)) {
        // Killed by a collision this frame: outside the clip volume.
        out.position = vec4f(2.0, 2.0, 2.0, 1.0);
        return out;
    }
    let t = p.age / max(p.lifetime, 1.0e-6);
    let size = p.size * size_curve(slot, t);
    let c = CORNERS[vertex % 6u];
    let turn = vec2f(cos(p.rotation), sin(p.rotation));
    let corner = vec2f(c.x * turn.x - c.y * turn.y, c.x * turn.y + c.y * turn.x);
    let right = vec3f(frame.view[0].x, frame.view[1].x, frame.view[2].x);
    let up = vec3f(frame.view[0].y, frame.view[1].y, frame.view[2].y);
    let offset = (right * corner.x + up * corner.y) * size;
    let world = p.position + offset;
    out.position = frame.view_proj * vec4f(world, 1.0);
    // The sprite turns with the camera: its corner offset is this frame's.
    out.now = frame.unjittered_view_proj * vec4f(world, 1.0);
    out.before = frame.prev_view_proj * vec4f(p.previous + offset, 1.0);
    out.corner = c;

    let tint = emitter.color * colour_curve(slot, t);
    let light = unpack_light(light_cache[index]);
    let to_eye = normalize(frame.camera_position - p.position);
    let sun = light.sun * phase(emitter.phase.x, dot(-frame.sun_direction, to_eye)) / PI;
    let scattered = sun + light.ambient + light.lamps;
    var radiance = tint.rgb;
    if ((emitter.flags & FLAG_LIT) != 0u) {
        radiance *= scattered;
    }
    radiance += light.glow;
    if (frame.debug_mode == DEBUG_PARTICLE_LIGHT) {
        out.colour = vec4f(scattered, tint.a);
    } else if ((emitter.flags & FLAG_ADD) != 0u) {
        // It covers nothing, so the haze over what is behind it is already there.
        out.colour = vec4f(radiance * light.transmittance, tint.a);
    } else {
        out.colour = vec4f(light.haze + radiance * light.transmittance, tint.a);
    }
    let distance = -(frame.view * vec4f(p.position, 1.0)).z;
    out.fades = vec3f(distance, emitter.soft, max(2.0 * size, 0.2));
    return out;
}

// A soft round blob.
fn blob(corner: vec2f) -> f32 {
    return sq(max(1.0 - dot(corner, corner), 0.0));
}

struct Translucent {
    @location(0) colour: vec4f,
    @location(1) reactive: vec4f,
}

@fragment
fn fs_main(in: VertexOut) -> Translucent {
    if (frame.debug_mode == DEBUG_PARTICLES) {
        return Translucent(vec4f(OVERDRAW_STEP, 0.0), vec4f(0.0));
    }
    let depth = textureLoad(scene_depth, vec2u(in.position.xy), 0).r;
    let behind = select(NOTHING_BEHIND, frame.near / depth, depth > 0.0);
    let distance = in.fades.x;
    var soft = 1.0;
    if (in.fades.y > 0.0) {
        soft = clamp((behind - distance) / in.fades.y, 0.0, 1.0);
    }
    let near_fade = clamp((distance - frame.near) / in.fades.z, 0.0, 1.0);
    let alpha = clamp(in.colour.a * blob(in.corner) * soft * near_fade, 0.0, 1.0);
    // An additive sprite covers nothing: it only adds light.
    let covered = select(alpha, 0.0, (in.flags & FLAG_ADD) != 0u);
    // Faint particles are marked nearly as strongly as opaque ones: the
    // temporal filter loses them most easily.
    let reactive = min(alpha * REACTIVE_GAIN, 1.0);
    return Translucent(vec4f(in.colour.rgb * alpha, covered), vec4f(reactive, 0.0, 0.0, 0.0));
}

struct Solid {
    @location(0) colour: vec4f,
    @location(1) depth: vec4f,
    @location(2) motion: vec4f,
}

@fragment
fn fs_solid(in: VertexOut) -> Solid {
    if (in.colour.a * blob(in.corner) < 0.5) {
        discard;
    }
    var colour = vec4f(in.colour.rgb, 1.0);
    if (frame.debug_mode == DEBUG_PARTICLES) {
        colour = vec4f(OVERDRAW_STEP, 1.0);
    }
    // From here to where it was last frame, in UV units, as the scene's motion is.
    let motion = (in.before.xy / in.before.w - in.now.xy / in.now.w) * vec2f(0.5, -0.5);
    return Solid(colour, vec4f(in.position.z, 0.0, 0.0, 0.0), vec4f(motion, 0.0, 0.0));
}

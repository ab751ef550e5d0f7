// The per-frame constants that nearly every pass reads, the numbers of the
// debug views, and the screen-to-world helpers built on them.
// Include-only; the includer declares `frame: Frame` (a uniform binding) and
// includes "common/math.wgsl" when it uses more than this file.

// Twin of `FrameUniform` in frame (544 bytes; laid out field for field alike).
struct Frame {
    view_proj: mat4x4f,
    inv_view_proj: mat4x4f,
    unjittered_view_proj: mat4x4f,
    prev_view_proj: mat4x4f,
    view: mat4x4f,
    camera_position: vec3f,
    frame_index: u32,
    viewport: vec2f,
    inv_viewport: vec2f,
    jitter_ndc: vec2f,
    near: f32,
    debug_mode: u32,
    sun_direction: vec3f,
    sun_illuminance: f32,
    sun_color: vec3f,
    sky_intensity: f32,
    light_count: u32,
    time: f32,
    gi_intensity: f32,
    temporal_accumulation: u32,
    mip_scale: f32,
    night_sky: f32,
    stars: f32,
    moon_radiance: f32,
    star_pole: vec3f,
    daylight_illuminance: f32,
    star_equinox: vec3f,
    frame_seconds: f32,
    sun_disc: vec3f,
    sea_level: f32,
    moon_disc: vec3f,
    _pad2: f32,
    lamp_position: vec3f,
    lamp_range: f32,
    lamp_direction: vec3f,
    lamp_spread: f32,
    lamp_intensity: vec3f,
    _pad3: f32,
}

const DEBUG_NONE: u32 = 0u;
const DEBUG_CLUSTERS: u32 = 1u;
const DEBUG_TRIANGLES: u32 = 2u;
const DEBUG_RASTER_MODE: u32 = 3u;
const DEBUG_INSTANCES: u32 = 4u;
const DEBUG_ALBEDO: u32 = 5u;
const DEBUG_NORMALS: u32 = 6u;
const DEBUG_DIFFUSE_GI: u32 = 7u;
const DEBUG_REFLECTIONS: u32 = 8u;
const DEBUG_VOXELS: u32 = 9u;
const DEBUG_WETNESS: u32 = 11u;
const DEBUG_MOTION: u32 = 12u;
const DEBUG_PARTICLES: u32 = 13u;
const DEBUG_PARTICLE_LIGHT: u32 = 14u;
const DEBUG_WIND: u32 = 15u;

// A pixel position (with its centre offset) in normalised device
// coordinates: x right, y up.
fn pixel_to_ndc(pixel: vec2f) -> vec2f {
    let uv = pixel * frame.inv_viewport;
    return vec2f(uv.x * 2.0 - 1.0, 1.0 - uv.y * 2.0);
}

// The world position seen at a pixel's centre at a reversed-Z depth.
fn reconstruct_world(pixel: vec2u, depth: f32) -> vec3f {
    let ndc = pixel_to_ndc(vec2f(pixel) + 0.5);
    let h = frame.inv_view_proj * vec4f(ndc, depth, 1.0);
    return h.xyz / h.w;
}

// The share a history takes of each new value when it takes `rate` of it in
// a 1/60 s frame, for a frame of `frame_seconds`: the history fades at the
// same speed in seconds at any frame rate.
fn frame_rate_blend(rate: f32, frame_seconds: f32) -> f32 {
    return 1.0 - pow(1.0 - rate, frame_seconds * 60.0);
}

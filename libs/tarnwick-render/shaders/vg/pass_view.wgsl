// One view of the cull and raster passes: the twin of the host's `PassView`
// (448 bytes, laid out field for field alike; a field changes on both sides
// together). Include-only; the includer binds it as
//     @group(0) @binding(0) var<uniform> view: PassView;
// with a dynamic offset of slot * 512.

const INSTANCES_ALL: u32 = 0u;
const INSTANCES_STATIC: u32 = 1u;
const INSTANCES_MOVABLE: u32 = 2u;
const INSTANCES_GI: u32 = 3u;

struct PassView {
    raster_view_proj: mat4x4f,
    occlusion_view: mat4x4f,
    planes: array<vec4f, 6>,
    camera_position: vec3f,
    lod_threshold: f32,
    viewport: vec2f,
    proj_scale: vec2f,
    hzb_size: vec2f,
    near: f32,
    lod_scale: f32,
    is_ortho: u32,
    phase: u32,
    occlusion_enabled: u32,
    allow_software: u32,
    eye_position: vec3f,
    eye_lod_scale: f32,
    eye_near: f32,
    receiver_plane_count: u32,
    instance_filter: u32,
    stamp: u32,
    receiver_planes: array<vec4f, 6>,
    eye_light: vec3f,
    masked_lists: u32,
    prefetch_radius: f32,
    hold_requests: u32,
    speck_texels: f32,
    _pad: u32,
}

// Whether a view with `instance_filter` draws an instance with this material word
// (index | INSTANCE_ flags of "common/scene.wgsl"). Hidden instances are
// drawn by no view.
fn view_draws(instance_filter: u32, material: u32) -> bool {
    if (material & 0x20000000u) != 0u {
        return false;
    }
    let movable = (material & 0x40000000u) != 0u;
    switch instance_filter {
        case 1u: { return !movable; }
        case 2u: { return movable; }
        case 3u: { return !movable || (material & 0x10000000u) != 0u; }
        default: { return true; }
    }
}

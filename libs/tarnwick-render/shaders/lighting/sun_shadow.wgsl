// The sun's shadows as the shading passes read them: the `Shadows` uniform
// of the four cascades and the movable instances' layer, and the lit
// fraction of a point and of the air in front of it.
// Include-only; the includer declares `shadows: Shadows` (uniform),
// `shadow_maps` (texture_depth_2d_array) and `shadow_sampler`
// (sampler_comparison), and includes "common/environment.wgsl".

// Twin of the host's `Shadows` (304 bytes).
struct Shadows {
    view_proj: array<mat4x4f, 4>,
    // Distance from the camera at the far end of each cascade, metres.
    splits: vec4f,
    texel_size: vec4f,
    // 1 per cascade whose movable instances were drawn this frame.
    moving: vec4f,
}

// The lit fraction (0..1) of a point at `distance` from the camera on a
// surface with `normal`; `noise` in [0, 1) dithers between cascades.
fn sun_shadow(world: vec3f, normal: vec3f, distance: f32, noise: f32) -> f32 {
    // Stand-in until the cascades are drawn: everything is in the sun.
    return 1.0;
}

// How much of the air between the camera and a surface `distance` away
// along -`view` the light reaches.
fn air_lit(view: vec3f, distance: f32, noise: f32) -> f32 {
    // Stand-in until the cascades are drawn: all of it.
    return 1.0;
}

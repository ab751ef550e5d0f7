// The clouds' per-frame parameters as every pass that includes the
// environment reads them (80 bytes; twin of the host's `CloudUniform`).
// Include-only.

struct CloudParams {
    wind_offset: vec2f,
    evolution: f32,
    coverage: f32,
    cloud_type: f32,
    base: f32,
    top: f32,
    density: f32,
    cirrus: f32,
    rain: f32,
    shadow_extent: f32,
    enabled: f32,
    shadow_origin: vec2f,
    wind_direction: vec2f,
    // xyz towards this frame's lightning flash, w its illuminance (0: none).
    flash: vec4f,
}

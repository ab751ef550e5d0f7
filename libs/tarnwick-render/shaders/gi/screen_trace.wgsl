// A ray marched in screen space against the depth pyramid. Until the
// screen-space reflections are built this traces nothing: every ray misses,
// and callers fall back to the GI volume and the sky.
// Include-only; the includer binds `depth_pyramid` and `normal_tex`.

struct ScreenHit {
    hit: bool,
    // Distance along the ray.
    t: f32,
    // Screen position, 0 to 1.
    uv: vec2f,
    // 1 inside the screen, fading to 0 towards its edges.
    weight: f32,
}

fn trace_screen(origin: vec3f, direction: vec3f, max_distance: f32, max_steps: u32, thickness: f32) -> ScreenHit {
    return ScreenHit(false, 0.0, vec2f(0.0), 0.0);
}

// Last frame's final colour where a screen trace hit, found through the
// motion of the pixel hit.
// Include-only, after "common/environment.wgsl"; the includer declares
// `motion_texture` ("gbuffer motion") and `scene_history` (last frame's
// final colour).

// RGB the colour, A 1 when valid; (0, 0, 0, 0) in the first frame, where the
// pixel came from off screen, or for a colour that is not finite.
fn screen_hit_radiance(uv: vec2f) -> vec4f {
    if frame.frame_index == 0u {
        return vec4f(0.0);
    }
    let size = vec2i(textureDimensions(motion_texture));
    let pixel = clamp(vec2i(floor(uv * vec2f(size))), vec2i(0), size - 1);
    let previous = uv + textureLoad(motion_texture, pixel, 0).xy;
    if any(previous < vec2f(0.0)) || any(previous > vec2f(1.0)) {
        return vec4f(0.0);
    }
    let colour = textureSampleLevel(scene_history, clamp_sampler, previous, 0.0).rgb;
    if !all(abs(colour) < vec3f(3.0e38)) {
        return vec4f(0.0);
    }
    return vec4f(colour, 1.0);
}

// Per-pixel noise that moves on each frame, for the screen passes' sample
// offsets, so that the temporal accumulation averages it out.
// Include-only, after "common/environment.wgsl".

// Jimenez's interleaved gradient noise, its pattern shifted every frame.
fn frame_noise(pixel: vec2f) -> f32 {
    return interleaved_gradient_noise(pixel + 5.588238 * f32(frame.frame_index % 64u));
}

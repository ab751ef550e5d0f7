// The software body's depth-map hooks shared by the opaque and the cut-out
// depth rasterisers: a slope-scaled bias like the hardware shadow
// pipeline's, and the stamped write of a covered sample.
// Include-only, after "vg/raster_common.wgsl" and "vg/depth_words.wgsl".

// The same slope scale as the hardware shadow pipeline's depth bias.
const SLOPE_BIAS: f32 = 1.5;

// Depth per texel of the triangle's steepest direction, scaled, so that a
// surface does not shadow itself where a texel spans a long stretch of it.
// An edge-on triangle gets a huge bias and goes past the far side.
fn depth_map_bias(a: vec3f, b: vec3f, c: vec3f) -> f32 {
    let ab = b - a;
    let ac = c - a;
    let det = ab.x * ac.y - ac.x * ab.y;
    if det == 0.0 {
        return 2.0;
    }
    let dz_dx = (ab.z * ac.y - ac.z * ab.y) / det;
    let dz_dy = (ac.z * ab.x - ab.z * ac.x) / det;
    return SLOPE_BIAS * max(abs(dz_dx), abs(dz_dy));
}

// A sample outside either side of the map's depth range is not written.
fn depth_map_write(pixel: u32, depth: f32) {
    let reversed = 1.0 - depth;
    if depth < 0.0 || !(reversed > 0.0) {
        return;
    }
    raise_depth_word(pixel, (view.stamp << DEPTH_STAMP_SHIFT) | u32(clamp(reversed, 0.0, 1.0) * DEPTH_STAMP_RANGE));
}

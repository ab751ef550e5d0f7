// The water line's parameters and where a world spot lies in its map.
// Include-only; the includer declares `waterline: WaterlineParams`.

// Twin of `WaterlineUniform` in ocean/waterline (32 bytes).
struct WaterlineParams {
    // First texel of this frame's window (x, z), then of last frame's (x, z).
    window: vec4f,
    // Metres per texel, texels across, the drying factor, 1 when last frame's map is kept.
    grid: vec4f,
}

fn waterline_world_texel(xz: vec2f) -> vec2f {
    return floor(xz / waterline.grid.x);
}

fn waterline_index(texel: vec2f) -> vec2f {
    return texel - floor(texel / waterline.grid.y) * waterline.grid.y;
}

fn in_waterline_window(texel: vec2f, first: vec2f) -> bool {
    return all(texel >= first) && all(texel < first + waterline.grid.y);
}

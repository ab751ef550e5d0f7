// How deep the calm sea is, from the seabed map drawn looking straight
// down, and how the shallows squeeze the waves.
// Include-only; the includer declares `surface: SurfaceParams` and
// `seabed_map: texture_depth_2d`.

// Waves break at about 0.78 of the depth and a crest rises about half a
// wave's height: crests and troughs stand at most this share of the depth
// from the calm level.
const CREST_PER_DEPTH: f32 = 0.4;
// Metres: below this depth the waves' sideways sway dies away.
const SWAY_DEPTH: f32 = 2.0;

// The highest opaque surface under a point, filtered by hand (depth
// textures are not filtered); beyond the map, and where nothing was drawn,
// the deepest the map reaches.
fn seabed_height(xz: vec2f) -> f32 {
    let top = surface.seabed.x;
    let deepest = top - surface.seabed.y;
    let clip = surface.seabed_view_proj * vec4f(xz.x, top, xz.y, 1.0);
    let size = vec2f(textureDimensions(seabed_map));
    let at = vec2f(clip.x * 0.5 + 0.5, 0.5 - clip.y * 0.5) * size - 0.5;
    if any(at < vec2f(0.0)) || any(at > size - 1.0) {
        return deepest;
    }
    let base = floor(at);
    let next = min(base + 1.0, size - 1.0);
    let f = at - base;
    let d00 = textureLoad(seabed_map, vec2i(base), 0);
    let d10 = textureLoad(seabed_map, vec2i(i32(next.x), i32(base.y)), 0);
    let d01 = textureLoad(seabed_map, vec2i(i32(base.x), i32(next.y)), 0);
    let d11 = textureLoad(seabed_map, vec2i(next), 0);
    let depth = mix(mix(d00, d10, f.x), mix(d01, d11, f.x), f.y);
    return top - depth * surface.seabed.y;
}

// Negative over land.
fn water_depth_at(xz: vec2f) -> f32 {
    return surface.sizes.w - seabed_height(xz);
}

fn wave_limit(depth: f32) -> f32 {
    return max(CREST_PER_DEPTH * depth, 0.001);
}

// Heights squeezed smoothly within what the depth holds, the sway fading in
// the shallows; over land the water lies flat and still. tanh's argument is
// clamped: some implementations overflow on large ones.
fn shoal(offset: vec3f, depth: f32) -> vec3f {
    let limit = wave_limit(depth);
    let sway = clamp(depth / SWAY_DEPTH, 0.0, 1.0);
    return vec3f(offset.x * sway, limit * tanh(clamp(offset.y / limit, -10.0, 10.0)), offset.z * sway);
}

// The squeeze's derivative, by which slopes are scaled.
fn shoal_slope(height: f32, depth: f32) -> f32 {
    return 1.0 - sq(tanh(clamp(height / wave_limit(depth), -10.0, 10.0)));
}

// The GI volume's radiance cache as stored: two words a voxel, each channel
// as the square root of its share of RADIANCE_RANGE in 16 bits (most of the
// precision on the dark values, where the eye and the running average need
// it), at a slot fixed by the voxel's world cell wrapped round the grid, so
// that the cache survives the level following the camera.
// Include-only.

const RADIANCE_RANGE: f32 = 512.0;

fn encode_radiance(c: vec3f) -> vec2u {
    let e = sqrt(clamp(c / RADIANCE_RANGE, vec3f(0.0), vec3f(1.0)));
    return vec2u(pack2x16unorm(e.rg), pack2x16unorm(vec2f(e.b, 0.0)));
}

fn decode_radiance(words: vec2u) -> vec3f {
    let e = vec3f(unpack2x16unorm(words.x), unpack2x16unorm(words.y).x);
    return e * e * RADIANCE_RANGE;
}

// The slot of the voxel at `cell` of `level` (n voxels a side) whose grid
// corner lies at `wrap_origin` cells.
fn radiance_slot(level: u32, cell: vec3u, wrap_origin: vec3i, n: u32) -> u32 {
    let size = i32(n);
    let world = vec3i(cell) + wrap_origin;
    let wrapped = vec3u(((world % size) + size) % size);
    return level * n * n * n + (wrapped.z * n + wrapped.y) * n + wrapped.x;
}

// Looking up the light shadow maps: per light an octahedral map of how far
// its light reaches in every direction.
// Include-only; the includer declares `light_shadows` (a 2-D array texture
// of unfilterable f32) and includes "common/math.wgsl".

const LIGHT_SHADOW_SIZE: i32 = 64;

// A texel one step outside the map folded back in, the way the octahedron
// wraps: the far side of each edge is the mirror of the near side.
fn light_shadow_texel(texel: vec2i) -> vec2i {
    let last = LIGHT_SHADOW_SIZE - 1;
    var t = texel;
    if (t.x < 0 || t.x > last) {
        t = vec2i(select(2 * LIGHT_SHADOW_SIZE - 1 - t.x, -1 - t.x, t.x < 0), last - t.y);
    }
    if (t.y < 0 || t.y > last) {
        t = vec2i(last - t.x, select(2 * LIGHT_SHADOW_SIZE - 1 - t.y, -1 - t.y, t.y < 0));
    }
    return clamp(t, vec2i(0), vec2i(last));
}

// How much of light `index` reaches a point `from_light` away from it
// (`distance` its length), lifted off a surface with `normal` in a region of
// `voxel`-metre voxels: 1 in full view, 0 behind something.
fn light_shadow(index: u32, from_light: vec3f, distance: f32, voxel: f32, normal: vec3f) -> f32 {
    // Lights beyond the maps' layers are never shadowed.
    if (index >= textureNumLayers(light_shadows)) {
        return 1.0;
    }
    let size = f32(LIGHT_SHADOW_SIZE);
    let p = (oct_encode(from_light / distance) * 0.5 + 0.5) * size - 0.5;
    let base = floor(p);
    let f = p - base;
    // Negative for a lamp nearer its surface than the lift: such rays count as lit.
    let plane = -dot(from_light, normal);
    var lit = 0.0;
    let corners = array<vec2i, 4>(vec2i(0, 0), vec2i(1, 0), vec2i(0, 1), vec2i(1, 1));
    for (var k = 0u; k < 4u; k++) {
        let c = corners[k];
        let w = select(1.0 - f.x, f.x, c.x == 1) * select(1.0 - f.y, f.y, c.y == 1);
        let texel = light_shadow_texel(vec2i(base) + c);
        let ray = oct_decode((vec2f(texel) + 0.5) / size * 2.0 - 1.0);
        let towards = -dot(ray, normal);
        // Where the texel's ray meets the receiver's plane, never beyond the point itself.
        var along = distance;
        if (towards > 0.001) {
            along = min(distance, plane / towards);
        }
        let far = textureLoad(light_shadows, texel, index, 0).x;
        // The trace stops most of a voxel short of a surface.
        if (far >= along - 2.0 * voxel) {
            lit += w;
        }
    }
    return lit;
}

// Specular anti-aliasing: on relief finer than a pixel one pixel shows one
// of many facets, and a smooth material turns each into a flashing mirror;
// spread over the pixel they reflect like a rougher surface, so roughness is
// raised by how much the normals around the pixel disagree.
// Include-only; the includer provides `oct_decode` ("common/math.wgsl").

// The most the squared GGX width is raised by: fine relief never turns fully diffuse.
const SPECULAR_AA_MOST: f32 = 0.18;
// Neighbours whose depth differs by more than this share of the pixel's lie on another surface.
const SPECULAR_AA_DEPTH_SHARE: f32 = 0.03;

// `normals`: signed-octahedral normal in XY; `depths`: reversed-Z depth
// (near / distance, 0 for sky).
fn antialiased_roughness(normals: texture_2d<f32>, depths: texture_2d<f32>, pixel: vec2i, normal: vec3f,
                         depth: f32, roughness: f32) -> f32 {
    var sum = normal;
    var count = 1.0;
    let last = vec2i(textureDimensions(depths)) - 1;
    let offsets = array<vec2i, 4>(vec2i(0, 1), vec2i(1, 0), vec2i(0, -1), vec2i(-1, 0));
    for (var i = 0u; i < 4u; i++) {
        let p = clamp(pixel + offsets[i], vec2i(0), last);
        let d = textureLoad(depths, p, 0).x;
        if (same_surface(d, depth)) {
            sum += oct_decode(textureLoad(normals, p, 0).xy);
            count += 1.0;
        }
    }
    return roughness_of_normal_sum(sum, count, roughness);
}

// Whether a neighbour at reversed-Z depth `d` lies on the same surface as a
// pixel at `depth`: equal shares of depth are equal shares of distance.
fn same_surface(d: f32, depth: f32) -> bool {
    return d > 0.0 && abs(d - depth) < depth * SPECULAR_AA_DEPTH_SHARE;
}

// The raised roughness from the sum of `count` unit normals.
fn roughness_of_normal_sum(sum: vec3f, count: f32, roughness: f32) -> f32 {
    // The mean of unit vectors is shorter the more they disagree.
    let mean = min(length(sum / count), 1.0);
    let variance = (1.0 - mean) / max(mean, 1.0e-4);
    let alpha = roughness * roughness;
    return sqrt(sqrt(alpha * alpha + min(2.0 * variance, SPECULAR_AA_MOST)));
}

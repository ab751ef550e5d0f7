// One level of the displacement and derivative mip chains: each texel the
// mean of the four beneath it, for every cascade.

@group(0) @binding(0) var displacement_below: texture_2d_array<f32>;
@group(0) @binding(1) var derivatives_below: texture_2d_array<f32>;
@group(0) @binding(2) var displacement: texture_storage_2d_array<rgba16float, write>;
@group(0) @binding(3) var derivatives: texture_storage_2d_array<rgba16float, write>;

@compute @workgroup_size(8, 8, 1)
fn main(@builtin(global_invocation_id) id: vec3u) {
    let size = textureDimensions(displacement);
    if id.x >= size.x || id.y >= size.y || id.z >= 3u {
        return;
    }
    let c = i32(id.z);
    let base = vec2i(id.xy) * 2;
    var d = vec4f(0.0);
    var n = vec4f(0.0);
    for (var i = 0; i < 4; i++) {
        let p = base + vec2i(i & 1, i >> 1u);
        d += textureLoad(displacement_below, p, c, 0);
        n += textureLoad(derivatives_below, p, c, 0);
    }
    textureStore(displacement, vec2i(id.xy), c, d * 0.25);
    textureStore(derivatives, vec2i(id.xy), c, n * 0.25);
}

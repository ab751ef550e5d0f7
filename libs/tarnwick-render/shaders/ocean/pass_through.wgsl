// Carries the lit scene, its depth and its motion into the water targets
// where no water is drawn over them.

@group(0) @binding(0) var lit: texture_2d<f32>;
@group(0) @binding(1) var depth: texture_2d<f32>;
@group(0) @binding(2) var motion: texture_2d<f32>;
@group(0) @binding(3) var out_color: texture_storage_2d<rgba16float, write>;
@group(0) @binding(4) var out_depth: texture_storage_2d<r32float, write>;
@group(0) @binding(5) var out_motion: texture_storage_2d<rg32float, write>;

@compute @workgroup_size(8, 8)
fn main(@builtin(global_invocation_id) id: vec3u) {
    let size = textureDimensions(out_color);
    if (id.x >= size.x || id.y >= size.y) {
        return;
    }
    let p = vec2i(id.xy);
    textureStore(out_color, p, textureLoad(lit, p, 0));
    textureStore(out_depth, p, vec4f(textureLoad(depth, p, 0).r, 0.0, 0.0, 0.0));
    textureStore(out_motion, p, vec4f(textureLoad(motion, p, 0).rg, 0.0, 0.0));
}

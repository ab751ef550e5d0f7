// One level of the occlusion depth pyramid from the level below: each texel
// the farthest (smallest) of the up to 2 x 2 texels under it. The clamp serves
// a level whose one axis has already reached a single texel.

@group(0) @binding(0) var source: texture_2d<f32>;
@group(0) @binding(1) var target_level: texture_storage_2d<r32float, write>;

@compute @workgroup_size(8, 8)
fn main(@builtin(global_invocation_id) id: vec3u) {
    let t = id.xy;
    if any(t >= textureDimensions(target_level)) {
        return;
    }
    let last = textureDimensions(source) - 1u;
    let base = 2u * t;
    let a = textureLoad(source, min(base, last), 0).x;
    let b = textureLoad(source, min(base + vec2u(1u, 0u), last), 0).x;
    let c = textureLoad(source, min(base + vec2u(0u, 1u), last), 0).x;
    let d = textureLoad(source, min(base + vec2u(1u, 1u), last), 0).x;
    textureStore(target_level, t, vec4f(min(min(a, b), min(c, d)), 0.0, 0.0, 0.0));
}

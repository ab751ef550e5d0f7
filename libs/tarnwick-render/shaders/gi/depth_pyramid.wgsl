// The closest-depth pyramid of the main view for the screen traces: every
// texel holds the nearest (largest, in reversed Z) depth of the pixels it
// covers; texel i of level n covers pixels [i 2^n, (i + 1) 2^n).

@group(0) @binding(0) var source: texture_2d<f32>;
@group(0) @binding(1) var output: texture_storage_2d<r32float, write>;

// Level 0: the depth where the texel lies inside the view, else nothing (0).
@compute @workgroup_size(8, 8)
fn copy(@builtin(global_invocation_id) id: vec3u) {
    if any(id.xy >= textureDimensions(output)) {
        return;
    }
    var depth = 0.0;
    if all(id.xy < textureDimensions(source)) {
        depth = textureLoad(source, id.xy, 0).x;
    }
    textureStore(output, id.xy, vec4f(depth, 0.0, 0.0, 0.0));
}

@compute @workgroup_size(8, 8)
fn reduce(@builtin(global_invocation_id) id: vec3u) {
    if any(id.xy >= textureDimensions(output)) {
        return;
    }
    let p = 2u * id.xy;
    let nearest = max(max(textureLoad(source, p, 0).x, textureLoad(source, p + vec2u(1u, 0u), 0).x),
                      max(textureLoad(source, p + vec2u(0u, 1u), 0).x, textureLoad(source, p + vec2u(1u, 1u), 0).x));
    textureStore(output, id.xy, vec4f(nearest, 0.0, 0.0, 0.0));
}

// Level 0 of the occlusion depth pyramid from the visibility buffer's depth
// words: each texel holds the farthest (smallest, reversed-Z) depth of every
// pixel its rectangle touches, even partly. Level 0 is never larger than the
// screen, so every rectangle holds at least one pixel.

struct Params {
    source_size: vec2u,
    target_size: vec2u,
}

@group(0) @binding(0) var<uniform> params: Params;
@group(0) @binding(1) var<storage, read> depth_words: array<u32>;
@group(0) @binding(2) var level0: texture_storage_2d<r32float, write>;

@compute @workgroup_size(8, 8)
fn main(@builtin(global_invocation_id) id: vec3u) {
    let t = id.xy;
    if any(t >= params.target_size) {
        return;
    }
    let source = params.source_size;
    let size = params.target_size;
    let begin = t * source / size;
    let end = min(((t + 1u) * source + size - 1u) / size, source);
    var farthest = 1.0;
    for (var y = begin.y; y < end.y; y++) {
        for (var x = begin.x; x < end.x; x++) {
            farthest = min(farthest, bitcast<f32>(depth_words[y * source.x + x]));
        }
    }
    textureStore(level0, t, vec4f(farthest, 0.0, 0.0, 0.0));
}

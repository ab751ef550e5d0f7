// Lays one drawing's software depth over a depth map: a triangle covering
// the whole map whose fragments take the depth of their texel's word where
// it carries this drawing's stamp, under the map's own depth test, so the
// nearer of the software and the hardware depth stays.

#include "vg/pass_view.wgsl"

const DEPTH_STAMP_SHIFT: u32 = 24u;
const DEPTH_STAMP_RANGE: f32 = 16777215.0;

@group(0) @binding(0) var<uniform> view: PassView;
@group(1) @binding(0) var<storage, read> depth_words: array<u32>;

@vertex
fn vs_main(@builtin(vertex_index) i: u32) -> @builtin(position) vec4f {
    return vec4f(f32(i & 1u) * 4.0 - 1.0, f32(i >> 1u) * 4.0 - 1.0, 0.0, 1.0);
}

@fragment
fn fs_main(@builtin(position) position: vec4f) -> @builtin(frag_depth) f32 {
    let texel = vec2u(floor(position.xy));
    let word = depth_words[texel.y * u32(view.viewport.x) + texel.x];
    if (word >> DEPTH_STAMP_SHIFT) != view.stamp {
        discard;
    }
    return 1.0 - f32(word & 0xffffffu) / DEPTH_STAMP_RANGE;
}

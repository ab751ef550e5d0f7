// Picking: the instance drawn under one pixel and its depth, from the
// visibility buffer. One thread.

#include "common/scene.wgsl"

// Twin of `PickParams` in pick.
struct PickParams {
    pixel: vec2u,
    width: u32,
    pad: u32,
}

// Twin of `Picked` in pick.
struct Picked {
    found: u32,
    instance: u32,
    depth: f32,
    pad: u32,
}

@group(0) @binding(0) var<uniform> params: PickParams;
@group(0) @binding(1) var<storage, read> depth_words: array<u32>;
@group(0) @binding(2) var<storage, read> id_words: array<u32>;
@group(0) @binding(3) var<storage, read> visible: array<VisibleCluster>;
@group(0) @binding(4) var<storage, read_write> result: Picked;

@compute @workgroup_size(1)
fn main() {
    let index = params.pixel.y * params.width + params.pixel.x;
    let depth = bitcast<f32>(depth_words[index]);
    if !(depth > 0.0) {
        // Nothing was drawn here (the id word is stale).
        result = Picked(0u, 0u, 0.0, 0u);
        return;
    }
    // The low seven bits are the triangle.
    let entry = visible[id_words[index] >> 7u];
    result = Picked(1u, entry.instance, depth, 0u);
}

// The column transforms: one workgroup per column of each cascade; the
// signs undo the spectrum's centring on the tile, and the fields are stored
// as half floats in level 0 of the displacement and derivatives.

#include "ocean/common.wgsl"
#include "ocean/fft.wgsl"

@group(0) @binding(0) var rows_a: texture_2d_array<f32>;
@group(0) @binding(1) var rows_b: texture_2d_array<f32>;
@group(0) @binding(2) var displacement: texture_storage_2d_array<rgba16float, write>;
@group(0) @binding(3) var derivatives: texture_storage_2d_array<rgba16float, write>;

fn finish(texel: vec2i, c: i32, at: u32) {
    let flip = select(1.0, -1.0, ((texel.x + texel.y) & 1) == 1);
    textureStore(displacement, texel, c, line_a[at] * flip);
    textureStore(derivatives, texel, c, line_b[at] * flip);
}

@compute @workgroup_size(HALF_SIZE)
fn main(@builtin(local_invocation_index) t: u32, @builtin(workgroup_id) group: vec3u) {
    let column = i32(group.x);
    let c = i32(group.y);
    let first = vec2i(column, i32(t));
    let second = vec2i(column, i32(t + HALF_SIZE));
    line_a[bit_reversed(t)] = textureLoad(rows_a, first, c, 0);
    line_b[bit_reversed(t)] = textureLoad(rows_b, first, c, 0);
    line_a[bit_reversed(t + HALF_SIZE)] = textureLoad(rows_a, second, c, 0);
    line_b[bit_reversed(t + HALF_SIZE)] = textureLoad(rows_b, second, c, 0);
    workgroupBarrier();
    transform_line(t);
    finish(first, c, t);
    finish(second, c, t + HALF_SIZE);
}

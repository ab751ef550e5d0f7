// The row transforms: one workgroup per row of each cascade.

#include "ocean/common.wgsl"
#include "ocean/fft.wgsl"

@group(0) @binding(0) var spectrum_a: texture_2d_array<f32>;
@group(0) @binding(1) var spectrum_b: texture_2d_array<f32>;
@group(0) @binding(2) var rows_a: texture_storage_2d_array<rgba32float, write>;
@group(0) @binding(3) var rows_b: texture_storage_2d_array<rgba32float, write>;

@compute @workgroup_size(HALF_SIZE)
fn main(@builtin(local_invocation_index) t: u32, @builtin(workgroup_id) group: vec3u) {
    let row = i32(group.x);
    let c = i32(group.y);
    let first = vec2i(i32(t), row);
    let second = vec2i(i32(t + HALF_SIZE), row);
    line_a[bit_reversed(t)] = textureLoad(spectrum_a, first, c, 0);
    line_b[bit_reversed(t)] = textureLoad(spectrum_b, first, c, 0);
    line_a[bit_reversed(t + HALF_SIZE)] = textureLoad(spectrum_a, second, c, 0);
    line_b[bit_reversed(t + HALF_SIZE)] = textureLoad(spectrum_b, second, c, 0);
    workgroupBarrier();
    transform_line(t);
    textureStore(rows_a, first, c, line_a[t]);
    textureStore(rows_b, first, c, line_b[t]);
    textureStore(rows_a, second, c, line_a[t + HALF_SIZE]);
    textureStore(rows_b, second, c, line_b[t + HALF_SIZE]);
}

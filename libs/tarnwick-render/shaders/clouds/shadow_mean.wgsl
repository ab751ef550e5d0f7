// The mean of the cloud shadow map, which serves the horizon where no
// texel can be told: every fourth texel each way, summed in one workgroup.

@group(0) @binding(0) var shadow_map: texture_2d<f32>;
@group(0) @binding(1) var mean_out: texture_storage_2d<rgba16float, write>;

const INVOCATIONS: u32 = 256u;

var<workgroup> sums: array<f32, 256>;

@compute @workgroup_size(256)
fn main(@builtin(local_invocation_index) k: u32) {
    // The shadows are far broader than four texels.
    let side = textureDimensions(shadow_map).x / 4u;
    let count = side * side;
    var sum = 0.0;
    for (var n = k; n < count; n += INVOCATIONS) {
        let at = vec2u(n % side, n / side) * 4u + 2u;
        sum += textureLoad(shadow_map, at, 0).r;
    }
    sums[k] = sum;
    workgroupBarrier();
    for (var stride = INVOCATIONS / 2u; stride > 0u; stride /= 2u) {
        if (k < stride) {
            sums[k] += sums[k + stride];
        }
        workgroupBarrier();
    }
    if (k == 0u) {
        textureStore(mean_out, vec2u(0u), vec4f(sums[0] / f32(count), 0.0, 0.0, 1.0));
    }
}

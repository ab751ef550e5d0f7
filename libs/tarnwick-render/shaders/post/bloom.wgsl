// Bloom without a threshold: the whole image is blurred down a chain of
// halving levels and summed back up, and tone mapping mixes a little in.

#include "common/math.wgsl"

// Twin of `BloomParams` in post.
struct BloomParams {
    source_texel: vec2f,
    is_first: u32,
    _pad: u32,
}

@group(0) @binding(0) var<uniform> params: BloomParams;
@group(0) @binding(1) var source: texture_2d<f32>;
@group(0) @binding(2) var lower: texture_2d<f32>;
@group(0) @binding(3) var linear_sampler: sampler;
@group(0) @binding(4) var output: texture_storage_2d<rgba16float, write>;

fn tap(uv: vec2f, offset: vec2f) -> vec3f {
    return textureSampleLevel(source, linear_sampler, uv + offset * params.source_texel, 0.0).rgb;
}

// A box of four taps, weighted down where it is bright, so that a single
// extreme pixel does not flicker the result.
fn karis(box: vec3f, weight: f32) -> vec4f {
    let w = weight / (1.0 + luminance(box) * 0.25);
    return vec4f(box * w, w);
}

@compute @workgroup_size(8, 8)
fn downsample(@builtin(global_invocation_id) id: vec3u) {
    let size = textureDimensions(output);
    if (id.x >= size.x || id.y >= size.y) {
        return;
    }
    let uv = (vec2f(id.xy) + 0.5) / vec2f(size);
    let a = tap(uv, vec2f(-2.0, -2.0));
    let b = tap(uv, vec2f(0.0, -2.0));
    let c = tap(uv, vec2f(2.0, -2.0));
    let d = tap(uv, vec2f(-2.0, 0.0));
    let e = tap(uv, vec2f(0.0, 0.0));
    let f = tap(uv, vec2f(2.0, 0.0));
    let g = tap(uv, vec2f(-2.0, 2.0));
    let h = tap(uv, vec2f(0.0, 2.0));
    let i = tap(uv, vec2f(2.0, 2.0));
    let j = tap(uv, vec2f(-1.0, -1.0));
    let k = tap(uv, vec2f(1.0, -1.0));
    let l = tap(uv, vec2f(-1.0, 1.0));
    let m = tap(uv, vec2f(1.0, 1.0));
    var result: vec3f;
    if (params.is_first != 0u) {
        let sum = karis((a + b + d + e) * 0.25, 0.125) + karis((b + c + e + f) * 0.25, 0.125) +
                  karis((d + e + g + h) * 0.25, 0.125) + karis((e + f + h + i) * 0.25, 0.125) +
                  karis((j + k + l + m) * 0.25, 0.5);
        result = sum.rgb / sum.a;
    } else {
        result = e * 0.125 + (a + c + g + i) * 0.03125 + (b + d + f + h) * 0.0625 + (j + k + l + m) * 0.125;
    }
    textureStore(output, vec2i(id.xy), vec4f(result, 1.0));
}

@compute @workgroup_size(8, 8)
fn upsample(@builtin(global_invocation_id) id: vec3u) {
    let size = textureDimensions(output);
    if (id.x >= size.x || id.y >= size.y) {
        return;
    }
    let uv = (vec2f(id.xy) + 0.5) / vec2f(size);
    let texel = 1.0 / vec2f(size);
    var sum = vec3f(0.0);
    for (var y = -1; y <= 1; y++) {
        for (var x = -1; x <= 1; x++) {
            let w = f32(2 - abs(x)) * f32(2 - abs(y)) / 16.0;
            sum += w * textureSampleLevel(lower, linear_sampler, uv + vec2f(f32(x), f32(y)) * texel, 0.0).rgb;
        }
    }
    let current = textureLoad(source, vec2i(id.xy), 0).rgb;
    textureStore(output, vec2i(id.xy), vec4f(current + sum, 1.0));
}

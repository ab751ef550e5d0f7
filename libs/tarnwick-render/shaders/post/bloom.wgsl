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

// A workgroup is one row of eight invocations, each walking down a column of
// eight texels of the level. A tap row lower down for one texel is a tap row
// higher up for the next ones, so each texel samples only its new rows and
// carries the others over.
const COLUMN_TEXELS: u32 = 8u;

// Three taps two source texels apart, and two taps between them.
struct Row3 {
    left: vec3f,
    middle: vec3f,
    right: vec3f,
}

struct Row2 {
    left: vec3f,
    right: vec3f,
}

fn row3(uv: vec2f, dy: f32) -> Row3 {
    return Row3(tap(uv, vec2f(-2.0, dy)), tap(uv, vec2f(0.0, dy)), tap(uv, vec2f(2.0, dy)));
}

fn row2(uv: vec2f, dy: f32) -> Row2 {
    return Row2(tap(uv, vec2f(-1.0, dy)), tap(uv, vec2f(1.0, dy)));
}

@compute @workgroup_size(8, 1)
fn downsample(@builtin(workgroup_id) group: vec3u, @builtin(local_invocation_id) local_id: vec3u) {
    let size = textureDimensions(output);
    let x = group.x * 8u + local_id.x;
    if (x >= size.x) {
        return;
    }
    let first = group.y * COLUMN_TEXELS;
    let first_uv = (vec2f(f32(x), f32(first)) + 0.5) / vec2f(size);
    // The rows two source texels and one source texel above the first texel,
    // and its own.
    var top = row3(first_uv, -2.0);
    var upper = row2(first_uv, -1.0);
    var centre = row3(first_uv, 0.0);
    for (var r = 0u; r < COLUMN_TEXELS; r++) {
        let y = first + r;
        if (y >= size.y) {
            return;
        }
        let uv = (vec2f(f32(x), f32(y)) + 0.5) / vec2f(size);
        let lower = row2(uv, 1.0);
        let bottom = row3(uv, 2.0);
        let a = top.left;
        let b = top.middle;
        let c = top.right;
        let d = centre.left;
        let e = centre.middle;
        let f = centre.right;
        let g = bottom.left;
        let h = bottom.middle;
        let i = bottom.right;
        let j = upper.left;
        let k = upper.right;
        let l = lower.left;
        let m = lower.right;
        var result: vec3f;
        if (params.is_first != 0u) {
            let sum = karis((a + b + d + e) * 0.25, 0.125) + karis((b + c + e + f) * 0.25, 0.125) +
                      karis((d + e + g + h) * 0.25, 0.125) + karis((e + f + h + i) * 0.25, 0.125) +
                      karis((j + k + l + m) * 0.25, 0.5);
            result = sum.rgb / sum.a;
        } else {
            result = e * 0.125 + (a + c + g + i) * 0.03125 + (b + d + f + h) * 0.0625 + (j + k + l + m) * 0.125;
        }
        textureStore(output, vec2i(vec2u(x, y)), vec4f(result, 1.0));
        // The next texel, one level texel (two source texels) down.
        top = centre;
        centre = bottom;
        upper = lower;
    }
}

// The tent's three taps of a row, one level texel apart, weighted.
fn tent_row(uv: vec2f, texel: vec2f, y: i32) -> vec3f {
    var sum = vec3f(0.0);
    for (var x = -1; x <= 1; x++) {
        let w = f32(2 - abs(x)) * f32(2 - abs(y)) / 16.0;
        sum += w * textureSampleLevel(lower, linear_sampler, uv + vec2f(f32(x), f32(y)) * texel, 0.0).rgb;
    }
    return sum;
}

@compute @workgroup_size(8, 1)
fn upsample(@builtin(workgroup_id) group: vec3u, @builtin(local_invocation_id) local_id: vec3u) {
    let size = textureDimensions(output);
    let x = group.x * 8u + local_id.x;
    if (x >= size.x) {
        return;
    }
    let texel = 1.0 / vec2f(size);
    let first = group.y * COLUMN_TEXELS;
    let first_uv = (vec2f(f32(x), f32(first)) + 0.5) / vec2f(size);
    // The rows above and through the first texel, as that texel weighs them;
    // a row's weight as the texel above weighs it differs only by the
    // row's factor, so the rows are kept unweighted by it.
    var above = tent_row(first_uv, texel, -1);
    var middle = tent_row(first_uv, texel, 0);
    for (var r = 0u; r < COLUMN_TEXELS; r++) {
        let y = first + r;
        if (y >= size.y) {
            return;
        }
        let uv = (vec2f(f32(x), f32(y)) + 0.5) / vec2f(size);
        let below = tent_row(uv, texel, 1);
        let current = textureLoad(source, vec2i(vec2u(x, y)), 0).rgb;
        textureStore(output, vec2i(vec2u(x, y)), vec4f(current + (above + middle + below), 1.0));
        above = middle * 0.5;
        middle = below * 2.0;
    }
}

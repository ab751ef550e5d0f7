// Automatic exposure: a histogram of log luminance over every fourth pixel
// of the lit scene, then one invocation that averages the middle of it
// (20th to 70th percentile) and adapts the stored average towards it.

// Twin of `EXPOSURE_BINS` in post.
const BINS: u32 = 192u;
const LOG_MIN: f32 = -17.0;
const LOG_RANGE: f32 = 27.0;

// Twin of `ExposureParams` in post.
struct ExposureParams {
    delta_seconds: f32,
    first_frame: u32,
    compensation: f32,
    brightest_average: f32,
    darkest_average: f32,
    _pad0: f32,
    _pad1: f32,
    _pad2: f32,
}

// Twin of `ExposureRecord` in post.
struct Exposure {
    average_luminance: f32,
    exposure: f32,
    _pad0: f32,
    _pad1: f32,
}

@group(0) @binding(0) var<uniform> params: ExposureParams;
@group(0) @binding(1) var scene: texture_2d<f32>;
@group(0) @binding(2) var<storage, read_write> histogram: array<atomic<u32>, BINS>;
@group(0) @binding(3) var<storage, read_write> exposure: Exposure;

// A workgroup counts its pixels in its own bins first and adds each bin it
// used to the histogram once: the driver's threads then rarely meet on the
// few bins that most of a picture falls in.
var<workgroup> counted: array<atomic<u32>, BINS>;
// One thread of a workgroup clears and hands on each bin.
const_assert BINS <= 16u * 16u;

@compute @workgroup_size(16, 16)
fn build_histogram(@builtin(global_invocation_id) id: vec3u, @builtin(local_invocation_index) index: u32) {
    if (index < BINS) {
        atomicStore(&counted[index], 0u);
    }
    workgroupBarrier();
    let size = textureDimensions(scene);
    let pixel = id.xy * 4u;
    if (pixel.x < size.x && pixel.y < size.y) {
        let c = textureLoad(scene, pixel, 0).rgb;
        let luminance = dot(c, vec3f(0.2126, 0.7152, 0.0722));
        // Dark pixels, and values that are not numbers, are left out.
        if (luminance >= 1.0e-5) {
            let position = clamp((log2(luminance) - LOG_MIN) / LOG_RANGE, 0.0, 1.0);
            atomicAdd(&counted[u32(floor(position * f32(BINS - 1u)))], 1u);
        }
    }
    workgroupBarrier();
    if (index < BINS) {
        let count = atomicLoad(&counted[index]);
        if (count > 0u) {
            atomicAdd(&histogram[index], count);
        }
    }
}

@compute @workgroup_size(1)
fn resolve() {
    var total = 0u;
    for (var i = 0u; i < BINS; i++) {
        total += atomicLoad(&histogram[i]);
    }
    let low = 0.2 * f32(total);
    let high = 0.7 * f32(total);
    var running = 0.0;
    var sum = 0.0;
    var weight = 0.0;
    for (var i = 0u; i < BINS; i++) {
        let count = f32(atomicExchange(&histogram[i], 0u));
        let overlap = max(min(running + count, high) - max(running, low), 0.0);
        running += count;
        sum += overlap * (LOG_MIN + (f32(i) + 0.5) / f32(BINS) * LOG_RANGE);
        weight += overlap;
    }
    let measured = exp2(sum / max(weight, 1.0));
    var average = measured;
    if (params.first_frame == 0u) {
        let stored = exposure.average_luminance;
        let rate = select(1.1, 2.4, measured > stored);
        let keep = exp(-params.delta_seconds * rate);
        average = measured * (1.0 - keep) + stored * keep;
    }
    exposure.average_luminance = average;
    let lowest = max(params.darkest_average, 1.0e-6);
    exposure.exposure = params.compensation * 0.18 / min(max(average, lowest), params.brightest_average);
}

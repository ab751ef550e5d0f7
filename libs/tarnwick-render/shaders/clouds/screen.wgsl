// The clouds seen on screen at half resolution: one pixel of each 2 x 2
// block is marched each frame, with a new jitter, and blended into last
// frame's clouds reprojected to where they now appear. Texels under solid
// geometry are left unknown (alpha -1).

#include "clouds/common.wgsl"
#include "common/dispatch.wgsl"

@group(0) @binding(0) var shape_noise: texture_3d<f32>;
@group(0) @binding(1) var detail_noise: texture_3d<f32>;
@group(0) @binding(2) var weather_map: texture_2d<f32>;
@group(0) @binding(3) var noise_sampler: sampler;
@group(0) @binding(4) var cloud_out: texture_storage_2d<rgba16float, write>;
@group(0) @binding(5) var history: texture_2d<f32>;
@group(0) @binding(6) var depth_tex: texture_2d<f32>;
@group(0) @binding(7) var<storage, read> coverage_cdf: array<f32, 256>;

const STEPS: u32 = 56u;
const LIGHT_SAMPLES: u32 = 5u;
const BLEND: f32 = 0.12;
const UNKNOWN: f32 = -1.0;

// The sky test's tile: the 18 x 18 full-resolution pixels that the 4 x 4
// neighbourhoods of a workgroup's 8 x 8 texels cover, as 9 x 9 blocks of
// 2 x 2, each 1 when any of its pixels is sky. A texel's neighbourhood is
// exactly the 2 x 2 blocks from its own on, so each depth is read once
// rather than by the four texels that overlap it.
const BLOCKS: u32 = 9u;
var<workgroup> sky_blocks: array<u32, BLOCKS * BLOCKS>;

// Sky lies above the ground: see common/dispatch.wgsl.
@compute @workgroup_size(8, 8)
fn main(@builtin(workgroup_id) group: vec3u, @builtin(num_workgroups) groups: vec3u,
        @builtin(local_invocation_id) local: vec3u, @builtin(local_invocation_index) index: u32) {
    let place = spread_workgroup(group, groups, SPREAD_RUNS);
    let last = vec2i(textureDimensions(depth_tex)) - 1;
    // Block (0, 0) starts one pixel above and left of the first texel's block.
    let origin = vec2i(place * 16u) - 1;
    for (var b = index; b < BLOCKS * BLOCKS; b += 64u) {
        let corner = origin + 2 * vec2i(i32(b % BLOCKS), i32(b / BLOCKS));
        var sky = 0u;
        for (var k = 0; k < 4; k++) {
            let p = clamp(corner + vec2i(k & 1, k >> 1u), vec2i(0), last);
            sky |= select(0u, 1u, textureLoad(depth_tex, p, 0).r <= 0.0);
        }
        sky_blocks[b] = sky;
    }
    workgroupBarrier();

    let id = place * 8u + local.xy;
    let size = textureDimensions(cloud_out);
    if (any(id.xy >= size)) {
        return;
    }
    // Texels next to the sky must hold real clouds: the composite filters
    // between neighbouring texels.
    let block = vec2i(id.xy * 2u);
    let first = local.y * BLOCKS + local.x;
    let sky = sky_blocks[first] | sky_blocks[first + 1u] | sky_blocks[first + BLOCKS] | sky_blocks[first + BLOCKS + 1u];
    if (sky == 0u) {
        // Unknown rather than clear: history never says "no cloud" for a
        // texel that jitter or motion brings into view next frame.
        textureStore(cloud_out, id.xy, vec4f(0.0, 0.0, 0.0, UNKNOWN));
        return;
    }

    // A different pixel of the block each frame.
    let frame_index = frame.frame_index;
    let corner = vec2u(frame_index & 1u, (frame_index >> 1u) & 1u);
    let centre = vec2f(vec2u(block) + corner) + 0.5;
    let far = frame.inv_view_proj * vec4f(pixel_to_ndc(centre), 1.0e-6, 1.0);
    let camera = frame.camera_position;
    let direction = normalize(far.xyz / far.w - camera);
    let jitter = interleaved_gradient_noise(vec2f(id.xy) + 5.588238 * f32(frame_index % 64u));
    let found = clouds_along(direction, STEPS, LIGHT_SAMPLES, jitter);
    var result = vec4f(found.radiance, found.transmittance);

    // Where no cloud was hit the direction alone places it.
    var clip: vec4f;
    if (found.transmittance > 0.995) {
        clip = frame.prev_view_proj * vec4f(direction, 0.0);
    } else {
        clip = frame.prev_view_proj * vec4f(camera + direction * found.distance, 1.0);
    }
    if (clip.w > 0.0 && frame_index > 0u) {
        let ndc = clip.xy / clip.w;
        let uv = vec2f(ndc.x * 0.5 + 0.5, 0.5 - ndc.y * 0.5);
        if (all(uv > vec2f(0.0)) && all(uv < vec2f(1.0))) {
            // Only where every texel a filtered read would use was marched.
            let alphas = textureGather(3, history, clamp_sampler, uv);
            if (all(alphas >= vec4f(0.0))) {
                result = mix(textureSampleLevel(history, clamp_sampler, uv, 0.0), result, BLEND);
            }
        }
    }
    textureStore(cloud_out, id.xy, result);
}

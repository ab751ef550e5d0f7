// The wind field: this frame's and last frame's wind at each texel of a
// 128 x 128 grid around the camera, so that swaying geometry reads one
// texture rather than three noises, and a parameter row below it.

#include "common/wind.wgsl"

const FIELD_TEXELS: u32 = 128u;

// Twin of `FieldParams` in wind (96 bytes).
struct FieldParams {
    now: WindSnapshot,
    previous: WindSnapshot,
    // World (x, z) of texel (0, 0)'s centre.
    origin: vec2f,
    // Metres between texel centres.
    texel: f32,
    // 1 when things sway this frame.
    sway: f32,
    // Distances from the camera over which swaying fades out.
    fade: vec2f,
    pad: vec2f,
}

@group(0) @binding(0) var<uniform> params: FieldParams;
@group(0) @binding(1) var field: texture_storage_2d<rgba32float, write>;

@compute @workgroup_size(8, 8)
fn main(@builtin(global_invocation_id) id: vec3u) {
    if id.x >= FIELD_TEXELS || id.y > FIELD_TEXELS {
        return;
    }
    if id.y == FIELD_TEXELS {
        if id.x == 0u {
            textureStore(field, id.xy, vec4f(params.origin, params.texel, params.sway));
        } else if id.x == 1u {
            textureStore(field, id.xy, vec4f(params.now.time, params.previous.time, params.fade));
        }
        return;
    }
    let p = params.origin + vec2f(id.xy) * params.texel;
    textureStore(field, id.xy, vec4f(wind_velocity(params.now, p), wind_velocity(params.previous, p)));
}

// How much sunlight the clouds let through to the ground over the map's
// square around the camera, marched along the line to the sun.

#include "clouds/common.wgsl"
#include "clouds/map_bindings.wgsl"

const SHADOW_SAMPLES: u32 = 16u;

@compute @workgroup_size(8, 8)
fn main(@builtin(global_invocation_id) id: vec3u) {
    let size = textureDimensions(map_output);
    if (any(id.xy >= size)) {
        return;
    }
    let ground = clouds.shadow_origin + (vec2f(id.xy) + 0.5) / vec2f(size) * clouds.shadow_extent;
    var light = 1.0;
    if (clouds.enabled > 0.5 && clouds.coverage > 0.001) {
        let sun = frame.sun_direction;
        let rise = max(sun.y, 0.08);
        let enter = clouds.base / rise;
        let exit = clouds.top / rise;
        // A low sun crosses more of the layer, up to where the map is too
        // small to matter.
        let stretch = min(exit - enter, 12000.0);
        let step = stretch / f32(SHADOW_SAMPLES);
        var depth = 0.0;
        for (var k = 0u; k < SHADOW_SAMPLES; k++) {
            let t = enter + (f32(k) + 0.5) * step;
            depth += cloud_density(ground + sun.xz * t, max(sun.y * t, clouds.base + 1.0), true) * step;
        }
        depth *= EXTINCTION * clouds.density;
        // Light scattered on through the cloud still reaches the ground.
        light = max(0.7 * exp(-depth) + 0.3 * exp(-0.1 * depth), 0.04);
        light *= 1.0 - 0.3 * clouds.rain;
    }
    textureStore(map_output, id.xy, vec4f(light, 0.0, 0.0, 0.0));
}

// The light a falling drop receives in each cell of a box around the camera:
// the sky and the lamps in one volume, the sun through its cascaded shadows
// in the other, worked out once a frame so that each streak needs one look-up.

#include "common/environment.wgsl"
#include "common/scene.wgsl"
#include "lighting/sun_shadow.wgsl"
#include "rain/params.wgsl"

@group(0) @binding(0) var<uniform> rain: RainParams;
@group(0) @binding(1) var<uniform> shadows: Shadows;
@group(0) @binding(2) var shadow_maps: texture_depth_2d_array;
@group(0) @binding(3) var shadow_sampler: sampler_comparison;
@group(0) @binding(4) var<storage, read> lights: array<Light>;
@group(0) @binding(5) var ambient_light: texture_storage_3d<rgba16float, write>;
@group(0) @binding(6) var sun_light: texture_storage_3d<rgba16float, write>;

// A lamp's light scattered evenly by a drop: 1 / 4 pi.
const LAMP_SCATTER: f32 = 0.0796;

@compute @workgroup_size(4, 4, 4)
fn main(@builtin(global_invocation_id) id: vec3u) {
    if any(id >= textureDimensions(ambient_light)) {
        return;
    }
    let p = rain.light.xyz + (vec3f(id) + 0.5) * rain.light.w;

    // The sky straight up counts twice, then four ways towards the horizon.
    var sky = 2.0 * sky_radiance(vec3f(0.0, 1.0, 0.0));
    for (var i = 0u; i < 4u; i++) {
        let angle = f32(i) * 1.5707963 + 0.4;
        sky += sky_radiance(toward_horizon(vec3f(cos(angle), 0.0, sin(angle))));
    }
    var ambient = sky / 6.0;

    let count = min(frame.light_count, arrayLength(&lights));
    for (var i = 0u; i < count; i++) {
        let light = lights[i];
        let distance = length(light.position - p);
        if distance >= light.range {
            continue;
        }
        let window = sq(clamp(1.0 - pow(distance / light.range, 4.0), 0.0, 1.0));
        ambient += light.intensity * window / max(distance * distance, 0.04) * LAMP_SCATTER;
    }

    let lit = sun_shadow(p, frame.sun_direction, length(p - frame.camera_position), 0.5);
    let sun = sun_irradiance_at(p) * lit;
    textureStore(ambient_light, id, vec4f(ambient, 1.0));
    textureStore(sun_light, id, vec4f(sun, 1.0));
}

// The clouds over the whole sky in the sky-view layout, for the lighting
// passes' skylight, reflections and haze.

#include "clouds/common.wgsl"
#include "clouds/map_bindings.wgsl"

@compute @workgroup_size(8, 8)
fn main(@builtin(global_invocation_id) id: vec3u) {
    let size = textureDimensions(map_output);
    if (any(id.xy >= size)) {
        return;
    }
    let direction = sky_view_direction((vec2f(id.xy) + 0.5) / vec2f(size));
    if (direction.y <= -0.02) {
        textureStore(map_output, id.xy, vec4f(0.0, 0.0, 0.0, 1.0));
        return;
    }
    let up = normalize(vec3f(direction.x, max(direction.y, 0.002), direction.z));
    let found = clouds_along(up, 32u, 4u, 0.5);
    textureStore(map_output, id.xy, vec4f(found.radiance, found.transmittance));
}

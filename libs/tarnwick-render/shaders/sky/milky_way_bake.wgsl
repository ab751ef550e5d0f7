// Works the Milky Way out once into its map: the square root of the glow
// as a share of MILKY_WAY_RANGE in RGB, the faint stars' density in A.

#include "common/math.wgsl"
#include "sky/milky_way.wgsl"

@group(0) @binding(0) var milky_way_map: texture_storage_2d<rgba8unorm, write>;

@compute @workgroup_size(8, 8)
fn main(@builtin(global_invocation_id) id: vec3u) {
    let size = textureDimensions(milky_way_map);
    if (any(id.xy >= size)) {
        return;
    }
    let uv = (vec2f(id.xy) + 0.5) / vec2f(size);
    let galaxy = milky_way(celestial_direction(uv));
    let glow = sqrt(clamp(galaxy.rgb / MILKY_WAY_RANGE, vec3f(0.0), vec3f(1.0)));
    textureStore(milky_way_map, id.xy, vec4f(glow, clamp(galaxy.a, 0.0, 1.0)));
}

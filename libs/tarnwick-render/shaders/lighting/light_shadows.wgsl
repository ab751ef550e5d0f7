// Traces every texel of every point light's shadow map once a frame: one
// ray from the light through the GI volume's distance field, up to the
// light's range; the texel keeps how far the light gets.

#include "common/environment.wgsl"
#include "common/scene.wgsl"

@group(0) @binding(0) var<storage, read> lights: array<Light>;
@group(0) @binding(1) var light_shadow_maps: texture_storage_2d_array<r32float, write>;

const LIGHT_SHADOW_SIZE: u32 = 64u;
// The trace starts this many voxels out, so a light in its own fixture is not shadowed by it.
const CLEAR_VOXELS: f32 = 2.5;
// Enough for a ray to skim along a surface in sub-voxel steps for several metres.
const STEPS: u32 = 48u;

@compute @workgroup_size(8, 8)
fn main(@builtin(global_invocation_id) id: vec3u) {
    if (id.x >= LIGHT_SHADOW_SIZE || id.y >= LIGHT_SHADOW_SIZE || id.z >= arrayLength(&lights)) {
        return;
    }
    let light = lights[id.z];
    let direction = oct_decode((vec2f(id.xy) + 0.5) / f32(LIGHT_SHADOW_SIZE) * 2.0 - 1.0);
    var reach = light.range;
    let level = volume_level_at(light.position, 0u);
    // A light outside the volume keeps its full range in every direction.
    if (level < VOLUME_LEVELS) {
        let voxel = volume_params.levels[level].w;
        let hit = trace_volume_inwards(light.position, direction, CLEAR_VOXELS * voxel, light.range, STEPS);
        let stopped_inside = hit.t < light.range
            && volume_level_at(light.position + direction * hit.t, 0u) < VOLUME_LEVELS;
        if (hit.hit || stopped_inside) {
            reach = hit.t;
        }
    }
    textureStore(light_shadow_maps, id.xy, id.z, vec4f(reach, 0.0, 0.0, 0.0));
}

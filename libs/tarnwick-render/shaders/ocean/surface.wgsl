// The sea's surface: instanced grid patches around the camera, each vertex
// blended onto the coarser grid towards the end of its level's range, then
// raised and swayed by the three cascades at the mip level of its spacing
// and squeezed over the shallows. It writes the water's depth and, for
// each pixel, where on the calm sea its water came from.

#include "common/math.wgsl"
#include "common/frame.wgsl"
#include "ocean/surface_params.wgsl"
#include "ocean/seabed.wgsl"

@group(0) @binding(0) var<uniform> frame: Frame;
@group(0) @binding(1) var<uniform> surface: SurfaceParams;
@group(0) @binding(2) var displacement: texture_2d_array<f32>;
@group(0) @binding(3) var wave_sampler: sampler;
@group(0) @binding(4) var seabed_map: texture_depth_2d;

struct VertexOut {
    @builtin(position) position: vec4f,
    @location(0) calm: vec2f,
}

@vertex
fn vs_main(@location(0) g: vec2u, @location(1) origin: vec2f, @location(2) size: f32,
           @location(3) level_cells: vec2u) -> VertexOut {
    let spacing = size / f32(level_cells.y);
    let sea_level = surface.sizes.w;
    let unmorphed = origin + vec2f(g) * spacing;
    let distance = length(vec3f(unmorphed.x, sea_level, unmorphed.y) - frame.camera_position);
    let end = surface.grid.w * surface.grid.z * exp2(f32(level_cells.x));
    let start = end * surface.morph.x;
    let morph = clamp((distance - start) / (end - start), 0.0, 1.0);
    let odd = vec2f(g % vec2u(2u));
    let calm = origin + (vec2f(g) - odd * morph) * spacing;
    var sum = vec3f(0.0);
    for (var c = 0; c < 3; c++) {
        let t = surface.sizes[c];
        let level = max(log2(spacing * (1.0 + morph) / (t / surface.grid.x)), 0.0);
        sum += textureSampleLevel(displacement, wave_sampler, calm / t, c, level).xyz;
    }
    let offset = shoal(sum, water_depth_at(calm));
    let choppiness = surface.grid.y;
    let world = vec3f(calm.x + choppiness * offset.x, sea_level + offset.y, calm.y + choppiness * offset.z);
    var out: VertexOut;
    out.position = frame.view_proj * vec4f(world, 1.0);
    out.calm = calm;
    return out;
}

@fragment
fn fs_main(in: VertexOut) -> @location(0) vec4f {
    return vec4f(in.calm, 0.0, 0.0);
}

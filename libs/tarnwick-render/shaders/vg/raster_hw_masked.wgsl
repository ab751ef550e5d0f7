// The hardware rasteriser of cut-out clusters: as "vg/raster_hw_fragment.wgsl",
// with the corner's texture coordinate and the material carried to the
// fragment, which keeps only where the colour map is solid.

#include "vg/raster_common.wgsl"
#include "vg/vis_write.wgsl"
#include "vg/raster_masked.wgsl"

struct MaskedVertex {
    @builtin(position) position: vec4f,
    @location(0) @interpolate(flat) id: u32,
    @location(1) uv: vec2f,
    @location(2) @interpolate(flat) material: u32,
}

@vertex
fn vs_masked(@builtin(vertex_index) vertex_index: u32, @builtin(instance_index) instance_index: u32) -> MaskedVertex {
    let visible_index = arrayLength(&visible) - 1u - (cull_state.masked_hw_base + instance_index);
    let entry = visible[visible_index];
    let corner = hardware_corner(entry, vertex_index);
    if !corner.drawn {
        return MaskedVertex(vec4f(0.0), 0u, vec2f(0.0), 0u);
    }
    let instance = instances[entry.instance];
    return MaskedVertex(corner.position, (visible_index << 7u) | corner.triangle,
                        material_uv(instance, clusters[entry.cluster], corner.local), instance_material(instance));
}

fn masked_solid(v: MaskedVertex) -> bool {
    let dx = dpdx(v.uv);
    let dy = dpdy(v.uv);
    return surface_solid(v.material, v.uv, max(dot(dx, dx), dot(dy, dy)));
}

@fragment
fn fs_masked(v: MaskedVertex) {
    if !masked_solid(v) {
        return;
    }
    let pixel = vec2u(floor(v.position.xy));
    write_visibility(pixel.y * u32(view.viewport.x) + pixel.x, v.position.z, v.id);
}

@fragment
fn fs_masked_depth(v: MaskedVertex) {
    if !masked_solid(v) {
        discard;
    }
}

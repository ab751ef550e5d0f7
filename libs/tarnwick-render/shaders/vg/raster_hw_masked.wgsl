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
    let dropped = MaskedVertex(vec4f(0.0), 0u, vec2f(0.0), 0u);
    let visible_index = arrayLength(&visible) - 1u - (cull_state.masked_hw_base + instance_index);
    let entry = visible[visible_index];
    let cluster = clusters[entry.cluster];
    let instance = instances[entry.instance];
    let triangle = vertex_index / 3u;
    if triangle >= cluster_triangle_count(cluster) {
        return dropped;
    }
    let t = load_triangle(cluster, triangle);
    let c0 = place_vertex(instance, cluster, t.x);
    let c1 = place_vertex(instance, cluster, t.y);
    let c2 = place_vertex(instance, cluster, t.z);
    let facing = determinant(mat3x3f(c0.xyw, c1.xyw, c2.xyw));
    if facing <= 0.0 && !is_two_sided(instance) {
        return dropped;
    }
    let corner = vertex_index % 3u;
    let position = select(select(c2, c1, corner == 1u), c0, corner == 0u);
    let local = select(select(t.z, t.y, corner == 1u), t.x, corner == 0u);
    return MaskedVertex(position, (visible_index << 7u) | triangle, material_uv(instance, cluster, local),
                        instance_material(instance));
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

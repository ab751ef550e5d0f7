// The software body's cut-out hooks shared by the visibility-buffer and the
// depth-map rasterisers: the list from opaque_end + masked_sw_base on, the
// colour map's coordinates carried per vertex, and each sample kept only
// where the map is solid. The includer supplies hook_depth_bias and
// hook_write. Include-only, after "vg/raster_masked.wgsl" and
// "vg/raster_sw_body.wgsl".

var<workgroup> sw_uv: array<vec2f, MAX_VERTICES>;
var<workgroup> sw_rcp_w: array<f32, MAX_VERTICES>;
var<private> triangle_uv: array<vec2f, 3>;
var<private> triangle_rcp_w: vec3f;
var<private> triangle_s: f32;

fn sw_list_start() -> u32 {
    return cull_state.opaque_end + cull_state.masked_sw_base;
}

fn sw_list_count() -> u32 {
    return cull_state.masked_sw_count - cull_state.masked_sw_base;
}

fn hook_vertex(local: u32, instance: Instance, cluster: Cluster, clip: vec4f) {
    sw_uv[local] = material_uv(instance, cluster, local);
    sw_rcp_w[local] = 1.0 / clip.w;
}

// One level for the whole triangle, from the coordinate's change per sample.
fn hook_triangle(instance: Instance, corners: vec3u, a: vec3f, b: vec3f, c: vec3f) {
    triangle_uv = array<vec2f, 3>(sw_uv[corners.x], sw_uv[corners.y], sw_uv[corners.z]);
    triangle_rcp_w = vec3f(sw_rcp_w[corners.x], sw_rcp_w[corners.y], sw_rcp_w[corners.z]);
    let ab = b.xy - a.xy;
    let ac = c.xy - a.xy;
    let k = 1.0 / (ab.x * ac.y - ac.x * ab.y);
    let du = triangle_uv[1] - triangle_uv[0];
    let dv = triangle_uv[2] - triangle_uv[0];
    let dx = (du * ac.y - dv * ab.y) * k;
    let dy = (dv * ab.x - du * ac.x) * k;
    triangle_s = max(dot(dx, dx), dot(dy, dy));
}

fn hook_covered(instance: Instance, weights: vec3f) -> bool {
    // Perspective-correct weights.
    let w = weights * triangle_rcp_w;
    let p = w / (w.x + w.y + w.z);
    let uv = p.x * triangle_uv[0] + p.y * triangle_uv[1] + p.z * triangle_uv[2];
    return surface_solid(instance_material(instance), uv, triangle_s);
}

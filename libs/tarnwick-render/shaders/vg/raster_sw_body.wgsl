// The software rasteriser body: one workgroup of 128 threads per cluster,
// one thread per triangle, striding over the list when it holds more clusters
// than workgroups. Include-only, after "vg/raster_common.wgsl"; the includer
// supplies the list and the hooks:
//     fn sw_list_start() -> u32        first visible-list entry to draw
//     fn sw_list_count() -> u32        how many
//     fn hook_vertex(local: u32, instance: Instance, cluster: Cluster, clip: vec4f)
//     fn hook_triangle(instance: Instance, corners: vec3u, a: vec3f, b: vec3f, c: vec3f)
//     fn hook_depth_bias(a: vec3f, b: vec3f, c: vec3f) -> f32
//     fn hook_covered(instance: Instance, weights: vec3f) -> bool   (weights of a, b, c)
//     fn hook_write(pixel: u32, depth: f32, id: u32)
// and its entry point calls raster_software.

const GROUP_SIZE: u32 = 128u;
const SUBPIXEL: i32 = 256;
// Wider or taller triangles are not drawn: it keeps the fixed-point edge
// functions inside 32 bits.
const MAX_EXTENT_PX: f32 = 127.0;
const MAX_VERTICES: u32 = 256u;

var<workgroup> sw_screen: array<vec3f, MAX_VERTICES>;
var<workgroup> sw_shared_count: u32;

fn edge_bias(p: vec2i, q: vec2i) -> i32 {
    let d = q - p;
    let top = d.y == 0 && d.x > 0;
    let left = d.y < 0;
    return select(-1, 0, top || left);
}

fn edge(p: vec2i, q: vec2i, s: vec2i) -> i32 {
    return (q.x - p.x) * (s.y - p.y) - (q.y - p.y) * (s.x - p.x);
}

fn raster_triangle(instance: Instance, corners_in: vec3u, id: u32) {
    var corners = corners_in;
    let a = sw_screen[corners.x];
    var b = sw_screen[corners.y];
    var c = sw_screen[corners.z];
    if is_two_sided(instance) && (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x) > 0.0 {
        // A back face of a two-sided material is drawn as the front it is from behind.
        let t = b;
        b = c;
        c = t;
        corners = corners.xzy;
    }
    let lo_f = floor(min(min(a.xy, b.xy), c.xy));
    let hi_f = ceil(max(max(a.xy, b.xy), c.xy));
    // Also refuses corners that are not finite.
    if !all(hi_f - lo_f <= vec2f(MAX_EXTENT_PX)) {
        return;
    }
    let lo = vec2i(lo_f);
    let fa = vec2i(round((a.xy - lo_f) * f32(SUBPIXEL)));
    let fb = vec2i(round((b.xy - lo_f) * f32(SUBPIXEL)));
    let fc = vec2i(round((c.xy - lo_f) * f32(SUBPIXEL)));
    let area = (fb.x - fa.x) * (fc.y - fa.y) - (fb.y - fa.y) * (fc.x - fa.x);
    // Front faces are clockwise with y down; zero area is degenerate.
    if area >= 0 {
        return;
    }
    let p0 = fa;
    let p1 = fc;
    let p2 = fb;
    let z = vec3f(a.z, c.z, b.z);
    let inv_area = 1.0 / f32(-area);

    let low = min(min(fa, fb), fc);
    let high = max(max(fa, fb), fc);
    let first = max(lo + (low + 127) / SUBPIXEL, vec2i(0));
    let last = min(lo + (high + 128) / SUBPIXEL - 1, vec2i(view.viewport) - 1);
    if any(first > last) {
        return;
    }
    let bias = hook_depth_bias(a, b, c);
    hook_triangle(instance, corners, a, b, c);

    let biases = vec3i(edge_bias(p1, p2), edge_bias(p2, p0), edge_bias(p0, p1));
    let s0 = (first - lo) * SUBPIXEL + SUBPIXEL / 2;
    var row = vec3i(edge(p1, p2, s0), edge(p2, p0, s0), edge(p0, p1, s0)) + biases;
    let step_x = vec3i(-(p2.y - p1.y), -(p0.y - p2.y), -(p1.y - p0.y)) * SUBPIXEL;
    let step_y = vec3i(p2.x - p1.x, p0.x - p2.x, p1.x - p0.x) * SUBPIXEL;
    let width = u32(view.viewport.x);
    for (var y = first.y; y <= last.y; y++) {
        var e = row;
        for (var x = first.x; x <= last.x; x++) {
            if all(e >= vec3i(0)) {
                let w = vec3f(e - biases) * inv_area;
                let depth = dot(w, z);
                if depth > 0.0 && hook_covered(instance, vec3f(w.x, w.z, w.y)) {
                    hook_write(u32(y) * width + u32(x), depth + bias, id);
                }
            }
            e += step_x;
        }
        row += step_y;
    }
}

fn raster_software(group: u32, groups: u32, thread: u32) {
    if thread == 0u {
        sw_shared_count = sw_list_count();
    }
    let count = workgroupUniformLoad(&sw_shared_count);
    let start = sw_list_start();
    for (var item = group; item < count; item += groups) {
        let index = start + item;
        let entry = visible[index];
        let cluster = clusters[entry.cluster];
        let instance = instances[entry.instance];
        let vertex_count = cluster_vertex_count(cluster);
        for (var v = thread; v < vertex_count; v += GROUP_SIZE) {
            let clip = place_vertex(instance, cluster, v);
            let ndc = clip.xyz / clip.w;
            sw_screen[v] = vec3f((ndc.x * 0.5 + 0.5) * view.viewport.x, (0.5 - ndc.y * 0.5) * view.viewport.y, ndc.z);
            hook_vertex(v, instance, cluster, clip);
        }
        workgroupBarrier();
        if thread < cluster_triangle_count(cluster) {
            let t = load_triangle(cluster, thread);
            raster_triangle(instance, t, (index << 7u) | thread);
        }
        // The next cluster reuses the screen positions.
        workgroupBarrier();
    }
}

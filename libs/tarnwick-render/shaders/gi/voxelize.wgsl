// Bakes the triangles of the clusters that the auxiliary cull chose for one
// GI level into its voxels: per voxel a surface touches, its albedo (with
// the occupancy byte), its face normal and its emission. `main` scans a
// cluster per workgroup, a triangle per thread; `specks` marks the few
// voxels that a cluster smaller than a voxel covers.

#include "common/math.wgsl"
#include "common/scene.wgsl"
#include "vg/cull_state.wgsl"

struct VoxelizeParams {
    origin: vec3f,
    voxel_size: f32,
    resolution: u32,
    level_offset: u32,
    _pad0: u32,
    _pad1: u32,
}

@group(0) @binding(0) var<uniform> params: VoxelizeParams;
@group(0) @binding(1) var<storage, read> instances: array<Instance>;
@group(0) @binding(2) var<storage, read> clusters: array<Cluster>;
@group(0) @binding(3) var<storage, read> vertices: array<u32>;
@group(0) @binding(4) var<storage, read> triangles: array<u32>;
@group(0) @binding(5) var<storage, read> visible: array<VisibleCluster>;
@group(0) @binding(6) var<storage, read> cull_state: CullStateRead;
@group(0) @binding(7) var<storage, read> materials: array<Material>;
@group(0) @binding(8) var<storage, read_write> voxels: array<atomic<u32>>;
@group(0) @binding(9) var colors: texture_2d_array<f32>;
@group(0) @binding(10) var material_sampler: sampler;

fn vertex_word(word: u32) -> u32 {
    return vertices[word];
}

fn triangle_word(word: u32) -> u32 {
    return triangles[word];
}

#include "common/pool.wgsl"

// The largest emission a voxel holds.
const EMISSIVE_RANGE: f32 = 128.0;
// The colour is an area average, not any one texel.
const COLOR_MIP: f32 = 5.0;
const GROUP_SIZE: u32 = 128u;
const SPECK_GROUP_SIZE: u32 = 64u;

fn color_level(level: f32) -> f32 {
    return min(level, f32(textureNumLevels(colors) - 1u));
}

fn material_color(material: Material, uv: vec2f) -> vec3f {
    if material.texture_layer < 0 {
        return material.base_color.rgb;
    }
    let texel = textureSampleLevel(colors, material_sampler, uv, material.texture_layer, color_level(COLOR_MIP));
    return material.base_color.rgb * texel.rgb;
}

// The albedo of a triangle, from its first vertex.
fn voxel_albedo(instance: Instance, v: PackedVertex, world: vec3f) -> vec3f {
    let index = instance_material(instance);
    let first = materials[index];
    let raw = decode_uv(instance, v);
    if (first.flags & MATERIAL_BLENDS) != 0u {
        // Three kinds of ground by the shares the coordinates hold, each laid by x and z.
        let shares = vec3f(1.0 - raw.x - raw.y, raw.x, raw.y);
        var albedo = vec3f(0.0);
        for (var k = 0u; k < 3u; k++) {
            let m = materials[index + k];
            albedo += shares[k] * material_color(m, world.xz * m.uv_scale);
        }
        return albedo;
    }
    return material_color(first, raw * first.uv_scale);
}

// RGBM: the colour over its peak (at most EMISSIVE_RANGE), the peak in A.
fn emission_code(emission: vec3f) -> u32 {
    let peak = clamp(max(emission.r, max(emission.g, emission.b)) / EMISSIVE_RANGE, 1.0e-6, 1.0);
    let scale = ceil(peak * 255.0) / 255.0;
    return pack4x8unorm(vec4f(clamp(emission / (EMISSIVE_RANGE * scale), vec3f(0.0), vec3f(1.0)), scale));
}

fn write_voxel(cell: vec3i, data: vec3u) {
    let n = i32(params.resolution);
    if any(cell < vec3i(0)) || any(cell >= vec3i(n)) {
        return;
    }
    let index = (u32(cell.z) * params.resolution + u32(cell.y)) * params.resolution + u32(cell.x) + params.level_offset;
    atomicStore(&voxels[3u * index], data.x);
    atomicStore(&voxels[3u * index + 1u], data.y);
    atomicStore(&voxels[3u * index + 2u], data.z);
}

// A cut-out triangle's mask: its corners' texture coordinates, its layer and
// the mip level whose texels are about a voxel across.
struct Mask {
    enabled: bool,
    uv0: vec2f,
    uv1: vec2f,
    uv2: vec2f,
    layer: i32,
    level: f32,
}

fn cross2(a: vec2f, b: vec2f) -> f32 {
    return a.x * b.y - a.y * b.x;
}

// Whether the mask keeps a voxel: its alpha against a threshold fixed to the
// voxel's world cell, so that the right share of an area is solid and the
// same cells stay solid wherever the level's grid lies.
fn mask_keeps(mask: Mask, weights: vec2f, cell: vec3i) -> bool {
    let w1 = clamp(weights.x, 0.0, 1.0);
    let w2 = clamp(weights.y, 0.0, 1.0 - w1);
    let uv = mask.uv0 + (mask.uv1 - mask.uv0) * w1 + (mask.uv2 - mask.uv0) * w2;
    let alpha = textureSampleLevel(colors, material_sampler, uv, mask.layer, mask.level).a;
    let world = cell + vec3i(round(params.origin / params.voxel_size));
    let hash = pcg(pcg(pcg(bitcast<u32>(world.x)) ^ bitcast<u32>(world.y)) ^ bitcast<u32>(world.z));
    let threshold = (f32(hash >> 16u) + 0.5) / 65536.0;
    return alpha > threshold;
}

// Keeps the column centres x of a span with slope x + offset >= 0.
fn clip_span(span: vec2f, slope: f32, offset: f32) -> vec2f {
    if slope > 0.0 {
        return vec2f(max(span.x, -offset / slope), span.y);
    }
    if slope < 0.0 {
        return vec2f(span.x, min(span.y, -offset / slope));
    }
    if offset >= 0.0 {
        return span;
    }
    return vec2f(1.0, 0.0);
}

// Scans a triangle in grid space along the axis its normal faces most,
// row by row within its edges widened by half a voxel, writing the voxels
// its plane crosses in every column.
fn voxelize_triangle(p0: vec3f, p1: vec3f, p2: vec3f, data: vec3u, mask: Mask) {
    let n = cross(p1 - p0, p2 - p0);
    let an = abs(n);
    var u = 0u;
    var v = 1u;
    var w = 2u;
    if an.x >= an.y && an.x >= an.z {
        u = 1u;
        v = 2u;
        w = 0u;
    } else if an.y >= an.z {
        u = 0u;
        v = 2u;
        w = 1u;
    }
    if abs(n[w]) < 1.0e-8 {
        return;
    }
    let a = vec2f(p0[u], p0[v]);
    let b = vec2f(p1[u], p1[v]);
    let c = vec2f(p2[u], p2[v]);
    let res = f32(params.resolution);
    let lo = min(a, min(b, c));
    let hi = max(a, max(b, c));
    let w_lo = min(p0[w], min(p1[w], p2[w]));
    let w_hi = max(p0[w], max(p1[w], p2[w]));
    if any(hi < vec2f(-1.0)) || any(lo > vec2f(res + 1.0)) || w_hi < -1.0 || w_lo > res + 1.0 {
        return;
    }
    let last = i32(params.resolution) - 1;
    let first_cell = clamp(vec2i(floor(lo)), vec2i(0), vec2i(last));
    let last_cell = clamp(vec2i(floor(hi)), vec2i(0), vec2i(last));

    let area = cross2(b - a, c - a);
    let orientation = select(-1.0, 1.0, area >= 0.0);
    let e0 = vec2f(a.y - b.y, b.x - a.x) * orientation;
    let e1 = vec2f(b.y - c.y, c.x - b.x) * orientation;
    let e2 = vec2f(c.y - a.y, a.x - c.x) * orientation;
    let bias0 = -dot(e0, a) + (abs(e0.x) + abs(e0.y)) * 0.5;
    let bias1 = -dot(e1, b) + (abs(e1.x) + abs(e1.y)) * 0.5;
    let bias2 = -dot(e2, c) + (abs(e2.x) + abs(e2.y)) * 0.5;

    let dw_du = -n[u] / n[w];
    let dw_dv = -n[v] / n[w];
    let w0 = p0[w] - dw_du * a.x - dw_dv * a.y;
    let spread = 0.5 * (abs(dw_du) + abs(dw_dv));

    for (var y = first_cell.y; y <= last_cell.y; y++) {
        let py = f32(y) + 0.5;
        var span = vec2f(f32(first_cell.x) + 0.5, f32(last_cell.x) + 0.5);
        span = clip_span(span, e0.x, e0.y * py + bias0);
        span = clip_span(span, e1.x, e1.y * py + bias1);
        span = clip_span(span, e2.x, e2.y * py + bias2);
        if span.x > span.y {
            continue;
        }
        let x_end = i32(floor(span.y - 0.5));
        for (var x = i32(ceil(span.x - 0.5)); x <= x_end; x++) {
            let px = f32(x) + 0.5;
            let depth = w0 + dw_du * px + dw_dv * py;
            var weights = vec2f(0.0);
            if mask.enabled {
                let q = vec2f(px, py) - a;
                weights = vec2f(cross2(q, c - a), cross2(b - a, q)) / area;
            }
            let z_end = i32(floor(depth + spread));
            for (var z = i32(floor(depth - spread)); z <= z_end; z++) {
                var cell = vec3i(0);
                cell[u] = x;
                cell[v] = y;
                cell[w] = z;
                if mask.enabled && !mask_keeps(mask, weights, cell) {
                    continue;
                }
                write_voxel(cell, data);
            }
        }
    }
}

fn world_corner(instance: Instance, cluster: Cluster, local: u32) -> vec3f {
    return transform_point(instance, decode_position(instance, load_vertex(cluster, local)));
}

fn voxelize_entry(entry: VisibleCluster, lane: u32) {
    let cluster = clusters[entry.cluster];
    if lane >= cluster_triangle_count(cluster) {
        return;
    }
    let instance = instances[entry.instance];
    let material = materials[instance_material(instance)];
    let corners = load_triangle(cluster, lane);
    let v0 = load_vertex(cluster, corners.x);
    let w0 = transform_point(instance, decode_position(instance, v0));
    let w1 = world_corner(instance, cluster, corners.y);
    let w2 = world_corner(instance, cluster, corners.z);
    let face = cross(w1 - w0, w2 - w0);
    let face_length = length(face);
    if !(face_length > 0.0) {
        return;
    }
    let albedo = voxel_albedo(instance, v0, w0);
    let data = vec3u(pack4x8unorm(vec4f(albedo, 1.0)), pack2x16snorm(oct_encode(face / face_length)),
                     emission_code(material.emissive * abs(instance.glow)));
    let p0 = (w0 - params.origin) / params.voxel_size;
    let p1 = (w1 - params.origin) / params.voxel_size;
    let p2 = (w2 - params.origin) / params.voxel_size;

    var mask = Mask(false, vec2f(0.0), vec2f(0.0), vec2f(0.0), 0, 0.0);
    if (material.flags & MATERIAL_MASKED) != 0u && material.texture_layer >= 0 {
        let uv0 = decode_uv(instance, v0) * material.uv_scale;
        let uv1 = decode_uv(instance, load_vertex(cluster, corners.y)) * material.uv_scale;
        let uv2 = decode_uv(instance, load_vertex(cluster, corners.z)) * material.uv_scale;
        let uv_area = abs(cross2(uv1 - uv0, uv2 - uv0));
        let voxel_area = max(length(cross(p1 - p0, p2 - p0)), 1.0e-6);
        let width = f32(textureDimensions(colors).x);
        let lod = floor(0.5 * log2(max(uv_area / voxel_area * width * width, 1.0e-6)) + 0.5);
        let level = clamp(lod, 0.0, f32(textureNumLevels(colors) - 1u));
        mask = Mask(true, uv0, uv1, uv2, material.texture_layer, level);
    }
    voxelize_triangle(p0, p1, p2, data, mask);
}

var<workgroup> software_count: u32;

@compute @workgroup_size(128)
fn main(@builtin(workgroup_id) group: vec3u, @builtin(num_workgroups) groups: vec3u,
        @builtin(local_invocation_index) lane: u32) {
    if lane == 0u {
        software_count = cull_state.sw_count;
    }
    let count = workgroupUniformLoad(&software_count);
    for (var item = group.x; item < count; item += groups.x) {
        voxelize_entry(visible[item], lane);
    }
}

// A cluster under a voxel across, marked where its bounds lie: at most two
// voxels along each axis.
fn voxelize_speck(entry: VisibleCluster) {
    let cluster = clusters[entry.cluster];
    let instance = instances[entry.instance];
    let material = materials[instance_material(instance)];
    let corners = load_triangle(cluster, 0u);
    let v0 = load_vertex(cluster, corners.x);
    let w0 = transform_point(instance, decode_position(instance, v0));
    let face = cross(world_corner(instance, cluster, corners.y) - w0, world_corner(instance, cluster, corners.z) - w0);
    var normal = vec3f(0.0, 1.0, 0.0);
    if length(face) > 0.0 {
        normal = normalize(face);
    }
    let data = vec3u(pack4x8unorm(vec4f(voxel_albedo(instance, v0, w0), 1.0)), pack2x16snorm(oct_encode(normal)),
                     emission_code(material.emissive * abs(instance.glow)));
    let centre = (transform_point(instance, cluster.center) - params.origin) / params.voxel_size;
    let reach = cluster.radius * instance.max_scale / params.voxel_size;
    let low = vec3i(floor(centre - reach));
    let high = min(vec3i(floor(centre + reach)), low + vec3i(1));
    for (var z = low.z; z <= high.z; z++) {
        for (var y = low.y; y <= high.y; y++) {
            for (var x = low.x; x <= high.x; x++) {
                write_voxel(vec3i(x, y, z), data);
            }
        }
    }
}

@compute @workgroup_size(64)
fn specks(@builtin(global_invocation_id) id: vec3u, @builtin(num_workgroups) groups: vec3u) {
    let count = cull_state.hw_count - cull_state.hw_base;
    for (var item = id.x; item < count; item += groups.x * SPECK_GROUP_SIZE) {
        voxelize_speck(visible[cull_state.opaque_end - 1u - cull_state.hw_base - item]);
    }
}

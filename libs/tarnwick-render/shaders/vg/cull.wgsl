// The cluster cull of one view ("seed" and "process"). Every drawn instance's
// hierarchy is walked breadth first over a shared queue: each "process"
// dispatch reads the level the dispatch before it appended and appends the
// next one behind it. The cut keeps the clusters whose error projects within
// the view's threshold (or whose finer replacements are not installed), and
// what survives the frustum and occlusion tests is appended to the visible
// list for the rasterisers. Phase 0 defers what fails the occlusion test to
// the retry list, which phase 1 retests against this frame's depth.

#include "common/scene.wgsl"
#include "vg/pass_view.wgsl"
#include "vg/cull_state.wgsl"
#include "common/skin.wgsl"
#include "common/sway.wgsl"

const NODE_PAGE_MASK: u32 = 0x3fffffffu;
const NODE_INSTALLED: u32 = 0x40000000u;

const CLUSTER_BIT: u32 = 0x80000000u;
const REQUEST_KEEP: u32 = 1u;
const REQUEST_LOWEST_LOAD: u32 = 2u;
const REQUEST_PER_PIXEL: f32 = 16.0;
const REQUEST_MAX_PIXELS: f32 = 100000.0;
const REQUEST_ORTHO_WEIGHT: f32 = 0.125;
const PREFETCH_RELAX: f32 = 4.0;
const SOFTWARE_MAX_DIAMETER_PX: f32 = 40.0;
const SOFTWARE_MAX_DIAMETER_TEXELS: f32 = 16.0;
const PROCESS_GROUP_SIZE: u32 = 32u;
// The first two bytes of a bone list that names no bones: too many to list.
const TOO_MANY_BONES: u32 = 0x00ffu;

struct QueueEntry {
    instance: u32,
    item: u32,
}

@group(0) @binding(0) var<uniform> view: PassView;
@group(0) @binding(1) var<storage, read> instances: array<Instance>;
@group(0) @binding(2) var<storage, read> nodes: array<Node>;
@group(0) @binding(3) var<storage, read> clusters: array<Cluster>;
@group(0) @binding(4) var hzb: texture_2d<f32>;
@group(0) @binding(5) var bone_texture: texture_2d<f32>;
@group(0) @binding(6) var bone_lists: texture_2d<u32>;

@group(1) @binding(0) var<storage, read_write> state: CullState;
@group(1) @binding(1) var<storage, read_write> queue: array<QueueEntry>;
@group(1) @binding(2) var<storage, read_write> retry: array<QueueEntry>;
@group(1) @binding(3) var<storage, read_write> visible: array<VisibleCluster>;
@group(1) @binding(4) var<storage, read_write> page_requests: array<atomic<u32>>;

// ---- Measures ----

// The projected error in pixels of an error judged over a sphere; never
// smaller for a sphere that contains another.
fn projected_error(center: vec3f, radius: f32, error: f32) -> f32 {
    if view.is_ortho != 0u {
        var e = error * view.lod_scale;
        if view.eye_lod_scale > 0.0 {
            // A caster's error shows where its shadow lands, anywhere on the
            // line from it away from the light.
            let to_eye = view.eye_position - center;
            let along = max(dot(to_eye, -view.eye_light), 0.0);
            let nearest = sqrt(max(dot(to_eye, to_eye) - along * along, 0.0));
            let d = max(nearest - radius, view.eye_near);
            e = min(e, error * view.eye_lod_scale / d);
        }
        return e;
    }
    let d = max(length(center - view.camera_position) - radius, view.near);
    return error * view.lod_scale / d;
}

fn node_lod_error(instance: Instance, node: Node) -> f32 {
    let s = instance.max_scale;
    return projected_error(transform_point(instance, node.lod_center), (node.lod_radius + instance.lod_margin) * s,
                           node.max_parent_error * s);
}

fn cluster_lod_error(instance: Instance, cluster: Cluster) -> f32 {
    let s = instance.max_scale;
    return projected_error(transform_point(instance, cluster.lod_center),
                           (cluster.lod_radius + instance.lod_margin) * s, cluster.lod_error * s);
}

// Only views through a camera show swaying: the depth maps keep it at rest.
fn view_sways() -> bool {
    return view.is_ortho == 0u;
}

fn node_bounds(instance: Instance, node: Node) -> vec4f {
    let reach = sway_reach(instance, node.center.y, node.radius, view_sways());
    return vec4f(transform_point(instance, node.center), (node.radius + instance.lod_margin + reach) * instance.max_scale);
}

// Where the pose has put cluster `c`: the bones it lists each place its
// centre, and the sphere about their mean holds the cluster moved by any of
// them, so every blend of them too. A cluster with too many bones to list
// is grown by the farthest the pose carries anything instead.
fn posed_cluster_bounds(instance: Instance, cluster: Cluster, c: u32, reach: f32) -> vec4f {
    let at = u32(i32(c) + instance.bone_lists);
    let list = textureLoad(bone_lists, vec2u(at % BONE_TEXTURE_WIDTH, at / BONE_TEXTURE_WIDTH), 0);
    if (list.x & 0xffffu) == TOO_MANY_BONES {
        return vec4f(transform_point(instance, cluster.center), (cluster.radius + instance.lod_margin) * instance.max_scale);
    }
    var places: array<vec3f, 16>;
    var count = 0u;
    var sum = vec3f(0.0);
    var previous = 0u;
    for (var slot = 0u; slot < 16u; slot++) {
        let bone = (list[slot / 4u] >> (8u * (slot % 4u))) & 0xffu;
        // The places left over repeat the last bone.
        if slot > 0u && bone <= previous {
            break;
        }
        previous = bone;
        let place = skin_point(bone_rows(instance.bones, bone, false), cluster.center);
        places[count] = place;
        sum += place;
        count++;
    }
    let mean = sum / f32(count);
    var farthest = reach;
    for (var i = 0u; i < count; i++) {
        farthest = max(farthest, distance(mean, places[i]));
    }
    return vec4f(transform_point(instance, mean), (farthest + cluster.radius) * instance.max_scale);
}

// The bounds of cluster `c` where the pose and the wind can have put it.
fn cluster_bounds(instance: Instance, cluster: Cluster, c: u32) -> vec4f {
    let reach = sway_reach(instance, cluster.center.y, cluster.radius, view_sways());
    if instance_skinned(instance) {
        return posed_cluster_bounds(instance, cluster, c, reach);
    }
    return vec4f(transform_point(instance, cluster.center), (cluster.radius + reach) * instance.max_scale);
}

// ---- Tests ----

fn in_frustum(sphere: vec4f) -> bool {
    for (var i = 0u; i < 6u; i++) {
        let p = view.planes[i];
        if dot(p.xyz, sphere.xyz) + p.w < -sphere.w {
            return false;
        }
    }
    for (var i = 0u; i < min(view.receiver_plane_count, 6u); i++) {
        let p = view.receiver_planes[i];
        if dot(p.xyz, sphere.xyz) + p.w < -sphere.w {
            return false;
        }
    }
    return true;
}

// The screen interval of a sphere along one axis (tight tangent bounds).
fn sphere_interval(a: vec2f, r: f32, scale: f32) -> vec2f {
    let t = vec2f(sqrt(max(dot(a, a) - r * r, 0.0)), r);
    let lo = vec2f(t.x * a.x - t.y * a.y, t.y * a.x + t.x * a.y);
    let hi = vec2f(t.x * a.x + t.y * a.y, -t.y * a.x + t.x * a.y);
    return vec2f(lo.x / lo.y, hi.x / hi.y) * scale * 0.5;
}

// Whether the sphere lies wholly behind the farthest depth under it.
fn occluded(sphere: vec4f) -> bool {
    if view.occlusion_enabled == 0u {
        return false;
    }
    let v = view.occlusion_view * vec4f(sphere.xyz, 1.0);
    let q = vec3f(v.x, v.y, -v.z);
    let r = sphere.w;
    // Touching the near plane: cannot be projected safely.
    if q.z < r + view.near {
        return false;
    }
    let xs = sphere_interval(vec2f(-q.x, -q.z), r, view.proj_scale.x) + 0.5;
    let ys = 0.5 - sphere_interval(vec2f(-q.y, -q.z), r, view.proj_scale.y);
    let uv_min = clamp(vec2f(min(xs.x, xs.y), min(ys.x, ys.y)), vec2f(0.0), vec2f(1.0));
    let uv_max = clamp(vec2f(max(xs.x, xs.y), max(ys.x, ys.y)), vec2f(0.0), vec2f(1.0));
    let extent = (uv_max - uv_min) * view.hzb_size;
    let levels = textureNumLevels(hzb);
    let level = u32(clamp(ceil(log2(max(max(extent.x, extent.y), 1.0))), 0.0, f32(levels - 1u)));
    // Each level halves, down to one texel (the pyramid's level 0 is a power of two).
    let dims = max(textureDimensions(hzb) >> vec2u(level), vec2u(1u));
    let last = vec2i(dims) - 1;
    let t0 = clamp(vec2i(floor(uv_min * vec2f(dims))), vec2i(0), last);
    let t1 = clamp(vec2i(floor(uv_max * vec2f(dims))), vec2i(0), last);
    let farthest = min(min(textureLoad(hzb, t0, level).x, textureLoad(hzb, vec2i(t1.x, t0.y), level).x),
                       min(textureLoad(hzb, vec2i(t0.x, t1.y), level).x, textureLoad(hzb, t1, level).x));
    return view.near / (q.z - r) < farthest;
}

// ---- Lists ----

fn push_queue(entry: QueueEntry) {
    let slot = atomicAdd(&state.write_head, 1u);
    if slot < arrayLength(&queue) {
        queue[slot] = entry;
    } else {
        atomicAdd(&state.dropped, 1u);
    }
}

fn push_retry(entry: QueueEntry) {
    let slot = atomicAdd(&state.retry_count, 1u);
    if slot < arrayLength(&retry) {
        retry[slot] = entry;
    } else {
        atomicAdd(&state.dropped, 1u);
    }
}

fn raise_request(page: u32, value: u32) {
    atomicMax(&page_requests[page], value);
}

// Claims an entry of the opaque or the cut-out part of the visible list;
// false when that part is full.
fn claim(entry: VisibleCluster, software: bool, masked: bool) -> bool {
    let opaque_end = state.opaque_end;
    if masked {
        let end = arrayLength(&visible);
        if atomicAdd(&state.masked_reserved, 1u) >= end - opaque_end {
            atomicAdd(&state.dropped, 1u);
            return false;
        }
        if software {
            visible[opaque_end + atomicAdd(&state.masked_sw_count, 1u)] = entry;
        } else {
            visible[end - 1u - atomicAdd(&state.masked_hw_count, 1u)] = entry;
        }
        return true;
    }
    if atomicAdd(&state.reserved, 1u) >= opaque_end {
        atomicAdd(&state.dropped, 1u);
        return false;
    }
    if software {
        visible[atomicAdd(&state.sw_count, 1u)] = entry;
    } else {
        visible[opaque_end - 1u - atomicAdd(&state.hw_count, 1u)] = entry;
    }
    return true;
}

// A depth map's cluster under a texel or so across, drawn as one point.
fn emit_speck(index: u32, cluster: u32, sphere: vec4f) {
    if view.allow_software == 2u {
        // A voxelisation marks the voxels the bounds touch.
        claim(VisibleCluster(index, cluster), false, false);
        return;
    }
    let clip = view.raster_view_proj * vec4f(sphere.xyz, 1.0);
    let at = vec2f((clip.x * 0.5 + 0.5) * view.viewport.x, (0.5 - clip.y * 0.5) * view.viewport.y);
    let reach = sphere.w * view.lod_scale;
    let last = vec2i(view.viewport) - 1;
    let low = vec2i(floor(at - reach));
    let high = vec2i(floor(at + reach));
    if any(high < vec2i(0)) || any(low > last) || clip.z <= 0.0 || clip.z >= 1.0 {
        return;
    }
    let slot = atomicAdd(&state.speck_count, 1u);
    if slot >= arrayLength(&retry) {
        atomicAdd(&state.dropped, 1u);
        return;
    }
    let m = view.raster_view_proj;
    let depth = min(clip.z + sphere.w * length(vec3f(m[0][2], m[1][2], m[2][2])), 1.0);
    let first = max(low, vec2i(0));
    let more = min(min(high, last) - first, vec2i(3));
    let place = u32(first.x) | (u32(first.y) << 13u) | (u32(more.x) << 26u) | (u32(more.y) << 28u);
    retry[slot] = QueueEntry(place, max(u32((1.0 - depth) * 16777215.0), 1u));
}

// How sharp the cluster's texture is wanted, on the page-request words
// counted from the end.
fn request_texture(instance: Instance, cluster: Cluster, distance: f32) {
    let code = cluster.counts >> 24u;
    if view.is_ortho != 0u || instance.texture_info == NO_TEXTURE || (code == 0u && !blends(instance)) {
        return;
    }
    let layer = instance.texture_info >> 16u;
    let log2_uv_scale = f32(instance.texture_info & 0xffffu) / 256.0 - 128.0;
    let log2_density = select(f32(code) / 8.0 - 16.0, 0.0, blends(instance));
    let pixels_per_unit = view.lod_scale * instance.max_scale / max(distance, view.near);
    let edge = pixels_per_unit * exp2(-log2_density - log2_uv_scale);
    let wanted = u32(min(edge, 65536.0));
    let words = arrayLength(&page_requests);
    atomicMax(&page_requests[words - 1u - layer], wanted);
    if blends(instance) {
        atomicMax(&page_requests[words - 2u - layer], wanted);
        atomicMax(&page_requests[words - 3u - layer], wanted);
    }
}

fn emit_cluster(index: u32, instance: Instance, c: u32) {
    let cluster = clusters[c];
    let sphere = cluster_bounds(instance, cluster, c);
    if !in_frustum(sphere) {
        return;
    }
    if occluded(sphere) {
        if view.phase == 0u {
            push_retry(QueueEntry(index, c | CLUSTER_BIT));
        }
        return;
    }
    if view.speck_texels > 0.0 && view.is_ortho != 0u && !is_masked(instance)
        && 2.0 * sphere.w * view.lod_scale < view.speck_texels {
        emit_speck(index, c, sphere);
        return;
    }
    var software = view.allow_software == 2u;
    if view.allow_software == 1u {
        var size = sphere.w;
        if instance_sways(instance) && !instance_skinned(instance) {
            // Swaying moves a cluster about but hardly changes its size.
            size = cluster.radius * instance.max_scale;
        }
        if view.is_ortho != 0u {
            software = 2.0 * size * view.lod_scale < SOFTWARE_MAX_DIAMETER_TEXELS;
        } else {
            let distance = length(sphere.xyz - view.camera_position) - sphere.w;
            software = distance > view.near && 2.0 * size * view.lod_scale / distance < SOFTWARE_MAX_DIAMETER_PX;
        }
    }
    let masked = view.masked_lists != 0u && is_masked(instance);
    if !claim(VisibleCluster(index, c), software, masked) {
        return;
    }
    request_texture(instance, cluster, length(sphere.xyz - view.camera_position) - sphere.w);
    atomicAdd(&state.triangle_count, cluster_triangle_count(cluster));
}

fn push_children(index: u32, instance: Instance, node: Node) {
    for (var i = node.first; i < node.first + node.count; i++) {
        // Children already fine enough take no queue space.
        if node_lod_error(instance, nodes[i]) > view.lod_threshold {
            push_queue(QueueEntry(index, i));
        }
    }
}

@compute @workgroup_size(64)
fn seed(@builtin(global_invocation_id) id: vec3u, @builtin(num_workgroups) groups: vec3u) {
    let index = id.x + id.y * groups.x * 64u;
    if index >= arrayLength(&instances) {
        return;
    }
    let instance = instances[index];
    if view_draws(view.instance_filter, instance.material) {
        push_queue(QueueEntry(index, instance.root_node));
    }
}

const VISIT_NOTHING: u32 = 0u;
const VISIT_CHILDREN: u32 = 1u;
const VISIT_CLUSTERS: u32 = 2u;

// Tests a queued node, asks for its page, and tells what comes of it: its
// children queued, its clusters tested, or nothing.
fn visit_node(entry: QueueEntry, instance: Instance, node: Node) -> u32 {
    let leaf = node.is_leaf != 0u;
    let page = node.is_leaf & NODE_PAGE_MASK;
    let parent = node_lod_error(instance, node);
    // Even the coarsest parent below is fine enough: nothing under n is needed.
    if parent <= view.lod_threshold {
        return VISIT_NOTHING;
    }
    let bounds = node_bounds(instance, node);
    if !in_frustum(bounds) {
        // Near the camera but out of view: asked for, four times coarser.
        if view.prefetch_radius > 0.0 && view.phase == 0u && parent > view.lod_threshold * PREFETCH_RELAX
            && length(bounds.xyz - view.camera_position) - bounds.w < view.prefetch_radius {
            if leaf {
                raise_request(page, REQUEST_LOWEST_LOAD);
            } else {
                return VISIT_CHILDREN;
            }
        }
        return VISIT_NOTHING;
    }
    if occluded(bounds) {
        if view.phase == 0u {
            push_retry(entry);
            if leaf {
                raise_request(page, REQUEST_KEEP);
            }
        }
        return VISIT_NOTHING;
    }
    if !leaf {
        return VISIT_CHILDREN;
    }
    let weight = select(1.0, REQUEST_ORTHO_WEIGHT, view.is_ortho != 0u);
    raise_request(page, REQUEST_LOWEST_LOAD + u32(min(parent, REQUEST_MAX_PIXELS) * weight * REQUEST_PER_PIXEL));
    if view.hold_requests != 0u {
        // A kept view asks only now, as it is drawn.
        atomicOr(&page_requests[view.hold_requests + page / 32u], 1u << (page % 32u));
    }
    if (node.is_leaf & NODE_INSTALLED) == 0u {
        return VISIT_NOTHING;
    }
    return VISIT_CLUSTERS;
}

@compute @workgroup_size(32)
fn process(@builtin(global_invocation_id) id: vec3u, @builtin(num_workgroups) groups: vec3u) {
    let slot = state.read_begin + id.x + id.y * groups.x * PROCESS_GROUP_SIZE;
    if slot >= state.read_end || slot >= arrayLength(&queue) {
        return;
    }
    let entry = queue[slot];
    let instance = instances[entry.instance];
    // A retried cluster is emitted as it is; a leaf's clusters only when fine
    // enough. Both go through the one call below: a CPU driver's compiler
    // writes out each call of a large function again.
    let retried = (entry.item & CLUSTER_BIT) != 0u;
    var first = entry.item & 0x7fffffffu;
    var end = first + 1u;
    if !retried {
        let node = nodes[entry.item];
        let visit = visit_node(entry, instance, node);
        if visit == VISIT_CHILDREN {
            push_children(entry.instance, instance, node);
        }
        if visit != VISIT_CLUSTERS {
            return;
        }
        first = node.first;
        end = node.first + node.count;
    }
    for (var c = first; c < end; c++) {
        if !retried {
            let cluster = clusters[c];
            if !(cluster_lod_error(instance, cluster) <= view.lod_threshold
                 || (cluster.counts & CLUSTER_CHILDREN_MISSING) != 0u) {
                continue;
            }
        }
        emit_cluster(entry.instance, instance, c);
    }
}

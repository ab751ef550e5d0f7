// The scene's GPU records and their flag constants, with the decoders every
// pass shares. The host keeps exact twins of these records: a field changes
// on both sides together.
// Include-only; an includer declares its own bindings of these records.

const MAX_CLUSTER_TRIANGLES: u32 = 128u;
const CLUSTER_CHILDREN_MISSING: u32 = 0x10000u;

const INSTANCE_MATERIAL_MASK: u32 = 0x007fffffu;
const INSTANCE_TWO_SIDED: u32 = 0x80000000u;
const INSTANCE_MOVABLE: u32 = 0x40000000u;
const INSTANCE_HIDDEN: u32 = 0x20000000u;
const INSTANCE_STAYS_IN_GI: u32 = 0x10000000u;
const INSTANCE_MASKED: u32 = 0x08000000u;
const INSTANCE_SWAYS: u32 = 0x04000000u;
const INSTANCE_TREE: u32 = 0x02000000u;
const INSTANCE_FLUTTERS: u32 = 0x01000000u;
const INSTANCE_BLENDS: u32 = 0x00800000u;

const NO_TEXTURE: u32 = 0xffffffffu;

const MATERIAL_TWO_SIDED: u32 = 1u;
const MATERIAL_FOLIAGE: u32 = 2u;
const MATERIAL_MASKED: u32 = 4u;
const MATERIAL_SWAYS: u32 = 8u;
const MATERIAL_TREE: u32 = 16u;
const MATERIAL_BLENDS: u32 = 32u;
const MATERIAL_GLOW_SHIFT: u32 = 16u;
const MATERIAL_GLOW_AVERAGE: f32 = 0.1;

const TIER_MIDDLE: u32 = 1u;
const TIER_TOP: u32 = 2u;

struct Cluster {
    center: vec3f,
    radius: f32,
    lod_center: vec3f,
    lod_radius: f32,
    lod_error: f32,
    vertex_offset: u32,
    triangle_offset: u32,
    counts: u32,
}

struct Node {
    center: vec3f,
    radius: f32,
    lod_center: vec3f,
    lod_radius: f32,
    max_parent_error: f32,
    first: u32,
    count: u32,
    is_leaf: u32,
}

struct Instance {
    world_0: vec4f,
    world_1: vec4f,
    world_2: vec4f,
    prev_world_0: vec4f,
    prev_world_1: vec4f,
    prev_world_2: vec4f,
    normal_0: vec4f,
    normal_1: vec4f,
    normal_2: vec4f,
    quant_origin: vec3f,
    quant_step: f32,
    uv_origin: vec2f,
    uv_step: vec2f,
    root_node: u32,
    material: u32,
    max_scale: f32,
    texture_info: u32,
    glow: f32,
    bones: u32,
    bone_lists: i32,
    lod_margin: f32,
}

struct Material {
    base_color: vec4f,
    emissive: vec3f,
    flags: u32,
    roughness: f32,
    metallic: f32,
    uv_scale: f32,
    normal_strength: f32,
    texture_layer: i32,
    macro_variation: f32,
    texture_tier: u32,
    texture_slot: u32,
}

struct Light {
    position: vec3f,
    range: f32,
    intensity: vec3f,
    _pad: u32,
}

struct VisibleCluster {
    instance: u32,
    cluster: u32,
}

// Three pool words of one vertex: grid x | y << 16, z | normal << 16, u | v << 16.
struct PackedVertex {
    a: u32,
    b: u32,
    c: u32,
}

fn instance_material(instance: Instance) -> u32 {
    return instance.material & INSTANCE_MATERIAL_MASK;
}

fn is_two_sided(instance: Instance) -> bool {
    return (instance.material & INSTANCE_TWO_SIDED) != 0u;
}

fn is_movable(instance: Instance) -> bool {
    return (instance.material & INSTANCE_MOVABLE) != 0u;
}

fn is_hidden(instance: Instance) -> bool {
    return (instance.material & INSTANCE_HIDDEN) != 0u;
}

fn stays_in_gi(instance: Instance) -> bool {
    return (instance.material & INSTANCE_STAYS_IN_GI) != 0u;
}

fn is_masked(instance: Instance) -> bool {
    return (instance.material & INSTANCE_MASKED) != 0u;
}

fn sways(instance: Instance) -> bool {
    return (instance.material & INSTANCE_SWAYS) != 0u;
}

fn is_tree(instance: Instance) -> bool {
    return (instance.material & INSTANCE_TREE) != 0u;
}

fn flutters(instance: Instance) -> bool {
    return (instance.material & INSTANCE_FLUTTERS) != 0u;
}

fn blends(instance: Instance) -> bool {
    return (instance.material & INSTANCE_BLENDS) != 0u;
}

fn cluster_vertex_count(cluster: Cluster) -> u32 {
    return cluster.counts & 0xffu;
}

fn cluster_triangle_count(cluster: Cluster) -> u32 {
    return (cluster.counts >> 8u) & 0xffu;
}

fn transform_point(instance: Instance, p: vec3f) -> vec3f {
    let h = vec4f(p, 1.0);
    return vec3f(dot(instance.world_0, h), dot(instance.world_1, h), dot(instance.world_2, h));
}

fn transform_prev_point(instance: Instance, p: vec3f) -> vec3f {
    let h = vec4f(p, 1.0);
    return vec3f(dot(instance.prev_world_0, h), dot(instance.prev_world_1, h), dot(instance.prev_world_2, h));
}

fn transform_normal(instance: Instance, n: vec3f) -> vec3f {
    let h = vec4f(n, 0.0);
    return normalize(vec3f(dot(instance.normal_0, h), dot(instance.normal_1, h), dot(instance.normal_2, h)));
}

fn decode_position(instance: Instance, v: PackedVertex) -> vec3f {
    let grid = vec3f(f32(v.a & 0xffffu), f32(v.a >> 16u), f32(v.b & 0xffffu));
    return instance.quant_origin + grid * instance.quant_step;
}

// Signed octahedral bytes in bits 16-23 and 24-31 of word b.
fn decode_normal(v: PackedVertex) -> vec3f {
    let e = vec2f(f32(extractBits(i32(v.b), 16u, 8u)), f32(extractBits(i32(v.b), 24u, 8u))) / 127.0;
    var n = vec3f(e.x, e.y, 1.0 - abs(e.x) - abs(e.y));
    if n.z < 0.0 {
        let s = select(vec2f(-1.0), vec2f(1.0), n.xy >= vec2f(0.0));
        n = vec3f((vec2f(1.0) - abs(n.yx)) * s, n.z);
    }
    return normalize(n);
}

fn decode_uv(instance: Instance, v: PackedVertex) -> vec2f {
    let grid = vec2f(f32(v.c & 0xffffu), f32(v.c >> 16u));
    return instance.uv_origin + grid * instance.uv_step;
}

// Where a cluster's data lies in the page pool: vertices (three words each)
// from `vertex_offset`, the skins after them (two words each), and the
// triangles as a stream of 24-bit corner triples from `triangle_offset`.
// Include-only, after "common/scene.wgsl". The includer binds the pool once,
// as a read-only storage array of u32 named `pool`, or twice, as `vertices`
// and `triangles` (the banded rewrite finds the pool by those declarations, so
// they are not spelled out here), and defines
//     fn vertex_word(word: u32) -> u32
//     fn triangle_word(word: u32) -> u32
// which read the binding that holds each.

fn load_vertex(cluster: Cluster, local: u32) -> PackedVertex {
    let at = cluster.vertex_offset + 3u * local;
    return PackedVertex(vertex_word(at), vertex_word(at + 1u), vertex_word(at + 2u));
}

// Four bone numbers (a byte each) and their four weights (a byte each).
fn load_skin(cluster: Cluster, local: u32) -> vec2u {
    let at = cluster.vertex_offset + 3u * cluster_vertex_count(cluster) + 2u * local;
    return vec2u(vertex_word(at), vertex_word(at + 1u));
}

// The three corners of triangle `index` among the cluster's vertices.
fn load_triangle(cluster: Cluster, index: u32) -> vec3u {
    let bit = 24u * index;
    let at = cluster.triangle_offset + (bit >> 5u);
    let shift = bit & 31u;
    var packed = triangle_word(at) >> shift;
    if shift > 8u {
        packed = packed | (triangle_word(at + 1u) << (32u - shift));
    }
    return vec3u(packed & 0xffu, (packed >> 8u) & 0xffu, (packed >> 16u) & 0xffu);
}

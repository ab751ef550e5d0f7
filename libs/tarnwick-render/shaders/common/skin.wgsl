// Posing: a skinned vertex is a weighted blend of up to four bones' skinning
// matrices, read from the bone texture. A bone takes three texels there (the
// top three rows of its matrix), from its skin's first texel on; the top
// half of the texture holds this frame's matrices and the same texels half
// the texture further down hold last frame's.
// Include-only, after "common/scene.wgsl"; the includer declares
//     var bone_texture: texture_2d<f32>;

// `Instance.bones` of an instance that no posed skin moves.
const NO_BONES: u32 = 0xffffffffu;
// Turned false for a scene with nothing skinned, which then pays nothing.
const SKINNING: bool = true;
// Twin of BONE_TEXTURE_WIDTH in skin.
const BONE_TEXTURE_WIDTH: u32 = 1024u;

// A blended skinning matrix's top three rows (x, y, z, translation each).
struct Skinning {
    row0: vec4f,
    row1: vec4f,
    row2: vec4f,
}

fn instance_skinned(instance: Instance) -> bool {
    return SKINNING && instance.bones != NO_BONES;
}

fn bone_texel(address: u32, rows_down: u32) -> vec4f {
    let at = vec2u(address % BONE_TEXTURE_WIDTH, address / BONE_TEXTURE_WIDTH + rows_down);
    return textureLoad(bone_texture, at, 0);
}

// One bone's rows, this frame's or last frame's.
fn bone_rows(base: u32, bone: u32, previous: bool) -> Skinning {
    let rows_down = select(0u, textureDimensions(bone_texture).y / 2u, previous);
    let at = base + 3u * bone;
    return Skinning(bone_texel(at, rows_down), bone_texel(at + 1u, rows_down), bone_texel(at + 2u, rows_down));
}

// A vertex's blend: `skin` holds four bone numbers (x) and their weights
// (y), a byte each; the used slots come first and their weights sum to 255,
// so the first zero weight ends the list.
fn skin_rows(base: u32, skin: vec2u, previous: bool) -> Skinning {
    var s = Skinning(vec4f(0.0), vec4f(0.0), vec4f(0.0));
    for (var slot = 0u; slot < 4u; slot++) {
        let weight = (skin.y >> (8u * slot)) & 0xffu;
        if weight == 0u {
            break;
        }
        let rows = bone_rows(base, (skin.x >> (8u * slot)) & 0xffu, previous);
        let w = f32(weight) / 255.0;
        s.row0 += rows.row0 * w;
        s.row1 += rows.row1 * w;
        s.row2 += rows.row2 * w;
    }
    return s;
}

fn skin_point(s: Skinning, p: vec3f) -> vec3f {
    let h = vec4f(p, 1.0);
    return vec3f(dot(s.row0, h), dot(s.row1, h), dot(s.row2, h));
}

fn skin_direction(s: Skinning, d: vec3f) -> vec3f {
    return vec3f(dot(s.row0.xyz, d), dot(s.row1.xyz, d), dot(s.row2.xyz, d));
}

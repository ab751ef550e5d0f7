// The scene's depth copied into the particles' depth attachment, so that
// particle fragments hidden behind the scene are rejected before shading.

@group(0) @binding(0) var scene_depth: texture_2d<f32>;

struct FullScreen {
    @builtin(position) position: vec4f,
}

@vertex
fn vs_fullscreen(@builtin(vertex_index) index: u32) -> FullScreen {
    let uv = vec2f(f32((index << 1u) & 2u), f32(index & 2u));
    return FullScreen(vec4f(uv * 2.0 - 1.0, 0.0, 1.0));
}

@fragment
fn fs_main(in: FullScreen) -> @builtin(frag_depth) f32 {
    return textureLoad(scene_depth, vec2u(in.position.xy), 0).r;
}

// A lightning bolt's channel drawn into the lit scene: each segment a
// camera-facing ribbon, a white-hot core in a soft glow, added to the scene's
// light and hidden behind the scene. Far bolts are drawn at least 2.5 pixels
// wide, spreading the same light over the wider ribbon.

#include "common/frame.wgsl"

// Twin of `BoltUniform` in lightning (32 bytes).
struct BoltParams {
    // The channel's radiance at full brightness; w how bright it is now.
    color: vec4f,
    // x the air's extinction per metre, y the segments in use.
    air: vec4f,
}

// Twin of `Segment` in lightning (32 bytes).
struct Segment {
    // Upper end, width (metres).
    a: vec4f,
    // Lower end, brightness 0..1.
    b: vec4f,
}

@group(0) @binding(0) var<uniform> frame: Frame;
@group(0) @binding(1) var<uniform> bolt: BoltParams;
@group(0) @binding(2) var<storage, read> segments: array<Segment>;
@group(0) @binding(3) var scene_depth: texture_2d<f32>;

// Pixels: the narrowest a ribbon is drawn, and how far its glow reaches.
const LEAST_WIDTH: f32 = 2.5;
const GLOW_WIDTH: f32 = 3.0;

struct RibbonVertex {
    @builtin(position) position: vec4f,
    @location(0) colour: vec3f,
    // -1 to 1 across the ribbon.
    @location(1) across: f32,
}

fn to_pixels(clip: vec4f) -> vec2f {
    return clip.xy / clip.w * 0.5 * frame.viewport;
}

@vertex
fn vs_main(@builtin(vertex_index) vertex: u32, @builtin(instance_index) instance: u32) -> RibbonVertex {
    let none = RibbonVertex(vec4f(0.0), vec3f(0.0), 0.0);
    if f32(instance) >= bolt.air.y {
        return none;
    }
    let segment = segments[instance];
    let a = frame.view_proj * vec4f(segment.a.xyz, 1.0);
    let b = frame.view_proj * vec4f(segment.b.xyz, 1.0);
    if a.w < frame.near || b.w < frame.near {
        return none;
    }
    let pa = to_pixels(a);
    let pb = to_pixels(b);
    var along = pb - pa;
    if length(along) < 0.001 {
        along = vec2f(0.0, 0.001);
    }
    let direction = normalize(along);
    let side = vec2f(-direction.y, direction.x);
    let right = vec3f(frame.view[0].x, frame.view[1].x, frame.view[2].x);
    let beside = frame.view_proj * vec4f(segment.a.xyz + right * segment.a.w, 1.0);
    let true_width = length(to_pixels(beside) - pa);
    let drawn_width = max(GLOW_WIDTH * true_width, LEAST_WIDTH);

    let corner = vertex % 6u;
    let across = array<f32, 6>(-1.0, 1.0, -1.0, -1.0, 1.0, 1.0)[corner];
    let at_lower = array<bool, 6>(false, false, true, true, false, true)[corner];
    let end = select(a, b, at_lower);
    let px = select(pa, pb, at_lower) + side * across * 0.5 * drawn_width;
    let position = vec4f(px / (0.5 * frame.viewport) * end.w, end.z, end.w);

    let middle = 0.5 * (segment.a.xyz + segment.b.xyz);
    let air = exp(-length(middle - frame.camera_position) * bolt.air.x);
    let spread = clamp(max(true_width, 0.3) * GLOW_WIDTH / drawn_width, 0.05, 1.0);
    let colour = bolt.color.rgb * bolt.color.w * segment.b.w * air * spread;
    return RibbonVertex(position, colour, across);
}

@fragment
fn fs_main(v: RibbonVertex) -> @location(0) vec4f {
    // Reversed depth: the scene is in front where its depth is greater.
    if textureLoad(scene_depth, vec2i(v.position.xy), 0).r > v.position.z {
        discard;
    }
    let x = v.across;
    return vec4f(v.colour * (exp(-18.0 * x * x) + 0.35 * exp(-3.0 * x * x)), 0.0);
}

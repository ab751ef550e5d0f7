// The sun's shadows as the shading passes read them: the `Shadows` uniform
// of the four cascades and the movable instances' layer, and the lit
// fraction of a point and of the air in front of it.
// Include-only; the includer declares `shadows: Shadows` (uniform),
// `shadow_maps` (texture_depth_2d_array) and `shadow_sampler`
// (sampler_comparison), and includes "common/environment.wgsl".

const CASCADE_COUNT: u32 = 4u;
// The array layer of the movable instances.
const MOVING_LAYER: u32 = 4u;
const DISK_SAMPLES: u32 = 12u;
const AIR_SAMPLES: u32 = 4u;
// Between cascades the dither starts this far from one split to the next.
const CASCADE_BLEND: f32 = 0.85;
const GOLDEN_ANGLE: f32 = 2.399963;

// The unturned disc: sample i at radius sqrt((i + 0.5) / 12), angle i times
// the golden angle.
const VOGEL_DISC = array<vec2f, 12>(
    vec2f(0.204124145, 0.000000000),
    vec2f(-0.260699212, 0.238821944),
    vec2f(0.039903992, -0.454687810),
    vec2f(0.328594836, 0.428593164),
    vec2f(-0.603011493, -0.106663671),
    vec2f(0.571224618, -0.363367265),
    vec2f(-0.191062615, 0.710747314),
    vec2f(-0.364380125, -0.701589000),
    vec2f(0.790557203, 0.288708576),
    vec2f(-0.822441784, 0.339494003),
    vec2f(0.396469678, -0.847237744),
    vec2f(0.292984806, 0.934073464));

// Twin of the host's `Shadows` (304 bytes).
struct Shadows {
    view_proj: array<mat4x4f, 4>,
    // Distance from the camera at the far end of each cascade, metres.
    splits: vec4f,
    // World size of one texel of each cascade's map.
    texel_size: vec4f,
    // 1 per cascade whose movable instances were drawn this frame.
    moving: vec4f,
}

// Where cascade k's quarter of the moving layer starts, in UV.
fn moving_quarter(cascade: u32) -> vec2f {
    return vec2f(f32(cascade % 2u), f32(cascade / 2u)) * 0.5;
}

// The first cascade whose split lies beyond `distance`; CASCADE_COUNT when none.
fn cascade_at(distance: f32) -> u32 {
    for (var i = 0u; i < CASCADE_COUNT; i++) {
        if (distance < shadows.splits[i]) {
            return i;
        }
    }
    return CASCADE_COUNT;
}

// The lit fraction of one map (the part of `layer` from `origin`, `scale`
// across) seen through cascade `cascade`'s matrix: 12 comparison samples on
// a Vogel disc turned by `angle`, the point first pushed off its surface,
// further as the light grazes it.
fn sample_map(cascade: u32, layer: u32, origin: vec2f, scale: f32, texel: f32, world: vec3f, normal: vec3f,
              angle: f32) -> f32 {
    let n_dot_l = clamp(dot(normal, frame.sun_direction), 0.05, 1.0);
    let slope = min(sqrt(1.0 - n_dot_l * n_dot_l) / n_dot_l, 8.0);
    let point = world + normal * texel * (1.2 + slope * 0.8);
    let clip = shadows.view_proj[cascade] * vec4f(point, 1.0);
    let uv = vec2f(clip.x * 0.5 + 0.5, 0.5 - clip.y * 0.5);
    if (any(uv < vec2f(0.0)) || any(uv > vec2f(1.0)) || clip.z > 1.0) {
        return 1.0;
    }
    let size = f32(textureDimensions(shadow_maps).x);
    // 1.5 texels, or 0.027 m where texels are finer, so the penumbra keeps its size.
    let radius = max(0.018 / texel, 1.0) * 1.5 / size;
    let inset = 0.5 / size;
    // The disc turned by `angle` once, rather than a sine and cosine a sample.
    let turn = vec2f(cos(angle), sin(angle));
    var sum = 0.0;
    for (var i = 0u; i < DISK_SAMPLES; i++) {
        let spot = VOGEL_DISC[i];
        let offset = vec2f(spot.x * turn.x - spot.y * turn.y, spot.x * turn.y + spot.y * turn.x) * radius;
        // No sample leaves the map's own part of the layer.
        let at = clamp(origin + uv * scale + offset, origin + vec2f(inset), origin + vec2f(scale - inset));
        sum += textureSampleCompareLevel(shadow_maps, shadow_sampler, at, layer, clip.z);
    }
    return sum / f32(DISK_SAMPLES);
}

// A cascade's kept map, times its quarter of the moving layer when the
// movable instances near it were drawn this frame.
fn sample_cascade(cascade: u32, world: vec3f, normal: vec3f, angle: f32) -> f32 {
    let texel = shadows.texel_size[cascade];
    var lit = sample_map(cascade, cascade, vec2f(0.0), 1.0, texel, world, normal, angle);
    if (shadows.moving[cascade] > 0.5) {
        lit *= sample_map(cascade, MOVING_LAYER, moving_quarter(cascade), 0.5, 2.0 * texel, world, normal, angle);
    }
    return lit;
}

// The lit fraction (0..1) of a point at `distance` from the camera on a
// surface with `normal`; `noise` in [0, 1) dithers between cascades and
// turns the filter, which TAA smooths.
fn sun_shadow(world: vec3f, normal: vec3f, distance: f32, noise: f32) -> f32 {
    var cascade = cascade_at(distance);
    if (cascade >= CASCADE_COUNT) {
        return 1.0;
    }
    let split = shadows.splits[cascade];
    var previous = 0.0;
    if (cascade > 0u) {
        previous = shadows.splits[cascade - 1u];
    }
    let blend_start = previous + CASCADE_BLEND * (split - previous);
    if (distance > blend_start && cascade < CASCADE_COUNT - 1u
        && noise < (distance - blend_start) / (split - blend_start)) {
        cascade += 1u;
    }
    var shadow = sample_cascade(cascade, world, normal, noise * TAU);
    if (cascade == CASCADE_COUNT - 1u) {
        // The shadows end without an edge.
        let last = shadows.splits[CASCADE_COUNT - 1u];
        shadow = mix(shadow, 1.0, smoothstep(0.8 * last, last, distance));
    }
    return shadow;
}

// One unfiltered look of the air at a point `distance` from the camera into
// its cascade's kept map.
fn air_tap(point: vec3f, distance: f32) -> f32 {
    let cascade = cascade_at(distance);
    if (cascade >= CASCADE_COUNT) {
        return 1.0;
    }
    let clip = shadows.view_proj[cascade] * vec4f(point, 1.0);
    let uv = vec2f(clip.x * 0.5 + 0.5, 0.5 - clip.y * 0.5);
    if (any(uv < vec2f(0.0)) || any(uv > vec2f(1.0)) || clip.z > 1.0) {
        return 1.0;
    }
    return textureSampleCompareLevel(shadow_maps, shadow_sampler, uv, cascade, clip.z);
}

// How much of the air between the camera and a surface `distance` away
// along -`view` the light reaches.
fn air_lit(view: vec3f, distance: f32, noise: f32) -> f32 {
    var lit = 0.0;
    for (var i = 0u; i < AIR_SAMPLES; i++) {
        let along = distance * (f32(i) + noise) / f32(AIR_SAMPLES);
        lit += air_tap(frame.camera_position - view * along, along);
    }
    return lit / f32(AIR_SAMPLES);
}

// The rain uniform every rain shader reads, and where a world spot lies in
// the rain map.
// Include-only; the includer declares its binding.

// Texels along each side of the rain map (twin of `MAP_TEXELS` in rain).
const RAIN_MAP_TEXELS: f32 = 512.0;
// Metres: a surface this little below the first surface the rain meets
// counts as that surface.
const SHELTER_MARGIN: f32 = 0.15;
// The rain map's height where nothing was drawn.
const NOTHING_BELOW: f32 = -1.0e5;

// Twin of `RainUniform` in rain (112 bytes).
struct RainParams {
    // Rain map corner x, z, metres per texel, 1 once the map is drawn.
    map: vec4f,
    // Camera x, y, z, seconds since the rain began.
    camera: vec4f,
    // Mean wind x, z, air offset x, z.
    wind: vec4f,
    // Rate (mm/h), visible drop density, wetness of open surfaces, puddle fill.
    rain: vec4f,
    // Drop diameter, fall speed, streak exposure, layers of drops.
    drops: vec4f,
    // Eave drip strength.
    extra: vec4f,
    // Light volume corner x, y, z, metres per cell.
    light: vec4f,
}

// World (x, z) as a rain map texel coordinate: texel i covers [i, i + 1).
fn rain_map_texel(map: vec4f, xz: vec2f) -> vec2f {
    return (xz - map.xy) / map.z;
}

// The map has been drawn and the coordinate lies on it.
fn in_rain_map(map: vec4f, texel: vec2f) -> bool {
    return map.w > 0.5 && all(texel >= vec2f(0.0)) && all(texel < vec2f(RAIN_MAP_TEXELS));
}

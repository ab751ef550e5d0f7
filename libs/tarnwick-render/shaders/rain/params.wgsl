// The rain uniform every rain shader reads.
// Include-only; the includer declares its binding.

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

// What is seen in the sky beyond the air: the sun's disc, the moon, the
// stars and the Milky Way.
// Include-only; "common/environment.wgsl" comes first, and the includer
// declares the baked map `milky_way_tex`.

#include "sky/milky_way.wgsl"

// Radiance to add to the clear sky towards the unit `direction`;
// `pixel_angle` is the angle one pixel spans.
fn sky_bodies(direction: vec3f, pixel_angle: f32) -> vec3f {
    // Stand-in until the sun disc, moon and stars are built: an empty sky.
    return vec3f(0.0);
}

// The ocean surface's per-frame parameters, read by the surface draw, its
// shading and the water line.
// Include-only.

// Twin of `SurfaceUniform` in ocean/surface (336 bytes).
struct SurfaceParams {
    // Tile widths of the three cascades (m); the calm sea's level.
    sizes: vec4f,
    // The waves' texels across a tile; choppiness; the finest patch's width;
    // each level's range in its patches' widths.
    grid: vec4f,
    // x: where blending to the coarser grid starts, as a share of a range.
    morph: vec4f,
    // The water's absorption and scattering per metre, red, green, blue.
    absorption: vec4f,
    scattering: vec4f,
    // Start and step of the slope table in log10 of wavenumber; the
    // shortest wave drawn (rad/m); the smoothest water as GGX alpha.
    slope_range: vec4f,
    // The unresolved-slope table: entry i at component i % 4 of vector i / 4.
    slopes: array<vec4f, 8>,
    // The seabed map's projection of world points (depth 0 at its top).
    seabed_view_proj: mat4x4f,
    // Top of the map (m) and how far down it reaches (m).
    seabed: vec4f,
    // The wind near the water, packed: (mean, gusts, turbulence), (offset, time, 0).
    wind: array<vec4f, 2>,
}

// The light tiles' layout, shared by the pass that builds them and the pass
// that reads them: per 16 x 16-pixel tile, row by row, 128 words: the
// count, then up to 127 indices into the scene's lights.
// Include-only.

const TILE_SIZE: u32 = 16u;
const TILE_MAX_LIGHTS: u32 = 127u;
const TILE_WORDS: u32 = 128u;

// The first word of `tile` in a viewport of `viewport` pixels.
fn light_tile_base(tile: vec2u, viewport: vec2u) -> u32 {
    let across = (viewport.x + TILE_SIZE - 1u) / TILE_SIZE;
    return (tile.y * across + tile.x) * TILE_WORDS;
}

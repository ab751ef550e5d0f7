// The depth words of a depth map drawn in software (group 1 "software
// depth"): per texel the drawing's stamp in the top byte over the reversed
// depth in 24 bits, so that the atomic maximum keeps the nearest sample of
// the newest drawing. Include-only, after the includer's `view: PassView`.

const DEPTH_STAMP_SHIFT: u32 = 24u;
const DEPTH_STAMP_RANGE: f32 = 16777215.0;

@group(1) @binding(0) var<storage, read_write> depth_words: array<atomic<u32>>;

fn raise_depth_word(texel: u32, word: u32) {
    atomicMax(&depth_words[texel], word);
}

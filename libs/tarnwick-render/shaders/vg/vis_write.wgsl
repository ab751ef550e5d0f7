// The visibility write shared by both rasterisers (group 1 "visibility").
// Depth decides who wins: positive floats order like their bit patterns, so
// the depth words compare as unsigned integers, greater nearer. The id
// follows the depth; when two writers race on a pixel the id may briefly be
// the loser's, a one-pixel, one-frame error.

@group(1) @binding(0) var<storage, read_write> depth_words: array<atomic<u32>>;
@group(1) @binding(1) var<storage, read_write> id_words: array<atomic<u32>>;

fn write_visibility(pixel: u32, depth: f32, id: u32) {
    let bits = bitcast<u32>(depth);
    var current = atomicLoad(&depth_words[pixel]);
    loop {
        // A nearer or equal surface is there: the first writer keeps the pixel.
        if bits <= current {
            return;
        }
        let result = atomicCompareExchangeWeak(&depth_words[pixel], current, bits);
        if result.exchanged {
            break;
        }
        current = result.old_value;
    }
    atomicStore(&id_words[pixel], id);
}

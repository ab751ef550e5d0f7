// One line of the inverse transform in workgroup memory: radix 2, the
// input at bit-reversed places, one butterfly per thread per stage. Each
// four-float entry holds two complex numbers, so a line carries four
// complex fields of a texel at once.
// Include-only; the includer includes "ocean/common.wgsl" (for SIZE).

var<workgroup> line_a: array<vec4f, SIZE>;
var<workgroup> line_b: array<vec4f, SIZE>;

fn bit_reversed(i: u32) -> u32 {
    return reverseBits(i) >> (32u - firstTrailingBit(SIZE));
}

fn turn_pair(v: vec4f, w: vec2f) -> vec4f {
    return vec4f(complex_mul(v.xy, w), complex_mul(v.zw, w));
}

// The unnormalised inverse transform of both lines, sum of value x
// e^(+2 pi i n x / SIZE); thread t does butterfly t of each stage. The
// caller has loaded the lines and passed a barrier.
fn transform_line(t: u32) {
    for (var half = 1u; half < SIZE; half = half * 2u) {
        let position = t & (half - 1u);
        let first = (t - position) * 2u + position;
        let second = first + half;
        let a = TAU * f32(position) / f32(2u * half);
        let w = vec2f(cos(a), sin(a));
        let pa = turn_pair(line_a[second], w);
        let pb = turn_pair(line_b[second], w);
        let fa = line_a[first];
        let fb = line_b[first];
        line_a[first] = fa + pa;
        line_a[second] = fa - pa;
        line_b[first] = fb + pb;
        line_b[second] = fb - pb;
        workgroupBarrier();
    }
}
